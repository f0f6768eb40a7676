/*
 * Converts video frames between the in-memory form and the byte records exchanged with the UI.
 * Upward records are checked in full before anything is copied into the frame; downward records
 * are written into one string sized in advance. In both, the codec name follows a fixed head and
 * the frame data runs to the end, so the data needs no length field.
 */
#include "korvane/media/video_frame.hpp"

#include <algorithm>
#include <string_view>

#include "big_endian.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::media {

std::optional<UiVideoFrame> parse_ui_video_frame(std::span<const std::uint8_t> body) {
  if (body.size() < kUiUpwardHead) return std::nullopt;
  const auto source = source_from_byte(body[0]);
  if (!source) return std::nullopt;
  const std::size_t n = body[10];
  // The size check above keeps this subtraction from wrapping.
  if (body.size() - kUiUpwardHead < n) return std::nullopt;
  const std::string_view codec(reinterpret_cast<const char*>(body.data() + kUiUpwardHead), n);
  if (wire::unicode::valid_utf8_prefix(codec) != codec.size()) return std::nullopt;
  const auto data = body.subspan(kUiUpwardHead + n);
  if (data.size() > kMaxVideoFrameBytes) return std::nullopt;

  const std::uint8_t* p = body.data();
  UiVideoFrame out;
  out.source = *source;
  out.frame.codec = std::string(codec);
  out.frame.data.assign(data.begin(), data.end());
  out.frame.timestamp = be::get<std::uint32_t>(p + 2);
  out.frame.width = be::get<std::uint16_t>(p + 6);
  out.frame.height = be::get<std::uint16_t>(p + 8);
  out.frame.keyframe = p[1] != 0;
  return out;
}

std::string encode_ui_video_frame(UserId user, VideoSource source, const VideoFrame& frame) {
  // The length goes into one byte, so the same cut n must size the string, fill that byte and
  // bound the copy.
  const std::size_t n = std::min(frame.codec.size(), kMaxCodecInRecord);
  std::string out(kUiDownwardHead + n + frame.data.size(), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  p = be::put(p, user.value);
  *p++ = source_byte(source);
  *p++ = frame.keyframe ? 1 : 0;
  p = be::put(p, frame.timestamp);
  p = be::put(p, frame.width);
  p = be::put(p, frame.height);
  *p++ = static_cast<std::uint8_t>(n);
  p = std::copy_n(reinterpret_cast<const std::uint8_t*>(frame.codec.data()), n, p);
  std::ranges::copy(frame.data, p);
  return out;
}

}  // namespace korvane::media
