#pragma once

#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "korvane/media/resampler.hpp"
#include "korvane/media/spsc_ring.hpp"

namespace korvane::media {

// The writer's end of the playback ring: 48 kHz audio in, converted to the output device's
// rate; the ring holds 120 ms at that rate.
class PlaybackRing {
 public:
  // The ring pair for an output device; the consumer end goes to the output callback. A rate of
  // 0 counts as 1.
  static std::pair<PlaybackRing, RingConsumer> create(unsigned device_rate);

  // 48 kHz samples; what does not fit is dropped.
  void push(std::span<const float> samples);
  // The audio waiting in the ring.
  std::chrono::duration<double> buffered() const;
  unsigned rate() const { return rate_; }
  std::size_t capacity() const { return ring_.capacity(); }

 private:
  PlaybackRing(unsigned rate, RingProducer ring);

  std::vector<float> out_;
  RingProducer ring_;
  LinearResampler resampler_;
  unsigned rate_;
};

}  // namespace korvane::media
