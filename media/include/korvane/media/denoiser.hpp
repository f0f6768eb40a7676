#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "korvane/media/media_error.hpp"
#include "korvane/media/noise_suppressor.hpp"

namespace korvane::media {

// Noise suppression of one 960-sample frame in two halves, with a gate of its own: it stays
// open 24 half-frames (240 ms) after the last half-frame judged voiced (p at or above the
// suppressor's voiced threshold), opens in 2.5 ms and closes in 40 ms. The first half-frame
// after creation is silence.
class Denoiser {
 public:
  explicit Denoiser(std::unique_ptr<NoiseSuppressor> suppressor = make_noise_suppressor());

  // Processes the frame in place; the larger voice probability of its halves (at least 0), or
  // FrameSize (frame untouched) for a frame that does not hold 960 samples.
  std::expected<float, MediaError> process(std::span<float> frame);

  float gain() const { return static_cast<float>(gain_) / 1920.0f; }
  // The last processed frame as the suppressor gave it, before the gate: what the send gate
  // keeps as pre-roll, so that the start of a phrase the gate opened late is still sent.
  std::span<const float> ungated() const { return ungated_; }

 private:
  float process_half(std::span<float, kHalfFrame> half, std::span<float, kHalfFrame> ungated);

  std::unique_ptr<NoiseSuppressor> suppressor_;
  std::array<float, kHalfFrame> in_{};
  std::array<float, kHalfFrame> out_{};
  std::array<float, 2 * kHalfFrame> ungated_{};
  float voiced_;
  std::uint32_t hold_ = 0;
  std::uint32_t gain_ = 0;  // in 1/1920
  bool primed_ = false;
};

}  // namespace korvane::media
