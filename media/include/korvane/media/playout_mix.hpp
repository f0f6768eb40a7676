#pragma once

#include <span>

namespace korvane::media {

// Adds one participant's frame to the mix at its gain (at most as many samples as the mix
// holds); a gain of 0 or less adds nothing.
void mix_into(std::span<float> mix, std::span<const float> frame, float gain);

// The playout's limiter over mixed frames: the gain drops at once to 0.98 / peak when the peak
// would pass 0.98, and recovers by at most 0.05 per frame, along a linear ramp over the frame.
class MixLimiter {
 public:
  void process(std::span<float> mix);
  float gain() const { return gain_; }

 private:
  float gain_ = 1.0f;
};

}  // namespace korvane::media
