/*
 * Checks how Community::apply turns events into state changes, mostly through tables of rows. Each
 * row pairs a list of events with a function that edits a copy of the parsed base state into the
 * expected result. One parameterised test applies the events in order and compares the two
 * communities as a whole, so an unwanted side effect fails just like a missing change. Every row
 * parses the base state afresh, so rows cannot influence each other. Separate tests at the end
 * cover positions near the 32-bit limit and the helpers for assignment lists.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "fixture.hpp"

// Records are built with only the fields a row is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvane::core {
namespace {

using E = DomainEvent;
using testing::community_from;

// Used as the epoch of a commit event, to check that adding one to the highest value does not
// wrap.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Owner 1, default role 3. Category 1 holds channels 10 (pos 3) and 11 (pos 1); category 2
// holds 30; 20 (pos 0) and 21 (pos 7) are uncategorised. Category 9 is missing but has an
// override list; channel 15 is missing but is the default channel, holds user 9's voice
// state and a scoped assignment of member 6. Role 9 is missing but still referenced. File 70
// is missing but is the icon, two sounds, member 5's avatar and emoji 60's file.
constexpr std::string_view kBase = R"({
 "name": "Basis", "owner": 1, "default_role": 3,
 "roles": [
  {"id": 1, "name": "eins", "color": null, "position": 0, "permissions": 1},
  {"id": 2, "name": "zwei", "color": "#00ff00", "position": 4, "permissions": 2},
  {"id": 3, "name": "drei", "color": null, "position": 2, "permissions": 4}],
 "categories": [{"id": 1, "name": "A", "position": 3}, {"id": 2, "name": "B", "position": 1}],
 "category_overrides": [
  {"category": 1, "overrides": [{"target": {"type": "role", "id": 3}, "allow": 1, "deny": 0}]},
  {"category": 2, "overrides": [{"target": {"type": "everyone"}, "allow": 0, "deny": 4},
                                {"target": {"type": "role", "id": 3}, "allow": 0, "deny": 1}]},
  {"category": 9, "overrides": [{"target": {"type": "everyone"}, "allow": 1, "deny": 0}]}],
 "channels": [
  {"id": 10, "category": 1, "name": "zehn", "kind": "text", "position": 3, "overrides": []},
  {"id": 11, "category": 1, "name": "elf", "kind": "voice", "position": 1, "overrides": []},
  {"id": 20, "category": null, "name": "zwanzig", "kind": "text", "position": 0,
   "overrides": [{"target": {"type": "role", "id": 9}, "allow": 8, "deny": 0}]},
  {"id": 21, "category": null, "name": "einundzwanzig", "kind": "text", "position": 7, "overrides": []},
  {"id": 30, "category": 2, "name": "dreissig", "kind": "text", "position": 0, "overrides": [
   {"target": {"type": "role", "id": 3}, "allow": 2, "deny": 0},
   {"target": {"type": "member", "id": 5}, "allow": 0, "deny": 1}]}],
 "members": [
  {"user": 5, "server_muted": true, "assignments": [
    {"role": 3, "scope": {"type": "server"}}, {"role": 1, "scope": {"type": "channel", "id": 10}},
    {"role": 2, "scope": {"type": "category", "id": 1}}, {"role": 1, "scope": {"type": "server"}}],
   "profile": {"username": "fuenf", "bot": false, "avatar": 70}},
  {"user": 6, "assignments": [
    {"role": 1, "scope": {"type": "server"}}, {"role": 9, "scope": {"type": "server"}},
    {"role": 1, "scope": {"type": "channel", "id": 15}}],
   "profile": {"username": "sechs", "bot": true, "avatar": 71}},
  {"user": 7, "assignments": [
    {"role": 1, "scope": {"type": "server"}}, {"role": 2, "scope": {"type": "channel", "id": 10}},
    {"role": 1, "scope": {"type": "server"}}, {"role": 2, "scope": {"type": "category", "id": 9}}],
   "profile": {"username": "sieben", "bot": false}}],
 "voice_states": [
  {"user": 5, "channel": 10, "self_muted": false, "self_deafened": false},
  {"user": 6, "channel": 20, "self_muted": true, "self_deafened": false},
  {"user": 8, "channel": 10, "self_muted": false, "self_deafened": false},
  {"user": 9, "channel": 15, "self_muted": false, "self_deafened": false}],
 "settings": {"icon": 70, "default_channel": 15, "sounds": {"voice_join": 70, "mention": 70, "kick": 72}},
 "emojis": [{"id": 60, "name": "a", "file": 70, "animated": false, "creator": 5},
            {"id": 61, "name": "b", "file": 72, "animated": true, "creator": 6}],
 "invites": [
  {"id": 40, "prefix": "abc", "creator": 5, "created_ms": 1, "max_uses": 1, "uses": 1, "role": 3},
  {"id": 41, "prefix": "def", "creator": 5, "created_ms": 2, "uses": 4294967295, "role": 9}],
 "bans": [{"user": 9, "username": "neun", "actor": 1, "created_ms": 5}],
 "files": [
  {"id": 71, "uploader": 6, "name": "b.png", "content_type": "image/png", "size": 3, "sha256": "x", "created_ms": 1},
  {"id": 72, "uploader": 6, "name": "k.ogg", "content_type": "audio/ogg", "size": 4, "sha256": "y", "created_ms": 2}],
 "conversations": [
  {"id": 50, "members": [5, 6], "epoch": 3},
  {"id": 51, "members": [7]},
  {"id": 52, "members": []},
  {"id": 53, "members": [5, 6, 5], "epoch": 9}]
})";

// One table entry. The name becomes part of a gtest test name, so it may hold just letters, digits
// and underscores and must be unique within its table.
struct Row {
  const char* name;
  std::vector<DomainEvent> events;
  std::function<void(Community&)> expect;  // turns the state before into the state after
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the same namespace
// as Row. Without it a failure would print the row as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Needs no state of its own; it gives TEST_P and the three instantiations below a common suite to
// attach to.
class Reducer : public ::testing::TestWithParam<Row> {};

// Runs once per row of each instantiated table.
TEST_P(Reducer, BeforeAfter) {
  const Row& row = GetParam();
  Community c = community_from(kBase);
  // The copy is taken before the first event, so expect starts from the same state as the events
  // do. Whatever expect leaves alone must also be left alone by apply.
  Community expected = c.clone();
  row.expect(expected);
  for (const auto& e : row.events) c.apply(e);
  EXPECT_EQ(c, expected);
}

// Names a test after its row instead of its index, which gives names such as
// MembersAndRoles/Reducer.BeforeAfter/member_joined_inserts.
std::string row_name(const ::testing::TestParamInfo<Row>& p) { return p.param.name; }

// This helper and the next two build assignments that differ in scope. Scope counts in
// comparisons, so server(1) and in_channel(1, 10) are different entries although both name role 1.
RoleAssignment server(std::uint64_t role) { return {RoleId{role}, Scope::Server{}}; }
RoleAssignment in_channel(std::uint64_t role, std::uint64_t ch) { return {RoleId{role}, Scope::Channel{ChannelId{ch}}}; }
RoleAssignment in_category(std::uint64_t role, std::uint64_t k) { return {RoleId{role}, Scope::Category{CategoryId{k}}}; }
Override everyone(std::uint64_t allow, std::uint64_t deny) {
  return {OverrideTarget::Everyone{}, Permissions::from_bits_truncate(allow), Permissions::from_bits_truncate(deny)};
}
// Targets a single user. member_override(5, 0, 1) equals the second override of channel 30 in
// kBase, which lets a row state what remains after a filter.
Override member_override(std::uint64_t user, std::uint64_t allow, std::uint64_t deny) {
  return {OverrideTarget::Member{UserId{user}}, Permissions::from_bits_truncate(allow),
          Permissions::from_bits_truncate(deny)};
}
// Returns a reference into the map so that rows can edit in place. at() throws for an unknown id,
// so a mistyped id fails the test, where operator[] would quietly insert a member.
MemberInfo& member(Community& c, std::uint64_t u) { return c.members.at(UserId{u}); }
ChannelInfo& channel(Community& c, std::uint64_t id) { return c.channels.at(ChannelId{id}); }
// Keeps order and duplicates, which matters because conversation 53 lists user 5 twice.
std::vector<UserId> users(std::initializer_list<std::uint64_t> ids) {
  std::vector<UserId> out;
  for (auto id : ids) out.emplace_back(id);
  return out;
}

// The same id as the owner in kBase. User 1 has no member record there, so these events apply
// without the actor being a member.
const UserId A{1};  // actor

// ---------------------------------------------------------------- members and roles
const Row kMembersAndRoles[] = {
    {"member_joined_resets_member", {E::MemberJoined{UserId{5}, Profile{"neu"}}},
     [](Community& c) { member(c, 5) = MemberInfo{Member{UserId{5}, {}}, Profile{"neu"}, false, false}; }},
    {"member_joined_inserts", {E::MemberJoined{UserId{12}, Profile{"zwoelf"}}},
     [](Community& c) { c.members[UserId{12}] = MemberInfo{Member{UserId{12}, {}}, Profile{"zwoelf"}}; }},
    {"member_left_cleans_up", {E::MemberLeft{UserId{5}}},
     [](Community& c) {
       c.members.erase(UserId{5});
       // User 5 was in voice channel 10. Leaving the server also ends the voice state.
       c.voice_states.erase(UserId{5});
       c.conversations.at(ChannelId{50}).members = users({6});
       // The list was 5, 6, 5, so every occurrence of the user goes, not just the first.
       c.conversations.at(ChannelId{53}).members = users({6});
       // Conversation 52 had no members to begin with. The cleanup drops each conversation that is
       // empty afterwards, even one the user never belonged to.
       c.conversations.erase(ChannelId{52});
     }},
    {"member_left_nonmember_still_cleans", {E::MemberLeft{UserId{8}}},
     [](Community& c) {
       // User 8 has a voice state but no member record, so the cleanup must not stop early when
       // the member is not found.
       c.voice_states.erase(UserId{8});
       c.conversations.erase(ChannelId{52});
     }},
    {"bot_removed_any_member", {E::BotRemoved{A, UserId{7}}},
     [](Community& c) {
       // User 7 is not marked as a bot in the profile. The event removes the member without
       // looking at that flag.
       c.members.erase(UserId{7});
       // User 7 was the sole member, so the conversation is empty afterwards and goes too.
       c.conversations.erase(ChannelId{51});
       c.conversations.erase(ChannelId{52});
     }},
    {"profile_updated_keeps_rest", {E::ProfileUpdated{UserId{5}, Profile{"x"}}},
     [](Community& c) { member(c, 5).profile = Profile{"x"}; }},
    {"profile_updated_unknown", {E::ProfileUpdated{UserId{99}, Profile{"x"}}}, [](Community&) {}},
    {"role_updated_unknown_inserts",
     {E::RoleUpdated{Role{RoleId{9}, "neun", Color{1, 2, 3}, 7, Permissions::all(), RoleGroupId{4}}}},
     [](Community& c) { c.roles[RoleId{9}] = Role{RoleId{9}, "neun", Color{1, 2, 3}, 7, Permissions::all(), RoleGroupId{4}}; }},
    {"role_created_replaces_whole", {E::RoleCreated{Role{RoleId{2}, "neu"}}},
     [](Community& c) { c.roles[RoleId{2}] = Role{RoleId{2}, "neu"}; }},
    {"role_deleted_strips_references", {E::RoleDeleted{RoleId{3}}},
     [](Community& c) {
       c.roles.erase(RoleId{3});
       // The list began with server(3). Just the entries for the deleted role are filtered out and
       // the rest keep their order.
       member(c, 5).member.assignments = {in_channel(1, 10), in_category(2, 1), server(1)};
       // The override for role 3 goes and the one for member 5 stays, because the filter looks at
       // the target of each override.
       channel(c, 30).channel.overrides = {member_override(5, 0, 1)};
       c.category_overrides.at(CategoryId{1}).clear();  // stays, empty
       c.category_overrides.at(CategoryId{2}) = {everyone(0, 4)};
       // The default role pointed at role 3. It becomes unset rather than moving on to another
       // role.
       c.default_role.reset();
       // The invite itself survives and merely stops granting a role.
       c.invites.at(InviteId{40}).role.reset();
     }},
    {"role_deleted_unknown_still_strips", {E::RoleDeleted{RoleId{9}}},
     [](Community& c) {
       // Role 9 has no record, but references to it are still removed. Member 6 held roles 1, 9
       // and 1, and the two entries for role 1 remain in order.
       member(c, 6).member.assignments = {server(1), in_channel(1, 15)};
       channel(c, 20).channel.overrides.clear();
       c.invites.at(InviteId{41}).role.reset();
     }},
    {"roles_reordered_known_only_last_wins",
     {E::RolesReordered{{{RoleId{2}, 0}, {RoleId{99}, 5}, {RoleId{1}, 8}, {RoleId{1}, 9}}}},
     [](Community& c) {
       // Role 99 is in the same event but has no record. It is skipped, and no role is created for
       // it.
       c.roles.at(RoleId{2}).position = 0;
       // Role 1 is listed twice, with 8 and then 9. The entries are applied in order, so 9
       // remains.
       c.roles.at(RoleId{1}).position = 9;
     }},
    {"role_assigned_once_per_scope",
     {E::RoleAssigned{UserId{6}, in_category(2, 10)}, E::RoleAssigned{UserId{6}, in_category(2, 10)},
      E::RoleAssigned{UserId{6}, in_channel(2, 10)}, E::RoleAssigned{UserId{6}, server(1)}},
     [](Community& c) {
       auto& a = member(c, 6).member.assignments;
       // Four events add two entries. The second in_category(2, 10) repeats the first, and
       // server(1) was already in the list.
       a.push_back(in_category(2, 10));
       // Category 10 and channel 10 share a number but not a scope type, so this is not a
       // duplicate of the entry above.
       a.push_back(in_channel(2, 10));
     }},
    {"role_assigned_unknown_role_added_unknown_user_ignored",
     {E::RoleAssigned{UserId{7}, server(77)}, E::RoleAssigned{UserId{99}, server(1)}},
     [](Community& c) { member(c, 7).member.assignments.push_back(server(77)); }},
    {"role_unassigned_removes_duplicates_keeps_order",
     {E::RoleUnassigned{UserId{7}, server(1)}, E::RoleUnassigned{UserId{99}, server(1)}},
     [](Community& c) { member(c, 7).member.assignments = {in_channel(2, 10), in_category(2, 9)}; }},
};
// ValuesIn copies the rows out of the array. A new row in the table is picked up without any
// change here.
INSTANTIATE_TEST_SUITE_P(MembersAndRoles, Reducer, ::testing::ValuesIn(kMembersAndRoles), row_name);

// ---------------------------------------------------------------- categories and channels
const Row kCategoriesAndChannels[] = {
    {"category_created_after_largest", {E::CategoryCreated{CategoryId{5}, "neu"}},
     [](Community& c) { c.categories[CategoryId{5}] = Category{CategoryId{5}, "neu", 4}; }},
    {"category_created_existing_largest", {E::CategoryCreated{CategoryId{1}, "neu"}},
     [](Community& c) { c.categories[CategoryId{1}] = Category{CategoryId{1}, "neu", 4}; }},
    {"channel_created_positions",
     {E::ChannelCreated{ChannelId{31}, CategoryId{2}, "a", ChannelKind::voice, {everyone(1, 0)}},
      E::ChannelCreated{ChannelId{40}, CategoryId{3}, "b", ChannelKind::text, {}},
      E::ChannelCreated{ChannelId{22}, std::nullopt, "c", ChannelKind::text, {}}},
     [](Community& c) {
       // Category 2 holds channel 30 at position 0, so the new channel gets 1. The overrides from
       // the event are stored with it.
       c.channels[ChannelId{31}] = ChannelInfo{Channel{ChannelId{31}, CategoryId{2}, {everyone(1, 0)}}, "a", ChannelKind::voice, 1};
       // Category 3 has no record, yet the channel is created and keeps the reference. No other
       // channel is in that category, so it starts at 0.
       c.channels[ChannelId{40}] = ChannelInfo{Channel{ChannelId{40}, CategoryId{3}, {}}, "b", ChannelKind::text, 0};
       // Uncategorised channels form a list of their own. Their largest position is 7, held by
       // channel 21, which gives 8.
       c.channels[ChannelId{22}] = ChannelInfo{Channel{ChannelId{22}, std::nullopt, {}}, "c", ChannelKind::text, 8};
     }},
    {"channel_updated_same_category_keeps_position", {E::ChannelUpdated{ChannelId{10}, CategoryId{1}, "neu"}},
     [](Community& c) { channel(c, 10).name = "neu"; }},
    {"channel_updated_moves_last",
     {E::ChannelUpdated{ChannelId{10}, CategoryId{2}, "zehn"}, E::ChannelUpdated{ChannelId{11}, std::nullopt, "x"}},
     [](Community& c) {
       channel(c, 10).channel.category = CategoryId{2};
       // Moving to another category appends the channel. Channel 30 is at 0 in category 2, so
       // channel 10 gets 1 and its old position 3 is dropped.
       channel(c, 10).position = 1;
       channel(c, 11).channel.category.reset();
       // Here the target is the uncategorised list, whose largest position is 7.
       channel(c, 11).position = 8;
       channel(c, 11).name = "x";
     }},
    {"channel_updated_unknown", {E::ChannelUpdated{ChannelId{99}, CategoryId{1}, "x"}}, [](Community&) {}},
    {"category_overrides_updated",
     {E::CategoryOverridesUpdated{CategoryId{9}, {}}, E::CategoryOverridesUpdated{CategoryId{8}, {everyone(1, 0)}},
      E::CategoryOverridesUpdated{CategoryId{2}, {everyone(2, 0)}}, E::CategoryOverridesUpdated{CategoryId{1}, {}}},
     [](Community& c) {
       // An empty list removes the entry even though category 9 has no record. The non-empty list
       // for category 8, which has no record either, adds nothing.
       c.category_overrides.erase(CategoryId{9});
       // The key itself disappears, unlike after a role deletion, where category 1 keeps an empty
       // list.
       c.category_overrides.erase(CategoryId{1});
       c.category_overrides.at(CategoryId{2}) = {everyone(2, 0)};
     }},
    {"channel_overrides_updated",
     {E::ChannelOverridesUpdated{ChannelId{10}, {everyone(0, 1)}}, E::ChannelOverridesUpdated{ChannelId{30}, {}},
      E::ChannelOverridesUpdated{ChannelId{99}, {everyone(0, 1)}}},
     [](Community& c) {
       channel(c, 10).channel.overrides = {everyone(0, 1)};
       // A channel always has an override list, so an empty update just empties it. The update for
       // the unknown channel 99 is ignored.
       channel(c, 30).channel.overrides.clear();
     }},
    {"channel_deleted_known", {E::ChannelDeleted{ChannelId{10}}},
     [](Community& c) {
       c.channels.erase(ChannelId{10});
       // Users 5 and 8 were both connected to channel 10. User 8 is not a member, so the cleanup
       // goes by the channel of the voice state and not by membership.
       c.voice_states.erase(UserId{5});
       c.voice_states.erase(UserId{8});
       member(c, 5).member.assignments = {server(3), in_category(2, 1), server(1)};
       // Just the entry scoped to channel 10 goes. The two equal server(1) entries both stay,
       // because deleting a channel does not remove duplicates.
       member(c, 7).member.assignments = {server(1), server(1), in_category(2, 9)};
     }},
    {"channel_deleted_absent_still_cleans", {E::ChannelDeleted{ChannelId{15}}},
     [](Community& c) {
       // Channel 15 has no record, but the default channel, a voice state and an assignment still
       // refer to it. All three must be cleaned up without finding the channel first.
       c.settings.default_channel.reset();
       c.voice_states.erase(UserId{9});
       member(c, 6).member.assignments = {server(1), server(9)};
     }},
    {"category_deleted_moves_channels_after_uncategorised", {E::CategoryDeleted{A, CategoryId{1}}},
     [](Community& c) {
       // The channels of a deleted category are kept and become uncategorised.
       c.categories.erase(CategoryId{1});
       c.category_overrides.erase(CategoryId{1});
       channel(c, 11).channel.category.reset();
       // Channels move in position order, not id order. Channel 11 was at 1 and channel 10 at 3,
       // so they get 8 and 9, following the uncategorised maximum of 7.
       channel(c, 11).position = 8;
       channel(c, 10).channel.category.reset();
       channel(c, 10).position = 9;
       // The assignment scoped to category 1 goes. The one for channel 10 stays, because that
       // channel still exists.
       member(c, 5).member.assignments = {server(3), in_channel(1, 10), server(1)};
     }},
    {"category_deleted_absent_still_cleans", {E::CategoryDeleted{A, CategoryId{9}}},
     [](Community& c) {
       c.category_overrides.erase(CategoryId{9});
       // Member 7 had an assignment scoped to category 9, which goes although the category has no
       // record.
       member(c, 7).member.assignments = {server(1), in_channel(2, 10), server(1)};
     }},
    {"category_updated", {E::CategoryUpdated{A, CategoryId{2}, "neu"}, E::CategoryUpdated{A, CategoryId{9}, "x"}},
     [](Community& c) { c.categories.at(CategoryId{2}).name = "neu"; }},
    {"categories_reordered_unknown_leaves_gap",
     {E::CategoriesReordered{A, {CategoryId{99}, CategoryId{1}, CategoryId{2}}}},
     [](Community& c) {
       // The position is the index in the event's list. The unknown category 99 uses up index 0,
       // so the known ones get 1 and 2 and are not moved up.
       c.categories.at(CategoryId{1}).position = 1;
       c.categories.at(CategoryId{2}).position = 2;
     }},
    {"categories_reordered_last_index_wins",
     {E::CategoriesReordered{A, {CategoryId{1}, CategoryId{2}, CategoryId{1}}}},
     [](Community& c) {
       // Category 1 is at index 0 and again at index 2. The later one overwrites the earlier.
       c.categories.at(CategoryId{1}).position = 2;
       c.categories.at(CategoryId{2}).position = 1;
     }},
    {"channels_reordered_unknown_category_ignored",
     {E::ChannelsReordered{A, CategoryId{9}, {ChannelId{10}, ChannelId{20}}}}, [](Community&) {}},
    {"channels_reordered_out_of_categories",
     {E::ChannelsReordered{A, std::nullopt, {ChannelId{10}, ChannelId{99}, ChannelId{30}}}},
     [](Community& c) {
       channel(c, 10).channel.category.reset();
       // Channel 20 is not in the list and keeps its own position 0, so two uncategorised channels
       // now share that position. A reorder touches listed channels only.
       channel(c, 10).position = 0;
       channel(c, 30).channel.category.reset();
       // The unknown channel 99 uses up index 1, hence 2 and not 1.
       channel(c, 30).position = 2;
     }},
    {"channels_reordered_into_category", {E::ChannelsReordered{A, CategoryId{2}, {ChannelId{20}, ChannelId{30}}}},
     [](Community& c) {
       // A reorder can also move a channel: 20 was uncategorised and joins category 2 because it
       // is listed there.
       channel(c, 20).channel.category = CategoryId{2};
       channel(c, 20).position = 0;
       // Channel 30 was already in category 2, so just its position changes, from 0 to 1.
       channel(c, 30).position = 1;
     }},
    {"message_and_reaction_events_change_nothing",
     {E::MessageCreated{MessageId{1}, ChannelId{10}, UserId{5}, MessageBody::Plaintext{"hallo"}},
      E::ReactionAdded{MessageId{1}, ChannelId{10}, UserId{5}, ReactionEmoji::Custom{EmojiId{60}}},
      E::ReactionRemoved{MessageId{1}, ChannelId{10}, UserId{5}, ReactionEmoji::Unicode{"👍"}}},
     [](Community&) {}},
};
INSTANTIATE_TEST_SUITE_P(CategoriesAndChannels, Reducer, ::testing::ValuesIn(kCategoriesAndChannels), row_name);

// ---------------------------------------------------------------- voice, server, invites, files, conversations
ServerSettings replaced_settings() {
  // Starts from defaults and takes nothing over from kBase, so the row that uses it fails if apply
  // merges settings instead of replacing them. It is called once for the event and once for the
  // expected state and returns equal values.
  ServerSettings s;
  s.description = "neu";
  s.join_policy = JoinPolicy::open;
  s.upload.max_file_size = 1;
  s.sounds[SoundEvent::ban] = FileId{71};
  return s;
}

// In the invite row, invite 40 goes from 1 use to 2 although its max_uses is 1, so apply counts
// uses without enforcing the limit. Invite 41 already stands at 4294967295 and stays there instead
// of wrapping to 0.
const Row kOthers[] = {
    {"voice_state_changed",
     {E::VoiceStateChanged{UserId{7}, std::nullopt}, E::VoiceStateChanged{UserId{99}, ChannelId{11}, true, false, true, false},
      E::VoiceStateChanged{UserId{5}, std::nullopt}},
     [](Community& c) {
       // User 99 is not a member, and the voice state is stored anyway. The four flags alternate
       // so that mixed-up fields would show.
       c.voice_states[UserId{99}] = VoiceState{ChannelId{11}, true, false, true, false};
       // An event without a channel means the user disconnected. For user 7, who had no voice
       // state, the same event does nothing.
       c.voice_states.erase(UserId{5});
     }},
    {"server_updated_replaces_whole", {E::ServerUpdated{A, "Neu", replaced_settings()}},
     [](Community& c) {
       c.name = "Neu";
       c.settings = replaced_settings();
     }},
    {"invites_created_used_revoked",
     {E::InviteCreated{A, Invite{InviteId{42}, "ghi", UserId{6}}}, E::InviteUsed{A, InviteId{41}, UserId{5}},
      E::InviteUsed{A, InviteId{40}, UserId{5}}, E::InviteUsed{A, InviteId{99}, UserId{5}},
      E::InviteRevoked{A, InviteId{42}, UserId{6}}, E::InviteRevoked{A, InviteId{98}, UserId{6}}},
     [](Community& c) { c.invites.at(InviteId{40}).uses = 2; }},
    {"invite_created_replaces", {E::InviteCreated{A, Invite{InviteId{40}, "neu", UserId{6}}}},
     [](Community& c) { c.invites.at(InviteId{40}) = Invite{InviteId{40}, "neu", UserId{6}}; }},
    {"moderation_without_state_change",
     {E::MemberKicked{A, UserId{5}, "weg"}, E::MemberDisconnected{A, UserId{5}, ChannelId{10}}},
     [](Community&) {}},
    {"member_banned_member", {E::MemberBanned{A, Ban{UserId{6}, "sechs", A, "spam", 7}}},
     [](Community& c) {
       // A ban also removes the member, with the same cleanup of voice state and conversations as
       // leaving.
       c.members.erase(UserId{6});
       c.voice_states.erase(UserId{6});
       c.conversations.at(ChannelId{50}).members = users({5});
       // Just user 6 is taken out of 5, 6, 5. The repeated 5 stays, since the cleanup does not
       // tidy up other users.
       c.conversations.at(ChannelId{53}).members = users({5, 5});
       c.conversations.erase(ChannelId{52});
       c.bans[UserId{6}] = Ban{UserId{6}, "sechs", A, "spam", 7};
     }},
    {"member_banned_nonmember_twice",
     {E::MemberBanned{A, Ban{UserId{7}, "a", A}}, E::MemberBanned{A, Ban{UserId{9}, "neu", A, std::nullopt, 8}}},
     [](Community& c) {
       // User 7 is a member in kBase and is removed by the first ban. User 9 in the second ban is
       // not a member.
       c.members.erase(UserId{7});
       c.conversations.erase(ChannelId{51});
       c.conversations.erase(ChannelId{52});
       c.bans[UserId{7}] = Ban{UserId{7}, "a", A};
       // User 9 was already banned. The new ban replaces the old one whole, so the username "neun"
       // becomes "neu" and the time 5 becomes 8.
       c.bans[UserId{9}] = Ban{UserId{9}, "neu", A, std::nullopt, 8};
       // User 9 has no member record, but the ban still ends the voice state in channel 15.
       c.voice_states.erase(UserId{9});
     }},
    {"member_unbanned", {E::MemberUnbanned{A, UserId{9}}, E::MemberUnbanned{A, UserId{5}}},
     [](Community& c) { c.bans.erase(UserId{9}); }},
    {"member_voice_moderated",
     {E::MemberVoiceModerated{A, UserId{5}, false, true}, E::MemberVoiceModerated{A, UserId{99}, true, true}},
     [](Community& c) {
       // Member 5 starts out muted. Both flags are overwritten with the event's values, so a
       // moderation event can lift a mute as well as set one.
       member(c, 5).server_muted = false;
       member(c, 5).server_deafened = true;
     }},
    {"file_uploaded", {E::FileUploaded{A, FileMeta{FileId{70}, UserId{5}, "i.png"}}},
     [](Community& c) { c.files[FileId{70}] = FileMeta{FileId{70}, UserId{5}, "i.png"}; }},
    {"file_deleted_absent_clears_every_reference", {E::FileDeleted{A, FileId{70}, UserId{5}}},
     [](Community& c) {
       // File 70 has no record, so the references must be cleared whether or not a file was found.
       c.settings.icon.reset();
       // Sounds are cleared per entry. Kick uses file 72 and therefore stays.
       c.settings.sounds.erase(SoundEvent::voice_join);
       c.settings.sounds.erase(SoundEvent::mention);
       member(c, 5).profile.avatar.reset();
       // An emoji is removed whole when its file goes, while the icon and the avatar are merely
       // unset.
       c.emojis.erase(EmojiId{60});
     }},
    {"file_deleted_present", {E::FileDeleted{A, FileId{72}, UserId{6}}, E::FileDeleted{A, FileId{71}, UserId{6}}},
     [](Community& c) {
       // Files 71 and 72 were the only records, so deleting both leaves the map empty.
       c.files.clear();
       c.settings.sounds.erase(SoundEvent::kick);
       c.emojis.erase(EmojiId{61});
       member(c, 6).profile.avatar.reset();
     }},
    {"emoji_created_updated_deleted",
     {E::EmojiCreated{A, Emoji{EmojiId{62}, "c", FileId{71}}}, E::EmojiUpdated{A, Emoji{EmojiId{60}, "neu", FileId{71}}},
      E::EmojiDeleted{A, EmojiId{61}}, E::EmojiDeleted{A, EmojiId{99}}},
     [](Community& c) {
       c.emojis[EmojiId{62}] = Emoji{EmojiId{62}, "c", FileId{71}};
       // The update replaces the whole record. Creator 5 from kBase is not carried over, because
       // the event's emoji leaves that field at its default.
       c.emojis[EmojiId{60}] = Emoji{EmojiId{60}, "neu", FileId{71}};
       c.emojis.erase(EmojiId{61});
     }},
    {"conversation_created_replaces", {E::ConversationCreated{A, Conversation{ChannelId{50}, users({7}), "T", 1}}},
     [](Community& c) { c.conversations.at(ChannelId{50}) = Conversation{ChannelId{50}, users({7}), "T", 1}; }},
    {"conversation_left",
     {E::ConversationLeft{ChannelId{51}, UserId{7}}, E::ConversationLeft{ChannelId{50}, UserId{7}},
      E::ConversationLeft{ChannelId{52}, UserId{7}}, E::ConversationLeft{ChannelId{53}, UserId{5}},
      E::ConversationLeft{ChannelId{99}, UserId{5}}},
     [](Community& c) {
       c.conversations.erase(ChannelId{51});
       // Conversation 52 was empty and user 7 was not in it. It is still removed, because the
       // check for emptiness does not depend on someone having been taken out.
       c.conversations.erase(ChannelId{52});
       // Both entries for user 5 go. Conversation 50 is unchanged, since user 7 is not one of its
       // members.
       c.conversations.at(ChannelId{53}).members = users({6});
     }},
    {"conversation_committed",
     {E::ConversationCommitted{ChannelId{50}, UserId{5}, DeviceId{1}, 7},
      E::ConversationCommitted{ChannelId{53}, UserId{5}, DeviceId{1}, kMax64},
      E::ConversationCommitted{ChannelId{99}, UserId{5}, DeviceId{1}, 1}},
     [](Community& c) {
       // The new epoch is the event's epoch plus one, 7 + 1 = 8. The stored 3 plays no part,
       // otherwise the result would be 4.
       c.conversations.at(ChannelId{50}).epoch = 8;
       c.conversations.at(ChannelId{53}).epoch = kMax64;  // stays at the top instead of wrapping to 0
     }},
};
INSTANTIATE_TEST_SUITE_P(VoiceServerFilesConversations, Reducer, ::testing::ValuesIn(kOthers), row_name);

// New positions are one past the largest and saturate at the top of the range.
TEST(ReducerPositions, NewCategoryAndChannelPositions) {
  // The positions already taken and the position that the next entry must get.
  struct Case {
    std::vector<std::uint32_t> existing;
    std::uint32_t expected;
  };
  // No entries give 0. For 0, 5, 2 the largest is 5, so the result is 6 whatever the order.
  // 4294967294 still has room for one more step, and 4294967295 has none and repeats.
  const Case cases[] = {{{}, 0}, {{0, 5, 2}, 6}, {{4294967295u}, 4294967295u}, {{4294967294u, 3}, 4294967295u}};
  for (const auto& t : cases) {
    Community c;
    // Categories and channels get the same positions, so one expected value covers both
    // calculations. All the channels sit in category 7, which has no record of its own.
    for (std::size_t i = 0; i < t.existing.size(); ++i) {
      c.categories[CategoryId{i + 1}] = Category{CategoryId{i + 1}, "k", t.existing[i]};
      c.channels[ChannelId{i + 1}] = ChannelInfo{Channel{ChannelId{i + 1}, CategoryId{7}, {}}, "c", ChannelKind::text, t.existing[i]};
    }
    // A decoy outside category 7. If it were counted, the empty case would give 51 instead of 0.
    c.channels[ChannelId{100}] = ChannelInfo{Channel{ChannelId{100}, std::nullopt, {}}, "u", ChannelKind::text, 50};
    EXPECT_EQ(c.next_channel_position(CategoryId{7}), t.expected);
    c.apply(E::CategoryCreated{CategoryId{99}, "neu"});
    EXPECT_EQ(c.categories.at(CategoryId{99}).position, t.expected);
  }
}

// Moved channels keep counting from the uncategorised list's top, saturating there.
TEST(ReducerPositions, CategoryDeletedSaturates) {
  Community c;
  c.categories[CategoryId{1}] = Category{CategoryId{1}, "k", 0};
  // One below the top, so there is room for exactly one more distinct position.
  c.channels[ChannelId{1}] = ChannelInfo{Channel{ChannelId{1}, std::nullopt, {}}, "u", ChannelKind::text, 4294967294u};
  c.channels[ChannelId{2}] = ChannelInfo{Channel{ChannelId{2}, CategoryId{1}, {}}, "a", ChannelKind::text, 0};
  c.channels[ChannelId{3}] = ChannelInfo{Channel{ChannelId{3}, CategoryId{1}, {}}, "b", ChannelKind::text, 1};
  c.apply(E::CategoryDeleted{A, CategoryId{1}});
  // Channel 2 comes first by position and takes the last free value.
  EXPECT_EQ(c.channels.at(ChannelId{2}).position, 4294967295u);
  // One more step would wrap to 0 and put the channel at the front. It shares the top position
  // with channel 2 instead.
  EXPECT_EQ(c.channels.at(ChannelId{3}).position, 4294967295u);
  EXPECT_FALSE(c.channels.at(ChannelId{3}).channel.category.has_value());
}

TEST(Assignments, EqualityAndRemoval) {
  // Holds server(1) twice and uses id 5 for both a channel and a category, so a comparison that
  // ignored the scope type would be caught.
  std::vector<RoleAssignment> list = {server(1), in_channel(1, 5), in_category(1, 5), server(1), server(2)};
  EXPECT_TRUE(contains_assignment(list, server(1)));
  EXPECT_TRUE(contains_assignment(list, in_category(1, 5)));
  // The role matches but the channel id does not, so role and scope must both agree.
  EXPECT_FALSE(contains_assignment(list, in_channel(1, 6)));
  EXPECT_FALSE(contains_assignment(list, in_category(2, 5)));
  remove_assignment(list, server(1));
  // Both copies of server(1) are gone, role 1 in other scopes stays, and the order is kept.
  EXPECT_EQ(list, (std::vector<RoleAssignment>{in_channel(1, 5), in_category(1, 5), server(2)}));
  std::vector<RoleAssignment> empty;
  // Removing from an empty list is allowed and changes nothing.
  remove_assignment(empty, server(1));
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace korvane::core
