/*
 * Small helpers on string views: white space is judged by Unicode code point, while case and
 * slashes are handled byte by byte in ASCII.
 */
#include "text.hpp"

#include "korvane/wire/unicode.hpp"

namespace korvane::sdk::detail {

bool is_white_space(char32_t c) { return wire::unicode::is_white_space(c); }

std::string_view trim_white_space(std::string_view s) { return wire::unicode::trim_white_space(s); }

bool contains_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = wire::unicode::next_code_point(s, i);
    // An ill-formed byte is not white space; stepping over it lets the scan go on.
    if (!c) {
      ++i;
      continue;
    }
    if (is_white_space(*c)) return true;
  }
  return false;
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Bytes outside A to Z stay as they are, so "Ä" and "ä" remain different.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace korvane::sdk::detail
