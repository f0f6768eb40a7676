#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

#include "korvane/media/noise_suppressor.hpp"

namespace korvane::media::testing {

// A suppressor that passes the audio through unchanged and gives the probabilities of its
// script, one per half-frame (0 once the script is used up).
struct ScriptedSuppressor : NoiseSuppressor {
  explicit ScriptedSuppressor(std::shared_ptr<std::deque<float>> s) : script(std::move(s)) {}
  float process(std::span<float, kHalfFrame> out, std::span<const float, kHalfFrame> in) override {
    std::copy(in.begin(), in.end(), out.begin());
    if (script->empty()) return 0.0f;
    const float p = script->front();
    script->pop_front();
    return p;
  }
  std::shared_ptr<std::deque<float>> script;
};

}  // namespace korvane::media::testing
