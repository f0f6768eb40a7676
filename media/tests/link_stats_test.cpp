#include "korvane/media/link_stats.hpp"

#include <gtest/gtest.h>

namespace korvane::media {
namespace {

using namespace std::chrono_literals;
const StatsWindow::Instant kStart = std::chrono::steady_clock::time_point{} + 100s;

TEST(StatsWindow, RatesLossAndJitter) {
  StatsWindow w;
  // One sample: no rates yet.
  auto first = w.tick(kStart, {}, std::nullopt, true);
  EXPECT_EQ(first.stats, NetworkStats{});
  auto second = w.tick(kStart + 1s, {125000, 62500, 20, 5}, 0.01234, true);
  EXPECT_EQ(second.stats.send_kbps, 1000.0);
  EXPECT_EQ(second.stats.receive_kbps, 500.0);
  EXPECT_EQ(second.stats.loss_percent, 20.0);
  EXPECT_EQ(second.stats.jitter_ms, 12.3);
  EXPECT_EQ(second.expected_loss, 20);

  // 24 frames are too few for a loss figure; a counter that went back counts as 0.
  StatsWindow few;
  few.tick(kStart, {100, 0, 0, 0}, std::nullopt, true);
  const auto f = few.tick(kStart + 1s, {50, 0, 20, 4}, -0.5, true);
  EXPECT_FALSE(f.stats.loss_percent);
  EXPECT_FALSE(f.expected_loss);
  EXPECT_EQ(f.stats.send_kbps, 0.0);
  EXPECT_EQ(f.stats.jitter_ms, 0.0);

  // Two samples at the same instant: no rates.
  StatsWindow same;
  same.tick(kStart, {}, std::nullopt, true);
  EXPECT_FALSE(same.tick(kStart, {1000, 0, 0, 0}, std::nullopt, true).stats.send_kbps);
}

TEST(StatsWindow, WindowKeepsTheNewestSampleAtLeastTenSecondsOld) {
  StatsWindow w;
  for (int s = 0; s <= 15; ++s) w.tick(kStart + std::chrono::seconds(s), {std::uint64_t(s) * 1000, 0, 0, 0}, std::nullopt, false);
  // Samples 5..15: the oldest is exactly 10 s old.
  EXPECT_EQ(w.samples(), 11u);
  const auto t = w.tick(kStart + 16s, {16000, 0, 0, 0}, std::nullopt, false);
  EXPECT_EQ(w.samples(), 11u);
  EXPECT_EQ(t.stats.send_kbps, 8.0);  // 10,000 bytes over 10 s
}

TEST(StatsWindow, LossHintEveryTenSecondsAtMostAndClamped) {
  StatsWindow w;
  w.tick(kStart, {}, std::nullopt, true);
  // 47.3 % loss: the hint is 30.
  auto a = w.tick(kStart + 1s, {0, 0, 527, 473}, std::nullopt, true);
  EXPECT_EQ(a.stats.loss_percent, 47.3);
  EXPECT_EQ(a.expected_loss, 30);
  auto b = w.tick(kStart + 6s, {0, 0, 1054, 946}, std::nullopt, true);
  EXPECT_EQ(b.stats.loss_percent, 47.3);
  EXPECT_FALSE(b.expected_loss);
  // 10 s after the first hint: the window now starts at kStart + 1 s; 100 of 1100 frames concealed.
  auto c = w.tick(kStart + 11s, {0, 0, 1527, 573}, std::nullopt, true);
  EXPECT_EQ(c.stats.loss_percent, 9.1);
  EXPECT_EQ(c.expected_loss, 9);
  // Without an audio sender no hint is given.
  StatsWindow silent;
  silent.tick(kStart, {}, std::nullopt, false);
  EXPECT_FALSE(silent.tick(kStart + 1s, {0, 0, 50, 50}, std::nullopt, false).expected_loss);
}

TEST(StatsWindow, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(round_tenth(0.25), 0.3);
  EXPECT_EQ(round_tenth(-0.25), -0.3);
  EXPECT_EQ(round_tenth(12.34), 12.3);
}

TEST(RttSamples, LowerMedianOfTheLastFive) {
  RttSamples r;
  EXPECT_FALSE(r.median_ms());
  for (int ms : {20, 40, 30, 10}) r.add(std::chrono::milliseconds(ms));
  EXPECT_EQ(r.median_ms(), 20.0);
  r.add(50ms);
  EXPECT_EQ(r.median_ms(), 30.0);
  // The sixth sample overwrites the first (20): 5, 40, 30, 10, 50.
  r.add(5ms);
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(r.median_ms(), 30.0);
  r.add(std::chrono::microseconds(12345));  // overwrites 40: 5, 12.345, 30, 10, 50
  EXPECT_EQ(r.median_ms(), 12.3);
}

TEST(PongRtt, FutureAndHugeTimesAreIgnored) {
  EXPECT_EQ(pong_rtt(1'000'000, 1'020'000us), 20'000us);
  EXPECT_EQ(pong_rtt(1'020'000, 1'020'000us), 0us);
  EXPECT_FALSE(pong_rtt(1'020'001, 1'020'000us));
  EXPECT_FALSE(pong_rtt(UINT64_MAX, 1'020'000us));
  EXPECT_FALSE(pong_rtt(0, -1us));
}

}  // namespace
}  // namespace korvane::media
