#pragma once

// The link figures of a voice session: send and receive rates, the share of concealed frames
// and the worst peer jitter over a 10 s window of 1 s samples, the Opus loss hint drawn from
// them, and the round-trip times of the last five pongs.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace korvane::media {

// Counters of a session, from its start (or its last move).
struct LinkCounters {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t frames_decoded = 0;
  std::uint64_t frames_concealed = 0;
};

struct NetworkStats {
  std::optional<double> loss_percent;
  std::optional<double> jitter_ms;
  std::optional<double> send_kbps;
  std::optional<double> receive_kbps;
  friend bool operator==(const NetworkStats&, const NetworkStats&) = default;
};

// round(x * 10) / 10, halves away from zero.
double round_tenth(double x);

class StatsWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  struct Tick {
    NetworkStats stats;
    // The encoder's new expected loss in percent (0..30), when it is due.
    std::optional<int> expected_loss;
  };

  // One statistics tick. `max_jitter` is the worst peer's RFC 3550 jitter in seconds (none
  // without peers). The loss hint is given at most every 10 s, only while an audio sender
  // exists and once at least 25 frames were played in the window.
  Tick tick(Instant now, const LinkCounters& counters, std::optional<double> max_jitter, bool sender);

  // The window emptied and the hint's time forgotten (a move to another room).
  void reset();
  std::size_t samples() const { return samples_.size(); }

 private:
  struct Sample {
    Instant at;
    LinkCounters counters;
  };
  std::deque<Sample> samples_;
  std::optional<Instant> hint_at_;
};

// The round-trip time a pong gives: the session's age now minus the age its ping carried. A
// time from the future or beyond the session's age gives none; the network's value never
// enters clock arithmetic.
std::optional<std::chrono::microseconds> pong_rtt(std::uint64_t time_us, std::chrono::microseconds age);

// The last five round-trip times.
class RttSamples {
 public:
  static constexpr std::size_t kSize = 5;
  void add(std::chrono::microseconds rtt);
  // The lower median in milliseconds, one decimal; none before the first sample.
  std::optional<double> median_ms() const;
  void clear();
  std::size_t size() const { return samples_.size(); }

 private:
  std::vector<std::chrono::microseconds> samples_;
  std::size_t next_ = 0;
};

}  // namespace korvane::media
