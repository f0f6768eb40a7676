/*
 * Renders values as short text for messages: scalars show their content, while arrays and objects
 * show only their kind. append_float and append_quoted do the formatting into a caller's string,
 * and the describe functions build on them through format_float and quote_text. The JSON writer
 * also uses append_float, so a change to the number format here changes JSON output too.
 */
#include "korvane/wire/describe.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "korvane/wire/unicode.hpp"

namespace korvane::wire {

// Picks plain or exponent notation from kk, the position of the decimal point relative to the
// first digit. 1500 has digits "15", k = 2 and kk = 4, giving "1500.0"; 12.5 has kk = 2, giving
// "12.5"; 0.00012 has kk = -3, giving "0.00012"; 1e16 has kk = 17 and stays "1e16".
void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // The sign is written first and then dropped, so negative zero comes out as "-0.0" and the digit
  // code sees only positive numbers.
  if (std::signbit(d)) out += '-';
  d = std::fabs(d);
  if (d == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits, as d.ddde±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is left
  // for it to read.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
  }
}

std::string format_float(double d) {
  std::string out;
  append_float(out, d);
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t start = i;
    auto cp = unicode::next_code_point(s, i);
    if (!cp) {
      // Resuming one byte after the bad start guarantees progress and gives each undecodable byte
      // its own replacement escape.
      i = start + 1;
      out += "\\u{fffd}";
      continue;
    }
    switch (*cp) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    // An extending mark would visually merge with the character or quote before it, so it is
    // escaped even when printable.
    if (unicode::is_grapheme_extend(*cp) || !unicode::is_printable(*cp)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
    } else {
      out.append(s, start, i - start);
    }
  }
  out += '"';
}

std::string quote_text(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

std::string describe_u64(std::uint64_t n) { return fmt::format("integer `{}`", n); }
std::string describe_i64(std::int64_t n) { return fmt::format("integer `{}`", n); }
std::string describe_f64(double d) { return "floating point `" + format_float(d) + "`"; }
std::string describe_string(std::string_view s) { return "string " + quote_text(s); }

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::u64: return describe_u64(v.as_u64());
    case Value::Kind::i64: return describe_i64(v.as_i64());
    case Value::Kind::f64: return describe_f64(v.as_f64());
    case Value::Kind::string: return describe_string(v.as_string());
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return "null";
}

}  // namespace korvane::wire
