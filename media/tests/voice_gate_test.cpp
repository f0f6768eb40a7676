#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/media/voice_gate.hpp"

namespace korvane::media {
namespace {

// Frames at -60 dBFS (quiet), -30 dBFS (loud) and digital silence.
std::vector<float> level_frame(float dbfs) {
  return std::vector<float>(960, dbfs <= -120.0f ? 0.0f : std::pow(10.0f, dbfs / 20.0f));
}
constexpr float kQuiet = -60.0f;
constexpr float kLoud = -30.0f;

// Runs frames through the gate, each stamped with its index; what went out as "index" or
// "index!" (flagged).
struct GateRun {
  explicit GateRun(std::optional<float> threshold) : gate(threshold) {}
  std::vector<std::string> step(float dbfs, bool ptt = false, bool muted = false) {
    std::vector<GatedFrame> out;
    gate.process(level_frame(dbfs), next++, ptt, muted, out);
    std::vector<std::string> sent;
    for (const auto& f : out) sent.push_back(std::to_string(f.timestamp) + (f.flags == 1 ? "!" : ""));
    return sent;
  }
  SendGate gate;
  std::uint32_t next = 0;
};
using Sent = std::vector<std::string>;

TEST(VoiceGate, VoiceActivityOpensAfterTwoLoudFramesWithPreRoll) {
  GateRun run(-45.0f);
  EXPECT_EQ(run.step(kQuiet), Sent{});
  EXPECT_EQ(run.step(kLoud), Sent{});
  EXPECT_EQ(run.step(kLoud), (Sent{"0", "1", "2"}));
  EXPECT_TRUE(run.gate.gate().open());
  // 15 quiet frames pass, the 15th flagged; the 16th waits in the pre-roll.
  Sent tail;
  for (int i = 0; i < 15; ++i) {
    auto s = run.step(kQuiet);
    tail.insert(tail.end(), s.begin(), s.end());
  }
  EXPECT_EQ(tail.size(), 15u);
  EXPECT_EQ(tail.front(), "3");
  EXPECT_EQ(tail.back(), "17!");
  EXPECT_FALSE(run.gate.gate().open());
  EXPECT_EQ(run.step(kQuiet), Sent{});
  EXPECT_EQ(run.gate.pre_roll(), 1u);

  // A single loud frame between quiet ones never opens; the pre-roll keeps the last two.
  EXPECT_EQ(run.step(kLoud), Sent{});
  EXPECT_EQ(run.step(kQuiet), Sent{});
  EXPECT_EQ(run.gate.pre_roll(), 2u);
  EXPECT_EQ(run.step(kLoud), Sent{});
  EXPECT_EQ(run.step(kLoud), (Sent{"20", "21", "22"}));
  // A loud frame during the hold re-arms it and goes out unflagged.
  for (int i = 0; i < 10; ++i) run.step(kQuiet);
  EXPECT_EQ(run.step(kLoud), Sent{"33"});
  for (int i = 0; i < 14; ++i) EXPECT_EQ(run.step(kQuiet).size(), 1u);
  EXPECT_EQ(run.step(kQuiet), Sent{"48!"});
}

TEST(VoiceGate, PushToTalkHoldsFiveFrames) {
  GateRun run(std::nullopt);
  Sent sent;
  for (int i = 0; i < 3; ++i) {
    auto s = run.step(-120.0f, true);
    sent.insert(sent.end(), s.begin(), s.end());
  }
  for (int i = 0; i < 7; ++i) {
    auto s = run.step(kLoud, false);
    sent.insert(sent.end(), s.begin(), s.end());
  }
  EXPECT_EQ(sent, (Sent{"0", "1", "2", "3", "4", "5", "6", "7!"}));
  // Released frames are not kept for later.
  EXPECT_EQ(run.gate.pre_roll(), 0u);

  // Held while muted: nothing goes out and the gate stays closed.
  GateRun muted(std::nullopt);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(muted.step(kLoud, true, true), Sent{});
  EXPECT_FALSE(muted.gate.gate().open());
}

TEST(VoiceGate, MuteModeAndThresholdChanges) {
  // Muted in voice activity: nothing goes out and the pre-roll is emptied, but the gate moves.
  GateRun run(-45.0f);
  run.step(kQuiet);
  EXPECT_EQ(run.step(kLoud, false, true), Sent{});
  EXPECT_EQ(run.gate.pre_roll(), 0u);
  EXPECT_EQ(run.step(kLoud, false, true), Sent{});
  EXPECT_TRUE(run.gate.gate().open());
  EXPECT_EQ(run.step(kQuiet), Sent{"3"});

  // Digital silence is below every threshold the gate accepts.
  GateRun lowest(-100.0f);
  EXPECT_EQ(lowest.gate.gate().threshold(), -70.0f);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lowest.step(-120.0f), Sent{});
  EXPECT_EQ(lowest.gate.gate().threshold(), -70.0f);

  // A threshold change in a spurt applies from the next frame and keeps it open.
  GateRun change(-45.0f);
  change.step(kLoud);
  change.step(kLoud);
  change.gate.gate().set_threshold(-20.0f);
  EXPECT_EQ(change.step(kLoud), Sent{"2"});
  EXPECT_TRUE(change.gate.gate().open());
  // Switching to push-to-talk in a spurt closes the gate without a flagged frame.
  change.gate.gate().reset(std::nullopt);
  EXPECT_FALSE(change.gate.gate().open());
  EXPECT_EQ(change.step(kLoud), Sent{});
  // The threshold does not apply to push-to-talk.
  change.gate.gate().set_threshold(-30.0f);
  EXPECT_EQ(change.gate.gate().threshold(), std::nullopt);
}

TEST(VoiceGate, BehindADenoiserThePreRollKeepsTheUngatedFramesFurtherBack) {
  // The denoiser's gate zeroed the frames before it opened; what the suppressor gave for them
  // is kept instead, five frames deep, and goes out first when the gate opens.
  SendGate gate(-45.0f);
  std::vector<GatedFrame> out;
  for (std::uint32_t t = 0; t < 7; ++t) {
    const std::vector<float> ungated(960, 0.01f * static_cast<float>(t + 1));
    gate.process(level_frame(t < 5 ? -120.0f : kLoud), t, false, false, out, ungated);
  }
  ASSERT_EQ(out.size(), 6u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i].timestamp, i + 1);
    EXPECT_FLOAT_EQ(out[i].samples[0], 0.01f * static_cast<float>(i + 2)) << i;
  }
  EXPECT_EQ(out[5].timestamp, 6u);
  EXPECT_EQ(out[5].samples, level_frame(kLoud));
}

}  // namespace
}  // namespace korvane::media
