/*
 * Derives link figures from counters sampled over a sliding window, and round-trip times from
 * returned time stamps. Each tick stores one sample and compares the newest with the oldest one
 * kept, so the first tick after a reset has no rates or loss to give. A separate fixed-size ring
 * holds recent round trips for their median.
 */
#include "korvane/media/link_stats.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::media {

namespace {

constexpr auto kWindow = std::chrono::seconds(10);
constexpr auto kHintSpacing = std::chrono::seconds(10);
constexpr std::uint64_t kMinFramesForLoss = 25;
constexpr int kMaxExpectedLoss = 30;

// A counter that went backwards counts as no growth instead of wrapping to a huge number.
std::uint64_t grown(std::uint64_t newer, std::uint64_t older) { return newer >= older ? newer - older : 0; }

}  // namespace

double round_tenth(double x) { return std::round(x * 10.0) / 10.0; }

StatsWindow::Tick StatsWindow::tick(Instant now, const LinkCounters& counters, std::optional<double> max_jitter,
                                    bool sender) {
  // Samples are dropped only while their successor is also at least 10 s old, so the span does not
  // shrink below the window once it is filled. With samples at 0, 4, 11 and 15 s, the one at 0
  // goes and the span is 11 s.
  samples_.push_back({now, counters});
  while (samples_.size() >= 2 && now - samples_[1].at >= kWindow) samples_.pop_front();

  Tick out;
  const Sample& oldest = samples_.front();
  const Sample& newest = samples_.back();
  const double span = std::chrono::duration<double>(newest.at - oldest.at).count();
  if (samples_.size() > 1 && span > 0) {
    const auto rate = [&](std::uint64_t newer, std::uint64_t older) {
      // Bytes to kilobits per second: 40000 bytes over 10 s give 32.0.
      return round_tenth(static_cast<double>(grown(newer, older)) * 8.0 / span / 1000.0);
    };
    out.stats.send_kbps = rate(newest.counters.bytes_sent, oldest.counters.bytes_sent);
    out.stats.receive_kbps = rate(newest.counters.bytes_received, oldest.counters.bytes_received);
    const std::uint64_t decoded = grown(newest.counters.frames_decoded, oldest.counters.frames_decoded);
    const std::uint64_t concealed = grown(newest.counters.frames_concealed, oldest.counters.frames_concealed);
    const std::uint64_t frames = decoded + concealed;
    // With fewer frames a single loss would swing the percentage too far.
    if (frames >= kMinFramesForLoss) {
      const double loss = static_cast<double>(concealed) * 100.0 / static_cast<double>(frames);
      out.stats.loss_percent = round_tenth(loss);
      // hint_at_ moves only when a hint is given, so hints are at least 10 s apart.
      if (sender && (!hint_at_ || now - *hint_at_ >= kHintSpacing)) {
        out.expected_loss = std::clamp(static_cast<int>(std::lround(loss)), 0, kMaxExpectedLoss);
        hint_at_ = now;
      }
    }
  }
  if (max_jitter) out.stats.jitter_ms = round_tenth(std::max(*max_jitter, 0.0) * 1000.0);
  return out;
}

void StatsWindow::reset() {
  samples_.clear();
  hint_at_.reset();
}

// Both values count from the same start: age 5000000 and time_us 4960000 give 40 ms. A time stamp
// ahead of age is refused, which also keeps the cast to signed in range.
std::optional<std::chrono::microseconds> pong_rtt(std::uint64_t time_us, std::chrono::microseconds age) {
  if (age.count() < 0 || time_us > static_cast<std::uint64_t>(age.count())) return std::nullopt;
  return age - std::chrono::microseconds(static_cast<std::int64_t>(time_us));
}

void RttSamples::add(std::chrono::microseconds rtt) {
  if (samples_.size() < kSize) {
    samples_.push_back(rtt);
  } else {
    samples_[next_] = rtt;
  }
  // Advances during filling too, so it is back at 0, the oldest entry, when the ring becomes full.
  next_ = (next_ + 1) % kSize;
}

std::optional<double> RttSamples::median_ms() const {
  if (samples_.empty()) return std::nullopt;
  auto sorted = samples_;
  std::sort(sorted.begin(), sorted.end());
  // With four samples this picks the second, the lower of the middle two.
  const std::size_t position = (sorted.size() + 1) / 2;  // ceil(n / 2), counted from 1
  return round_tenth(static_cast<double>(sorted[position - 1].count()) / 1000.0);
}

void RttSamples::clear() {
  samples_.clear();
  next_ = 0;
}

}  // namespace korvane::media
