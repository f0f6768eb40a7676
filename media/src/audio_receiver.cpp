/*
 * Decrypts voice packets, hands them to one Peer per participant number and mixes the peers into a
 * single frame. receive creates peers on demand, within a bound set by the group's size; mix pulls
 * from each, applies volumes, removes those silent for too long and limits the sum. The buffers
 * opened_, frame_ and scratch_ are reused between calls.
 */
#include "korvane/media/audio_receiver.hpp"

#include <algorithm>

namespace korvane::media {

AudioReceiver::AudioReceiver(JitterSettings settings) : settings_(settings), scratch_(kMaxDecodedSamples) {}

std::expected<InsertResult, MediaError> AudioReceiver::receive(const VoicePacket::Audio& packet,
                                                                e2ee::VoiceGroup& group, double arrival) {
  // Decryption comes first, so a packet that fails it can neither create nor evict a peer.
  if (auto opened = e2ee::MediaKeys::decrypt(group, packet.payload, packet.header, opened_); !opened) {
    return std::unexpected(MediaError::crypto(std::move(opened.error())));
  }
  auto it = peers_.find(packet.participant);
  if (it != peers_.end()) {
    // A participant number stays tied to the sender that first used it until that peer is removed.
    if (it->second.identity() != *opened_.sender) return std::unexpected(MediaError::foreign_stream(packet.participant));
  } else {
    // A member cannot make the client hold more peers than the room has members (this client
    // counted, which leaves room for a member that rejoined while its old stream fades): at the
    // bound, the longest silent peer makes room, and without one the packet is dropped.
    const auto& keys = group.keys().current();
    // Without current keys the bound is 0. With three members and peers at 0, 4 and 9 silent
    // passes, the one at 9 goes; if all are at 0, the new packet is refused.
    if (peers_.size() >= (keys ? keys->member_count() : 0)) {
      auto quietest = std::max_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
        return a.second.silent_passes() < b.second.silent_passes();
      });
      if (quietest == peers_.end() || quietest->second.silent_passes() == 0)
        return std::unexpected(MediaError::foreign_stream(packet.participant));
      peers_.erase(quietest);
    }
    auto peer = Peer::create(opened_.sender, settings_);
    if (!peer) return std::unexpected(std::move(peer.error()));
    it = peers_.emplace(packet.participant, std::move(*peer)).first;
  }
  return it->second.receive(packet.sequence, packet.timestamp, (packet.flags & kEndOfSpurt) != 0,
                            opened_.plaintext, arrival);
}

MixedFrame AudioReceiver::mix(const std::map<UserId, float>& volumes, std::span<float> out) {
  MixedFrame result;
  std::fill(out.begin(), out.end(), 0.0f);
  for (auto& [participant, peer] : peers_) {
    const PeerFrame f = peer.pull(frame_, scratch_);
    if (f == PeerFrame::nothing) continue;
    if (f == PeerFrame::decoded) {
      ++result.decoded;
      if (peer.user()) result.speaking.push_back(*peer.user());
    } else if (f == PeerFrame::concealed) {
      ++result.concealed;
    }
    float gain = 1.0f;
    if (peer.user()) {
      if (auto v = volumes.find(UserId{*peer.user()}); v != volumes.end()) gain = v->second;
    }
    mix_into(out, frame_, gain);
  }
  // Done after the loop, because erasing inside it would invalidate the iterator in use.
  std::erase_if(peers_, [](const auto& p) { return p.second.silent_passes() >= Peer::kSilentPassesToRemove; });
  limiter_.process(out);
  // A user heard through two streams would appear twice, and unique only removes neighbours, hence
  // the sort.
  std::sort(result.speaking.begin(), result.speaking.end());
  result.speaking.erase(std::unique(result.speaking.begin(), result.speaking.end()), result.speaking.end());
  return result;
}

void AudioReceiver::reset() {
  peers_.clear();
  limiter_ = MixLimiter();
}

// Returns no value without peers, which keeps that case apart from a measured jitter of zero.
std::optional<double> AudioReceiver::max_jitter() const {
  if (peers_.empty()) return std::nullopt;
  double worst = 0.0;
  for (const auto& [participant, peer] : peers_) worst = std::max(worst, peer.jitter_seconds());
  return worst;
}

}  // namespace korvane::media
