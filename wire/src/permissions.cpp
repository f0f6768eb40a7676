/*
 * Renders a permission mask as names joined by ` | `, lowest bit first. Bits outside `ALL` follow
 * as one hex number, so they stay visible.
 */
#include "korvane/wire/permissions.hpp"

#include <fmt/format.h>

namespace korvane {

std::string Permissions::flag_text() const {
  if (bits_ == 0) return "0x0";
  std::string out;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if ((bits_ >> i) & 1) {
      if (!out.empty()) out += " | ";
      out += kNames[i];
    }
  }
  if (std::uint64_t extra = bits_ & ~ALL; extra != 0) {
    if (!out.empty()) out += " | ";
    out += fmt::format("{:#x}", extra);
  }
  return out;
}

}  // namespace korvane
