#pragma once

#include <array>
#include <cstdint>

namespace korvane::desktop::shell {

// The default window icon: 32 × 32 pixels, 8-bit RGBA (4096 bytes), the four-square mark of
// the logo.
const std::array<std::uint8_t, 32 * 32 * 4>& default_icon_rgba();

}  // namespace korvane::desktop::shell
