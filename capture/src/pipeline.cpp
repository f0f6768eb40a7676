#include "korvane/capture/pipeline.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace korvane::capture {

using namespace std::chrono_literals;

namespace {

constexpr auto kWatchdogTick = 50ms;
constexpr auto kWatchdogThreshold = 150ms;

// A clock reading before `since` counts as no time at all.
std::chrono::nanoseconds since(SteadyTime now, SteadyTime then) {
  return std::max<std::chrono::nanoseconds>(now - then, 0ns);
}

}  // namespace

std::uint32_t clamp_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, 60); }

std::uint32_t video_timestamp(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  // 90000 ticks a second: ns · 9 / 100000, exact in 64 bits for some 32 years.
  return static_cast<std::uint32_t>(ns * 9 / 100000);
}

Pipeline::Pipeline(std::unique_ptr<VideoEncoder> encoder_, FrameSink sink_, ShareLimits limits_, Clock clock_)
    : encoder(std::move(encoder_)),
      sink(std::move(sink_)),
      limits(limits_),
      clock(std::move(clock_)),
      started_at(clock()) {}

bool Pipeline::emit(bool force_keyframe) {
  const auto elapsed = since(clock(), started_at);
  if (!planes) return true;
  auto encoded = encoder->encode(planes->picture(), force_keyframe, elapsed);
  // An encoder error loses this picture; the share goes on.
  if (!encoded || !*encoded) return true;
  return sink(std::move(**encoded), video_timestamp(elapsed));
}

Share::Share(std::unique_ptr<VideoEncoder> encoder, FrameSink sink, ShareLimits limits, ScreenEnded ended_,
             Clock clock)
    : pipeline(std::move(encoder), std::move(sink), limits, std::move(clock)), ended(std::move(ended_)) {}

void Share::finish_once() {
  if (!stop_requested.exchange(true) && ended) ended();
}

void Share::update(ShareLimits limits, std::unique_ptr<VideoEncoder> encoder) {
  std::unique_ptr<VideoEncoder> old;
  {
    std::lock_guard lock(pipeline.mutex);
    pipeline.limits = limits;
    old = std::exchange(pipeline.encoder, std::move(encoder));
  }
  keyframe_requested = true;
}

bool handle_captured_frame(Share& share, const CapturedFrame& frame) {
  if (share.stop_requested) return false;
  Pipeline& p = share.pipeline;
  bool delivered;
  {
    std::lock_guard lock(p.mutex);
    // Pacing comes before any pixel work: a frame that comes too early costs a clock reading.
    // It measures from the arrival of the last accepted frame: were the conversion's time
    // counted, a 30 fps share of a 60 Hz screen would fall to 20 fps once it took 3.4 ms.
    const SteadyTime arrival = p.clock();
    const std::chrono::nanoseconds min_interval(900'000'000 / std::max<std::uint32_t>(p.limits.fps, 1));
    if (p.last_frame_at && since(arrival, *p.last_frame_at) < min_interval) return true;
    // An unreadable frame neither takes a pending key-frame request nor replaces the picture.
    if (!frame_is_readable(frame)) return true;
    const bool force = share.keyframe_requested.exchange(false);
    const PictureSize size = output_size(frame.width, frame.height, p.limits.max_width, p.limits.max_height);
    if (!p.planes || p.planes->width != size.width || p.planes->height != size.height) {
      p.planes.emplace().allocate(size);
    }
    convert_to_i420(frame, *p.planes);
    p.last_frame_at = arrival;
    delivered = p.emit(force);
  }
  if (delivered) return true;
  share.finish_once();
  return false;
}

void watchdog_round(Share& share) {
  if (!share.keyframe_requested) return;
  Pipeline& p = share.pipeline;
  bool delivered = true;
  {
    std::lock_guard lock(p.mutex);
    if (!share.keyframe_requested) return;
    if (!p.last_frame_at || since(p.clock(), *p.last_frame_at) < kWatchdogThreshold) return;
    delivered = p.emit(true);
    if (delivered) share.keyframe_requested = false;
  }
  if (!delivered) share.finish_once();
}

void run_frame_watchdog(const std::shared_ptr<Share>& share) {
  while (!share->stop_requested) {
    std::this_thread::sleep_for(kWatchdogTick);
    // A share stopped during the sleep re-encodes nothing more.
    if (share->stop_requested) break;
    watchdog_round(*share);
  }
}

}  // namespace korvane::capture
