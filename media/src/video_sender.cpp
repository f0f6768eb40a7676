/*
 * Turns a video frame into encrypted datagrams and paces datagrams with a token bucket.
 * packetize_video seals the serialised frame as a whole and cuts the result into numbered
 * fragments, the form VideoReceiver puts together again. PacingQueue keeps datagrams in order:
 * push bounds the bytes waiting, and take releases what the elapsed time has paid for.
 */
#include "korvane/media/video_sender.hpp"

#include <algorithm>

#include "big_endian.hpp"
#include "korvane/media/packet.hpp"

namespace korvane::media {

std::expected<std::vector<Datagram>, MediaError> packetize_video(VideoSendStream& stream, const VideoFrame& frame,
                                                                 FrameSealer& keys) {
  if (frame.codec.size() > kMaxCodecInRecord) return std::unexpected(MediaError::invalid_video_frame());

  Datagram plaintext(5 + frame.codec.size() + frame.data.size());
  std::uint8_t* p = plaintext.data();
  p = be::put(p, frame.width);
  p = be::put(p, frame.height);
  *p++ = static_cast<std::uint8_t>(frame.codec.size());
  p = std::copy_n(reinterpret_cast<const std::uint8_t*>(frame.codec.data()), frame.codec.size(), p);
  std::ranges::copy(frame.data, p);

  // Used twice: as associated data for sealing and as the start of every fragment, from which the
  // receiver rebuilds it.
  const auto header = video_associated_data(stream.participant, source_byte(stream.source), stream.frame_id,
                                            frame.timestamp, frame.keyframe ? kKeyFrame : 0);

  auto sealed = keys.seal(source_byte(stream.source), plaintext, header);
  if (!sealed) return std::unexpected(MediaError::crypto(std::move(sealed.error())));
  const std::size_t n = (sealed->size() + kMaxVideoFragmentPayload - 1) / kMaxVideoFragmentPayload;
  // Fragment index and count are 16-bit fields.
  if (n > 65535) return std::unexpected(MediaError::video_too_large(sealed->size()));
  // Advanced only after success, so a failed frame leaves no gap in the ids that would make the
  // receiver wait for a keyframe.
  ++stream.frame_id;

  std::vector<Datagram> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = i * kMaxVideoFragmentPayload;
    const std::size_t length = std::min(kMaxVideoFragmentPayload, sealed->size() - from);
    Datagram d(kVideoHeaderSize + length);
    std::uint8_t* q = std::copy(header.begin(), header.end(), d.data());
    q = be::put(q, static_cast<std::uint16_t>(i));
    q = be::put(q, static_cast<std::uint16_t>(n));
    std::copy_n(sealed->data() + from, length, q);
    out.push_back(std::move(d));
  }
  return out;
}

bool PacingQueue::push(VideoSource source, std::vector<Datagram> datagrams) {
  std::uint64_t total = 0;
  for (const auto& d : datagrams) total += d.size();
  // An empty queue takes a batch of any size; otherwise one above the limit could never be sent.
  // On overflow the new batch is refused and this source's waiting datagrams go too, while other
  // sources keep theirs.
  if (queued_bytes_ + total > limits_.queue_limit && !queue_.empty()) {
    std::erase_if(queue_, [&](const Entry& e) {
      if (e.source != source) return false;
      queued_bytes_ -= e.bytes.size();
      return true;
    });
    return false;
  }
  for (auto& d : datagrams) queue_.push_back({source, std::move(d)});
  queued_bytes_ += total;
  return true;
}

std::vector<Datagram> PacingQueue::take(Instant now) {
  const double elapsed = last_refill_ ? std::chrono::duration<double>(now - *last_refill_).count() : 0.0;
  last_refill_ = now;
  tokens_ = std::min(tokens_ + limits_.rate * elapsed, limits_.burst);

  std::vector<Datagram> out;
  if (queue_.empty()) return out;
  const auto first = static_cast<double>(queue_.front().bytes.size());
  // Tokens may be negative. At -200 with a burst of 1000, a first datagram of 700 bytes goes out
  // and one of 900 waits.
  if (!(tokens_ > 0.0) && tokens_ + limits_.burst < first) return out;
  // The last datagram may overdraw: 100 tokens and 1200 bytes leave -1100, which later refills
  // repay.
  do {
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    tokens_ -= static_cast<double>(e.bytes.size());
    queued_bytes_ -= e.bytes.size();
    out.push_back(std::move(e.bytes));
  } while (tokens_ > 0.0 && !queue_.empty());
  return out;
}

void PacingQueue::reset() {
  queue_.clear();
  queued_bytes_ = 0;
  tokens_ = 0.0;
  last_refill_.reset();
}

}  // namespace korvane::media
