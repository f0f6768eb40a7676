#pragma once

// The receive side of one audio sender: the jitter buffer that reorders its packets and waits
// for an adaptive depth before playing, and the peer around it (its identity, its decoder, its
// timestamps and RFC 3550 jitter, and the fades when it starts and stops).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvane/e2ee/bytes.hpp"
#include "korvane/media/media_error.hpp"
#include "korvane/media/opus_codec.hpp"

namespace korvane::media {

struct JitterSettings {
  std::uint32_t min_target = 2;
  std::uint32_t capacity = 10;
  std::uint32_t max_target = 6;
};

struct JitterEntry {
  std::vector<std::uint8_t> payload;  // the opened Opus packet
  std::uint32_t timestamp = 0;
  bool end_of_spurt = false;
};

// Samples one packet may decode to: 120 ms at 48 kHz, the longest Opus packet. Every packet is
// decoded into a buffer this large and its first 960 samples are played, so a 40 or 60 ms
// packet from another client is not a decoding failure.
inline constexpr std::size_t kMaxDecodedSamples = 5760;

enum class InsertResult : std::uint8_t { inserted, late, duplicate };
enum class PullResult : std::uint8_t { nothing, decoded, concealed };

class JitterBuffer {
 public:
  explicit JitterBuffer(JitterSettings settings = {});

  // One packet, by its 16-bit sequence number. A packet below the next one to play is late: it
  // is dropped and deepens the target by one frame (at most max_target). More than `capacity`
  // packets push out the oldest ones.
  InsertResult insert(std::uint16_t sequence, JitterEntry entry);

  // One playout pass: the next frame, decoded or concealed (lost, or while refilling), into
  // `out` (960 samples), or nothing while buffering. `scratch` holds kMaxDecodedSamples. A
  // decoding failure is returned; the buffer has moved on as for a played packet.
  std::expected<PullResult, MediaError> pull(VoiceDecoder& decoder, std::span<float> out, std::span<float> scratch);

  std::uint32_t target() const { return target_; }
  bool playing() const { return playing_; }
  bool refilling() const { return refilling_; }
  std::size_t size() const { return entries_.size(); }
  std::optional<std::uint64_t> next() const { return next_; }
  std::optional<std::uint64_t> highest() const { return highest_; }
  // The extended numbers waiting, in order.
  std::vector<std::uint64_t> keys() const;

 private:
  std::uint64_t extend(std::uint16_t sequence);
  void skip_if_too_deep();

  std::map<std::uint64_t, JitterEntry> entries_;
  std::optional<std::uint64_t> next_;
  std::optional<std::uint64_t> highest_;
  std::optional<std::uint64_t> skipped_;
  JitterSettings settings_;
  std::uint32_t target_;
  bool playing_ = false;
  bool refilling_ = false;
  std::uint32_t frames_since_late_ = 0;
  std::uint32_t refill_concealments_ = 0;
  std::uint32_t over_target_ = 0;
};

enum class PeerFrame : std::uint8_t { nothing, decoded, concealed, faded_out };

// One audio sender of the room, from its first accepted packet until 500 silent playout passes.
class Peer {
 public:
  static constexpr std::uint32_t kSilentPassesToRemove = 500;

  // The decoder that cannot be created is an Opus error.
  static std::expected<Peer, MediaError> create(std::shared_ptr<const e2ee::Bytes> identity,
                                                JitterSettings settings = {});

  // An opened packet: timestamps and jitter, then the buffer. `arrival` is in seconds since
  // the session's start.
  InsertResult receive(std::uint16_t sequence, std::uint32_t timestamp, bool end_of_spurt,
                       std::span<const std::uint8_t> payload, double arrival);

  // One playout pass with the fades: a frame that starts after silence fades in over 240
  // samples; the first pass without a frame after audio gives the decoder's concealment faded
  // out over 960 samples. A packet that does not decode is concealed, for this peer only.
  PeerFrame pull(std::span<float> out, std::span<float> scratch);

  const e2ee::Bytes& identity() const { return *identity_; }
  // The identity read as a user id; none when it is not one.
  std::optional<std::uint64_t> user() const { return user_; }
  double jitter_seconds() const { return jitter_; }
  std::uint32_t silent_passes() const { return silent_passes_; }
  bool active() const { return active_; }
  const JitterBuffer& buffer() const { return buffer_; }

 private:
  Peer(std::shared_ptr<const e2ee::Bytes> identity, VoiceDecoder decoder, JitterSettings settings);

  std::shared_ptr<const e2ee::Bytes> identity_;
  std::optional<std::uint64_t> user_;
  VoiceDecoder decoder_;
  JitterBuffer buffer_;
  std::optional<std::uint32_t> last_timestamp_;
  std::int64_t extended_timestamp_ = 0;
  std::optional<double> transit_;
  double jitter_ = 0.0;
  bool active_ = false;
  std::uint32_t silent_passes_ = 0;
};

// A sender identity read as a user id: an optional leading "+", then decimal digits of a number
// that fits 64 bits; anything else is none.
std::optional<std::uint64_t> user_id_of(std::span<const std::uint8_t> identity);

}  // namespace korvane::media
