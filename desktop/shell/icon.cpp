/*
 * Draws the window icon in code on the first call and returns the same static array from then on.
 * The array starts zeroed, so pixels outside the squares stay fully transparent.
 */
#include "icon.hpp"

namespace korvane::desktop::shell {

const std::array<std::uint8_t, 32 * 32 * 4>& default_icon_rgba() {
  static const auto pixels = [] {
    std::array<std::uint8_t, 32 * 32 * 4> p{};
    struct Square {
      int x, y;
      std::uint8_t r, g, b;
    };
    // Dark, grey, light grey and the accent, as in the logo.
    const Square squares[] = {{2, 2, 0x1f, 0x1b, 0x16}, {17, 2, 0x6f, 0x6a, 0x62},
                              {2, 17, 0xa8, 0xa2, 0x9a}, {17, 17, 0xc4, 0x55, 0x2b}};
    constexpr int kSize = 13, kRadius = 3;
    for (const auto& s : squares) {
      for (int dy = 0; dy < kSize; ++dy) {
        for (int dx = 0; dx < kSize; ++dx) {
          // Rounded corners: leave out what lies outside the corner circles.
          const int cx = dx < kRadius ? kRadius - dx : dx >= kSize - kRadius ? dx - (kSize - kRadius - 1) : 0;
          const int cy = dy < kRadius ? kRadius - dy : dy >= kSize - kRadius ? dy - (kSize - kRadius - 1) : 0;
          // cx and cy are distances to the nearest corner circle's centre, 0 along the straight
          // parts. At dx 0, dy 2 the sum is 9 + 1 = 10, above 9, so the pixel is left out; at dx
          // 0, dy 3 it is 9 and stays.
          if (cx * cx + cy * cy > kRadius * kRadius) continue;
          std::uint8_t* px = &p[static_cast<std::size_t>(((s.y + dy) * 32 + s.x + dx) * 4)];
          px[0] = s.r;
          px[1] = s.g;
          px[2] = s.b;
          px[3] = 0xff;
        }
      }
    }
    return p;
  }();
  return pixels;
}

}  // namespace korvane::desktop::shell
