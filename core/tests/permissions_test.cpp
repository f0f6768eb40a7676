/*
 * Runs a table of permission, rank and moderation questions against one JSON fixture. Each row
 * builds its own community from that JSON, may first let the owner join, then asks one question
 * chosen by its Op and compares the answer as text. Turning masks, ranks and verdicts into strings
 * is what lets one row type serve every kind of question. A separate test at the end checks the
 * short capability texts made from the same moderation check.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.hpp"

namespace korvane::core {
namespace {

using testing::community_from;

// Roles: 1 member (0x7, pos 1), 2 mod (0x3c1, pos 5), 3 admin (JSON 4294967295, pos 10),
// 4 helper (0x1, pos 3), 5 top (0, pos 4294967295), 6 mod2 (kick, pos 5); role 9 is dangling.
// Category 1 has overrides (everyone deny SEND, role 1 allow SEND, member 10 allow VIEW);
// category 2 has none. Channels 10 and 13 in category 1, 11 uncategorised, 12 in category 2.
// Users: 1 is the owner and not a member; 20 is no member; conversation 50 = [2, 1, 20].
constexpr std::string_view kFixture = R"({
 "name": "Fixture", "owner": 1, "default_role": null,
 "roles": [
  {"id": 1, "name": "member", "color": null, "position": 1, "permissions": 7},
  {"id": 2, "name": "mod", "color": null, "position": 5, "permissions": 961},
  {"id": 3, "name": "admin", "color": null, "position": 10, "permissions": 4294967295},
  {"id": 4, "name": "helper", "color": null, "position": 3, "permissions": 1},
  {"id": 5, "name": "top", "color": null, "position": 4294967295, "permissions": 0},
  {"id": 6, "name": "mod2", "color": null, "position": 5, "permissions": 256}],
 "categories": [{"id": 1, "name": "K1", "position": 0}, {"id": 2, "name": "K2", "position": 1}],
 "category_overrides": [{"category": 1, "overrides": [
   {"target": {"type": "everyone"}, "allow": 0, "deny": 4},
   {"target": {"type": "role", "id": 1}, "allow": 4, "deny": 0},
   {"target": {"type": "member", "id": 10}, "allow": 1, "deny": 0}]}],
 "channels": [
  {"id": 10, "category": 1, "name": "c10", "kind": "text", "position": 0, "overrides": []},
  {"id": 11, "category": null, "name": "c11", "kind": "text", "position": 0, "overrides": [
   {"target": {"type": "everyone"}, "allow": 8, "deny": 0},
   {"target": {"type": "role", "id": 1}, "allow": 0, "deny": 8},
   {"target": {"type": "role", "id": 9}, "allow": 1024, "deny": 0},
   {"target": {"type": "role", "id": 4}, "allow": 2048, "deny": 0}]},
  {"id": 12, "category": 2, "name": "c12", "kind": "text", "position": 0, "overrides": [
   {"target": {"type": "everyone"}, "allow": 0, "deny": 1},
   {"target": {"type": "member", "id": 12}, "allow": 0, "deny": 1}]},
  {"id": 13, "category": 1, "name": "c13", "kind": "voice", "position": 1, "overrides": []}],
 "members": [
  {"user": 2, "assignments": [{"role": 1, "scope": {"type": "server"}}], "profile": {"username": "u2", "bot": false}},
  {"user": 3, "assignments": [{"role": 2, "scope": {"type": "server"}}], "profile": {"username": "u3", "bot": false}},
  {"user": 4, "assignments": [{"role": 3, "scope": {"type": "server"}}], "profile": {"username": "u4", "bot": false}},
  {"user": 5, "assignments": [{"role": 1, "scope": {"type": "server"}}, {"role": 3, "scope": {"type": "channel", "id": 10}}],
   "profile": {"username": "u5", "bot": false}},
  {"user": 6, "assignments": [{"role": 1, "scope": {"type": "server"}}, {"role": 3, "scope": {"type": "category", "id": 1}}],
   "profile": {"username": "u6", "bot": false}},
  {"user": 7, "assignments": [{"role": 1, "scope": {"type": "server"}}, {"role": 4, "scope": {"type": "channel", "id": 11}}],
   "profile": {"username": "u7", "bot": false}},
  {"user": 8, "assignments": [{"role": 9, "scope": {"type": "server"}}], "profile": {"username": "u8", "bot": false}},
  {"user": 9, "assignments": [{"role": 6, "scope": {"type": "server"}}], "profile": {"username": "u9", "bot": false}},
  {"user": 10, "assignments": [], "profile": {"username": "u10", "bot": false}},
  {"user": 11, "assignments": [{"role": 5, "scope": {"type": "server"}}], "profile": {"username": "u11", "bot": false}},
  {"user": 12, "assignments": [{"role": 1, "scope": {"type": "server"}}, {"role": 4, "scope": {"type": "channel", "id": 12}}],
   "profile": {"username": "u12", "bot": false}},
  {"user": 13, "assignments": [{"role": 1, "scope": {"type": "server"}}, {"role": 4, "scope": {"type": "channel", "id": 12}}],
   "profile": {"username": "u13", "bot": false}}],
 "voice_states": [],
 "conversations": [{"id": 50, "members": [2, 1, 20], "title": null, "epoch": 0}]
})";

// Picks the query in evaluate, and with it the meaning of a row's other field: a channel or
// conversation for Channel, a category for CategoryProbe, a target user for Moderate. Server and
// Rank don't read it.
enum class Op { Server, Rank, Channel, CategoryProbe, Moderate };

// Rows fill this aggregate by position, so moving a field would silently shift numbers between
// other and required. owner_joined stands last so that rows can leave it out and get false.
struct PermissionCase {
  const char* name;
  Op op;
  std::uint64_t user;
  std::uint64_t other = 0;  // channel, category or target
  // Raw permission bits, read by Moderate alone. Zero demands no permission, which leaves the rank
  // comparison to decide: user 10 against user 2 then gives RankTooLow, while KICK gives Missing
  // 0x100.
  std::uint64_t required = 0;
  std::string expected;
  bool owner_joined = false;  // the owner (user 1) joined without roles
};

// The # in the format adds the 0x prefix, so expected masks must be written in lower-case hex with
// it: 961 becomes 0x3c1 and an empty mask 0x0.
std::string hex(Permissions p) { return fmt::format("{:#x}", p.bits()); }

// Success prints the user id found in the returned record, so "ok 3" also proves that the check
// hands back the target's record and not the actor's.
std::string verdict(const ModerationResult& r) {
  if (r) return fmt::format("ok {}", r->get().member.user.value);
  // The lambda names std::string as its return type because std::visit needs one type from all
  // alternatives, while some branches return plain character pointers.
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        // The branches must be if constexpr: each reads a field such as user, required or reason
        // that other alternatives need not have, and a plain if would have to compile all of them
        // for every alternative.
        if constexpr (std::is_same_v<K, ModerationError::UnknownActor>) return "UnknownActor";
        else if constexpr (std::is_same_v<K, ModerationError::UnknownTarget>) return fmt::format("UnknownTarget {}", k.user.value);
        else if constexpr (std::is_same_v<K, ModerationError::MissingPermissions>) return "Missing " + hex(k.required);
        else {
          // Indexed by the numeric value of reason, so the order here must follow the enumerators;
          // a reordered or added reason would print a wrong name or read past the end.
          constexpr const char* names[] = {"IsSelf", "IsOwner", "RankTooLow"};
          return names[static_cast<int>(k.reason)];
        }
      },
      r.error().kind);
}

std::string evaluate(const Community& c, const PermissionCase& t) {
  const UserId user{t.user};
  switch (t.op) {
    case Op::Server: return hex(c.permissions(user));
    // Ranks come from the positions of server-wide roles. User 5 stays at 1 although role 3
    // (position 10) is assigned in channel 10, and the owner gets 4294967295 even outside the
    // member list.
    case Op::Rank: {
      auto r = c.rank(user);
      // Tests whether a rank is present, not whether it is nonzero, so a role at position 0 would
      // print "0" and stay distinct from "none".
      return r ? std::to_string(*r) : "none";
    }
    case Op::Channel: return hex(c.channel_permissions(user, ChannelId{t.other}));
    case Op::CategoryProbe:
      // The stand-alone channel has no overrides and its own id, so just the category's overrides
      // and roles scoped to the server or category count. User 6, admin in category 1, gets
      // 0x3fffff; user 5, admin in channel 10 alone, stays at 0x7. members.at throws for a
      // non-member, so these rows need a listed user.
      return hex(c.effective_permissions(c.members.at(user).member, Channel{kCategoryProbe, CategoryId{t.other}, {}}));
    // The rows pin down the order of the checks. The owner acting on itself gives IsSelf, not
    // IsOwner, and a roleless actor lacking KICK gives Missing before its rank is looked at. The
    // rank must be strictly higher: users 3 and 9 both stand at 5, so neither may act on the
    // other.
    case Op::Moderate: return verdict(c.check_moderation(user, UserId{t.other}, Permissions::from_bits_truncate(t.required)));
  }
  return "?";
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PermissionCase. Failure output then shows the row's name instead of a dump of the struct's
// bytes.
void PrintTo(const PermissionCase& t, std::ostream* os) { *os << t.name; }

class PermissionTable : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(PermissionTable, Evaluates) {
  const PermissionCase& t = GetParam();
  Community c = community_from(kFixture);
  // The owner joins through an ordinary event and gets no role, so whatever it may do afterwards
  // comes from ownership alone. The community is local to the row, so the join can't affect other
  // rows.
  if (t.owner_joined) c.apply(testing::event_from(R"({"type":"member_joined","user":1,"profile":{"username":"o","bot":false}})"));
  EXPECT_EQ(evaluate(c, t), t.expected);
}

constexpr std::uint64_t KICK = Permissions::KICK_MEMBERS;
constexpr std::uint64_t BAN = Permissions::BAN_MEMBERS;
constexpr std::uint64_t MOD4 = Permissions::KICK_MEMBERS | Permissions::BAN_MEMBERS | Permissions::MUTE_MEMBERS |
                               Permissions::MOVE_MEMBERS;

// How the channel masks add up: user 2 starts with 0x7 from role 1. In channel 10 everyone is
// denied 4 and role 1 allowed 4, giving 0x7; in channel 11 everyone is allowed 8 and role 1 denied
// 8, giving 0xf, so among these overrides an allow outweighs a deny. Bits of scoped roles come
// next, then the member's own override: user 12 in channel 12 goes 0x7, 0x6 (everyone), 0x7 (role
// 4), 0x6 (member).
const PermissionCase kCases[] = {
    // Owner outside the member list: nothing but its rank.
    {"owner_nonmember_server", Op::Server, 1, 0, 0, "0x0"},
    {"owner_nonmember_rank", Op::Rank, 1, 0, 0, "4294967295"},
    {"owner_nonmember_channel", Op::Channel, 1, 10, 0, "0x0"},
    {"owner_nonmember_conversation", Op::Channel, 1, 50, 0, "0x0"},
    {"owner_nonmember_moderates", Op::Moderate, 1, 2, KICK, "UnknownActor"},
    {"owner_nonmember_as_target", Op::Moderate, 3, 1, KICK, "UnknownTarget 1"},
    // Owner as a member without roles.
    {"owner_member_server", Op::Server, 1, 0, 0, "0x3fffff", true},
    {"owner_member_channel", Op::Channel, 1, 12, 0, "0x3fffff", true},
    {"owner_member_conversation_is_dm_only", Op::Channel, 1, 50, 0, "0x7", true},
    {"owner_member_moderates", Op::Moderate, 1, 3, MOD4, "ok 3", true},
    {"owner_member_self", Op::Moderate, 1, 1, KICK, "IsSelf", true},
    {"owner_vs_top_position", Op::Moderate, 1, 11, KICK, "RankTooLow", true},
    {"owner_as_target", Op::Moderate, 3, 1, KICK, "IsOwner", true},
    // Server level and ranks.
    {"member_server", Op::Server, 2, 0, 0, "0x7"},
    {"admin_from_masked_json", Op::Server, 4, 0, 0, "0x3fffff"},
    {"channel_admin_not_server_wide", Op::Server, 5, 0, 0, "0x7"},
    {"category_admin_not_server_wide", Op::Server, 6, 0, 0, "0x7"},
    {"dangling_role_server", Op::Server, 8, 0, 0, "0x0"},
    {"nonmember_server", Op::Server, 20, 0, 0, "0x0"},
    {"rank_member", Op::Rank, 2, 0, 0, "1"},
    {"rank_ignores_scoped_roles", Op::Rank, 5, 0, 0, "1"},
    {"rank_dangling_only", Op::Rank, 8, 0, 0, "none"},
    {"rank_roleless", Op::Rank, 10, 0, 0, "none"},
    {"rank_top", Op::Rank, 11, 0, 0, "4294967295"},
    {"rank_nonmember", Op::Rank, 20, 0, 0, "none"},
    // Channels.
    {"everyone_deny_role_allow", Op::Channel, 2, 10, 0, "0x7"},
    {"everyone_allow_role_deny", Op::Channel, 2, 11, 0, "0xf"},
    {"category_member_override", Op::Channel, 10, 10, 0, "0x1"},
    {"everyone_deny_without_role", Op::Channel, 10, 11, 0, "0x8"},
    {"channel_scoped_admin_here", Op::Channel, 5, 10, 0, "0x3fffff"},
    {"channel_scoped_admin_elsewhere", Op::Channel, 5, 13, 0, "0x7"},
    {"category_scoped_admin_c10", Op::Channel, 6, 10, 0, "0x3fffff"},
    {"category_scoped_admin_c13", Op::Channel, 6, 13, 0, "0x3fffff"},
    {"category_scoped_admin_outside", Op::Channel, 6, 11, 0, "0xf"},
    {"server_admin_any_channel", Op::Channel, 4, 12, 0, "0x3fffff"},
    {"scoped_role_override_ignored_bits_added", Op::Channel, 7, 11, 0, "0xf"},
    {"scoped_role_beats_everyone_deny", Op::Channel, 13, 12, 0, "0x7"},
    {"member_override_after_scoped_role", Op::Channel, 12, 12, 0, "0x6"},
    {"no_category_list_everyone_deny", Op::Channel, 2, 12, 0, "0x6"},
    {"dangling_role_and_override_ignored", Op::Channel, 8, 11, 0, "0x8"},
    {"mod_in_category", Op::Channel, 3, 10, 0, "0x3c1"},
    {"unknown_channel", Op::Channel, 2, 99, 0, "0x0"},
    {"nonmember_channel", Op::Channel, 20, 10, 0, "0x0"},
    // Direct conversations.
    {"dm_member", Op::Channel, 2, 50, 0, "0x7"},
    {"dm_admin_outside", Op::Channel, 4, 50, 0, "0x0"},
    {"dm_listed_nonmember", Op::Channel, 20, 50, 0, "0x0"},
    // Category visibility through the probe channel.
    {"probe_member", Op::CategoryProbe, 2, 1, 0, "0x7"},
    {"probe_member_override", Op::CategoryProbe, 10, 1, 0, "0x1"},
    {"probe_category_admin", Op::CategoryProbe, 6, 1, 0, "0x3fffff"},
    {"probe_channel_admin_does_not_leak", Op::CategoryProbe, 5, 1, 0, "0x7"},
    {"probe_category_without_list", Op::CategoryProbe, 2, 2, 0, "0x7"},
    // Moderation.
    {"moderate_unknown_target", Op::Moderate, 3, 20, KICK, "UnknownTarget 20"},
    {"moderate_self", Op::Moderate, 3, 3, KICK, "IsSelf"},
    {"moderate_missing_bits", Op::Moderate, 2, 10, KICK, "Missing 0x100"},
    {"moderate_equal_ranks", Op::Moderate, 3, 9, KICK, "RankTooLow"},
    {"moderate_equal_ranks_reverse", Op::Moderate, 9, 3, KICK, "RankTooLow"},
    {"moderate_higher_rank", Op::Moderate, 3, 2, KICK | BAN, "ok 2"},
    {"moderate_rankless_target", Op::Moderate, 3, 10, KICK, "ok 10"},
    {"moderate_roleless_actor_empty_required", Op::Moderate, 10, 2, 0, "RankTooLow"},
    {"moderate_roleless_actor_required", Op::Moderate, 10, 2, KICK, "Missing 0x100"},
    {"moderate_admin_vs_top_position", Op::Moderate, 4, 11, BAN, "RankTooLow"},
    {"moderate_admin_all_four", Op::Moderate, 4, 3, MOD4, "ok 3"},
};

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixture, PermissionTable, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ModerationVerdict, CapabilityTexts) {
  Community c = community_from(kFixture);
  const auto kick = Permissions::from_bits_truncate(KICK);
  // Holds the community by reference, so calls after the join below see the owner as a member.
  auto text = [&](std::uint64_t actor, std::uint64_t target) {
    return std::string(capability_text(c.check_moderation(UserId{actor}, UserId{target}, kick)));
  };
  EXPECT_EQ(text(3, 2), "yes");
  EXPECT_EQ(text(3, 3), "is_self");
  EXPECT_EQ(text(3, 9), "rank_too_low");
  EXPECT_EQ(text(2, 10), "no_permission");  // missing bits
  EXPECT_EQ(text(3, 20), "no_permission");  // unknown target
  EXPECT_EQ(text(1, 2), "no_permission");   // the owner outside the member list
  // Must come after the check with user 1 as actor, which needs the owner outside the list. Once
  // joined, user 1 is a known target and the answer for it turns from no_permission into is_owner.
  c.apply(testing::event_from(R"({"type":"member_joined","user":1,"profile":{"username":"o","bot":false}})"));
  EXPECT_EQ(text(3, 1), "is_owner");
}

}  // namespace
}  // namespace korvane::core
