/*
 * Rebuilds encrypted video frames from fragments that arrive in any order and hands the opened
 * ones to a sink. handle_fragment gathers pieces per participant and source, then passes a
 * finished frame to complete, which checks its order, decrypts and parses it. A loss sets
 * need_keyframe, and frames other than keyframes are then refused until a keyframe decrypts.
 * Timeouts, expiry and keyframe requests happen only in tick, so it has to be called repeatedly.
 * Byte counts per stream and over all streams bound the memory held.
 */
#include "korvane/media/video_receiver.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "big_endian.hpp"
#include "korvane/media/jitter_buffer.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::media {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr auto kStreamExpiry = std::chrono::seconds(10);
constexpr auto kMinFrameTimeout = milliseconds(100);
constexpr auto kRequestSpacing = milliseconds(500);
// Caps the interval measured in complete, so a jump in timestamps cannot stretch the timeout in
// tick beyond 2 * 250 = 500 ms.
constexpr auto kMaxFrameInterval = milliseconds(250);

// Whether `id` comes after `reference` in wrapping order.
bool after(std::uint32_t id, std::uint32_t reference) { return static_cast<std::int32_t>(id - reference) >= 1; }

}  // namespace

std::expected<VideoFrame, MediaError> parse_video_payload(bool keyframe, std::uint32_t timestamp,
                                                          std::span<const std::uint8_t> plaintext) {
  // Two bytes of width, two of height and one of codec length make the 5-byte head. The data after
  // the codec may be empty.
  if (plaintext.size() < 5) return std::unexpected(MediaError::invalid_video_frame());
  const std::size_t n = plaintext[4];
  if (plaintext.size() - 5 < n) return std::unexpected(MediaError::invalid_video_frame());
  const std::string_view codec(reinterpret_cast<const char*>(plaintext.data() + 5), n);
  if (wire::unicode::valid_utf8_prefix(codec) != codec.size()) return std::unexpected(MediaError::invalid_video_frame());
  VideoFrame frame;
  frame.codec = std::string(codec);
  frame.data.assign(plaintext.begin() + static_cast<std::ptrdiff_t>(5 + n), plaintext.end());
  frame.timestamp = timestamp;
  frame.width = be::get<std::uint16_t>(plaintext.data());
  frame.height = be::get<std::uint16_t>(plaintext.data() + 2);
  frame.keyframe = keyframe;
  return frame;
}

VideoReceiver::VideoReceiver(VideoSink sink, VideoLimits limits) : sink_(std::move(sink)), limits_(limits) {}

// Gives the bytes back to both counters before erasing; a bare erase would leave the limits
// counting memory no longer held. The iterator is invalid afterwards, so loops step past it first.
void VideoReceiver::drop(Stream& s, std::map<std::uint32_t, PendingFrame>::iterator frame) {
  const std::size_t n = frame->second.bytes.size();
  s.bytes -= n;
  pending_bytes_ -= n;
  s.frames.erase(frame);
}

std::expected<void, MediaError> VideoReceiver::handle_fragment(const VoicePacket::VideoFragment& f,
                                                               e2ee::VoiceGroup& group, SteadyInstant now) {
  if (!source_from_byte(f.source) || f.count == 0 || f.index >= f.count) {
    return std::unexpected(MediaError::invalid_video_frame());
  }
  const Key key{f.participant, f.source};
  auto sit = streams_.find(key);
  if (sit == streams_.end()) {
    // Only expiry in tick or a reset frees a place for a new stream.
    if (streams_.size() >= limits_.streams) return std::unexpected(MediaError::invalid_video_frame());
    sit = streams_.emplace(key, Stream{}).first;
  }
  Stream& s = sit->second;
  // Set before the late-fragment test, so ignored fragments also keep the stream from expiring.
  s.last_seen = now;
  // Late or repeated fragments of frames already passed are normal and give no error. The order
  // wraps: id 0 comes after 0xFFFFFFFF.
  if (s.last_id && !after(f.frame_id, *s.last_id)) return {};
  if (f.count > limits_.fragments) {
    s.need_keyframe = true;
    return std::unexpected(MediaError::invalid_video_frame());
  }

  auto fit = s.frames.find(f.frame_id);
  if (fit == s.frames.end()) {
    PendingFrame pending;
    pending.count = f.count;
    pending.missing = f.count;
    pending.timestamp = f.timestamp;
    pending.flags = f.flags;
    pending.last_fragment_at = now;
    // One bit per fragment, rounded up to whole words: 65 fragments need (65 + 63) / 64 = 2 words.
    pending.received.assign((std::size_t{f.count} + 63) / 64, 0);
    fit = s.frames.emplace(f.frame_id, std::move(pending)).first;
  }
  PendingFrame& frame = fit->second;
  // The first fragment to arrive fixes the count. A larger one later could bring an index beyond
  // the bitmap.
  if (f.count != frame.count) return std::unexpected(MediaError::invalid_video_frame());

  // Fragment 70 is bit 6 of word 1. A bit already set marks a duplicate, which adds no bytes and
  // does not extend the frame's timeout.
  std::uint64_t& word = frame.received[f.index / 64];
  const std::uint64_t bit = std::uint64_t{1} << (f.index % 64);
  if ((word & bit) == 0) {
    const std::size_t n = f.payload.size();
    if (s.bytes + n > limits_.stream_bytes || pending_bytes_ + n > limits_.pending_bytes) {
      // This drops the whole frame, and the references frame and word dangle from here on, hence
      // the immediate return.
      drop(s, fit);
      s.need_keyframe = true;
      return std::unexpected(MediaError::invalid_video_frame());
    }
    word |= bit;
    // The size before the insert is this piece's offset. Payloads lie in arrival order until
    // complete sorts the pieces.
    frame.pieces.push_back({f.index, static_cast<std::uint32_t>(frame.bytes.size()), static_cast<std::uint16_t>(n)});
    frame.bytes.insert(frame.bytes.end(), f.payload.begin(), f.payload.end());
    s.bytes += n;
    pending_bytes_ += n;
    --frame.missing;
    frame.last_fragment_at = now;
  }

  if (frame.missing > 0) {
    // Checked only while the frame is unfinished, so a frame completed by this fragment pushes out
    // no other. The lowest id goes, which may be the frame just added.
    if (s.frames.size() > limits_.pending_frames) {
      drop(s, s.frames.begin());
      s.need_keyframe = true;
    }
    return {};
  }

  // Complete: it and every frame at or before it leave the stream.
  const std::uint32_t frame_id = f.frame_id;
  // After the move, drop would read the size of a moved-from buffer, so the counters are adjusted
  // here from done.
  PendingFrame done = std::move(frame);
  s.bytes -= done.bytes.size();
  pending_bytes_ -= done.bytes.size();
  s.frames.erase(fit);
  // No flag is needed for the frames dropped here, as complete sees the gap: with last_id 5 and
  // frame 6 unfinished, a finished 7 that is no keyframe is refused because 5 + 1 is not 7.
  for (auto it = s.frames.begin(); it != s.frames.end();) {
    if (after(it->first, frame_id)) {
      ++it;
    } else {
      auto gone = it++;
      drop(s, gone);
    }
  }
  return complete(key, s, frame_id, std::move(done), group);
}

std::expected<void, MediaError> VideoReceiver::complete(const Key& key, Stream& s, std::uint32_t frame_id,
                                                        PendingFrame frame, e2ee::VoiceGroup& group) {
  const bool keyframe = (frame.flags & kKeyFrame) != 0;
  if (!keyframe && ((s.last_id && frame_id != *s.last_id + 1) || s.need_keyframe)) {
    s.need_keyframe = true;
    return std::unexpected(MediaError::invalid_video_frame());
  }

  // Each index was stored exactly once, so the sorted pieces join into the sealed bytes without
  // gaps.
  std::sort(frame.pieces.begin(), frame.pieces.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  assembled_.resize(frame.bytes.size());
  std::uint8_t* out = assembled_.data();
  for (const auto& piece : frame.pieces) {
    out = std::copy_n(frame.bytes.data() + piece.offset, piece.length, out);
  }
  // Must equal the header packetize_video sealed with; a differing id, timestamp or flag makes
  // decryption fail.
  const auto aad = video_associated_data(key.first, key.second, frame_id, frame.timestamp, frame.flags);
  if (auto opened = e2ee::MediaKeys::decrypt(group, assembled_, aad, opened_); !opened) {
    s.need_keyframe = true;
    return std::unexpected(MediaError::crypto(std::move(opened.error())));
  }
  // The sender seals under its source byte, so the opened stream number has to agree with the
  // source in the packet.
  if (opened_.stream != key.second) {
    s.need_keyframe = true;
    return std::unexpected(MediaError::invalid_video_frame());
  }

  if (s.last_id && frame_id == *s.last_id + 1) {
    // The 32-bit difference survives a timestamp wrap. At 90 ticks per millisecond, 3000 ticks
    // give 3000 * 100 / 9 = 33333 microseconds.
    const std::uint64_t ticks = static_cast<std::uint32_t>(frame.timestamp - s.last_timestamp);
    s.frame_interval = std::min<microseconds>(microseconds(ticks * 100 / 9), kMaxFrameInterval);
  }
  // Moves on only after decryption succeeded, so a frame that does not open cannot advance the
  // stream. A parse failure below does not undo it.
  s.last_id = frame_id;
  s.last_timestamp = frame.timestamp;
  s.need_keyframe = false;

  auto video = parse_video_payload(keyframe, frame.timestamp, opened_.plaintext);
  if (!video) return std::unexpected(std::move(video.error()));
  // The user comes from the decrypted sender, not from the participant number in the packet.
  const auto user = user_id_of(*opened_.sender);
  if (!user) return std::unexpected(MediaError::invalid_video_frame());
  if (sink_) sink_(UserId{*user}, *source_from_byte(key.second), *video);
  return {};
}

std::vector<VoicePacket::KeyframeRequest> VideoReceiver::tick(SteadyInstant now) {
  std::vector<VoicePacket::KeyframeRequest> requests;
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& s = it->second;
    // Frames leave through drop, so that pending_bytes_ no longer counts them once the stream is
    // erased.
    if (now - s.last_seen >= kStreamExpiry) {
      while (!s.frames.empty()) drop(s, s.frames.begin());
      it = streams_.erase(it);
      continue;
    }
    // Allows two frame intervals without a new fragment: 33 ms would give 66 ms, so the 100 ms
    // floor applies, while 100 ms gives 200 ms.
    const auto timeout = std::max<std::chrono::steady_clock::duration>(2 * s.frame_interval, kMinFrameTimeout);
    for (auto fit = s.frames.begin(); fit != s.frames.end();) {
      if (now - fit->second.last_fragment_at >= timeout) {
        auto gone = fit++;
        drop(s, gone);
        s.need_keyframe = true;
      } else {
        ++fit;
      }
    }
    // The first request goes out at once, then one per spacing until a keyframe opens and clears
    // the flag.
    if (s.need_keyframe && (!s.last_request || now - *s.last_request >= kRequestSpacing)) {
      requests.push_back({it->first.first, it->first.second});
      s.last_request = now;
    }
    ++it;
  }
  return requests;
}

void VideoReceiver::reset() {
  streams_.clear();
  // The per-stream counts vanish with the streams, so the total must return to zero with them.
  pending_bytes_ = 0;
}

std::optional<VideoReceiver::StreamState> VideoReceiver::stream(std::uint32_t participant, std::uint8_t source) const {
  auto it = streams_.find({participant, source});
  if (it == streams_.end()) return std::nullopt;
  StreamState state;
  state.last_id = it->second.last_id;
  state.frame_interval = it->second.frame_interval;
  state.need_keyframe = it->second.need_keyframe;
  for (const auto& [id, frame] : it->second.frames) state.pending.push_back(id);
  return state;
}

}  // namespace korvane::media
