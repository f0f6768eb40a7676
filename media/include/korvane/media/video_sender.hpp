#pragma once

// The own video on its way out: each frame is sealed once and cut into "G" datagrams of at most
// 1200 bytes, which wait in one pacing queue that a token bucket drains on the video tick.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <vector>

#include "korvane/media/audio_sender.hpp"
#include "korvane/media/media_error.hpp"
#include "korvane/media/video_frame.hpp"
#include "korvane/wire/enums.hpp"

namespace korvane::media {

using Datagram = std::vector<std::uint8_t>;

// One own video source being sent.
struct VideoSendStream {
  std::uint32_t participant = 0;
  std::uint32_t frame_id = 0;  // the id of the next frame
  VideoSource source = VideoSource::screen;
};

// The frame's fragments, in order. A codec text over 255 bytes is InvalidVideoFrame, a sealing
// failure Crypto, more than 65535 fragments VideoTooLarge; only a frame that gets this far uses
// up a frame id.
std::expected<std::vector<Datagram>, MediaError> packetize_video(VideoSendStream& stream, const VideoFrame& frame,
                                                                 FrameSealer& keys);

struct PacingLimits {
  std::uint64_t queue_limit = 500'000;  // bytes waiting before frames are dropped
  double rate = 1'000'000.0;            // bytes per second
  double burst = 20'000.0;              // bucket size in bytes
};

class PacingQueue {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit PacingQueue(PacingLimits limits = {}) : limits_(limits) {}

  // Queues a frame's datagrams. When they would pass the limit (and the queue is not empty),
  // every waiting datagram of the same source is dropped with them and false comes back: the
  // caller asks that source's encoder for a key frame.
  bool push(VideoSource source, std::vector<Datagram> datagrams);
  // The datagrams the bucket lets out now, in queue order.
  std::vector<Datagram> take(Instant now);
  // Empty again, with a fresh bucket (a move to another room).
  void reset();

  std::uint64_t queued_bytes() const { return queued_bytes_; }
  std::size_t size() const { return queue_.size(); }
  double tokens() const { return tokens_; }

 private:
  struct Entry {
    VideoSource source;
    Datagram bytes;
  };
  PacingLimits limits_;
  std::deque<Entry> queue_;
  std::uint64_t queued_bytes_ = 0;
  double tokens_ = 0.0;
  std::optional<Instant> last_refill_;
};

}  // namespace korvane::media
