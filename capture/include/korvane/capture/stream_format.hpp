#pragma once

// The capture stream's format offer, the reading of the format PipeWire settles on, and the
// turning of one buffer into a captured frame. Pods are SPA pods in PipeWire's published layout.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvane/capture/i420.hpp"

namespace korvane::capture {

// The settled raw format, or none.
enum class PixelFormat : std::uint8_t { None, Bgrx, Bgra, Rgbx, Rgba };

struct StreamFormat {
  PixelFormat format = PixelFormat::None;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// Pod bytes as 32-bit words; the length is a multiple of 8 bytes and the storage 8-byte aligned.
using PodWords = std::vector<std::uint32_t>;

// A Choice pod: each value is a run of 32-bit words, the first value is the default.
PodWords build_choice_pod(std::uint32_t choice_type, std::uint32_t value_type,
                          const std::vector<std::vector<std::uint32_t>>& values);

// The EnumFormat offer: raw video in BGRx (default), BGRA, RGBx or RGBA, any size up to
// 8192 × 8192 (default 1920 × 1080), frame rates 0..240 with `fps` as the default.
PodWords build_enum_format(std::uint32_t fps);

// Reads a Format pod (`pod` holds the header and the body). An unusable or malformed one gives
// the format none.
StreamFormat read_format(std::span<const std::uint8_t> pod);

// The first data block of a buffer as PipeWire maps it.
struct BufferBlock {
  const std::uint8_t* data = nullptr;  // the mapped memory, maxsize bytes
  std::uint32_t maxsize = 0;
  bool has_chunk = false;
  std::uint32_t offset = 0;  // the chunk's fields
  std::uint32_t size = 0;
  std::int32_t stride = 0;
};

// The frame a block carries, or nothing when the format is none or the block has no usable
// data. B, G, R order is used in place; R, G, B order is copied into `conversion` (reused from
// frame to frame) with red and blue swapped.
std::optional<CapturedFrame> frame_from_block(const StreamFormat& format, const BufferBlock& block,
                                              std::vector<std::uint8_t>& conversion);

}  // namespace korvane::capture
