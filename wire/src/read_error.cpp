/*
 * Builds the wording of read errors. The free functions return bare messages without a position;
 * `ReadError` pairs a message with a line and column, which TextReader::fix fills in when they are
 * absent.
 */
#include "korvane/wire/read_error.hpp"

#include <fmt/format.h>

namespace korvane::wire {

// An error without a position, such as one found in an already parsed `Value`, prints its message
// alone.
std::string ReadError::text() const {
  if (!positioned()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// `names` must point to at least `count` entries. Three names a, b and c read as "one of `a`, `b`,
// `c`", while two are joined by "or".
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  std::string out = fmt::format("unknown variant `{}`, expected ", name);
  if (count == 0) {
    out += "no variants";
  } else if (count == 1) {
    out += fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    out += fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) out += ", ";
      out += fmt::format("`{}`", names[i]);
    }
  }
  return out;
}

// The list's storage need only last for this call, since the result owns its text.
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
  return unknown_variant(name, names.begin(), names.size());
}

}  // namespace korvane::wire
