/*
 * Reorders incoming voice packets by sequence number and plays them out one frame per pull,
 * filling gaps by concealment or error correction. Playback starts once enough packets wait, and
 * that target depth rises with late packets and sinks again after a long run without them. Peer
 * joins one such buffer to one decoder, measures arrival jitter, and fades the sound in and out
 * around silence. Both receive and pull change the same buffer state without a lock of their own,
 * so callers must not run them at the same time.
 */
#include "korvane/media/jitter_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane::media {

namespace {

constexpr std::uint32_t kRefillConcealments = 2;
constexpr std::uint32_t kPassesBeforeSkip = 50;
constexpr std::uint32_t kFramesBeforeDecay = 1500;
constexpr std::size_t kFadeIn = 240;
constexpr double kTimestampRate = 48000.0;

// The first 960 samples of a decoded packet; a shorter one is padded with silence.
void take_frame(std::span<const float> decoded, std::span<float> out) {
  const std::size_t n = std::min(decoded.size(), out.size());
  std::copy_n(decoded.begin(), n, out.begin());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
}

// The decoder's concealment, or silence when even that fails.
void conceal_or_silence(VoiceDecoder& decoder, std::span<float> out) {
  auto n = decoder.conceal(out);
  if (!n) std::fill(out.begin(), out.end(), 0.0f);
  else take_frame(out.first(std::min(*n, out.size())), out);
}

}  // namespace

// A target of 0 would let pull start on an empty buffer and read its first entry, hence the lower
// bound of 1.
JitterBuffer::JitterBuffer(JitterSettings settings)
    : settings_(settings), target_(std::max<std::uint32_t>(settings.min_target, 1)) {}

// Widens the 16-bit number by its signed distance from the highest one so far, so order survives
// the wrap. With highest 131071 (low bits 65535), sequence 2 is 3 ahead and becomes 131074;
// sequence 65534 is 1 behind and becomes 131070.
std::uint64_t JitterBuffer::extend(std::uint16_t sequence) {
  std::uint64_t ext = 0;
  if (!highest_) {
    // Starting one full cycle up leaves room for packets older than the first one to arrive.
    ext = std::uint64_t{sequence} + 65536;
  } else {
    const auto low = static_cast<std::uint16_t>(*highest_ & 0xFFFF);
    const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - low));
    if (delta < 0) {
      const auto back = static_cast<std::uint64_t>(-static_cast<std::int32_t>(delta));
      ext = *highest_ >= back ? *highest_ - back : 0;
    } else {
      const auto ahead = static_cast<std::uint64_t>(delta);
      ext = *highest_ > std::numeric_limits<std::uint64_t>::max() - ahead ? std::numeric_limits<std::uint64_t>::max()
                                                                           : *highest_ + ahead;
    }
  }
  highest_ = highest_ ? std::max(*highest_, ext) : ext;
  return ext;
}

InsertResult JitterBuffer::insert(std::uint16_t sequence, JitterEntry entry) {
  const std::uint64_t ext = extend(sequence);
  // The slot has already been played or passed over. Each such packet deepens the target by one,
  // up to the maximum, and restarts the count towards lowering it.
  if (next_ && ext < *next_) {
    target_ = std::min(target_ + 1, settings_.max_target);
    frames_since_late_ = 0;
    return InsertResult::late;
  }
  // The entry already stored wins over a duplicate.
  if (!entries_.try_emplace(ext, std::move(entry)).second) return InsertResult::duplicate;
  // Over capacity the oldest entries go, and next_ moves to the oldest one left so that pull does
  // not conceal its way through the dropped numbers.
  if (entries_.size() > settings_.capacity) {
    while (entries_.size() > settings_.capacity) entries_.erase(entries_.begin());
    next_ = entries_.empty() ? std::nullopt : std::optional(entries_.begin()->first);
  }
  return InsertResult::inserted;
}

// Shortens the delay by dropping one packet when the buffer stays more than two entries above
// target for 50 passes in a row. With target_ at 3 that means at least 6 entries each time; a
// single pass with 5 starts the count afresh.
void JitterBuffer::skip_if_too_deep() {
  if (entries_.size() <= std::size_t{target_} + 2) {
    over_target_ = 0;
    return;
  }
  const std::uint32_t before = over_target_++;
  // One skip at a time: pull has to step over the last removed number before another may go.
  if (before < kPassesBeforeSkip - 1 || skipped_) return;
  // The smallest payload that does not end a talk spurt; the lowest number wins a tie.
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Dropping a packet that ends a spurt would lose the signal that stops playback.
    if (it->second.end_of_spurt) continue;
    if (victim == entries_.end() || it->second.payload.size() < victim->second.payload.size()) victim = it;
  }
  if (victim == entries_.end()) return;
  // Remembered so that pull jumps over this number instead of taking it for a loss.
  skipped_ = victim->first;
  entries_.erase(victim);
  over_target_ = 0;
}

std::expected<PullResult, MediaError> JitterBuffer::pull(VoiceDecoder& decoder, std::span<float> out,
                                                         std::span<float> scratch) {
  // While stopped, wait for target_ entries. A spurt end also starts playback, since a short spurt
  // may never reach the target.
  if (!playing_) {
    const bool spurt_ends =
        std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return e.second.end_of_spurt; });
    if (entries_.size() < target_ && !spurt_ends) {
      // After running dry, two more frames are concealed while waiting; with the one from the pull
      // that ran dry this makes three before the result is nothing.
      if (refilling_ && refill_concealments_ < kRefillConcealments) {
        ++refill_concealments_;
        auto n = decoder.conceal(out);
        if (!n) return std::unexpected(std::move(n.error()));
        take_frame(out.first(std::min(*n, out.size())), out);
        return PullResult::concealed;
      }
      refilling_ = false;
      return PullResult::nothing;
    }
    playing_ = true;
    refilling_ = false;
    skipped_.reset();
    next_ = entries_.begin()->first;
  }

  skip_if_too_deep();
  if (!next_) {
    playing_ = false;
    return PullResult::nothing;
  }
  std::uint64_t n = *next_;
  // One step is enough, because there is never more than one skipped number pending.
  if (skipped_ == n) {
    skipped_.reset();
    ++n;
  }
  // Advanced before decoding, so a packet that fails to decode is not tried again.
  next_ = n + 1;

  if (auto it = entries_.find(n); it != entries_.end()) {
    const JitterEntry entry = std::move(it->second);
    entries_.erase(it);
    // The next pull has to fill up to the target again, and as refilling_ stays unset that wait is
    // silent rather than concealed.
    if (entry.end_of_spurt) playing_ = false;
    // The 1500th packet played since the last late one lowers the target by one, but not below the
    // floor.
    if (frames_since_late_ >= kFramesBeforeDecay - 1) {
      frames_since_late_ = 0;
      const std::uint32_t floor = std::max<std::uint32_t>(settings_.min_target, 1);
      if (target_ > floor) --target_;
    } else {
      ++frames_since_late_;
    }
    auto decoded = decoder.decode(entry.payload, scratch);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    take_frame(scratch.first(std::min(*decoded, scratch.size())), out);
    return PullResult::decoded;
  }

  // Nothing left to play: this pull still conceals one frame, and the following ones go through
  // the waiting branch above.
  if (entries_.empty()) {
    playing_ = false;
    refilling_ = true;
    refill_concealments_ = 0;
  }
  // If the next packet is already here, the lost frame is rebuilt from the redundancy it carries.
  // That packet stays in the buffer for its own turn.
  auto following = entries_.find(n + 1);
  auto rebuilt = following != entries_.end() ? decoder.decode_fec(following->second.payload, out) : decoder.conceal(out);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  take_frame(out.first(std::min(*rebuilt, out.size())), out);
  return PullResult::concealed;
}

std::vector<std::uint64_t> JitterBuffer::keys() const {
  std::vector<std::uint64_t> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

std::expected<Peer, MediaError> Peer::create(std::shared_ptr<const e2ee::Bytes> identity, JitterSettings settings) {
  auto decoder = VoiceDecoder::create();
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  return Peer(std::move(identity), std::move(*decoder), settings);
}

// user_ is read through identity_, since the parameter has already been moved from. This needs
// identity_ to be declared before user_, and the pointer must not be null.
Peer::Peer(std::shared_ptr<const e2ee::Bytes> identity, VoiceDecoder decoder, JitterSettings settings)
    : identity_(std::move(identity)), user_(user_id_of(*identity_)), decoder_(std::move(decoder)), buffer_(settings) {}

InsertResult Peer::receive(std::uint16_t sequence, std::uint32_t timestamp, bool end_of_spurt,
                           std::span<const std::uint8_t> payload, double arrival) {
  silent_passes_ = 0;
  if (last_timestamp_) {
    // The signed 32-bit difference handles both wrap and reordering: from 4294967295 to 959 it is
    // +960.
    extended_timestamp_ += static_cast<std::int32_t>(timestamp - *last_timestamp_);
  } else {
    extended_timestamp_ = timestamp;
  }
  last_timestamp_ = timestamp;
  const double transit = arrival - static_cast<double>(extended_timestamp_) / kTimestampRate;
  // Moves a sixteenth of the way towards the latest change in transit time, in seconds; from 0, a
  // change of 16 ms gives 1 ms. A constant offset between the two clocks cancels out in the
  // difference.
  if (transit_) jitter_ += (std::abs(transit - *transit_) - jitter_) / 16.0;
  transit_ = transit;
  return buffer_.insert(sequence, JitterEntry{{payload.begin(), payload.end()}, timestamp, end_of_spurt});
}

PeerFrame Peer::pull(std::span<float> out, std::span<float> scratch) {
  PeerFrame frame = PeerFrame::concealed;
  if (auto r = buffer_.pull(decoder_, out, scratch); !r) {
    // A failed decode still yields a full frame, so playback does not break off.
    conceal_or_silence(decoder_, out);
  } else if (*r == PullResult::nothing) {
    if (silent_passes_ != std::numeric_limits<std::uint32_t>::max()) ++silent_passes_;
    // Already silent: out is left untouched and the caller must not play it.
    if (!active_) return PeerFrame::nothing;
    active_ = false;
    conceal_or_silence(decoder_, out);
    const auto n = static_cast<float>(out.size());
    // One last concealed frame runs down to exactly 0 at its final sample, which avoids a click at
    // the cut.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] *= 1.0f - static_cast<float>(i + 1) / n;
    return PeerFrame::faded_out;
  } else if (*r == PullResult::decoded) {
    frame = PeerFrame::decoded;
  }
  // The first frame after silence rises over 240 samples, from 1/240 to full level.
  if (!active_) {
    for (std::size_t i = 0; i < std::min(kFadeIn, out.size()); ++i) {
      out[i] *= static_cast<float>(i + 1) / static_cast<float>(kFadeIn);
    }
    active_ = true;
  }
  return frame;
}

// Reads a decimal number with an optional leading plus. Empty input, a lone plus, a non-digit or a
// value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> user_id_of(std::span<const std::uint8_t> identity) {
  auto it = identity.begin();
  if (it != identity.end() && *it == '+') ++it;
  if (it == identity.end()) return std::nullopt;
  std::uint64_t value = 0;
  for (; it != identity.end(); ++it) {
    if (*it < '0' || *it > '9') return std::nullopt;
    const std::uint64_t digit = *it - '0';
    // Tests before multiplying, as the product could wrap. After 1844674407370955161 a digit 5
    // just fits, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace korvane::media
