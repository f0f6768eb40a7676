#pragma once

// What happens to a captured screen frame between PipeWire and the frame sink: pacing, scaling,
// conversion to I420, encoding and time-stamping; and the watchdog that re-encodes the last
// picture as a key frame when one is asked for and no new frame comes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "korvane/capture/encoder.hpp"
#include "korvane/capture/i420.hpp"
#include "korvane/capture/video_frame.hpp"

namespace korvane::capture {

using SteadyTime = std::chrono::steady_clock::time_point;
using Clock = std::function<SteadyTime()>;

// Reports a share that ended by itself (the stream ended or the frames are no longer wanted).
using ScreenEnded = std::function<void()>;

// The picture limits of a share; fps is already clamped to 1..60.
struct ShareLimits {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t fps = 1;
};

// The frame rate as a share uses it: 0 counts as 1, above 60 as 60.
std::uint32_t clamp_fps(std::uint32_t fps);

// The 90 kHz timestamp of a picture `elapsed` after the share began; it wraps modulo 2^32
// (after about 13 h 15 min) as receivers expect of RTP-style clocks.
std::uint32_t video_timestamp(std::chrono::nanoseconds elapsed);

// The shared state of one share. The frame callback, the watchdog and `update` take `mutex`
// for the whole processing of a frame or a re-emission; the sink is called under it.
struct Pipeline {
  Pipeline(std::unique_ptr<VideoEncoder> encoder, FrameSink sink, ShareLimits limits, Clock clock);

  // Encodes the current picture (if there is one) and hands the result to the sink. Needs
  // `mutex`. False: the sink refused a frame. An encoder error loses the picture only.
  bool emit(bool force_keyframe);

  std::mutex mutex;
  std::optional<I420Planes> planes;
  std::optional<SteadyTime> last_frame_at;  // when the last accepted frame arrived
  std::unique_ptr<VideoEncoder> encoder;
  FrameSink sink;
  ShareLimits limits;
  const Clock clock;
  const SteadyTime started_at;  // the origin of every timestamp
};

// One share: its pipeline, its flags and its end report. The capture handle, the frame
// callback and the watchdog hold it together.
struct Share {
  Share(std::unique_ptr<VideoEncoder> encoder, FrameSink sink, ShareLimits limits, ScreenEnded ended,
        Clock clock = std::chrono::steady_clock::now);

  // Ends the share by itself: the first call (of this and every other way to stop) reports it.
  void finish_once();
  // New limits and a new encoder, whose first picture is a key frame.
  void update(ShareLimits limits, std::unique_ptr<VideoEncoder> encoder);

  Pipeline pipeline;
  // The next accepted frame is encoded as a key frame; also arms the watchdog.
  std::atomic<bool> keyframe_requested{true};
  // Goes from false to true once: every frame is refused from then on, and the watchdog ends.
  std::atomic<bool> stop_requested{false};
  const ScreenEnded ended;
};

// The frame callback: true to go on, false to end the capture.
bool handle_captured_frame(Share& share, const CapturedFrame& frame);

// One round of the watchdog: with a pending key-frame request and no frame for 150 ms, the
// current picture is encoded again as a key frame.
void watchdog_round(Share& share);

// The watchdog thread's body: a round every 50 ms until the share stops.
void run_frame_watchdog(const std::shared_ptr<Share>& share);

}  // namespace korvane::capture
