#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

// Reads one argument value; the error is the reader's message ("invalid type: integer `5`,
// expected a string").
template <class T>
struct ArgReader;

#define KORVANE_ARG_READER(T)                                          \
  template <>                                                          \
  struct ArgReader<T> {                                                \
    static std::expected<T, std::string> read(const wire::Value& v);   \
  }
KORVANE_ARG_READER(bool);
KORVANE_ARG_READER(std::string);
KORVANE_ARG_READER(std::uint64_t);
KORVANE_ARG_READER(std::uint32_t);
KORVANE_ARG_READER(std::uint16_t);
KORVANE_ARG_READER(std::uint8_t);
KORVANE_ARG_READER(std::int64_t);
KORVANE_ARG_READER(double);
KORVANE_ARG_READER(wire::Value);
#undef KORVANE_ARG_READER

// The request body of a raw-body call with its header arguments.
struct RawBody {
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The arguments of one command call: a JSON object keyed by argument name, or a raw body.
// Failed reads answer the bridge's rejection text.
class Args {
 public:
  Args(std::string_view command, wire::Value object) : command_(command), json_(std::move(object)) {}
  Args(std::string_view command, RawBody body) : command_(command), raw_(std::move(body)), is_raw_(true) {}

  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr) return std::unexpected(reject(key, missing_key_message(key)));
    auto read = ArgReader<T>::read(**v);
    if (!read) return std::unexpected(reject(key, read.error()));
    return std::move(*read);
  }

  // An absent key and a null read alike as absent.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>();
    auto read = ArgReader<T>::read(**v);
    if (!read) return std::unexpected(reject(key, read.error()));
    return std::optional<T>(std::move(*read));
  }

  bool is_raw() const { return is_raw_; }
  // The body of a raw-body call, nullptr for a JSON call.
  const RawBody* raw() const { return is_raw_ ? &raw_ : nullptr; }
  // A header of a raw-body call, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  const std::string& command() const { return command_; }

  // "invalid args `{key}` for command `{command}`: {message}"
  std::string reject(std::string_view key, std::string_view message) const;

 private:
  // The value under `key` (nullptr when absent), or the rejection of a raw-body call.
  std::expected<const wire::Value*, std::string> lookup(std::string_view key) const;
  std::string missing_key_message(std::string_view key) const;

  std::string command_;
  wire::Value json_;
  RawBody raw_;
  bool is_raw_ = false;
};

}  // namespace korvane::desktop
