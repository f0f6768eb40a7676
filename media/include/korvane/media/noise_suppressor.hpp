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
};

// The suppressor of this program (WebRTC's audio processing: noise suppression at its high
// level, and its speech probability).
std::unique_ptr<NoiseSuppressor> make_noise_suppressor();

}  // namespace korvane::media
