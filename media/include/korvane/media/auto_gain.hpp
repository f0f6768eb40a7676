#pragma once

#include <cstdint>
#include <span>

namespace korvane::media {

// Automatic gain towards -20 dBFS (-10..+20 dB) with a peak limiter at 0.94: blocks at or above
// -60 dBFS adapt the gain (+1 dB per block for the first 50 such blocks, then +0.2 dB; -2 dB
// down), quieter blocks leave it. The gain moves linearly over each block.
class AutoGain {
 public:
  void process(std::span<float> block);

  float gain_db() const { return gain_db_; }
  std::uint32_t adapted() const { return adapted_; }

 private:
  float gain_db_ = 0.0f;
  std::uint32_t adapted_ = 0;
};

}  // namespace korvane::media
