/*
 * Reads a command's arguments and a raw request's headers, and words the texts for bad input. The
 * lookup answers from the JSON arguments, unless the call carried raw bytes, when it builds a
 * refusal through the reject helper.
 */
#include "korvane/desktop/args.hpp"

#include <fmt/core.h>

#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

std::optional<std::string_view> Args::header(std::string_view name) const {
  if (!is_raw_) return std::nullopt;
  for (const auto& [key, value] : raw_.headers) {
    if (wire::unicode::ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string Args::reject(std::string_view key, std::string_view message) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
}

std::string Args::missing_key_message(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

// An absent key is no error here: the caller gets whatever find answers and decides.
std::expected<const wire::Value*, std::string> Args::lookup(std::string_view key) const {
  if (is_raw_) {
    return std::unexpected(reject(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  return json_.find(key);
}

}  // namespace korvane::desktop
