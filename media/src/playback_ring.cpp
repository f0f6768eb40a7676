/*
 * Resamples decoded audio to the device rate and queues it in a ring whose other end goes to the
 * caller.
 */
#include "korvane/media/playback_ring.hpp"

#include <algorithm>

#include "korvane/media/capture_sink.hpp"

namespace korvane::media {

std::pair<PlaybackRing, RingConsumer> PlaybackRing::create(unsigned device_rate) {
  const unsigned rate = std::max(device_rate, 1u);
  // Room for 120 ms: 5760 samples at 48000 Hz. Rates below 9 would round down to 0, hence the
  // minimum of 1.
  auto [producer, consumer] = make_ring(std::max<std::size_t>(std::size_t{rate} * 120 / 1000, 1));
  return {PlaybackRing(rate, std::move(producer)), std::move(consumer)};
}

PlaybackRing::PlaybackRing(unsigned rate, RingProducer ring)
    : ring_(std::move(ring)), resampler_(resample_step(kSampleRate, rate)), rate_(rate) {}

void PlaybackRing::push(std::span<const float> samples) {
  out_.clear();
  resampler_.process(samples, out_);
  (void)ring_.push(out_);
}

std::chrono::duration<double> PlaybackRing::buffered() const {
  // Used space divided by the device rate; the rate is at least 1, so this never divides by zero.
  return std::chrono::duration<double>(static_cast<double>(ring_.capacity() - ring_.free()) / rate_);
}

}  // namespace korvane::media
