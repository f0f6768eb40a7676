#pragma once

// One encoded video frame, and the two binary records that carry frames between the web UI
// and the backend: upward (the body of a `video_frame` call, 11-byte head) and downward (one
// message on the UI's video channel, 19-byte head). All integers are big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvane/wire/enums.hpp"
#include "korvane/wire/ids.hpp"

namespace korvane::media {

struct VideoFrame {
  std::string codec;  // for example "avc1.42e033"
  std::vector<std::uint8_t> data;
  std::uint32_t timestamp = 0;  // 90 kHz units
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool keyframe = false;
  friend bool operator==(const VideoFrame&, const VideoFrame&) = default;
};

// A frame's source travels beside it; on the wire and in the records it is the value plus one.
constexpr std::uint8_t source_byte(VideoSource s) { return static_cast<std::uint8_t>(s) + 1; }
constexpr std::optional<VideoSource> source_from_byte(std::uint8_t b) {
  if (b == 1) return VideoSource::screen;
  if (b == 2) return VideoSource::camera;
  return std::nullopt;
}

inline constexpr std::size_t kUiUpwardHead = 11;
inline constexpr std::size_t kUiDownwardHead = 19;
inline constexpr std::size_t kMaxCodecInRecord = 255;
// The largest frame the room can carry: 65535 fragments of 1181 bytes of its sealed form. A
// larger body from the page could never be sent and is refused before it is copied.
inline constexpr std::size_t kMaxVideoFrameBytes = std::size_t{65535} * 1181;

struct UiVideoFrame {
  VideoSource source = VideoSource::screen;
  VideoFrame frame;
  friend bool operator==(const UiVideoFrame&, const UiVideoFrame&) = default;
};

// Reads an upward record. Refused (nullopt): under 11 bytes, a source byte other than 1 or 2,
// a codec length beyond the body, a codec text that is not UTF-8, or frame data larger than
// kMaxVideoFrameBytes.
std::optional<UiVideoFrame> parse_ui_video_frame(std::span<const std::uint8_t> body);

// Builds a downward record in one allocation of its exact size; a codec text longer than 255
// bytes is cut to its first 255 bytes, the data is kept whole.
std::string encode_ui_video_frame(UserId user, VideoSource source, const VideoFrame& frame);

}  // namespace korvane::media
