#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace korvane::media {

inline constexpr std::size_t kHalfFrame = 480;

// Noise suppression of 10 ms at 48 kHz: 480 samples in the 16-bit sample scale (±32768) in and
// out, and the voice probability of those samples (0..1; NaN is allowed and ignored).
class NoiseSuppressor {
 public:
  virtual ~NoiseSuppressor() = default;
  virtual float process(std::span<float, kHalfFrame> out, std::span<const float, kHalfFrame> in) = 0;
  // The probability from which a half-frame counts as voiced. 0.7 suits a probability judged
  // afresh for every half-frame; a suppressor whose probability is smoothed over time says so.
  virtual float voiced_threshold() const { return 0.7f; }
};

// The suppressor of this program (WebRTC's audio processing: noise suppression at its high
// level, and its speech probability, voiced from 0.3).
std::unique_ptr<NoiseSuppressor> make_noise_suppressor();

}  // namespace korvane::media
