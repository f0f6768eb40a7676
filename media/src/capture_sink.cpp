/*
 * Turns interleaved device audio into mono at kSampleRate and offers it to a ring. Each push
 * mixes, resamples and writes in that order. Two member vectors hold the intermediate results and
 * are overwritten by the next push.
 */
#include "korvane/media/capture_sink.hpp"

#include <algorithm>
#include <array>

namespace korvane::media {

namespace {

constexpr unsigned kMaxWeighedChannels = 8;

}  // namespace

CaptureSink::CaptureSink(unsigned channels, unsigned device_rate, RingProducer ring)
    : channels_(channels), resampler_(resample_step(device_rate, kSampleRate)), ring_(std::move(ring)) {}

void CaptureSink::down_mix(std::span<const float> in, unsigned channels, std::vector<float>& out) {
  out.clear();
  if (channels <= 1) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  // Samples left over after the last whole frame are dropped.
  const std::size_t frames = in.size() / channels;
  if (frames == 0) return;
  // Which channels count: by energy for 2..8 channels, all of them beyond.
  std::array<bool, kMaxWeighedChannels> counts{};
  unsigned counted = channels;
  if (channels <= kMaxWeighedChannels) {
    std::array<double, kMaxWeighedChannels> energy{};
    for (std::size_t f = 0; f < frames; ++f) {
      for (unsigned c = 0; c < channels; ++c) {
        const double s = in[f * channels + c];
        energy[c] += s * s;
      }
    }
    const double loudest = *std::max_element(energy.begin(), energy.begin() + channels);
    counted = 0;
    for (unsigned c = 0; c < channels; ++c) {
      // A channel counts from a thousandth of the loudest energy upwards, so a dead input does not
      // dilute the average. Energies 4.0 and 0.003 give 3.0 < 4.0, so the second is left out and
      // the sum is divided by 1. In total silence every channel counts, which keeps the divisor
      // above zero.
      counts[c] = loudest == 0.0 || energy[c] * 1000.0 >= loudest;
      counted += counts[c] ? 1 : 0;
    }
  }
  out.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (unsigned c = 0; c < channels; ++c) {
      if (channels > kMaxWeighedChannels || counts[c]) sum += in[f * channels + c];
    }
    out[f] = sum / static_cast<float>(counted);
  }
}

void CaptureSink::push(std::span<const float> interleaved) {
  down_mix(interleaved, channels_, mix_);
  out_.clear();
  resampler_.process(mix_, out_);
  (void)ring_.push(out_);
}

}  // namespace korvane::media
