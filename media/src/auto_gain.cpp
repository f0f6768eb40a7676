/*
 * Steers speech towards kTarget by adjusting a gain in dB once per block, then applies it as a
 * linear ramp. The gain persists between calls, so blocks must arrive in order.
 */
#include "korvane/media/auto_gain.hpp"

#include "korvane/media/level.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane::media {

namespace {

constexpr float kTarget = -20.0f;
constexpr float kMinGain = -10.0f;
constexpr float kMaxGain = 20.0f;
constexpr float kQuietest = -60.0f;
constexpr float kLimit = 0.94f;
constexpr std::uint32_t kFastBlocks = 50;

float from_db(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace

void AutoGain::process(std::span<float> block) {
  if (block.empty()) return;
  const float g0 = from_db(gain_db_);
  const float level = level_dbfs(block);
  if (level >= kQuietest) {
    // A level of -35 asks for +15 dB; -50 would ask for +30 and is held at +20. Blocks below
    // kQuietest leave the gain alone.
    const float desired = std::clamp(kTarget - level, kMinGain, kMaxGain);
    if (gain_db_ < desired) {
      gain_db_ = std::min(gain_db_ + (adapted_ < kFastBlocks ? 1.0f : 0.2f), desired);
    } else {
      gain_db_ = std::max(gain_db_ - 2.0f, desired);
    }
    if (adapted_ != std::numeric_limits<std::uint32_t>::max()) ++adapted_;
  }
  float peak = 0.0f;
  for (float s : block) peak = std::max(peak, std::abs(s));
  float g1 = from_db(gain_db_);
  if (peak * g1 > kLimit) {
    g1 = kLimit / peak;
    gain_db_ = 20.0f * std::log10(kLimit / peak);
  }
  // Normally the ramp starts at the previous gain to avoid a jump. If that gain would push the
  // peak past kLimit, the whole block uses g1.
  const float start = peak * g0 > kLimit ? g1 : g0;
  const auto n = static_cast<float>(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    const float g = start + static_cast<float>(i + 1) * (g1 - start) / n;
    block[i] = std::clamp(block[i] * g, -1.0f, 1.0f);
  }
}

}  // namespace korvane::media
