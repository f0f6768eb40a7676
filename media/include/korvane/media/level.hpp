#pragma once

#include <cmath>
#include <span>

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

// The level of a frame in dBFS: 10 * log10(max(mean square, 1e-12)), so digital silence
// measures -120 dBFS; an empty frame measures minus infinity.
float level_dbfs(std::span<const float> samples);

}  // namespace korvane::media
