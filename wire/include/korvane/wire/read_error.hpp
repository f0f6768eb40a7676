#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace korvane::wire {

// The one error a JSON reading produces: a message and, once known, where reading stopped.
// Errors raised while reading a parsed value carry no position until the text container
// around them positions them.
struct ReadError {
  std::string message;
  std::size_t line = 0;  // 0 while not yet positioned
  std::size_t column = 0;

  bool positioned() const { return line != 0; }
  // "message at line L column C", or the message alone while not positioned.
  std::string text() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using Read = std::expected<T, ReadError>;

inline std::unexpected<ReadError> fail(std::string message) {
  return std::unexpected(ReadError{std::move(message)});
}

// The message texts of the reader's error forms.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// names: the accepted names in member order; written "`a`", "`a` or `b`", "one of `a`, `b`, ...".
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names);
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);

}  // namespace korvane::wire
