#pragma once

#include <cmath>

namespace korvane::media {

inline constexpr float kDefaultThreshold = -45.0f;
inline constexpr float kMinThreshold = -70.0f;
inline constexpr float kMaxThreshold = -10.0f;

// How a voice threshold (dBFS) enters a gate: NaN becomes -45, others are held to -70..-10.
inline float limit_threshold(float threshold) {
  if (std::isnan(threshold)) return kDefaultThreshold;
  if (threshold < kMinThreshold) return kMinThreshold;
  if (threshold > kMaxThreshold) return kMaxThreshold;
  return threshold;
}

}  // namespace korvane::media
