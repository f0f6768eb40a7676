/*
 * Decides frame by frame which audio is sent, by push-to-talk or by level. VoiceGate keeps the
 * open state and a hold count that bridges short pauses. SendGate asks it once per frame and keeps
 * recent unsent frames as pre-roll, so that the start of speech goes out when the level opens the
 * gate.
 */
#include "korvane/media/voice_gate.hpp"

#include <cmath>
#include <limits>

#include "korvane/media/level.hpp"
#include "korvane/media/packet.hpp"

namespace korvane::media {

void VoiceGate::reset(std::optional<float> threshold) {
  threshold_ = threshold ? std::optional<float>(limit_threshold(*threshold)) : std::nullopt;
  above_ = 0;
  hold_ = 0;
  open_ = false;
}

void VoiceGate::set_threshold(float threshold) {
  if (threshold_) threshold_ = limit_threshold(threshold);
}

GateDecision VoiceGate::release() {
  if (!open_) return GateDecision::not_now;
  // With a hold of 3, two calls transmit and the third closes the gate with the end mark.
  if (hold_ <= 1) {
    open_ = false;
    hold_ = 0;
    return GateDecision::transmit_end_of_spurt;
  }
  --hold_;
  return GateDecision::transmit;
}

GateDecision VoiceGate::decide(std::span<const float> frame, bool ptt_pressed, bool muted) {
  if (!threshold_) {
    // Muting counts as a released key, so the hold runs out.
    if (ptt_pressed && !muted) {
      open_ = true;
      hold_ = kPushToTalkHold;
      return GateDecision::transmit;
    }
    return release();
  }
  const float level = level_dbfs(frame);
  if (level >= *threshold_) {
    if (above_ != std::numeric_limits<std::uint32_t>::max()) ++above_;
    // Opening takes kOpenAfter loud frames in a row; once open, a single one renews the hold.
    if (above_ >= kOpenAfter || open_) {
      open_ = true;
      hold_ = kHoldFrames;
      return GateDecision::transmit;
    }
    return GateDecision::not_now;
  }
  above_ = 0;
  return release();
}

void SendGate::process(std::vector<float> frame, std::uint32_t timestamp, bool ptt_pressed, bool muted,
                       std::vector<GatedFrame>& out, std::span<const float> ungated) {
  const GateDecision decision = gate_.decide(frame, ptt_pressed, muted);
  if (muted) {
    // Audio from before or during muting must not go out later as pre-roll.
    pre_roll_.clear();
    return;
  }
  if (decision == GateDecision::not_now) {
    if (gate_.threshold()) {
      const std::size_t depth = ungated.empty() ? VoiceGate::kOpenAfter : kDenoisedPreRoll;
      while (pre_roll_.size() >= depth) pre_roll_.pop_front();
      // Pre-roll stores the ungated samples when given, with the larger depth.
      if (!ungated.empty()) frame.assign(ungated.begin(), ungated.end());
      pre_roll_.push_back(GatedFrame{std::move(frame), timestamp, 0});
    } else {
      pre_roll_.clear();
    }
    return;
  }
  // Pre-roll goes first to keep the timestamps in order.
  for (auto& f : pre_roll_) out.push_back(std::move(f));
  pre_roll_.clear();
  const std::uint8_t flags = decision == GateDecision::transmit_end_of_spurt ? kEndOfSpurt : 0;
  out.push_back(GatedFrame{std::move(frame), timestamp, flags});
}

}  // namespace korvane::media
