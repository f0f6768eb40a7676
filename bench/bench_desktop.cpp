// The View after every state event: built from the community and written as the JSON of
// korvane://state, for communities of 100 to 100,000 members (500 channels, 50 roles, three
// assignments per member). Built as a session builds it: with one ViewBuilder and one payload
// buffer kept from event to event (the first build is not timed), so a member the event left
// as it was is neither built nor written again. Baselines from the same run:
// a deep copy of the same community (one pass over all its data), and the reducer alone on
// the same events.

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "../wire/tests/generate_snapshot.hpp"
#include "korvane/core/community.hpp"
#include "korvane/desktop/view.hpp"
#include "korvane/sdk/gateway_messages.hpp"
#include "korvane/wire/reader.hpp"

namespace {

using korvane::core::Community;
using korvane::desktop::build_view;

constexpr std::uint64_t kFirstMember = 1000;

const Community& community(int members) {
  static std::map<int, Community> cache;
  auto it = cache.find(members);
  if (it == cache.end()) {
    korvane::wire::testing::CommunitySize size;
    size.members = members;
    size.channels = 500;
    size.roles = 50;
    size.files = members / 5;
    size.invites = members / 20;
    auto snapshot = korvane::wire::read_text<korvane::Snapshot>(korvane::wire::testing::generate_snapshot(size, 3));
    if (!snapshot) std::abort();
    it = cache.emplace(members, Community::from_snapshot(std::move(*snapshot))).first;
  }
  return it->second;
}

// The own user: a member with roles, as a signed-in user usually is.
korvane::UserId me() { return korvane::UserId(kFirstMember + 7); }

// The payload of korvane://state, written as a session writes it: into the memory of the last.
template <class View>
void state_payload(const View& view, std::string& buffer) {
  korvane::wire::JsonWriter w(std::move(buffer));
  w.begin_object().field("instance", 1).key("view");
  view.serialize(w);
  w.end_object();
  buffer = w.take();
}

// The same for the view a builder has just built, with the member texts it keeps.
void build_payload(korvane::desktop::ViewBuilder& views, const Community& c, std::string& buffer) {
  views.build(c, me());
  state_payload(views, buffer);
}

// As a session rebuilds the view after each change: the same builder and payload memory.
void BM_ViewBuildAndJson(benchmark::State& state) {
  const Community& c = community(static_cast<int>(state.range(0)));
  korvane::desktop::ViewBuilder views;
  std::string payload;
  build_payload(views, c, payload);  // the session's first view, not timed
  for (auto _ : state) {
    build_payload(views, c, payload);
    benchmark::DoNotOptimize(payload.data());
  }
  const std::size_t bytes = payload.size();
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["members"] = static_cast<double>(c.members.size());
}
BENCHMARK(BM_ViewBuildAndJson)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The two halves on their own.
void BM_ViewBuild(benchmark::State& state) {
  const Community& c = community(static_cast<int>(state.range(0)));
  korvane::desktop::ViewBuilder views;
  views.build(c, me());
  for (auto _ : state) benchmark::DoNotOptimize(&views.build(c, me()));
}
BENCHMARK(BM_ViewBuild)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_ViewJson(benchmark::State& state) {
  const auto view = build_view(community(static_cast<int>(state.range(0))), me());
  std::string payload;
  state_payload(view, payload);
  for (auto _ : state) {
    state_payload(view, payload);
    benchmark::DoNotOptimize(payload.data());
  }
}
BENCHMARK(BM_ViewJson)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Baseline: a deep copy of the same community.
void BM_BaselineCommunityCopy(benchmark::State& state) {
  const Community& c = community(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(c.clone());
}
BENCHMARK(BM_BaselineCommunityCopy)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Dispatch frames of the state events a busy community sends most: voice mutes, joins and
// leaves, profile edits and role changes, each on a random member.
std::vector<std::string> frames(int members) {
  std::mt19937_64 rng(9);
  auto member = [&] { return std::to_string(kFirstMember + rng() % static_cast<std::uint64_t>(members)); };
  auto flag = [&] { return rng() % 2 ? "true" : "false"; };
  std::vector<std::string> out;
  for (std::uint64_t seq = 1; out.size() < 512; ++seq) {
    std::string event;
    switch (rng() % 6) {
      case 0:
      case 1:
        event = R"({"type":"voice_state_changed","user":)" + member() + R"(,"channel":110,"self_muted":)" + flag() +
                R"(,"self_deafened":)" + flag() + "}";
        break;
      case 2:
        event = R"({"type":"voice_state_changed","user":)" + member() +
                R"(,"channel":null,"self_muted":false,"self_deafened":false})";
        break;
      case 3:
        event = R"({"type":"profile_updated","user":)" + member() +
                R"(,"profile":{"username":"neu","display_name":"Neu \u00e4","bot":false}})";
        break;
      case 4:
        event = R"({"type":"role_assigned","user":)" + member() + R"(,"assignment":{"role":)" +
                std::to_string(1 + rng() % 50) + R"(,"scope":{"type":"server"}}})";
        break;
      default:
        event = R"({"type":"role_unassigned","user":)" + member() + R"(,"assignment":{"role":)" +
                std::to_string(1 + rng() % 50) + R"(,"scope":{"type":"server"}}})";
    }
    out.push_back(R"({"op":"dispatch","d":{"seq":)" + std::to_string(seq) + R"(,"event":)" + event + "}}");
  }
  return out;
}

korvane::DomainEvent event_of(const std::string& frame) {
  auto m = korvane::sdk::ServerMessage::from_json(frame);
  if (!m) std::abort();
  return std::move(std::get<korvane::sdk::ServerMessage::Dispatch>(m->v).event);
}

// Role edits: each one changes what every member holding the role shows, so the builder builds
// every member again.
std::vector<std::string> role_frames() {
  std::mt19937_64 rng(10);
  std::vector<std::string> out;
  for (std::uint64_t seq = 1; out.size() < 64; ++seq) {
    const std::string id = std::to_string(1 + rng() % 50);
    const std::string event = R"({"type":"role_updated","role":{"id":)" + id + R"(,"name":"Rolle )" + id +
                              R"(","color":)" + (rng() % 2 ? R"("#a0b0c0")" : "null") + R"(,"position":)" + id +
                              R"(,"permissions":0}})";
    out.push_back(R"({"op":"dispatch","d":{"seq":)" + std::to_string(seq) + R"(,"event":)" + event + "}}");
  }
  return out;
}

// The whole road of one state event: the frame read, the event applied, the view built and
// written as the payload.
void event_road(benchmark::State& state, const std::vector<std::string>& list) {
  Community c = community(static_cast<int>(state.range(0))).clone();
  korvane::desktop::ViewBuilder views;
  std::string payload;
  build_payload(views, c, payload);
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto event = event_of(list[i]);
    c.apply(event);
    views.build(c, me(), event);
    state_payload(views, payload);
    bytes += payload.size();
    benchmark::DoNotOptimize(payload.data());
    i = (i + 1) % list.size();
  }
  state.counters["bytes_per_event"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_EventFrameToPayload(benchmark::State& state) { event_road(state, frames(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_EventFrameToPayload)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_RoleEditToPayload(benchmark::State& state) { event_road(state, role_frames()); }
BENCHMARK(BM_RoleEditToPayload)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Baseline: the reducer alone on the same events.
void BM_BaselineReducerAlone(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  Community c = community(members).clone();
  std::vector<korvane::DomainEvent> events;
  for (const auto& f : frames(members)) events.push_back(event_of(f));
  std::size_t i = 0;
  for (auto _ : state) {
    c.apply(events[i]);
    i = (i + 1) % events.size();
  }
}
BENCHMARK(BM_BaselineReducerAlone)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
