#pragma once

// The other participants' audio in one voice session: a peer per sending participant, filled
// from opened "C" datagrams, and the playout's frame: every peer pulled once, mixed at its
// user's gain and limited.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "korvane/e2ee/voice_group.hpp"
#include "korvane/media/jitter_buffer.hpp"
#include "korvane/media/media_error.hpp"
#include "korvane/media/packet.hpp"
#include "korvane/media/playout_mix.hpp"
#include "korvane/wire/ids.hpp"

namespace korvane::media {

// What one mixed frame took from the peers.
struct MixedFrame {
  std::uint32_t decoded = 0;
  std::uint32_t concealed = 0;
  // The user ids of the peers that delivered decoded audio, ascending, without repeats.
  std::vector<std::uint64_t> speaking;
};

class AudioReceiver {
 public:
  explicit AudioReceiver(JitterSettings settings = {});

  // One audio datagram: opened with the room's keys (its first 12 bytes are the associated
  // data) and put into its sender's buffer. `arrival` is in seconds since the session's start.
  // A packet that does not open, one whose participant number is already bound to another
  // identity (ForeignStream), and one whose decoder cannot be made are dropped. A new peer
  // beyond the room's member count takes the place of the longest silent one, or is refused
  // (ForeignStream) while every peer delivers.
  std::expected<InsertResult, MediaError> receive(const VoicePacket::Audio& packet, e2ee::VoiceGroup& group,
                                                  double arrival);

  // The next 960 samples of the mix into `out`: each peer's frame at its user's gain (1.0
  // without an entry; 0 or less leaves the peer out but still counts its frame), then the
  // limiter. Peers silent for 500 passes are removed.
  MixedFrame mix(const std::map<UserId, float>& volumes, std::span<float> out);

  // Forgets every peer and the limiter's gain (a move to another room).
  void reset();

  // The largest RFC 3550 jitter among the peers in seconds (negative as 0); none without peers.
  std::optional<double> max_jitter() const;
  const std::map<std::uint32_t, Peer>& peers() const { return peers_; }
  float limiter_gain() const { return limiter_.gain(); }

 private:
  JitterSettings settings_;
  std::map<std::uint32_t, Peer> peers_;
  MixLimiter limiter_;
  e2ee::OpenedFrame opened_;
  std::array<float, kFrameSamples> frame_{};
  std::vector<float> scratch_;
};

}  // namespace korvane::media
