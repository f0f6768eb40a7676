#include "text.hpp"

#include "korvane/wire/unicode.hpp"

namespace korvane::sdk::detail {

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return wire::unicode::is_non_ascii_white_space(c);
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    auto c = wire::unicode::next_code_point(s, i);
    if (!c || !is_white_space(*c)) break;
    start = i;
  }
  s.remove_prefix(start);
  // Trailing: find the start of the last code point and test it.
  while (!s.empty()) {
    std::size_t begin = s.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && s.size() - begin < 4) --begin;
    std::size_t i = begin;
    auto c = wire::unicode::next_code_point(s, i);
    if (!c || i != s.size() || !is_white_space(*c)) break;
    s.remove_suffix(s.size() - begin);
  }
  return s;
}

bool contains_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = wire::unicode::next_code_point(s, i);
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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace korvane::sdk::detail
