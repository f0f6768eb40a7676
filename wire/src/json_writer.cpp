/*
 * Writes `Value` trees and strings as JSON text. The `Value` overload recurses through arrays and
 * objects, and every scalar ends in a typed overload or null(), so call depth follows the nesting
 * of the data.
 */
#include "korvane/wire/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "korvane/wire/describe.hpp"

namespace korvane::wire {

// Copies unescaped stretches in one piece: `run` marks the first byte not yet written. Bytes from
// 0x80 up pass through unchanged, so the output is valid UTF-8 only if the input is.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s, run);
  out += '"';
}

JsonWriter& JsonWriter::value(double d) {
  // JSON has no NaN or infinity. This test precedes separate() so that null() alone deals with the
  // separator.
  if (!std::isfinite(d)) return null();
  if (separate()) out_ += ',';
  append_float(out_, d);
  return *this;
}

JsonWriter& JsonWriter::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return null();
    case Value::Kind::boolean: return value(v.as_bool());
    case Value::Kind::u64: return value(v.as_u64());
    case Value::Kind::i64: return value(v.as_i64());
    case Value::Kind::f64: return value(v.as_f64());
    case Value::Kind::string: return value(std::string_view(v.as_string()));
    case Value::Kind::array:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      return end_array();
    case Value::Kind::object:
      begin_object();
      for (const auto& [k, item] : v.as_object()) {
        key(k);
        value(item);
      }
      return end_object();
  }
  return *this;
}

std::string to_json(const Value& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

}  // namespace korvane::wire
