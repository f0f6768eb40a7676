#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/wire/json_value.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::desktop {


// The request body of a raw-body call with its header arguments.
struct RawBody {
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The arguments of one command call: a JSON object keyed by argument name, or a raw body.
// Each value is read with the wire readers (any type they read: numbers, texts, ids,
// records, lists); failed reads answer the bridge's rejection text with the reader's message.
class Args {
 public:
  Args(std::string_view command, wire::Value object) : command_(command), json_(std::move(object)) {}
  Args(std::string_view command, RawBody body) : command_(command), raw_(std::move(body)), is_raw_(true) {}

  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr) return std::unexpected(reject(key, missing_key_message(key)));
    auto read = wire::read_value<T>(**v);
    if (!read) return std::unexpected(reject(key, read.error().message));
    return std::move(*read);
  }

  // An absent key and a null read alike as absent.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>();
    auto read = wire::read_value<T>(**v);
    if (!read) return std::unexpected(reject(key, read.error().message));
    return std::optional<T>(std::move(*read));
  }

  bool is_raw() const { return is_raw_; }
  // The body of a raw-body call, nullptr for a JSON call.
  const RawBody* raw() const { return is_raw_ ? &raw_ : nullptr; }
  // Moves the raw body out (a large upload is not copied); empty for a JSON call.
  std::string take_body() { return std::exchange(raw_.bytes, std::string()); }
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
