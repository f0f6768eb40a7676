#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace korvane::media {

enum class GateDecision : std::uint8_t { not_now, transmit, transmit_end_of_spurt };

// Whether a captured frame is transmitted. Voice activity (a threshold): opens after 2
// consecutive frames at or above the threshold and passes 15 more frames after the last one.
// Push-to-talk (no threshold): passes while the key is held (and not muted) and 5 frames after.
// The frame that closes the gate carries the end-of-spurt flag.
class VoiceGate {
 public:
  static constexpr std::uint32_t kOpenAfter = 2;
  static constexpr std::uint32_t kHoldFrames = 15;
  static constexpr std::uint32_t kPushToTalkHold = 5;

  // A threshold (dBFS, limited on the way in) selects voice activity, none push-to-talk.
  explicit VoiceGate(std::optional<float> threshold) { reset(threshold); }

  // A change of mode, and every new sender: closed, counters cleared.
  void reset(std::optional<float> threshold);
  // A new threshold for voice activity from the next frame; the gate's state stays.
  void set_threshold(float threshold);
  GateDecision decide(std::span<const float> frame, bool ptt_pressed, bool muted);

  std::optional<float> threshold() const { return threshold_; }
  bool open() const { return open_; }

 private:
  GateDecision release();

  std::optional<float> threshold_;
  std::uint32_t above_ = 0;
  std::uint32_t hold_ = 0;
  bool open_ = false;
};

// One frame to encode and send.
struct GatedFrame {
  std::vector<float> samples;
  std::uint32_t timestamp = 0;
  std::uint8_t flags = 0;
};

// The gate with its pre-roll: up to two frames kept before the gate opens and sent first, each
// with its own timestamp, so the start of a word is not cut. Behind a denoiser the pre-roll
// holds the suppressor's frames from before the denoiser's own gate, and reaches further back
// (the denoiser judges a phrase voiced some tens of milliseconds after it began).
class SendGate {
 public:
  static constexpr std::size_t kDenoisedPreRoll = VoiceGate::kOpenAfter + 3;

  explicit SendGate(std::optional<float> threshold) : gate_(threshold) {}

  // The send path's step for one captured frame (after the denoiser, whose ungated frame is
  // `ungated`, empty without one): appends the frames to send, oldest first. Muted sends
  // nothing and empties the pre-roll (the gate still moves).
  void process(std::vector<float> frame, std::uint32_t timestamp, bool ptt_pressed, bool muted,
               std::vector<GatedFrame>& out, std::span<const float> ungated = {});

  VoiceGate& gate() { return gate_; }
  std::size_t pre_roll() const { return pre_roll_.size(); }

 private:
  VoiceGate gate_;
  std::deque<GatedFrame> pre_roll_;
};

}  // namespace korvane::media
