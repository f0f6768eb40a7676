/*
 * Adds voices into one mix and scales it down when its peak would pass the ceiling.
 */
#include "korvane/media/playout_mix.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::media {

namespace {

constexpr float kCeiling = 0.98f;
constexpr float kRecovery = 0.05f;

}  // namespace

void mix_into(std::span<float> mix, std::span<const float> frame, float gain) {
  // Written as a negation so that a NaN gain is dropped along with zero and negative ones.
  if (!(gain > 0.0f)) return;
  const std::size_t n = std::min(mix.size(), frame.size());
  for (std::size_t i = 0; i < n; ++i) mix[i] += frame[i] * gain;
}

void MixLimiter::process(std::span<float> mix) {
  if (mix.empty()) return;
  float peak = 0.0f;
  for (float s : mix) peak = std::max(peak, std::abs(s));
  const float target = peak > kCeiling ? kCeiling / peak : 1.0f;
  // A drop applies to the whole block at once, while recovery ramps up by at most 0.05 per block.
  // A peak of 1.96 gives 0.5 immediately; quiet blocks then need about ten calls to return to 1.
  const bool falling = target < gain_;
  const float next = falling ? target : std::min(target, gain_ + kRecovery);
  const float start = falling ? target : gain_;
  const auto n = static_cast<float>(mix.size());
  for (std::size_t i = 0; i < mix.size(); ++i) {
    const float g = start + (next - start) * static_cast<float>(i + 1) / n;
    mix[i] = std::clamp(mix[i] * g, -1.0f, 1.0f);
  }
  gain_ = next;
}

}  // namespace korvane::media
