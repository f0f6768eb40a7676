#pragma once

// Captured screen pictures, their scaling, and their conversion to BT.709 limited-range I420.

#include <cstdint>
#include <span>
#include <vector>

namespace korvane::capture {

// One captured picture: 4 bytes per pixel in the order B, G, R, then a filler or alpha byte that
// is ignored. Valid only while the frame callback runs.
struct CapturedFrame {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes from the start of one row to the start of the next
};

// A picture the encoder gets: the luma plane (width × height) and the Cb and Cr planes
// ((width/2) × (height/2)); width and height are even.
struct I420Picture {
  std::span<const std::uint8_t> y, u, v;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The largest picture the H.264 encoder takes: 3840×2160 landscape or 2160×3840 portrait.
inline constexpr std::uint32_t kMaxPictureLongSide = 3840;
inline constexpr std::uint32_t kMaxPictureShortSide = 2160;

// The output size of a w × h capture: scaled down (never up) to fit max_width × max_height and
// the encoder's limit, aspect kept up to rounding, both sides even and at least 2.
PictureSize output_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width, std::uint32_t max_height);

// Whether a frame's sizes and byte count can be read: no zero side, a stride of at least four
// bytes a pixel, and bytes for every row.
bool frame_is_readable(const CapturedFrame& frame);

// The planes of the current picture, reused from frame to frame.
struct I420Planes {
  std::vector<std::uint8_t> y, u, v;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // New planes of an even size, black (Y 16, Cb and Cr 128).
  void allocate(PictureSize size);
  I420Picture picture() const { return {y, u, v, width, height}; }
};

// Fills the planes (already sized to the output) from a readable frame: every output pixel is
// the rounded box average of the source pixels it covers, chroma the average of 2×2 output
// pixels. Row pairs are spread over the data-parallel pool.
void convert_to_i420(const CapturedFrame& frame, I420Planes& planes);

}  // namespace korvane::capture
