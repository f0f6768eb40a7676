// Two voice sessions through the loopback media relay, in real time: the first one's capture gets
// a quiet tone with a loud burst every 500 ms, the second one's playback ring is drained at the
// pace of a 48 kHz output device. For each burst whose datagram the relay forwarded, the latency
// the receiving client adds is the time from the relay's send to the burst leaving the ring:
// the socket, the queues, the jitter buffer's wait and the 40 ms the playout keeps in the ring.
// The clean link (no loss, no jitter) is the baseline of the same run; beside it the same link
// with 40 ms of jitter (datagrams overtaking each other) and 0, 5 and 20 % loss. The share of
// concealed frames is the receiving session's own figure over its last 10 s. A second benchmark
// times a join into rooms of 3, 50 and 500 members next to the group operations alone.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>
#include <thread>

#include <benchmark/benchmark.h>

#include "korvane/e2ee/key_package.hpp"
#include "korvane/e2ee/voice_group.hpp"
#include "voice_session_rig.hpp"

namespace {

using namespace korvane;
using namespace korvane::desktop;
using namespace korvane::desktop::testing;
using namespace std::chrono_literals;
using korvane::testing::MediaRelay;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrames = 400;     // 8 s of audio
constexpr std::size_t kBurstEvery = 25;  // 500 ms
constexpr float kBackground = 0.03f;     // about -33 dBFS: keeps the voice gate open
constexpr float kBurst = 0.6f;
constexpr float kDetect = 0.3f;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::min<double>(v.size() - 1, std::floor(p * static_cast<double>(v.size()))))];
}

void BM_ReceiveToPlayout(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const auto jitter = std::chrono::milliseconds(state.range(1));
  std::vector<double> latencies;
  double concealed = NAN;
  std::size_t bursts_forwarded = 0;
  for (auto _ : state) {
    TwoSessions two(1001, 1002);
    MediaRelay& relay = two.relay;
    SessionRig &sender = two.a, &receiver = two.b;
    if (!two.joined || !form_room(sender, 1002, receiver, relay) || !sender.connected() || !receiver.connected() ||
        !sender.wait([&] { return sender.statuses.back().group_code == receiver.last_status()->group_code; })) {
      state.SkipWithError("the room did not form");
      return;
    }
    relay.set_network({.loss = loss, .jitter = jitter, .seed = 7});

    // The output device: it plays 48 samples a millisecond by its own clock, silence when the
    // ring runs dry, and catches up after a late wake-up; the instants at which a burst starts,
    // by that clock.
    std::atomic<bool> stop = false;
    std::vector<Clock::time_point> heard;
    std::thread device([&] {
      std::vector<float> block(960);
      const auto t0 = Clock::now();
      std::uint64_t played = 0;
      std::uint64_t quiet_since = 0;
      const auto at = [&](std::uint64_t sample) {
        return t0 +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(sample) / 48000.0));
      };
      while (!stop) {
        std::this_thread::sleep_for(1ms);
        const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(Clock::now() - t0).count() * 48000.0);
        while (played < due) {
          const std::size_t n =
              receiver.played.pop(std::span(block).first(std::min<std::uint64_t>(block.size(), due - played)));
          if (n == 0) {
            played = due;  // an underrun: the device plays silence
            break;
          }
          for (std::size_t i = 0; i < n; ++i) {
            if (std::abs(block[i]) <= kDetect) continue;
            if (played + i - quiet_since > 4800) heard.push_back(at(played + i));
            quiet_since = played + i;
          }
          played += n;
        }
      }
    });
    // The microphone: one frame every 20 ms; frame i goes out with sequence number i.
    auto next = Clock::now();
    for (std::size_t i = 0; i < kFrames; ++i) {
      auto frame = tone(i, kBackground);
      if (i % kBurstEvery == kBurstEvery - 1) {
        for (std::size_t k = 0; k < 480; ++k) frame[k] = (k / 24) % 2 ? kBurst : -kBurst;
      }
      (void)sender.capture.push(std::move(frame));
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(300ms);
    stop = true;
    device.join();
    if (auto status = receiver.last_status()) concealed = status->network.loss_percent.value_or(NAN);

    for (const auto& hop : relay.audio_hops()) {
      if (hop.participant != 41 || hop.sequence % kBurstEvery != kBurstEvery - 1) continue;
      ++bursts_forwarded;
      auto it = std::find_if(heard.begin(), heard.end(), [&](auto t) { return t >= hop.sent; });
      if (it != heard.end() && *it - hop.sent < 400ms) {
        latencies.push_back(std::chrono::duration<double, std::milli>(*it - hop.sent).count());
      }
    }
  }
  state.counters["bursts"] = static_cast<double>(bursts_forwarded);
  state.counters["heard"] = static_cast<double>(latencies.size());
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["concealed_%"] = concealed;
}
BENCHMARK(BM_ReceiveToPlayout)
    ->ArgNames({"loss_%", "jitter_ms"})
    ->Args({0, 0})
    ->Args({0, 40})
    ->Args({5, 40})
    ->Args({20, 40})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

using Ms = std::chrono::duration<double, std::milli>;

// The key packages of `n` further members (users 5000, 5001, ...).
std::vector<std::pair<UserId, wire::Bytes>> ghosts(std::size_t n) {
  std::vector<std::pair<UserId, wire::Bytes>> out;
  for (std::size_t i = 0; i < n; ++i) {
    const UserId user{5000 + i};
    auto identity = e2ee::MlsIdentity::generate(std::to_string(user.value)).value();
    auto kp = e2ee::create_key_package(identity).value();
    out.emplace_back(user, wire::Bytes(kp.begin(), kp.end()));
  }
  return out;
}

// A join into a room whose group has `members` members once the joiner is in: a creator session
// (which holds the group, `members` - 2 of them present only as key packages it added) and the
// joining session, through the loopback relay. join_to_audio_ms: from the joiner's ready (what
// voice_join waits for) to its tone heard by the creator, the joiner sending from the start;
// rotation_pause_ms: the creator's handling of the joiner's add_member (commit, merge, the new
// epoch's keys), during which its loop plays nothing. The MLS operations alone on a group of the
// same size are the baseline: add_alone_ms (VoiceGroup::add_member) and welcome_alone_ms
// (VoiceGroup::join from that Welcome).
void BM_JoinRoom(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  const auto others = ghosts(members - 2);
  double join_ms = NAN, pause_ms = NAN, add_ms = NAN, welcome_ms = NAN;
  for (auto _ : state) {
    {
      e2ee::VoiceGroupSlots slots;
      slots.own_user = UserId{1001};
      (void)e2ee::VoiceGroup::create(slots, kRoom);
      for (const auto& [user, kp] : others) (void)slots.group->add_member(user, kp);
      e2ee::VoiceGroupSlots joiner;
      joiner.own_user = UserId{1002};
      joiner.pending_identity = e2ee::MlsIdentity::generate("1002").value();
      const auto kp = e2ee::create_key_package(*joiner.pending_identity).value();
      const auto t0 = Clock::now();
      auto added = slots.group->add_member(UserId{1002}, kp);
      const auto t1 = Clock::now();
      if (!added || !e2ee::VoiceGroup::join(joiner, *added->welcome, kRoom)) {
        state.SkipWithError("the group operations failed");
        return;
      }
      add_ms = Ms(t1 - t0).count();
      welcome_ms = Ms(Clock::now() - t1).count();
    }

    TwoSessions two(1001, 1002);
    MediaRelay& relay = two.relay;
    SessionRig &creator = two.a, &joiner = two.b;
    creator.send(ready(relay, 1, 41, true));
    if (!two.joined || !creator.connected()) {
      state.SkipWithError("the creator did not connect");
      return;
    }
    for (const auto& [user, kp] : others) {
      creator.send(event(VoiceEvent{VoiceEvent::AddMember{kRoom, user, wire::OpaqueBytes{kp}}}));
      (void)creator.next_message();
    }
    // The joiner's microphone, one frame every 20 ms from its ready on.
    std::atomic<bool> stop = false;
    const auto t0 = Clock::now();
    joiner.send(ready(relay, 2, 42, false));
    std::thread microphone([&] {
      auto next = Clock::now();
      for (std::size_t i = 0; !stop; ++i) {
        (void)joiner.capture.push(tone(i, 0.3f));
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    });
    auto key_package = joiner.next_message();
    const auto t1 = Clock::now();
    creator.send(event(VoiceEvent{VoiceEvent::AddMember{
        kRoom, UserId{1002},
        wire::OpaqueBytes{std::get<sdk::ClientMessage::VoiceKeyPackage>(key_package->v).key_package}}}));
    auto commit = creator.next_message();
    pause_ms = Ms(Clock::now() - t1).count();
    joiner.send(event(VoiceEvent{
        VoiceEvent::Welcome{kRoom, wire::OpaqueBytes{std::get<sdk::ClientMessage::VoiceCommit>(commit->v).welcome->welcome}}}));
    const bool heard = creator.hears(0.1f);
    join_ms = Ms(Clock::now() - t0).count();
    stop = true;
    microphone.join();
    if (!heard) {
      state.SkipWithError("the joiner was not heard");
      return;
    }
  }
  state.counters["join_to_audio_ms"] = join_ms;
  state.counters["rotation_pause_ms"] = pause_ms;
  state.counters["add_alone_ms"] = add_ms;
  state.counters["welcome_alone_ms"] = welcome_ms;
}
BENCHMARK(BM_JoinRoom)->ArgName("members")->Arg(3)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
