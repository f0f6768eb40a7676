/*
 * Converts colors between the form `#rrggbb` and three channel bytes. Parsing checks the length,
 * the `#` and all six digits before it builds anything, and failure hands back the rejected text.
 */
#include "korvane/wire/color.hpp"

#include "korvane/wire/unicode.hpp"

namespace korvane {

namespace {

using wire::unicode::ascii_hex_digit;

}  // namespace

// Both characters must already be known hex digits, as nothing here reports a bad one. "1f" gives
// 1 * 16 + 15 = 31.
std::uint8_t parse_hex_pair(std::string_view text, std::size_t offset) {
  return static_cast<std::uint8_t>(ascii_hex_digit(text[offset]) * 16 + ascii_hex_digit(text[offset + 1]));
}

std::expected<Color, std::string> Color::parse(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::unexpected(std::string(text));
  for (std::size_t i = 1; i < 7; ++i) {
    if (ascii_hex_digit(text[i]) < 0) return std::unexpected(std::string(text));
  }
  return Color{parse_hex_pair(text, 1), parse_hex_pair(text, 3), parse_hex_pair(text, 5)};
}

std::string Color::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {'#', kDigits[r >> 4], kDigits[r & 0xF], kDigits[g >> 4], kDigits[g & 0xF], kDigits[b >> 4], kDigits[b & 0xF]};
}

}  // namespace korvane
