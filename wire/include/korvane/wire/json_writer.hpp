#pragma once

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
    if constexpr (std::is_signed_v<T>) return signed_value(n);
    else return unsigned_value(n);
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
  JsonWriter& signed_value(std::int64_t n);
  JsonWriter& unsigned_value(std::uint64_t n);
  void separate();

  std::string out_;
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

void append_json_string(std::string& out, std::string_view s);
std::string to_json(const Value& v);

}  // namespace korvane::wire
