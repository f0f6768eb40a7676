#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvane {

// A role colour; its text form is "#rrggbb".
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  // Exactly "#" and six hex digits of either case; otherwise the text itself, unchanged.
  static std::expected<Color, std::string> parse(std::string_view text);
  // "#rrggbb" with lower-case digits.
  std::string to_hex() const;

  friend constexpr bool operator==(const Color&, const Color&) = default;
};

// The value of the two hex digits at `offset` of a text that Color::parse accepted.
std::uint8_t parse_hex_pair(std::string_view text, std::size_t offset);

}  // namespace korvane
