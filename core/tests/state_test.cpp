/*
 * Checks how a Community is built from a Snapshot, how it is copied and how its channels and
 * categories are listed. Building turns the snapshot's lists into maps keyed by id, without
 * checking that references between them lead anywhere. Further tests show that a ready snapshot
 * can be taken from a handle just once and that clones share no data with their source. The
 * listing tests pin the sort order, which is position first and id second.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvane::core {
namespace {

// Returns the ids in the map's own iteration order and does not sort them, so comparing with {3,
// 7} checks the order as well as the contents.
template <class Map>
std::vector<std::uint64_t> keys(const Map& m) {
  std::vector<std::uint64_t> out;
  for (const auto& [k, v] : m) out.push_back(k.value);
  return out;
}

// Every list holds [7 "erst", 3 "drei", 7 "zuletzt"]: the later 7 wins everywhere and every
// map iterates in ascending key order.
TEST(FromSnapshot, LastDuplicateWinsAndKeysAscend) {
  Snapshot s;
  for (auto [id, tag] : {std::pair<std::uint64_t, std::string>{7, "erst"}, {3, "drei"}, {7, "zuletzt"}}) {
    s.roles.push_back(Role{RoleId{id}, tag});
    s.categories.push_back(Category{CategoryId{id}, tag});
    // Overrides have no text field, so the length of the tag marks the entry: 4 for "erst" and
    // "drei", 7 for "zuletzt".
    s.category_overrides.push_back({CategoryId{id}, {Override{OverrideTarget::Member{UserId{tag.size()}}}}});
    s.channels.push_back(ChannelInfo{Channel{ChannelId{id}}, tag});
    s.members.push_back(MemberInfo{Member{UserId{id}}, Profile{tag}});
    // Marked by tag length too, this time in the channel id.
    s.voice_states.push_back({UserId{id}, VoiceState{ChannelId{tag.size()}}});
    s.invites.push_back(Invite{InviteId{id}, tag});
    s.bans.push_back(Ban{UserId{id}, tag});
    // The uploader comes before the name, so it is filled with a blank id to reach the name field.
    s.files.push_back(FileMeta{FileId{id}, UserId{}, tag});
    s.emojis.push_back(Emoji{EmojiId{id}, tag});
    s.conversations.push_back(Conversation{ChannelId{id}, {}, tag});
  }
  const Community c = Community::from_snapshot(s);
  // Three entries per list give two keys, because both entries with id 7 land on the same one.
  const std::vector<std::uint64_t> expected = {3, 7};
  EXPECT_EQ(keys(c.roles), expected);
  EXPECT_EQ(keys(c.categories), expected);
  EXPECT_EQ(keys(c.category_overrides), expected);
  EXPECT_EQ(keys(c.channels), expected);
  EXPECT_EQ(keys(c.members), expected);
  EXPECT_EQ(keys(c.voice_states), expected);
  EXPECT_EQ(keys(c.invites), expected);
  EXPECT_EQ(keys(c.bans), expected);
  EXPECT_EQ(keys(c.files), expected);
  EXPECT_EQ(keys(c.emojis), expected);
  EXPECT_EQ(keys(c.conversations), expected);
  EXPECT_EQ(c.roles.at(RoleId{7}).name, "zuletzt");
  EXPECT_EQ(c.categories.at(CategoryId{7}).name, "zuletzt");
  // This 7 is the length of "zuletzt", not the id of the entry. Had the first entry won, it would
  // be 4.
  EXPECT_EQ(std::get<OverrideTarget::Member>(c.category_overrides.at(CategoryId{7})[0].target.v).value, UserId{7});
  EXPECT_EQ(c.channels.at(ChannelId{7}).name, "zuletzt");
  EXPECT_EQ(c.members.at(UserId{7}).profile.username, "zuletzt");
  // Again the tag length: 7 means that the last entry was kept.
  EXPECT_EQ(c.voice_states.at(UserId{7}).channel, ChannelId{7});
  EXPECT_EQ(c.invites.at(InviteId{7}).prefix, "zuletzt");
  EXPECT_EQ(c.bans.at(UserId{7}).username, "zuletzt");
  EXPECT_EQ(c.files.at(FileId{7}).name, "zuletzt");
  EXPECT_EQ(c.emojis.at(EmojiId{7}).name, "zuletzt");
  EXPECT_EQ(c.conversations.at(ChannelId{7}).title, "zuletzt");
  // The entry between the two duplicates is not affected by them.
  EXPECT_EQ(c.roles.at(RoleId{3}).name, "drei");
}

TEST(FromSnapshot, LooseReferencesStay) {
  const Community c = testing::community_from(R"({
    "name": "Lose", "owner": 77, "default_role": 42, "roles": [], "categories": [],
    "category_overrides": [{"category": 9, "overrides": [{"target": {"type": "everyone"}, "allow": 1, "deny": 0}]}],
    "channels": [{"id": 1, "category": 9, "name": "x", "kind": "text", "position": 0, "overrides": []}],
    "members": [{"user": 2, "assignments": [{"role": 5, "scope": {"type": "server"}}], "profile": {"username": "a", "bot": false}}],
    "voice_states": [{"user": 3, "channel": 99, "self_muted": false, "self_deafened": false}],
    "bans": [{"user": 4, "username": "b", "actor": 77, "created_ms": 0}]})");
  // Category 9 has no record. The reference is kept as it came instead of being reset to
  // uncategorised.
  EXPECT_EQ(c.channels.at(ChannelId{1}).channel.category, CategoryId{9});
  EXPECT_EQ(c.category_overrides.at(CategoryId{9}).size(), 1u);
  // Neither channel 99 nor a member 3 exists, and the voice state is still loaded.
  EXPECT_EQ(c.voice_states.at(UserId{3}).channel, ChannelId{99});
  EXPECT_EQ(c.bans.count(UserId{4}), 1u);
  EXPECT_EQ(c.members.at(UserId{2}).member.assignments.at(0).role, RoleId{5});
  // The list of roles is empty, so this id leads nowhere and is kept all the same.
  EXPECT_EQ(c.default_role, RoleId{42});
  EXPECT_EQ(c.owner, UserId{77});
}

TEST(FromSnapshot, EmptyListsKeepScalarsAndSettings) {
  Snapshot s;
  s.name = "Leer";
  s.owner = UserId{3};
  s.default_role = RoleId{4};
  s.settings.description = "d";
  s.settings.max_emojis = 5;
  Community c = Community::from_snapshot(s);
  // Built field by field from a default Community, so the comparison also shows that the empty
  // lists added nothing.
  Community expected;
  expected.name = "Leer";
  expected.owner = UserId{3};
  expected.default_role = RoleId{4};
  expected.settings = s.settings;
  EXPECT_EQ(c, expected);

  const Community empty = Community::from_snapshot(Snapshot{});
  // An empty snapshot gives the same state as a default Community. The checks below then fix the
  // default values themselves, which this comparison alone would not notice changing.
  EXPECT_EQ(empty, Community{});
  EXPECT_EQ(empty.settings.upload.max_file_size, 26214400u);
  EXPECT_EQ(empty.settings.max_emojis, 200u);
  EXPECT_EQ(empty.settings.join_policy, JoinPolicy::invite);
  EXPECT_EQ(empty.owner, UserId{0});
}

// A stand-in for the gateway handle: the user and the ready snapshot beside it.
struct GatewayHandle {
  UserId user;
  // Empty once the snapshot has been taken.
  std::optional<Snapshot> snapshot;
};

TEST(SnapshotOrEmpty, TakesTheReadySnapshotOnce) {
  Snapshot ready;
  ready.name = "Bereit";
  ready.members.push_back(MemberInfo{Member{UserId{1}}, Profile{"a"}});
  // Holds a copy of ready, so the original is still there to compare with after the handle has
  // been emptied.
  GatewayHandle g{UserId{1}, ready};
  EXPECT_EQ(snapshot_or_empty(g), ready);
  // The call moves the snapshot out of the handle and leaves the optional empty, so callers must
  // keep the result.
  EXPECT_FALSE(g.snapshot.has_value());
  // A second call gets a default snapshot rather than an error.
  EXPECT_EQ(snapshot_or_empty(g), Snapshot{});
}

TEST(Clone, CopiesAreIndependent) {
  Community source = testing::community_from(R"({
    "name": "Q", "owner": 1, "roles": [], "categories": [], "channels": [],
    "members": [{"user": 2, "assignments": [{"role": 5, "scope": {"type": "server"}}], "profile": {"username": "a", "bot": false}}],
    "voice_states": [], "settings": {"description": "alt", "sounds": {"kick": 3}},
    "conversations": [{"id": 9, "members": [2, 3]}]})");
  // A second clone that is never edited, kept as the reference for the state before the changes.
  const Community original = source.clone();
  Community copy = source.clone();
  EXPECT_EQ(copy, source);

  // The edits go into nested data, a vector inside a map entry and an optional string, where a
  // shallow copy would still be shared.
  source.members.at(UserId{2}).member.assignments.clear();
  source.conversations.at(ChannelId{9}).members.pop_back();
  *source.settings.description = "neu";
  EXPECT_EQ(copy, original);

  // Now the other direction: changes to the copy must not reach the source.
  copy.settings.sounds.clear();
  copy.name = "K";
  EXPECT_EQ(source.settings.sounds.size(), 1u);
  EXPECT_EQ(source.name, "Q");
}

// ---------------------------------------------------------------- listings

std::vector<std::uint64_t> ids(const std::vector<std::reference_wrapper<const ChannelInfo>>& list) {
  std::vector<std::uint64_t> out;
  for (const ChannelInfo& c : list) out.push_back(c.channel.id.value);
  return out;
}

// Takes plain numbers and converts them. An empty category makes the channel uncategorised, and an
// id that is already present is overwritten.
void add_channel(Community& c, std::uint64_t id, std::optional<std::uint64_t> category, std::uint32_t position) {
  std::optional<CategoryId> k;
  if (category) k = CategoryId{*category};
  c.channels[ChannelId{id}] = ChannelInfo{Channel{ChannelId{id}, k, {}}, "c", ChannelKind::text, position};
}

TEST(Listings, ChannelsByPositionThenId) {
  Community c;
  // An empty community gives empty lists for both listings.
  EXPECT_TRUE(c.channels_in(std::nullopt).empty());
  EXPECT_TRUE(c.sorted_categories().empty());

  // Ids and insertion order both differ from the expected order, so neither can produce the right
  // result by chance.
  add_channel(c, 9, 1, 3);
  add_channel(c, 4, 1, 3);
  add_channel(c, 100, 1, 0);
  // The highest position must come last. Compared as a signed 32-bit number it would be -1 and
  // come first.
  add_channel(c, 1, 1, 4294967295u);
  add_channel(c, 2, 1, 1);
  add_channel(c, 50, std::nullopt, 1);
  add_channel(c, 51, std::nullopt, 0);
  add_channel(c, 60, 8, 0);  // a category that does not exist
  // Positions 0 and 1 put 100 and 2 first, 4 and 9 share position 3 and are ordered by id, and 1
  // follows at the top of the range.
  EXPECT_EQ(ids(c.channels_in(CategoryId{1})), (std::vector<std::uint64_t>{100, 2, 4, 9, 1}));
  EXPECT_EQ(ids(c.channels_in(std::nullopt)), (std::vector<std::uint64_t>{51, 50}));
  // A category without a record can still be listed, since the listing goes by the channels' own
  // references.
  EXPECT_EQ(ids(c.channels_in(CategoryId{8})), (std::vector<std::uint64_t>{60}));
  EXPECT_TRUE(c.channels_in(CategoryId{3}).empty());
}

TEST(Listings, CategoriesByPositionThenId) {
  Community c;
  c.categories[CategoryId{5}] = Category{CategoryId{5}, "a", 2};
  c.categories[CategoryId{1}] = Category{CategoryId{1}, "b", 4294967295u};
  c.categories[CategoryId{3}] = Category{CategoryId{3}, "c", 2};
  c.categories[CategoryId{9}] = Category{CategoryId{9}, "d", 0};
  std::vector<std::uint64_t> order;
  for (const Category& k : c.sorted_categories()) order.push_back(k.id.value);
  // 9 is at position 0, 3 and 5 share position 2 and are ordered by id, and 1 has the highest
  // position.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{9, 3, 5, 1}));
}

}  // namespace
}  // namespace korvane::core
