/*
 * Runs each frame through a noise suppressor in two halves and then gates it by the suppressor's
 * voice score. The halves must go through in order, because the hold count and the gain carry over
 * from one to the next. The clamped signal before the gate is kept in ungated_.
 */
#include "korvane/media/denoiser.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::media {

namespace {

constexpr std::uint32_t kHold = 25;
// The gain counts in steps of 1/1920, so that rising (1/120 per sample) and falling (1/1920 per
// sample) reach 1 and 0 exactly, without rounding drift.
constexpr std::uint32_t kFullGain = 1920;
constexpr std::uint32_t kRise = 16;
constexpr std::uint32_t kFall = 1;
constexpr float kScale = 32768.0f;

}  // namespace

Denoiser::Denoiser(std::unique_ptr<NoiseSuppressor> suppressor)
    : suppressor_(std::move(suppressor)), voiced_(suppressor_->voiced_threshold()) {}

std::expected<float, MediaError> Denoiser::process(std::span<float> frame) {
  if (frame.size() != kFrameSamples) return std::unexpected(MediaError::frame_size(frame.size()));
  const std::span<float, 2 * kHalfFrame> ungated(ungated_);
  const float p0 = process_half(frame.first<kHalfFrame>(), ungated.first<kHalfFrame>());
  const float p1 = process_half(frame.subspan<kHalfFrame, kHalfFrame>(), ungated.last<kHalfFrame>());
  // A NaN score is passed over; if both are NaN the result is 0.
  float p = 0.0f;
  for (float x : {p0, p1}) {
    if (!std::isnan(x)) p = std::max(p, x);
  }
  return p;
}

float Denoiser::process_half(std::span<float, kHalfFrame> half, std::span<float, kHalfFrame> ungated) {
  for (std::size_t i = 0; i < kHalfFrame; ++i) in_[i] = half[i] * kScale;
  const float p = suppressor_->process(out_, in_);

  std::uint32_t target = 0;
  if (p >= voiced_) {
    hold_ = kHold;
    target = kFullGain;
  } else {
    // After a voiced half hold_ is 25, so the next 24 unvoiced halves still aim at full gain and
    // the 25th starts the fall.
    target = hold_ >= 2 ? kFullGain : 0;
    if (hold_ > 0) --hold_;
  }

  // The very first output is replaced by silence, but the suppressor and the hold count have
  // already taken that input into account.
  if (!primed_) {
    primed_ = true;
    std::fill(half.begin(), half.end(), 0.0f);
    std::fill(ungated.begin(), ungated.end(), 0.0f);
    return p;
  }
  for (std::size_t i = 0; i < kHalfFrame; ++i) {
    // The cap matters when the remaining distance is less than one rise step; falling by 1 cannot
    // pass the target.
    if (gain_ < target) gain_ = std::min(gain_ + kRise, target);
    else if (gain_ > target) gain_ -= kFall;
    ungated[i] = std::clamp(out_[i] / kScale, -1.0f, 1.0f);
    half[i] = ungated[i] * gain();
  }
  return p;
}

}  // namespace korvane::media
