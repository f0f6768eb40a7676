/*
 * Checks properties of Community under random input instead of fixed answers. One test feeds long
 * event streams to communities from 40 seeds, checks the invariants along the way, then rebuilds
 * each final state from a scrambled snapshot and expects equality. The other applies one event of
 * each kind to a clone and compares the parts that changed with a table of permitted ones. Both
 * use check_invariants, and both stop early on failures that would make later results meaningless
 * or noisy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "fixture.hpp"
#include "random_events.hpp"

namespace korvane::core {
namespace {

using testing::EventSource;
using testing::IdSpace;

// Every map's key equals the id stored in its record.
template <class Map, class IdOf>
void expect_keys_match(const Map& m, IdOf id_of, const char* what) {
  for (const auto& [k, v] : m) EXPECT_EQ(k, id_of(v)) << what;
}

// Compares position first and id second, so entries with equal positions still have one right
// order: position 3 with id 2 must come before position 3 with id 7.
template <class T>
bool display_sorted(const std::vector<std::reference_wrapper<const T>>& list, auto id_of) {
  return std::is_sorted(list.begin(), list.end(), [&](const T& a, const T& b) {
    return std::pair(a.position, id_of(a)) < std::pair(b.position, id_of(b));
  });
}

// The maps of category overrides and voice states are left out of the key checks because their
// values carry no id of their own to compare.
void check_invariants(const Community& c) {
  expect_keys_match(c.roles, [](const Role& r) { return r.id; }, "roles");
  expect_keys_match(c.categories, [](const Category& k) { return k.id; }, "categories");
  expect_keys_match(c.channels, [](const ChannelInfo& ch) { return ch.channel.id; }, "channels");
  expect_keys_match(c.members, [](const MemberInfo& m) { return m.member.user; }, "members");
  expect_keys_match(c.invites, [](const Invite& i) { return i.id; }, "invites");
  expect_keys_match(c.bans, [](const Ban& b) { return b.user; }, "bans");
  expect_keys_match(c.files, [](const FileMeta& f) { return f.id; }, "files");
  expect_keys_match(c.emojis, [](const Emoji& e) { return e.id; }, "emojis");
  expect_keys_match(c.conversations, [](const Conversation& v) { return v.id; }, "conversations");

  // The listings cover every channel exactly once, each in display order.
  std::set<std::optional<CategoryId>> lists;
  // Gathers the categories from the channels rather than from c.categories. That brings in the
  // empty value for uncategorised channels and any category id that has no record.
  for (const auto& [id, ch] : c.channels) lists.insert(ch.channel.category);
  std::size_t listed = 0;
  for (const auto& k : lists) {
    auto list = c.channels_in(k);
    listed += list.size();
    EXPECT_TRUE(display_sorted(list, [](const ChannelInfo& ch) { return ch.channel.id; }));
  }
  // A channel missing from its list lowers the sum, and one listed twice raises it.
  EXPECT_EQ(listed, c.channels.size());
  auto categories = c.sorted_categories();
  EXPECT_EQ(categories.size(), c.categories.size());
  EXPECT_TRUE(display_sorted(categories, [](const Category& k) { return k.id; }));

  // Permission answers stay within the named bits; conversations give all three or nothing.
  for (const auto& [user, m] : c.members) {
    EXPECT_EQ(c.permissions(user).bits() & ~Permissions::ALL, 0u);
    // Ownership counts here only because the loop runs over members; an owner who hasn't joined
    // isn't visited.
    if (user == c.owner) {
      EXPECT_EQ(c.permissions(user), Permissions::all());
    }
    for (const auto& [id, ch] : c.channels) EXPECT_EQ(c.channel_permissions(user, id).bits() & ~Permissions::ALL, 0u);
    for (const auto& [id, conv] : c.conversations) {
      auto p = c.channel_permissions(user, id).bits();
      EXPECT_TRUE(p == 0 || p == 0x7) << p;
    }
    for (const auto& [target, t] : c.members) {
      // Runs for every ordered pair of members, self included. Refusals are accepted as they are;
      // a success must return the target's record.
      auto r = c.check_moderation(user, target, Permissions::from_bits_truncate(Permissions::KICK_MEMBERS));
      if (r) {
        EXPECT_EQ(r->get().member.user, target);
      }
    }
  }
}

// The state as a snapshot again, with its lists shuffled and stale copies of some entries
// placed before the current ones.
Snapshot to_snapshot(const Community& c, std::mt19937_64& rng) {
  Snapshot s;
  s.name = c.name;
  s.owner = c.owner;
  s.default_role = c.default_role;
  s.settings = c.settings;
  // make turns a map entry into a list entry, and stale changes a copy without touching its id.
  // The rebuilt state can equal the old one only if the last entry for a repeated id wins.
  auto fill = [&](auto& list, const auto& map, auto make, auto stale) {
    for (const auto& [k, v] : map) list.push_back(make(k, v));
    // Shuffling has to come before the stale copies go in, or one of them could land behind its
    // current entry and win.
    std::shuffle(list.begin(), list.end(), rng);
    std::size_t n = list.size();
    for (std::size_t i = 0; i < n; i += 3) {
      auto old = list[i];
      stale(old);
      // The insertion point lies in 0 to i, so the copy always ends up before the original, which
      // moves to i + 1. Stepping i and n along keeps the loop on original entries: with four
      // entries the first copy goes in at 0, i becomes 1 and then 4, where the fourth original now
      // stands.
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(rng() % (i + 1)), std::move(old));
      ++i;
      ++n;
    }
  };
  auto same = [](const auto&, const auto& v) { return v; };
  fill(s.roles, c.roles, same, [](Role& r) { r.name += " (alt)"; });
  // Flipping the lowest bit always gives a different position and can't overflow, even at
  // 4294967295.
  fill(s.categories, c.categories, same, [](Category& k) { k.position ^= 1; });
  fill(s.category_overrides, c.category_overrides,
       [](CategoryId k, const std::vector<Override>& o) { return CategoryOverrides{k, o}; },
       [](CategoryOverrides& o) { o.overrides.push_back({}); });
  fill(s.channels, c.channels, same, [](ChannelInfo& ch) { ch.name += "_"; });
  fill(s.members, c.members, same, [](MemberInfo& m) { m.server_muted = !m.server_muted; });
  fill(s.voice_states, c.voice_states, [](UserId u, const VoiceState& v) { return VoiceStateEntry{u, v}; },
       [](VoiceStateEntry& e) { e.state.self_video = !e.state.self_video; });
  fill(s.invites, c.invites, same, [](Invite& i) { ++i.created_ms; });
  fill(s.bans, c.bans, same, [](Ban& b) { b.reason = "alt"; });
  fill(s.files, c.files, same, [](FileMeta& f) { ++f.size; });
  fill(s.emojis, c.emojis, same, [](Emoji& e) { e.animated = !e.animated; });
  fill(s.conversations, c.conversations, same, [](Conversation& v) { ++v.epoch; });
  return s;
}

TEST(RandomEvents, InvariantsHoldAndResyncRebuildsTheState) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    EventSource source(seed, IdSpace{});
    Community c = Community::from_snapshot(source.snapshot());
    check_invariants(c);
    int changed = 0;
    for (int step = 0; step < 400; ++step) {
      // A clone, so the later comparison sees the state before the event even though apply works
      // in place.
      Community before = c.clone();
      c.apply(source.any());
      changed += c != before;
      // The check looks at all pairs of members and all their channels, so running it after each
      // of the 400 steps would be costly.
      if (step % 20 == 0) check_invariants(c);
      // EXPECT failures don't stop a test. Leaving at the first bad step avoids hundreds of
      // follow-up messages, and the trace names the seed to repeat.
      if (::testing::Test::HasFailure()) return;
    }
    check_invariants(c);
    EXPECT_GT(changed, 100);  // the small id space makes most events meet known entries
    // A resync from the same data gives the same state, whatever order the lists come in.
    Community resynced = Community::from_snapshot(to_snapshot(c, source.rng()));
    EXPECT_EQ(resynced, c);
  }
}

// The parts of a community, as bits.
enum Part : unsigned {
  kName = 1 << 0, kOwner = 1 << 1, kDefaultRole = 1 << 2, kRoles = 1 << 3, kCategoryOverrides = 1 << 4,
  kCategories = 1 << 5, kChannels = 1 << 6, kMembers = 1 << 7, kVoiceStates = 1 << 8, kSettings = 1 << 9,
  kInvites = 1 << 10, kBans = 1 << 11, kFiles = 1 << 12, kEmojis = 1 << 13, kConversations = 1 << 14,
};

// A field not compared here could change unnoticed in the test below, so each new part of
// Community needs a bit in Part and a line here.
unsigned changed_parts(const Community& a, const Community& b) {
  unsigned out = 0;
  auto check = [&](bool same, Part p) {
    if (!same) out |= p;
  };
  check(a.name == b.name, kName);
  check(a.owner == b.owner, kOwner);
  check(a.default_role == b.default_role, kDefaultRole);
  check(a.roles == b.roles, kRoles);
  check(a.category_overrides == b.category_overrides, kCategoryOverrides);
  check(a.categories == b.categories, kCategories);
  check(a.channels == b.channels, kChannels);
  check(a.members == b.members, kMembers);
  check(a.voice_states == b.voice_states, kVoiceStates);
  check(a.settings == b.settings, kSettings);
  check(a.invites == b.invites, kInvites);
  check(a.bans == b.bans, kBans);
  check(a.files == b.files, kFiles);
  check(a.emojis == b.emojis, kEmojis);
  check(a.conversations == b.conversations, kConversations);
  return out;
}

// What each kind of event may change: the part it is about, and what its removals clean up.
unsigned allowed_parts(std::string_view tag) {
  // Removing a member may also end their voice state and take them out of conversations; leaving,
  // a bot's removal and a ban share this set.
  constexpr unsigned kMemberGone = kMembers | kVoiceStates | kConversations;
  static const std::map<std::string_view, unsigned> table = {
      {"member_joined", kMembers},
      {"member_left", kMemberGone},
      {"profile_updated", kMembers},
      {"role_created", kRoles},
      {"role_updated", kRoles},
      {"role_deleted", kRoles | kMembers | kChannels | kCategoryOverrides | kDefaultRole | kInvites},
      {"roles_reordered", kRoles},
      {"role_assigned", kMembers},
      {"role_unassigned", kMembers},
      {"category_created", kCategories},
      {"channel_created", kChannels},
      {"category_overrides_updated", kCategoryOverrides},
      {"channel_updated", kChannels},
      {"channel_overrides_updated", kChannels},
      {"channel_deleted", kChannels | kSettings | kVoiceStates | kMembers},
      {"message_created", 0},
      {"voice_state_changed", kVoiceStates},
      {"server_updated", kName | kSettings},
      {"invite_created", kInvites},
      {"invite_used", kInvites},
      {"invite_revoked", kInvites},
      {"member_kicked", 0},
      {"member_disconnected", 0},
      {"bot_removed", kMemberGone},
      {"member_banned", kMemberGone | kBans},
      {"member_unbanned", kBans},
      {"member_voice_moderated", kMembers},
      {"file_uploaded", kFiles},
      {"file_deleted", kFiles | kSettings | kMembers | kEmojis},
      {"emoji_created", kEmojis},
      {"emoji_updated", kEmojis},
      {"emoji_deleted", kEmojis},
      {"category_updated", kCategories},
      {"category_deleted", kCategories | kCategoryOverrides | kChannels | kMembers},
      {"categories_reordered", kCategories},
      {"channels_reordered", kChannels},
      {"reaction_added", 0},
      {"reaction_removed", 0},
      {"conversation_created", kConversations},
      {"conversation_left", kConversations},
      {"conversation_committed", kConversations},
  };
  auto it = table.find(tag);
  EXPECT_NE(it, table.end()) << tag;
  // An unlisted tag fails the lookup check and is allowed nothing, so any change it makes is
  // reported as well.
  return it == table.end() ? 0 : it->second;
}

// Each kind, applied to a clone, changes only what it is meant to and leaves the state the
// clone was taken from untouched.
TEST(RandomEvents, EveryKindOnEveryState) {
  EventSource source(99, IdSpace{});
  for (int round = 0; round < 30; ++round) {
    const Snapshot snapshot = source.snapshot();
    const Community before = Community::from_snapshot(snapshot);
    // Built from the snapshot again rather than cloned. If clones shared storage, a write through
    // one would alter before and a clone of it alike, and comparing those two would show nothing.
    const Community untouched = Community::from_snapshot(snapshot);
    for (std::size_t kind = 0; kind < testing::kEventKinds; ++kind) {
      const std::string_view tag = wire::UnionInfo<DomainEvent>::tags[kind];
      SCOPED_TRACE(std::string(tag));
      Community c = before.clone();
      const DomainEvent e = source.of_kind(kind);
      // Stops if of_kind and the variant disagree, since the tag, and with it the permitted parts,
      // would belong to another kind of event.
      ASSERT_EQ(e.v.index(), kind);
      c.apply(e);
      check_invariants(c);
      const unsigned changed = changed_parts(c, before);
      // Only extra changes fail; an event that changes nothing passes. If role_updated also
      // altered members, changed would be 0x88, the permitted kRoles is 0x8, and 0x80 would
      // remain.
      EXPECT_EQ(changed & ~allowed_parts(tag), 0u) << std::hex << changed;
      // Checked after each kind because the next one clones before again, and a damaged base would
      // spoil its result.
      ASSERT_EQ(before, untouched);
    }
  }
}

}  // namespace
}  // namespace korvane::core
