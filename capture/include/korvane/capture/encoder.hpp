#pragma once

// The video encoder of a screen share, and its H.264 form on OpenH264.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "korvane/capture/capture_error.hpp"
#include "korvane/capture/i420.hpp"
#include "korvane/capture/video_frame.hpp"

namespace korvane::capture {

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Encodes one picture; `elapsed` is the time since the share began. Nothing (and no error)
  // when the encoder skipped the picture.
  virtual std::expected<std::optional<EncodedFrame>, CaptureError> encode(const I420Picture& picture, bool force_keyframe,
                                                                          std::chrono::nanoseconds elapsed) = 0;
};

// H.264 Baseline, level 5.1.
inline constexpr const char* kH264Codec = "avc1.42e033";

// The largest bit rate OpenH264 takes at level 5.1: the level's 240 Mbit/s with Baseline's
// factor 1.2; above it every picture would fail.
inline constexpr std::uint32_t kMaxH264Bitrate = 288'000'000;

// Screen content in real time: one OpenH264 instance, made on the first picture and
// reconfigured in place when the picture size changes. Not shared between threads.
class H264Encoder final : public VideoEncoder {
 public:
  // `fps` in 1..60; a bit rate above what OpenH264 takes counts as the largest it takes.
  H264Encoder(std::uint32_t fps, std::uint32_t bitrate);
  ~H264Encoder() override;
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  std::expected<std::optional<EncodedFrame>, CaptureError> encode(const I420Picture& picture, bool force_keyframe,
                                                                  std::chrono::nanoseconds elapsed) override;

  std::uint32_t fps() const { return fps_; }
  std::uint32_t bitrate() const { return bitrate_; }
  // Pictures between two IDR pictures: five seconds' worth.
  std::uint32_t idr_period() const { return 5 * fps_; }

 private:
  struct Instance;
  std::unique_ptr<Instance> instance_;
  std::uint32_t fps_;
  std::uint32_t bitrate_;
};

}  // namespace korvane::capture
