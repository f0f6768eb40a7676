#pragma once

// Byte builders for the image tests: JPEG segments, Exif blocks, PNG and WebP chunks.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::desktop::testing {

inline std::string be16(std::size_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
inline std::string le16(std::size_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
inline std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
inline std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A literal with its embedded zero bytes.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// FF <marker> <length> <payload>
inline std::string segment(unsigned char marker, std::string_view payload) {
  return std::string{'\xFF', static_cast<char>(marker)} + be16(payload.size() + 2) + std::string(payload);
}

inline const std::string kSoi("\xFF\xD8", 2);
inline const std::string kEoi("\xFF\xD9", 2);

// An Exif APP1 payload ("Exif\0\0" + TIFF) whose IFD0 holds the orientation (none: no entry)
// and, when `gps` is given, a GPS IFD whose GPSAreaInformation-like ASCII entry holds it.
inline std::string exif_payload(bool little, std::uint16_t orientation, std::string_view gps = {}) {
  auto u16 = [&](std::size_t v) { return little ? le16(v) : be16(v); };
  auto u32 = [&](std::uint32_t v) { return little ? le32(v) : be32(v); };
  const std::uint16_t entries = static_cast<std::uint16_t>(1 + (gps.empty() ? 0 : 1));
  std::string tiff = std::string(little ? "II" : "MM") + u16(42) + u32(8) + u16(entries);
  const std::uint32_t ifd_end = 8 + 2 + 12 * entries + 4;
  tiff += u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0);
  if (!gps.empty()) tiff += u16(0x8825) + u16(4) + u32(1) + u32(ifd_end);  // GPS IFD pointer
  tiff += u32(0);
  if (!gps.empty()) {
    const std::uint32_t data_at = ifd_end + 2 + 12 * 2 + 4;
    tiff += u16(2);
    tiff += u16(0x0000) + u16(1) + u32(4) + std::string("\x02\x03\x00\x00", 4);  // GPSVersionID 2.3
    tiff += u16(0x001B) + u16(7) + u32(static_cast<std::uint32_t>(gps.size())) + u32(data_at);  // GPSProcessingMethod
    tiff += u32(0);
    tiff += std::string(gps);
  }
  return std::string("Exif\0\0", 6) + tiff;
}

// A PNG chunk; the CRC is computed (pngcheck checks it).
inline std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

inline const std::string kPngSignature("\x89PNG\r\n\x1A\n", 8);

// A WebP chunk with its pad byte when the size is odd.
inline std::string webp_chunk(std::string_view name, std::string_view data) {
  std::string out = std::string(name) + le32(static_cast<std::uint32_t>(data.size())) + std::string(data);
  if (data.size() % 2 == 1) out += '\0';
  return out;
}

inline std::string riff(std::string_view chunks, std::uint32_t size_field) {
  return "RIFF" + le32(size_field) + "WEBP" + std::string(chunks);
}

}  // namespace korvane::desktop::testing
