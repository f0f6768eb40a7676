#pragma once

#include <span>
#include <vector>

#include "korvane/media/resampler.hpp"
#include "korvane/media/spsc_ring.hpp"

namespace korvane::media {

inline constexpr unsigned kSampleRate = 48000;

// The microphone callback's step after the sample conversion: folds the device's channels
// into one, converts the device rate to 48 kHz and writes into the capture ring, dropping what
// does not fit. Its buffers keep their capacity, so the steady state allocates nothing.
class CaptureSink {
 public:
  CaptureSink(unsigned channels, unsigned device_rate, RingProducer ring);

  // One callback buffer of interleaved samples.
  void push(std::span<const float> interleaved);

  // Down-mix alone: the mean of the channels that carry signal (within 30 dB of the loudest;
  // all of them when all are silent or there are more than 8). A trailing partial frame is
  // dropped.
  static void down_mix(std::span<const float> interleaved, unsigned channels, std::vector<float>& out);

 private:
  unsigned channels_;
  std::vector<float> mix_;
  std::vector<float> out_;
  LinearResampler resampler_;
  RingProducer ring_;
};

}  // namespace korvane::media
