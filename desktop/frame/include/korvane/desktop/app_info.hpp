#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::desktop {

inline constexpr std::string_view kVersion = "0.4.0";
// The gateway protocol version this client speaks.
inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kArchName = "x86_64";
// Names the program's folder inside each base directory; a setting of the build.
inline constexpr std::string_view kAppIdentifier = "org.korvane.app";

}  // namespace korvane::desktop
