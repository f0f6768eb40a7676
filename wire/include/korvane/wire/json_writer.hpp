#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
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
  // Whether the next item needs a comma before it; counts the item as written.
  bool separate();
  void text(bool comma, std::string_view s, std::string_view after);
  // Makes room for up to `most` more bytes and lets `write` fill them: it gets the first
  // free byte and returns the end of what it wrote. One size check for a whole token.
  template <class Write>
  void put(std::size_t most, Write write);

  std::string out_;
  std::vector<std::uint8_t> has_items_;  // per open container: 1 once it has an item
  bool after_key_ = false;
};

void append_json_string(std::string& out, std::string_view s);
std::string to_json(const Value& v);

// The small steps are inline: a View of thousands of members is written from hundreds of
// thousands of them, and a call each would cost more than the bytes.

namespace detail {

// Whether a text can be written between quotes as it is: no control character, '"' or '\\'.
// Eight bytes at a time; each test is exact for "any byte of the word".
inline bool is_plain_string(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  auto has_zero_byte = [](std::uint64_t w) { return ((w - ones) & ~w & highs) != 0; };
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const bool control = ((w - ones * 0x20) & ~w & highs) != 0;
    if (control || has_zero_byte(w ^ (ones * '"')) || has_zero_byte(w ^ (ones * '\\'))) return false;
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace detail

template <class Write>
void JsonWriter::put(std::size_t most, Write write) {
  const std::size_t size = out_.size();
  out_.resize_and_overwrite(size + most, [&](char* p, std::size_t) {
    return static_cast<std::size_t>(write(p + size) - p);
  });
}

inline bool JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return false;
  }
  if (has_items_.empty()) return false;
  const bool comma = has_items_.back();
  has_items_.back() = 1;
  return comma;
}

// `s` quoted (and escaped where it must be), with a comma before it if asked and `after` after it.
inline void JsonWriter::text(bool comma, std::string_view s, std::string_view after) {
  if (!detail::is_plain_string(s)) {
    if (comma) out_ += ',';
    append_json_string(out_, s);
    out_ += after;
    return;
  }
  put(s.size() + after.size() + 3, [&](char* p) {
    *p = ',';
    p += comma;
    *p++ = '"';
    p = std::copy(s.begin(), s.end(), p);
    *p++ = '"';
    return std::copy(after.begin(), after.end(), p);
  });
}

inline JsonWriter& JsonWriter::open(char bracket) {
  const bool comma = separate();
  put(2, [&](char* p) {
    *p = ',';
    p += comma;
    *p++ = bracket;
    return p;
  });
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
  text(separate(), k, ":");
  after_key_ = true;
  return *this;
}

inline JsonWriter& JsonWriter::null() { return raw("null"); }

inline JsonWriter& JsonWriter::value(bool b) { return raw(b ? "true" : "false"); }

inline JsonWriter& JsonWriter::value(std::string_view s) {
  text(separate(), s, {});
  return *this;
}

inline JsonWriter& JsonWriter::raw(std::string_view json) {
  const bool comma = separate();
  put(json.size() + 1, [&](char* p) {
    *p = ',';
    p += comma;
    return std::copy(json.begin(), json.end(), p);
  });
  return *this;
}

template <class N>
JsonWriter& JsonWriter::number(N n) {
  const bool comma = separate();
  put(21, [&](char* p) {
    *p = ',';
    p += comma;
    return std::to_chars(p, p + 20, n).ptr;
  });
  return *this;
}

}  // namespace korvane::wire
