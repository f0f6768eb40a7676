// Community state: applying a realistic event stream and answering the view's permission
// questions, for communities of 100, 1,000 and 10,000 members (50 channels, 30 roles, three
// assignments per member and five overrides per channel throughout, so growth shows the
// member count alone).

#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "../core/tests/random_events.hpp"
#include "../wire/tests/generate_snapshot.hpp"
#include "korvane/core/community.hpp"
#include "korvane/wire/records.hpp"

namespace {

using korvane::core::Community;
using korvane::core::testing::EventSource;
using korvane::core::testing::IdSpace;

// Read by both size_for and ids_for, so the snapshot and the id ranges the events are drawn from
// stay in step when a number changes here.
constexpr int kChannels = 50;
constexpr int kRoles = 30;

// Files and invites grow with the members by integer division, while channels, roles and emojis
// stay fixed: 100 members ask for 20 files and 5 invites, 10,000 members for 2,000 and 500.
korvane::wire::testing::CommunitySize size_for(int members) {
  korvane::wire::testing::CommunitySize s;
  s.members = members;
  s.channels = kChannels;
  s.roles = kRoles;
  s.files = members / 5;
  s.invites = members / 20;
  s.emojis = 100;
  return s;
}

// The ids of the generated snapshot, with a few unknown users and channels beyond them.
IdSpace ids_for(int members) {
  // For 100 members the user pair is {1000, 105} and the channel pair {101, 52}, five users and
  // two channels more than size_for asks for. The file and invite pairs go one beyond their
  // counts.
  auto m = static_cast<std::uint64_t>(members);
  return IdSpace{{1000, m + m / 20}, {1, kRoles}, {1, 20}, {101, kChannels + 2},
                 {50000, m / 5 + 1}, {7000, 100}, {9000, m / 20 + 1}, {60000, 40}};
}

// Builds each size on first use and keeps it for the rest of the run. Inserting into a std::map
// leaves references to its other elements valid, so a result stays usable after a call for another
// size. A benchmark that changes the state has to clone it first.
const Community& community(int members) {
  static std::map<int, Community> cache;
  auto it = cache.find(members);
  if (it == cache.end()) {
    auto text = korvane::wire::testing::generate_snapshot(size_for(members), 7);
    auto snapshot = korvane::wire::read_text<korvane::Snapshot>(text);
    if (!snapshot) std::abort();
    it = cache.emplace(members, Community::from_snapshot(std::move(*snapshot))).first;
  }
  return it->second;
}

// One event of a realistic mix per iteration, applied in order to one live state.
void BM_ApplyRealisticMix(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  // A clone, because events applied to the cached community would change what the later benchmarks
  // of this size start from.
  Community c = community(members).clone();
  EventSource source(11, ids_for(members));
  std::vector<korvane::DomainEvent> events;
  // Made before the loop so that only apply is timed. The index wraps after 8,192 events, so a
  // longer run applies the same list again to a state it has already changed.
  for (int i = 0; i < 8192; ++i) events.push_back(source.realistic());
  std::size_t i = 0;
  for (auto _ : state) {
    c.apply(events[i]);
    i = (i + 1) % events.size();
  }
  state.SetItemsProcessed(state.iterations());
  // Read after the loop, so this is the member count the events left behind, not the argument.
  state.counters["members"] = static_cast<double>(c.members.size());
}
BENCHMARK(BM_ApplyRealisticMix)->Arg(100)->Arg(1000)->Arg(10000);

// The heavy kinds, each on a fresh copy of the state (the copy is not timed).
void BM_ApplyHeavy(benchmark::State& state) {
  // The first argument picks the event and the second the size; ArgsProduct pairs them into 5 x 3
  // = 15 runs.
  const int members = static_cast<int>(state.range(1));
  const Community& base = community(members);
  using E = korvane::DomainEvent;
  const korvane::UserId actor{1000};
  const E events[] = {
      E::RoleDeleted{korvane::RoleId{3}},
      E::ChannelDeleted{korvane::ChannelId{110}},
      E::CategoryDeleted{actor, korvane::CategoryId{4}},
      E::FileDeleted{actor, korvane::FileId{50003}, actor},
      E::MemberLeft{korvane::UserId{1001}},
  };
  const E& event = events[state.range(0)];
  // One index reads both arrays, so the labels must keep the order of the events, and a new kind
  // needs an entry in each and its index in ArgsProduct.
  static constexpr const char* names[] = {"role_deleted", "channel_deleted", "category_deleted", "file_deleted",
                                          "member_left"};
  state.SetLabel(names[state.range(0)]);
  for (auto _ : state) {
    state.PauseTiming();
    Community c = base.clone();
    state.ResumeTiming();
    c.apply(event);
    benchmark::DoNotOptimize(c);
    // Moving the state into an inner scope frees it while the clock is stopped; otherwise c would
    // be torn down at the end of the iteration, with the timer running.
    state.PauseTiming();
    { Community gone = std::move(c); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyHeavy)->ArgsProduct({{0, 1, 2, 3, 4}, {100, 1000, 10000}})->Unit(benchmark::kMicrosecond);

// Every member's permissions on every channel.
void BM_EveryMemberEveryChannel(benchmark::State& state) {
  const Community& c = community(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Every result is folded into one value that DoNotOptimize consumes, which keeps the compiler
    // from dropping the calls.
    std::uint64_t sink = 0;
    for (const auto& [user, m] : c.members)
      for (const auto& [id, ch] : c.channels) sink |= c.channel_permissions(user, id).bits();
    benchmark::DoNotOptimize(sink);
  }
  // One item is one member and channel pair: 100 members and 50 channels make 5,000 per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.members.size() * c.channels.size()));
}
BENCHMARK(BM_EveryMemberEveryChannel)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// What one viewer's view asks after each event: its permissions, every channel's and every
// category's permissions, the listings, and four moderation checks per member.
void BM_ViewQuestions(benchmark::State& state) {
  const Community& c = community(static_cast<int>(state.range(0)));
  const korvane::UserId viewer{1003};
  // at() throws if the viewer is no member. The reference holds for the whole loop because the
  // community is only read.
  const korvane::MemberInfo& me = c.members.at(viewer);
  using P = korvane::Permissions;
  for (auto _ : state) {
    std::uint64_t sink = c.permissions(viewer).bits() + c.rank(viewer).value_or(0);
    for (const korvane::Category& k : c.sorted_categories()) {
      // A category is asked about through a temporary channel that carries the probe id and the
      // category's id.
      sink += c.effective_permissions(me.member, korvane::Channel{korvane::core::kCategoryProbe, k.id, {}}).bits();
      for (const korvane::ChannelInfo& ch : c.channels_in(k.id)) sink += c.channel_permissions(viewer, ch.channel.id).bits();
    }
    // Channels without a category are not reached by the loop above, so they are asked for
    // separately.
    for (const korvane::ChannelInfo& ch : c.channels_in(std::nullopt)) sink += c.channel_permissions(viewer, ch.channel.id).bits();
    for (const auto& [id, conv] : c.conversations) sink += c.channel_permissions(viewer, id).bits();
    // The viewer is among the targets too. At 10,000 members this makes about 40,000 checks per
    // iteration, so it grows with the members while the loops over categories and channels do not.
    for (const auto& [target, m] : c.members)
      for (auto bits : {P::KICK_MEMBERS, P::BAN_MEMBERS, P::MUTE_MEMBERS, P::MOVE_MEMBERS})
        sink += c.check_moderation(viewer, target, P::from_bits_truncate(bits)).has_value();
    benchmark::DoNotOptimize(sink);
  }
}
BENCHMARK(BM_ViewQuestions)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_FromSnapshot(benchmark::State& state) {
  auto text = korvane::wire::testing::generate_snapshot(size_for(static_cast<int>(state.range(0))), 7);
  auto snapshot = korvane::wire::read_text<korvane::Snapshot>(text);
  if (!snapshot) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    // from_snapshot consumes its argument, so each iteration gets its own copy, made while the
    // clock is stopped, and the parsed original stays intact.
    korvane::Snapshot copy = *snapshot;
    state.ResumeTiming();
    Community c = Community::from_snapshot(std::move(copy));
    benchmark::DoNotOptimize(c);
    state.PauseTiming();
    { Community gone = std::move(c); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FromSnapshot)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Clone(benchmark::State& state) {
  const Community& c = community(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The copy is destroyed at the end of each iteration with the clock running, so the figure
    // covers copying and freeing.
    Community copy = c.clone();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Clone)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
