/*
 * Decodes, encodes and classifies UTF-8 text. The strict decoder next_code_point is the base:
 * trimming, lossy repair and the valid-prefix scan all step through text with it, and it moves the
 * index only on success. Small character classes are answered by direct comparison, larger ones by
 * binary search in range tables. No function keeps state between calls.
 */
#include "korvane/wire/unicode.hpp"

#include <algorithm>

#include "unicode_tables.hpp"

namespace korvane::wire::unicode {

namespace {

bool in_ranges(const CodePointRange* table, std::size_t size, char32_t c) {
  const CodePointRange* end = table + size;
  // upper_bound finds the first range that starts past c, so only the range before it can hold c.
  // This needs ranges sorted by first and not overlapping. When it equals table, c lies below the
  // first range.
  const CodePointRange* it =
      std::upper_bound(table, end, c, [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != table && c <= (it - 1)->last;
}

}  // namespace

bool is_printable(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return true;
  return in_ranges(kPrintable, kPrintableSize, c);
}

bool is_grapheme_extend(char32_t c) {
  // Grapheme_Extend has no code points below U+0300, so plain Latin text skips the search.
  if (c < 0x300) return false;
  return in_ranges(kGraphemeExtend, kGraphemeExtendSize, c);
}

bool is_non_ascii_white_space(char32_t c) {
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return is_non_ascii_white_space(c);
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    auto c = next_code_point(s, i);
    if (!c || !is_white_space(*c)) break;
    start = i;
  }
  s.remove_prefix(start);
  // Trailing: find the start of the last code point and test it.
  while (!s.empty()) {
    // Steps back over at most three continuation bytes, as a code point has at most four bytes.
    // For a space followed by a stray 0x80, begin lands on the space, decoding ends one byte short
    // of the end, and nothing is cut.
    std::size_t begin = s.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && s.size() - begin < 4) --begin;
    std::size_t i = begin;
    auto c = next_code_point(s, i);
    if (!c || i != s.size() || !is_white_space(*c)) break;
    s.remove_suffix(s.size() - begin);
  }
  return s;
}

// Needs i < s.size(), since the first byte is read unchecked. On failure i keeps its value.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  // C0 and C1 could only start overlong forms, and F5 upward would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives the surrogate
  // D800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    if (next_code_point(s, i)) {
      out.append(s.substr(start, i - start));
    } else {
      out += "\xEF\xBF\xBD";
      // Resumes one byte on, so a cut-off E2 9D yields two replacement characters.
      i = start + 1;
    }
  }
  return out;
}

int ascii_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (!next_code_point(s, i)) return at;
  }
  return i;
}

}  // namespace korvane::wire::unicode
