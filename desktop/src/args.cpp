/*
 * Converts the arguments of an IPC call from wire values into C++ types, and gives an error text
 * where a value does not fit. One ArgReader specialisation serves each target type, the unsigned
 * ones through unsigned_arg. A JSON call answers lookup but has no headers; a raw call answers
 * header and refuses lookup. The error texts built by Args carry the command name.
 */
#include "korvane/desktop/args.hpp"

#include <limits>

#include <fmt/core.h>

#include "korvane/wire/describe.hpp"
#include "korvane/wire/read_error.hpp"

namespace korvane::desktop {

namespace {

template <class T>
std::expected<T, std::string> unsigned_arg(const wire::Value& v, std::string_view expected) {
  if (v.is_u64()) {
    // The range check runs on the 64-bit value, ahead of the narrowing cast: for u8, 255 passes,
    // while 256 is refused instead of wrapping to 0.
    if (v.as_u64() > std::numeric_limits<T>::max()) {
      return std::unexpected(wire::invalid_value(wire::describe(v), expected));
    }
    return static_cast<T>(v.as_u64());
  }
  // Still an integer, so the error speaks of a wrong value, not of a wrong type.
  if (v.is_i64()) return std::unexpected(wire::invalid_value(wire::describe(v), expected));
  return std::unexpected(wire::invalid_type(wire::describe(v), expected));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only, whatever the locale; other bytes have to match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<bool, std::string> ArgReader<bool>::read(const wire::Value& v) {
  if (v.is_bool()) return v.as_bool();
  return std::unexpected(wire::invalid_type(wire::describe(v), "a boolean"));
}

std::expected<std::string, std::string> ArgReader<std::string>::read(const wire::Value& v) {
  if (v.is_string()) return v.as_string();
  return std::unexpected(wire::invalid_type(wire::describe(v), "a string"));
}

std::expected<std::uint64_t, std::string> ArgReader<std::uint64_t>::read(const wire::Value& v) {
  return unsigned_arg<std::uint64_t>(v, "u64");
}
std::expected<std::uint32_t, std::string> ArgReader<std::uint32_t>::read(const wire::Value& v) {
  return unsigned_arg<std::uint32_t>(v, "u32");
}
std::expected<std::uint16_t, std::string> ArgReader<std::uint16_t>::read(const wire::Value& v) {
  return unsigned_arg<std::uint16_t>(v, "u16");
}
std::expected<std::uint8_t, std::string> ArgReader<std::uint8_t>::read(const wire::Value& v) {
  return unsigned_arg<std::uint8_t>(v, "u8");
}

std::expected<std::int64_t, std::string> ArgReader<std::int64_t>::read(const wire::Value& v) {
  if (v.is_i64()) return v.as_i64();
  if (v.is_u64()) {
    // 9223372036854775807 passes and one more is refused, so the cast below cannot come out
    // negative.
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(wire::invalid_value(wire::describe(v), "i64"));
    }
    return static_cast<std::int64_t>(v.as_u64());
  }
  return std::unexpected(wire::invalid_type(wire::describe(v), "i64"));
}

std::expected<double, std::string> ArgReader<double>::read(const wire::Value& v) {
  if (v.is_f64()) return v.as_f64();
  // Integers are accepted as well, but above 2^53 a double cannot hold each of them:
  // 9007199254740993 becomes 9007199254740992.
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  if (v.is_i64()) return static_cast<double>(v.as_i64());
  return std::unexpected(wire::invalid_type(wire::describe(v), "f64"));
}

std::expected<wire::Value, std::string> ArgReader<wire::Value>::read(const wire::Value& v) { return v; }

// The first header whose name matches wins. The result is a view and not a copy, so it must not
// outlive the header storage.
std::optional<std::string_view> Args::header(std::string_view name) const {
  if (!is_raw_) return std::nullopt;
  for (const auto& [key, value] : raw_.headers) {
    if (equal_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string Args::reject(std::string_view key, std::string_view message) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
}

std::string Args::missing_key_message(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::expected<const wire::Value*, std::string> Args::lookup(std::string_view key) const {
  if (is_raw_) {
    return std::unexpected(reject(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  // The result of find is passed on as it is: an absent key is not turned into an error here.
  return json_.find(key);
}

}  // namespace korvane::desktop
