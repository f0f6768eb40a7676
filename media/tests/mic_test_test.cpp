/*
 * Sends constant-level frames through the microphone test chain and checks which ones come back
 * for playback and what the level reports say. Several tests run a list of levels through one
 * chain and compare a compact string, so state carried from frame to frame becomes visible as
 * text. The gate and the level meter are also driven directly, with plain numbers instead of
 * audio.
 */
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/media/mic_test.hpp"
#include "scripted_suppressor.hpp"

namespace korvane::media {
namespace {

// All 960 samples share one value, so the level is known in advance: -20 dBFS gives 0.1. At -120
// or below the samples are exactly zero.
std::vector<float> frame(float dbfs) {
  return std::vector<float>(960, dbfs <= -120.0f ? 0.0f : std::pow(10.0f, dbfs / 20.0f));
}

// Frame by frame: "p" played back, "-" not; reports as "[dbfs open]".
std::string run(MicTestChain& chain, const std::vector<float>& levels, const MicTestSettings& settings) {
  std::string out;
  for (float l : levels) {
    auto o = chain.process(frame(l), settings);
    out += o.playback ? "p" : "-";
    if (o.report) out += "[" + std::to_string(static_cast<int>(std::lround(o.report->dbfs))) + (o.report->open ? " open]" : "]");
  }
  return out;
}

TEST(MicTest, SilenceReportsTheFloorAndPlaysNothing) {
  auto chain = MicTestChain::create(true).value();
  const MicTestSettings settings{-40.0f, false, true};
  EXPECT_EQ(run(chain, std::vector<float>(10, -120.0f), settings), "-----[-120]-----[-120]");
}

TEST(MicTest, WithoutThresholdEveryFramePlaysBack) {
  auto chain = MicTestChain::create(false).value();
  EXPECT_EQ(run(chain, std::vector<float>(5, -120.0f), {0.0f, false, false}), "ppppp[-120 open]");
  // The Opus round trip gives back 960 samples of the frame's sound.
  auto o = chain.process(frame(-20.0f), {0.0f, false, false});
  ASSERT_TRUE(o.playback);
  EXPECT_EQ(o.playback->size(), 960u);
}

TEST(MicTest, GateOpensAtTheSecondLoudFrameAndHoldsFifteen) {
  auto chain = MicTestChain::create(true).value();
  std::vector<float> levels = {-30.0f, -30.0f};
  // Frames 1 and 2 are loud, 3 to 18 quiet. The hold covers 3 to 17, so reports made only of quiet
  // frames still say open. The last three frames do not fill a report.
  levels.resize(2 + 16, -60.0f);
  // The first loud frame is not played; the second is; then 15 quiet frames, not the 16th. The
  // reports carry the loudest frame of each five.
  EXPECT_EQ(run(chain, levels, {-45.0f, false, false}), "-pppp[-30 open]ppppp[-60 open]ppppp[-60 open]pp-");
}

TEST(MicTest, SwitchingNoiseSuppressionBackOnStartsAFreshSuppressor) {
  int made = 0;
  auto script = std::make_shared<std::deque<float>>();
  auto chain = MicTestChain::create(false, [&] {
                 ++made;
                 return std::make_unique<testing::ScriptedSuppressor>(script);
               }).value();
  chain.process(frame(-20.0f), {0.0f, true, false});
  chain.process(frame(-20.0f), {0.0f, true, false});
  chain.process(frame(-20.0f), {0.0f, false, false});
  EXPECT_EQ(made, 1);
  chain.process(frame(-20.0f), {0.0f, true, false});
  EXPECT_EQ(made, 2);
}

TEST(TestGate, ClosingFramePassesUnflaggedAndLevelMeterResets) {
  TestGate gate(true);
  std::string passes;
  for (float l : {-30.f, -30.f, -60.f, -60.f}) passes += gate.pass(l, -45.0f) ? "1" : "0";
  EXPECT_EQ(passes, "0111");
  // The threshold is read at each frame.
  EXPECT_TRUE(gate.pass(-60.0f, -65.0f));

  LevelMeter meter;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(meter.add(-50.0f + static_cast<float>(i), i == 1));
  // NaN does not displace the maximum: -47 stays the loudest of the five. One open frame, here the
  // second, marks the whole report open.
  auto r = meter.add(std::nanf(""), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dbfs, -47.0f);
  EXPECT_TRUE(r->open);
  // A report clears both the maximum and the open flag; otherwise -47 or open would carry over
  // into this one.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(meter.add(-80.0f, false));
  r = meter.add(-90.0f, false);
  EXPECT_EQ(r->dbfs, -80.0f);
  EXPECT_FALSE(r->open);
}

}  // namespace
}  // namespace korvane::media
