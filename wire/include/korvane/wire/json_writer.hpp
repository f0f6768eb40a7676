#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/wire/json_value.hpp"

namespace korvane::wire {

// Writes compact JSON. Strings are escaped exactly: '"', '\\', \b \f \n \r \t by their short
// forms, other control characters as \u00xx, everything else unchanged. Floats use their
// shortest round-trip form (1.0, 1e16); a non-finite float is written as null.
class JsonWriter {
 public:
  JsonWriter() = default;
  // Writes into the memory of a string handed back by an earlier writer's take(): a text
  // written again and again (the View after every event) then needs no fresh memory.
  explicit JsonWriter(std::string buffer) : out_(std::move(buffer)) { out_.clear(); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& value(std::nullptr_t) { return null(); }
  JsonWriter& value(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& value(T n) {
    if constexpr (std::is_signed_v<T>) return number(static_cast<std::int64_t>(n));
    else return number(static_cast<std::uint64_t>(n));
  }
  JsonWriter& value(double d);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(const Value& v);
  // A JSON text written elsewhere, inserted as one value.
  JsonWriter& raw(std::string_view json);

  // Shorthand for key(k).value(v).
  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  template <class N>
  JsonWriter& number(N n);
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  void separate();

  std::string out_;
  std::vector<std::uint8_t> has_items_;  // per open container: 1 once it has an item
  bool after_key_ = false;
};

void append_json_string(std::string& out, std::string_view s);
std::string to_json(const Value& v);

// The small steps are inline: a View of thousands of members is written from hundreds of
// thousands of them, and a call each would cost more than the bytes.

namespace detail {

// A string with nothing to escape, appended quoted; false for one that needs the escapes.
inline bool append_plain_string(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  out += '"';
  out.append(s);
  out += '"';
  return true;
}

}  // namespace detail

inline void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = 1;
  }
}

inline JsonWriter& JsonWriter::open(char bracket) {
  separate();
  out_ += bracket;
  has_items_.push_back(0);
  return *this;
}

inline JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  has_items_.pop_back();
  return *this;
}

inline JsonWriter& JsonWriter::begin_object() { return open('{'); }
inline JsonWriter& JsonWriter::end_object() { return close('}'); }
inline JsonWriter& JsonWriter::begin_array() { return open('['); }
inline JsonWriter& JsonWriter::end_array() { return close(']'); }

inline JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  if (!detail::append_plain_string(out_, k)) append_json_string(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}

inline JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

inline JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

inline JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  if (!detail::append_plain_string(out_, s)) append_json_string(out_, s);
  return *this;
}

template <class N>
JsonWriter& JsonWriter::number(N n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

}  // namespace korvane::wire
