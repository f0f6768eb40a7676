#pragma once

// Reassembly of the other participants' video: the fragments of each sealed frame are collected
// per (participant, source) stream, complete frames are checked for continuity, opened and
// handed to the frame sink; streams that cannot continue wait for a key frame and ask the media
// server for one on the video tick.
//
// Nothing is trusted before a frame opens, so the state a sender can make is capped: fragment
// slots are filled lazily (an announced count costs one bit per fragment), and the streams, the
// fragments per frame and the bytes waiting per stream and in all are limited. A frame that hits
// a cap is dropped and its stream waits for a key frame.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvane/e2ee/voice_group.hpp"
#include "korvane/media/media_error.hpp"
#include "korvane/media/packet.hpp"
#include "korvane/media/video_frame.hpp"
#include "korvane/wire/enums.hpp"
#include "korvane/wire/ids.hpp"

namespace korvane::media {

using SteadyInstant = std::chrono::steady_clock::time_point;

// The plaintext of an opened video frame: width u16, height u16, the codec name's length u8,
// the codec name (UTF-8), the encoded frame. Too short, a name beyond the end or one that is not
// UTF-8: InvalidVideoFrame.
std::expected<VideoFrame, MediaError> parse_video_payload(bool keyframe, std::uint32_t timestamp,
                                                          std::span<const std::uint8_t> plaintext);

struct VideoLimits {
  std::size_t pending_frames = 16;                // per stream, between datagrams
  std::size_t streams = 64;                       // per receiver
  std::uint16_t fragments = 4096;                 // per frame (about 4.8 MB)
  std::size_t stream_bytes = std::size_t{16} << 20;   // waiting per stream
  std::size_t pending_bytes = std::size_t{64} << 20;  // waiting in all
};

using VideoSink = std::function<void(UserId user, VideoSource source, const VideoFrame& frame)>;

class VideoReceiver {
 public:
  explicit VideoReceiver(VideoSink sink, VideoLimits limits = {});

  // One fragment. Errors say why it or its frame was dropped (InvalidVideoFrame, Crypto); the
  // receive path discards them.
  std::expected<void, MediaError> handle_fragment(const VoicePacket::VideoFragment& fragment, e2ee::VoiceGroup& group,
                                                  SteadyInstant now);

  // The video tick: expires idle streams (10 s) and stale frames (twice the frame interval, at
  // least 100 ms), and gives the key-frame requests to send, at most one per stream every 500 ms.
  std::vector<VoicePacket::KeyframeRequest> tick(SteadyInstant now);

  // Forgets every stream (a move to another room).
  void reset();

  // A stream's state, for tests and diagnostics.
  struct StreamState {
    std::optional<std::uint32_t> last_id;
    std::chrono::microseconds frame_interval{0};
    bool need_keyframe = true;
    std::vector<std::uint32_t> pending;  // frame ids waiting, in map order
  };
  std::optional<StreamState> stream(std::uint32_t participant, std::uint8_t source) const;
  std::size_t stream_count() const { return streams_.size(); }
  std::size_t pending_bytes() const { return pending_bytes_; }

 private:
  struct PendingFrame {
    std::uint16_t count = 0;
    std::uint16_t missing = 0;
    std::uint32_t timestamp = 0;
    std::uint8_t flags = 0;
    SteadyInstant last_fragment_at;
    std::vector<std::uint64_t> received;  // one bit per fragment
    struct Piece {
      std::uint16_t index;
      std::uint32_t offset;
      std::uint16_t length;
    };
    std::vector<Piece> pieces;       // in arrival order
    std::vector<std::uint8_t> bytes;  // the pieces' payloads, in arrival order
  };
  struct Stream {
    std::optional<std::uint32_t> last_id;
    std::uint32_t last_timestamp = 0;
    std::chrono::microseconds frame_interval{0};
    SteadyInstant last_seen;
    std::optional<SteadyInstant> last_request;
    bool need_keyframe = true;
    std::size_t bytes = 0;
    std::map<std::uint32_t, PendingFrame> frames;
  };
  using Key = std::pair<std::uint32_t, std::uint8_t>;

  void drop(Stream& s, std::map<std::uint32_t, PendingFrame>::iterator frame);
  std::expected<void, MediaError> complete(const Key& key, Stream& s, std::uint32_t frame_id, PendingFrame frame,
                                           e2ee::VoiceGroup& group);

  VideoSink sink_;
  VideoLimits limits_;
  std::map<Key, Stream> streams_;
  std::size_t pending_bytes_ = 0;
  std::vector<std::uint8_t> assembled_;
  e2ee::OpenedFrame opened_;
};

}  // namespace korvane::media
