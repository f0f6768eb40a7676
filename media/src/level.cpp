/*
 * Measures the mean power of samples in decibels, with a constant 1.0 at 0 dB.
 */
#include "korvane/media/level.hpp"

#include <algorithm>
#include <limits>

namespace korvane::media {

float level_dbfs(std::span<const float> samples) {
  if (samples.empty()) return -std::numeric_limits<float>::infinity();
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  const double mean = sum / static_cast<double>(samples.size());
  // The floor keeps the logarithm finite: digital silence gives -120, unlike the negative infinity
  // for no samples.
  return static_cast<float>(10.0 * std::log10(std::max(mean, 1e-12)));
}

}  // namespace korvane::media
