#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvane/wire/read_error.hpp"

namespace korvane::wire {

class Value;
using Array = std::vector<Value>;
// Entries in document order; a repeated key stays a separate entry.
using Object = std::vector<std::pair<std::string, Value>>;

// A parsed JSON value. Integers keep the class the text gave them: u64 for 0..2^64-1,
// i64 for negative integers down to -2^63, f64 for everything else (fractions, exponents,
// integers beyond those ranges, and minus zero).
class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t n) : v_(n) {}
  // Non-negative integers are kept as u64, as the reader would class them.
  Value(std::int64_t n) {
    if (n >= 0) v_ = static_cast<std::uint64_t>(n); else v_ = n;
  }
  Value(double d) : v_(d) {}
  Value(int n) : Value(static_cast<std::int64_t>(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_u64() const { return kind() == Kind::u64; }
  bool is_i64() const { return kind() == Kind::i64; }
  bool is_f64() const { return kind() == Kind::f64; }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors require the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The first entry with this key in an object, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

// Parses the JSON text of one value (whitespace around it allowed). Nesting is limited to
// 127 levels; errors carry the reader's message and position.
Read<Value> parse(std::string_view text);

}  // namespace korvane::wire
