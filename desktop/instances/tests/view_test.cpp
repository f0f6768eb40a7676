/*
 * Checks how the state of a community is turned into the view of one user and then into JSON.
 * Snapshot texts or structures filled by hand become a core::Community, build_view() works out
 * what the chosen user may see and do, and to_json() writes it. The first tests compare whole
 * texts and single rules. The last two draw random data from fixed seeds and compare with a second
 * source: check_moderation for the capabilities, and a fresh build for a ViewBuilder used over and
 * over. There the order is fixed: apply the event, build, then serialize.
 */
#include <gtest/gtest.h>

#include <random>

#include "korvane/desktop/view.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::desktop {
namespace {

// A snapshot that does not parse fails the test with the reader's message and yields an empty
// community, so the caller goes on without touching a missing value.
core::Community community_of(std::string_view snapshot) {
  auto s = wire::read_text<Snapshot>(snapshot);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return core::Community::from_snapshot(s ? std::move(*s) : Snapshot{});
}

// Owner 1, the own user 2 (a moderator), members with and without roles, a hidden category,
// two voice users, two direct conversations with the own user and one without.
constexpr std::string_view kSmall = R"({
  "name": "Hafen \"Nord\"\n", "owner": 1, "default_role": 1,
  "roles": [
    {"id": 1, "name": "Alle", "color": null, "position": 0, "permissions": 7},
    {"id": 2, "name": "Mod", "color": "#05a0ff", "position": 5, "permissions": 2368, "group": 3},
    {"id": 3, "name": "Gast", "color": "#00FF00", "position": 1, "permissions": 0},
    {"id": 4, "name": "Team", "color": null, "position": 5, "permissions": 0}],
  "categories": [{"id": 10, "name": "Allgemein", "position": 0}, {"id": 11, "name": "Geheim", "position": 1}],
  "category_overrides": [{"category": 11, "overrides": [{"target": {"type": "everyone"}, "allow": 0, "deny": 1}]}],
  "channels": [
    {"id": 100, "name": "plaudern", "category": 10, "overrides": [], "kind": "text", "position": 0},
    {"id": 101, "name": "Sprechraum", "category": 10, "kind": "voice", "position": 1,
     "overrides": [{"target": {"type": "member", "id": 3}, "allow": 0, "deny": 4}]},
    {"id": 102, "name": "versteckt", "category": 11, "overrides": [], "kind": "text", "position": 0},
    {"id": 103, "name": "lose", "category": null, "overrides": [], "kind": "text", "position": 0}],
  "members": [
    {"user": 1, "assignments": [{"role": 1, "scope": {"type": "server"}}],
     "profile": {"username": "anna", "display_name": "Anna", "bot": false}},
    {"user": 2, "assignments": [{"role": 2, "scope": {"type": "server"}}, {"role": 1, "scope": {"type": "server"}}],
     "profile": {"username": "bert", "display_name": "Bert", "about": "hi", "bot": false, "avatar": 900}},
    {"user": 3, "assignments": [{"role": 4, "scope": {"type": "server"}}, {"role": 2, "scope": {"type": "server"}}],
     "profile": {"username": "carla", "bot": false}},
    {"user": 4, "assignments": [{"role": 3, "scope": {"type": "channel", "id": 100}}],
     "profile": {"username": "dora", "bot": true}},
    {"user": 5, "assignments": [], "profile": {"username": "Émile", "bot": false}},
    {"user": 6, "assignments": [{"role": 9, "scope": {"type": "server"}}, {"role": 9, "scope": {"type": "category", "id": 11}}],
     "profile": {"username": "erik", "bot": false}, "server_muted": true}],
  "voice_states": [
    {"user": 3, "channel": 101, "self_muted": false, "self_deafened": true},
    {"user": 2, "channel": 101, "self_muted": true, "self_deafened": false, "self_video": true}],
  "settings": {"default_channel": 100, "sounds": {"mention": 77}},
  "emojis": [{"id": 8, "name": "b", "file": 80, "animated": false, "creator": 1},
             {"id": 9, "name": "a", "file": 81, "animated": true, "creator": 2}],
  "invites": [{"id": 70, "prefix": "ab", "creator": 1, "created_ms": 1000, "uses": 0},
              {"id": 71, "prefix": "cd", "creator": 2, "created_ms": 1000, "expires_ms": 5000, "max_uses": 3, "uses": 1, "role": 3}],
  "bans": [{"user": 40, "username": "zed", "actor": 1, "reason": null, "created_ms": 7}],
  "files": [{"id": 900, "uploader": 2, "name": "b.png", "content_type": "image/png", "size": 12, "sha256": "ff", "created_ms": 3}],
  "conversations": [{"id": 500, "members": [2, 1, 4]}, {"id": 501, "members": [1, 3]},
                    {"id": 502, "members": [2], "title": "Notizen"}]
})";

// Order is part of the expected text. Roles go by falling position, then by id: 2 and 4 at 5, 3 at
// 1, 1 at 0. Members are grouped by hoist in that role order, those without one last, and sorted
// by name inside a group: bert and carla under Mod, anna under Alle, then dora, erik and Émile.
// Invites made at the same time have the higher id first, and emojis go by name, so 9 named a
// precedes 8.
TEST(View, GoldenJsonOfASmallCommunity) {
  // User 2 holds Mod and Alle, so the bits are 2368 | 7 = 2375. The everyone override on category
  // 11 takes bit 1 away, and the category drops out together with channel 102. Manageable are the
  // roles below the own top position 5, which leaves 3 and 1 but not Team at 5. Role 9 does not
  // exist: erik loses it as a server role but keeps it in scoped_roles.
  const View view = build_view(community_of(kSmall), UserId(2));
  // Member 3 holds Team and Mod at one position: Mod, assigned later, is its hoist.
  const std::string expected =
      R"({"me":2,"name":"Hafen \"Nord\"\n","owner":1,"permissions":2375,)"
      R"("categories":[{"id":10,"name":"Allgemein","channels":[)"
      R"({"id":100,"name":"plaudern","kind":"text","permissions":2375,"voice_members":[],"category":10,"overrides":[]},)"
      R"({"id":101,"name":"Sprechraum","kind":"voice","permissions":2375,"voice_members":[2,3],"category":10,)"
      R"("overrides":[{"target":{"type":"member","id":3},"allow":0,"deny":4}]}],"overrides":[]}],)"
      R"("uncategorized":[{"id":103,"name":"lose","kind":"text","permissions":2375,"voice_members":[],"category":null,"overrides":[]}],)"
      R"("roles":[{"id":2,"name":"Mod","color":"#05a0ff","position":5,"permissions":2368,"group":3},)"
      R"({"id":4,"name":"Team","color":null,"position":5,"permissions":0,"group":null},)"
      R"({"id":3,"name":"Gast","color":"#00ff00","position":1,"permissions":0,"group":null},)"
      R"({"id":1,"name":"Alle","color":null,"position":0,"permissions":7,"group":null}],)"
      R"("default_role":1,"manageable_roles":[3,1],)"
      R"("members":[)"
      R"({"user":2,"username":"bert","display_name":"Bert","about":"hi","bot":false,"owner":false,"color":"#05a0ff",)"
      R"("roles":[2,1],"scoped_roles":[],"hoist":2,"avatar":900,"server_muted":false,"server_deafened":false,)"
      R"("kick":"is_self","ban":"is_self","mute":"is_self","move":"is_self"},)"
      R"({"user":3,"username":"carla","display_name":null,"about":null,"bot":false,"owner":false,"color":"#05a0ff",)"
      R"("roles":[4,2],"scoped_roles":[],"hoist":2,"server_muted":false,"server_deafened":false,)"
      R"("kick":"rank_too_low","ban":"no_permission","mute":"rank_too_low","move":"no_permission"},)"
      R"({"user":1,"username":"anna","display_name":"Anna","about":null,"bot":false,"owner":true,"color":null,)"
      R"("roles":[1],"scoped_roles":[],"hoist":1,"server_muted":false,"server_deafened":false,)"
      R"("kick":"is_owner","ban":"is_owner","mute":"is_owner","move":"is_owner"},)"
      R"({"user":4,"username":"dora","display_name":null,"about":null,"bot":true,"owner":false,"color":null,)"
      R"("roles":[],"scoped_roles":[{"role":3,"scope":{"type":"channel","id":100}}],"hoist":null,)"
      R"("server_muted":false,"server_deafened":false,"kick":"yes","ban":"no_permission","mute":"yes","move":"no_permission"},)"
      R"({"user":6,"username":"erik","display_name":null,"about":null,"bot":false,"owner":false,"color":null,)"
      R"("roles":[],"scoped_roles":[{"role":9,"scope":{"type":"category","id":11}}],"hoist":null,)"
      R"("server_muted":true,"server_deafened":false,"kick":"yes","ban":"no_permission","mute":"yes","move":"no_permission"},)"
      R"({"user":5,"username":"Émile","display_name":null,"about":null,"bot":false,"owner":false,"color":null,)"
      R"("roles":[],"scoped_roles":[],"hoist":null,)"
      R"("server_muted":false,"server_deafened":false,"kick":"yes","ban":"no_permission","mute":"yes","move":"no_permission"}],)"
      R"("files":[{"id":900,"uploader":2,"name":"b.png","content_type":"image/png","size":12,"sha256":"ff","created_ms":3}],)"
      R"("invites":[{"id":71,"prefix":"cd","creator":2,"created_ms":1000,"expires_ms":5000,"max_uses":3,"uses":1,"role":3},)"
      R"({"id":70,"prefix":"ab","creator":1,"created_ms":1000,"expires_ms":null,"max_uses":null,"uses":0,"role":null}],)"
      R"("emojis":[{"id":9,"name":"a","file":81,"animated":true,"creator":2},{"id":8,"name":"b","file":80,"animated":false,"creator":1}],)"
      R"("settings":{"description":null,"icon":null,"join_policy":"invite","has_password":false,"default_channel":100,)"
      R"("upload":{"max_file_size":26214400,"max_storage":null,"max_user_storage":null,"allowed_types":[]},)"
      R"("max_emojis":200,"sounds":{"mention":77}},)"
      R"("bans":[{"user":40,"username":"zed","actor":1,"reason":null,"created_ms":7}],)"
      R"("voice_states":{"2":{"muted":true,"deafened":false,"streaming":false,"video":true},)"
      R"("3":{"muted":true,"deafened":true,"streaming":false,"video":false}},)"
      R"("conversations":[{"id":500,"name":"Anna, dora","kind":"text","permissions":7,"voice_members":[],"category":null,)"
      R"("overrides":[],"members":[2,1,4]},)"
      R"({"id":502,"name":"Notizen","kind":"text","permissions":7,"voice_members":[],"category":null,"overrides":[],"members":[2]}]})";
  // The comparison is byte for byte, so null and absent differ: a missing avatar is left out,
  // while a missing display_name or about is written as null. carla deafened herself without
  // muting and comes out muted as well. Conversation 501 lacks user 2 and is absent; 500 has no
  // title and is named after its other members, by display name or else by user name.
  EXPECT_EQ(view.to_json(), expected);
}

TEST(View, EmptyCommunityWritesEveryListEmpty) {
  const std::string expected =
      R"({"me":1,"name":"","owner":0,"permissions":0,"categories":[],"uncategorized":[],"roles":[],)"
      R"("default_role":null,"manageable_roles":[],"members":[],"files":[],"invites":[],"emojis":[],)"
      R"("settings":{"description":null,"icon":null,"join_policy":"invite","has_password":false,)"
      R"("default_channel":null,"upload":{"max_file_size":26214400,"max_storage":null,"max_user_storage":null,)"
      R"("allowed_types":[]},"max_emojis":200,"sounds":{}},"bans":[],"voice_states":{},"conversations":[]})";
  EXPECT_EQ(build_view(core::Community{}, UserId(1)).to_json(), expected);
  // A builder writes the same from its kept texts, built twice or not at all.
  ViewBuilder builder;
  // The first pass writes before any build, when the own user is still 0. substr(7) cuts the seven
  // characters {"me":1 off the expected text, so that this value alone differs. The other passes
  // write after one and after two builds of the same state.
  for (int builds = 0; builds < 3; ++builds) {
    wire::JsonWriter out;
    builder.serialize(out);
    EXPECT_EQ(out.str(), builds == 0 ? R"({"me":0)" + expected.substr(7) : expected) << builds;
    builder.build(core::Community{}, UserId(1));
  }
}

// A small community in which one rule at a time is varied.
core::Community base() {
  // Roles 2 and 3 share position 3, so users 2 and 3 are equal in rank. User 2 has the kick bit
  // 256 but not the view bit 1: that one is in role 1, which nobody holds at first, and no default
  // role supplies it. Blocks that need it push role 1 onto a member.
  return community_of(R"({"name": "x", "owner": 1, "roles": [
      {"id": 1, "name": "a", "color": "#010203", "position": 1, "permissions": 1},
      {"id": 2, "name": "b", "color": null, "position": 3, "permissions": 256},
      {"id": 3, "name": "c", "color": "#aabbcc", "position": 3, "permissions": 0}],
    "categories": [{"id": 10, "name": "k", "position": 0}],
    "channels": [{"id": 100, "name": "c1", "category": 10, "overrides": [], "kind": "text", "position": 0},
                 {"id": 101, "name": "c2", "category": 10, "overrides": [], "kind": "text", "position": 1}],
    "members": [{"user": 1, "assignments": [], "profile": {"username": "owner", "bot": false}},
                {"user": 2, "assignments": [{"role": 2, "scope": {"type": "server"}}], "profile": {"username": "me", "bot": false}},
                {"user": 3, "assignments": [{"role": 3, "scope": {"type": "server"}}], "profile": {"username": "peer", "bot": false}}],
    "voice_states": []})");
}

// Returns a reference into v, so the view must outlive it. A missing user is recorded as a failure
// and answered with a static empty entry, which keeps the reference valid and lets the remaining
// checks run.
const MemberView& member(const View& v, std::uint64_t user) {
  for (const auto& m : v.members) {
    if (m.user == UserId(user)) return m;
  }
  static const MemberView none;
  ADD_FAILURE() << "no member " << user;
  return none;
}

TEST(View, EdgeCases) {
  {
    SCOPED_TRACE("the own user is no member");
    const View v = build_view(base(), UserId(99));
    EXPECT_EQ(v.permissions, Permissions::none());
    EXPECT_TRUE(v.categories.empty());
    EXPECT_TRUE(v.manageable_roles.empty());
    // The owner, user 1, is among these members: that the asking user has no membership is decided
    // before is_owner.
    for (const auto& m : v.members) {
      for (Capability c : {m.kick, m.ban, m.mute, m.move}) EXPECT_EQ(c, Capability::no_permission) << m.user.value;
    }
  }
  {
    SCOPED_TRACE("kick with an equal rank, no ban bit");
    const View v = build_view(base(), UserId(2));
    // Position 3 against position 3 is not enough to act on a member. The permission is looked at
    // before the rank, which is why ban gives no_permission for the same pair.
    EXPECT_EQ(member(v, 3).kick, Capability::rank_too_low);
    EXPECT_EQ(member(v, 3).ban, Capability::no_permission);
  }
  {
    SCOPED_TRACE("the top role has no colour, a lower one has");
    core::Community c = base();
    c.members.at(UserId(3)).member.assignments.push_back({RoleId(1), Scope{Scope::Server{}}});
    c.roles.at(RoleId(3)).color.reset();
    const View v = build_view(c, UserId(2));
    const MemberView& m = member(v, 3);
    // Hoist and colour are picked separately: role 3 at position 3 stays the hoist, while the
    // colour comes from role 1 at position 1, the highest role held that has one.
    EXPECT_EQ(m.hoist, RoleId(3));
    EXPECT_EQ(m.color, Color::parse("#010203").value());
    EXPECT_EQ(m.roles, (std::vector<RoleId>{RoleId(3), RoleId(1)}));
  }
  {
    SCOPED_TRACE("a category seen at category level while its channels deny it");
    core::Community c = base();
    const Override deny_view{OverrideTarget{OverrideTarget::Everyone{}}, Permissions::none(),
                             Permissions::from_bits_truncate(Permissions::VIEW_CHANNEL)};
    for (auto& [id, ch] : c.channels) ch.channel.overrides = {deny_view};
    c.members.at(UserId(2)).member.assignments.push_back({RoleId(1), Scope{Scope::Server{}}});
    const View v = build_view(c, UserId(2));
    ASSERT_EQ(v.categories.size(), 1u);
    // A visible category lists its channels even when they deny viewing; the missing bit then
    // shows in the permissions of the channel.
    EXPECT_EQ(v.categories[0].channels.size(), 2u);
    EXPECT_EQ(v.categories[0].channels[0].permissions.contains(Permissions::VIEW_CHANNEL), false);
    // Seen neither itself nor through a channel: absent.
    c.members.at(UserId(2)).member.assignments.pop_back();
    EXPECT_TRUE(build_view(c, UserId(2)).categories.empty());
  }
  {
    SCOPED_TRACE("a role at the top position is not manageable even for the owner");
    core::Community c = base();
    // Being the owner does not reach up to kMaxPosition. Roles 2 and 3, both at position 3, remain
    // and come in id order.
    c.roles.at(RoleId(1)).position = core::kMaxPosition;
    EXPECT_EQ(build_view(c, UserId(1)).manageable_roles, (std::vector<RoleId>{RoleId(2), RoleId(3)}));
  }
  {
    SCOPED_TRACE("a conversation with only the own user has an empty name, one without it is absent");
    core::Community c = base();
    c.conversations[ChannelId(7)] = Conversation{ChannelId(7), {UserId(2)}, std::nullopt, 0};
    c.conversations[ChannelId(8)] = Conversation{ChannelId(8), {UserId(3), UserId(1)}, std::nullopt, 0};
    const View v = build_view(c, UserId(2));
    // Conversation 7 has no title, so its name is joined from the other members; there are none,
    // and it stays empty.
    ASSERT_EQ(v.conversations.size(), 1u);
    EXPECT_EQ(v.conversations[0].name, "");
    EXPECT_EQ(v.conversations[0].members, std::vector<UserId>{UserId(2)});
  }
}

TEST(View, NamesSortByFullLowerCase) {
  struct Case {
    std::string_view name;
    std::string_view key;
  };
  // Full lower case depends on context and can change the length: Σ at the end of a word becomes ς
  // and elsewhere σ, and İ becomes i followed by U+0307. Mapping one character to one character
  // would miss both.
  const Case cases[] = {
      {"Anna", "anna"}, {"ΣΑΣ", "σας"}, {"ΣΑΣ ΣΑΣ", "σας σας"}, {"İ", "i\u0307"}, {"Émile", "émile"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(display_sort_key(c.name), c.key) << c.name;

  core::Community com = base();
  com.members.clear();
  const char* names[] = {"émile", "Zora", "zora", "anna", "Anna", "ann"};
  // The ids run from 10 to 15 in the order of the names, and without roles all six fall into one
  // group, so the name decides. Zora is 11 and zora 12, anna 13 and Anna 14; each pair shares a
  // key and keeps that order.
  for (std::uint64_t i = 0; i < std::size(names); ++i) {
    com.members[UserId(10 + i)] = MemberInfo{Member{UserId(10 + i), {}}, Profile{names[i], {}, {}, false, {}}, false, false};
  }
  // Equal keys keep the user id order; a non-ASCII first letter sorts after every ASCII one.
  std::vector<std::string> order;
  for (const auto& m : build_view(com, UserId(10)).members) order.push_back(m.username);
  EXPECT_EQ(order, (std::vector<std::string>{"ann", "anna", "Anna", "Zora", "zora", "émile"}));
}

// The capabilities come out as Community::check_moderation decides them, over random
// communities with owners, missing roles and members with and without rank.
TEST(View, CapabilitiesFollowTheModerationCheck) {
  std::mt19937 random(5);
  for (int round = 0; round < 200; ++round) {
    core::Community c;
    c.owner = UserId(1 + random() % 6);
    // Four roles on positions 0 to 2 mean that at least two share a rank in every round.
    for (std::uint64_t r = 1; r <= 4; ++r) {
      c.roles[RoleId(r)] = Role{RoleId(r), "r", std::nullopt, static_cast<std::uint32_t>(random() % 3),
                                Permissions::from_bits_truncate(random() & 0x13C0), std::nullopt};
    }
    for (std::uint64_t u = 1; u <= 6; ++u) {
      // About one user in five is left out, possibly the owner or the one who asks; the loop over
      // me below still goes through all six ids.
      if (random() % 5 == 0) continue;
      MemberInfo m{Member{UserId(u), {}}, Profile{"u" + std::to_string(u), {}, {}, false, {}}, false, false};
      // Zero to two roles with ids 1 to 5. Role 5 is not among the four created, so such an
      // assignment points to nothing, and the view has to treat it as the check does.
      for (int a = static_cast<int>(random() % 3); a > 0; --a) {
        m.member.assignments.push_back({RoleId(1 + random() % 5), Scope{Scope::Server{}}});
      }
      c.members[UserId(u)] = m;
    }
    for (std::uint64_t me = 1; me <= 6; ++me) {
      const View v = build_view(c, UserId(me));
      for (const auto& m : v.members) {
        const Capability got[] = {m.kick, m.ban, m.mute, m.move};
        // Same order as got, since index i pairs a capability with the single bit that is asked
        // for.
        const std::uint64_t bits[] = {Permissions::KICK_MEMBERS, Permissions::BAN_MEMBERS, Permissions::MUTE_MEMBERS,
                                      Permissions::MOVE_MEMBERS};
        for (int i = 0; i < 4; ++i) {
          const auto expected = core::capability_text(c.check_moderation(UserId(me), m.user, Permissions::from_bits_truncate(bits[i])));
          ASSERT_EQ(capability_text(got[i]), expected) << "round " << round << " me " << me << " member " << m.user.value;
        }
      }
    }
  }
}

// A builder used again and again, after every event of a random stream (members joining,
// leaving, renamed, gaining and losing roles, banned and muted; roles created, changed,
// reordered and deleted, the own user's among them; files and invites coming and going) gives
// the view a fresh build gives, and writes the same bytes: told the event or not.
TEST(View, ReusedBuilderMatchesFreshBuilds) {
  using E = DomainEvent;
  std::mt19937 random(11);
  auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(random() % n); };
  // The community starts without members. They arrive through MemberJoined, so the own user can be
  // missing for the first rounds and again after leaving.
  core::Community c;
  c.owner = UserId(1);
  c.channels[ChannelId(100)] = ChannelInfo{Channel{ChannelId(100), std::nullopt, {}}, "c", ChannelKind::text, 0};
  constexpr std::uint64_t kBits = Permissions::KICK_MEMBERS | Permissions::BAN_MEMBERS | Permissions::MUTE_MEMBERS |
                                  Permissions::MOVE_MEMBERS | Permissions::MANAGE_ROLES;
  // Positions 0 to 3 make equal ranks common, and about half of the roles have no colour, so hoist
  // and colour can come from different roles.
  auto role = [&](std::uint64_t id) {
    std::optional<Color> color;
    if (pick(2) == 0) color = Color::parse(pick(2) ? "#102030" : "#a0b0c0").value();
    return Role{RoleId(id), "r" + std::to_string(id), color, static_cast<std::uint32_t>(pick(4)),
                Permissions::from_bits_truncate(random() & kBits), std::nullopt};
  };
  // Three roles exist at the start, while the events draw ids 1 to 5; assignments and invites can
  // therefore name a role that is not there.
  for (std::uint64_t r = 1; r <= 3; ++r) c.roles[RoleId(r)] = role(r);
  const char* names[] = {"anna", "Anna", "bert", "émile", "Zora", "ΣΑΣ"};
  auto profile = [&] {
    // anna and Anna share a sort key, which leaves their order to the user id. Avatars use the ids
    // 900 and 901, the same as the uploads and deletions below, so they can point to a file that
    // is there or gone.
    Profile p{names[pick(std::size(names))], std::nullopt, std::nullopt, pick(5) == 0, std::nullopt};
    if (pick(3) == 0) p.display_name = names[pick(std::size(names))];
    if (pick(3) == 0) p.avatar = FileId(900 + pick(2));
    return p;
  };
  auto user = [&] { return UserId(1 + pick(12)); };
  auto assignment = [&] {
    if (pick(4) == 0) return RoleAssignment{RoleId(1 + pick(5)), Scope{Scope::Channel{ChannelId(100)}}};
    return RoleAssignment{RoleId(1 + pick(5)), Scope{Scope::Server{}}};
  };
  ViewBuilder builder;
  UserId me(2);
  for (int round = 0; round < 800; ++round) {
    // Switches between user 2 and the owner 1 at rounds 149, 299, 449, 599 and 749. The same
    // builder carries on, so nothing it kept for the other user may show through.
    if (round % 150 == 149) me = UserId(me.value == 2 ? 1 : 2);
    DomainEvent event;
    // Draws 0 to 16. Joining and gaining a role have two numbers each and come twice as often as a
    // case with one, which helps to keep members and roles in play; 16 falls to default and
    // deletes a file.
    switch (pick(17)) {
      case 0:
      case 1: event = E::MemberJoined{user(), profile()}; break;
      case 2:
        if (pick(2) == 0) event = E::MemberLeft{user()};
        else event = E::MemberBanned{UserId(1), Ban{user(), "x", UserId(1), std::nullopt, 0}};
        break;
      case 3: event = E::ProfileUpdated{user(), profile()}; break;
      case 4:
      case 5: event = E::RoleAssigned{user(), assignment()}; break;
      case 6: {
        const UserId u = user();
        auto m = c.members.find(u);
        // Takes an assignment the member really has, since a blind draw would often name one that
        // is not there. Without any, the event becomes a MemberLeft for the same user.
        if (m != c.members.end() && !m->second.member.assignments.empty()) {
          const auto& list = m->second.member.assignments;
          event = E::RoleUnassigned{u, list[pick(list.size())]};
        } else {
          event = E::MemberLeft{u};
        }
        break;
      }
      case 7: event = E::RoleUpdated{role(1 + pick(5))}; break;
      case 8: {
        E::RolesReordered e;
        // Each existing role gets a new position in one event, so ranks can swap or become equal
        // at a stroke.
        for (const auto& [id, r] : c.roles) e.positions.push_back({id, static_cast<std::uint32_t>(pick(4))});
        event = e;
        break;
      }
      case 9: event = E::RoleDeleted{RoleId(1 + pick(5))}; break;
      case 10: event = E::MemberVoiceModerated{UserId(1), user(), pick(2) == 0, pick(2) == 0}; break;
      case 11: event = E::VoiceStateChanged{user(), ChannelId(100), pick(2) == 0, false, false, false}; break;
      case 12: event = E::FileUploaded{UserId(1), FileMeta{FileId(900 + pick(2)), user(), "f", "image/png", 1, "ff", 0}}; break;
      case 13:
        // The creation time is 0 or 1 for ids 70 to 72, so equal times occur and the id has to
        // decide the order.
        event = E::InviteCreated{UserId(1), Invite{InviteId(70 + pick(3)), "p", UserId(1), pick(2), std::nullopt,
                                                   std::nullopt, 0, RoleId(1 + pick(5))}};
        break;
      case 14: event = E::InviteUsed{UserId(1), InviteId(70 + pick(3)), UserId(1)}; break;
      case 15: event = E::InviteRevoked{UserId(1), InviteId(70 + pick(3)), UserId(1)}; break;
      default: event = E::FileDeleted{UserId(1), FileId(900 + pick(2)), UserId(1)};
    }
    // The event goes into the community first: both builds read the state after it.
    c.apply(event);
    const View fresh = build_view(c, me);
    // About one round in three keeps the event from the builder, which must then take up the
    // change from the community alone. The next build that is told an event starts from that
    // result, so both ways are mixed within one run.
    const View& built = pick(3) == 0 ? builder.build(c, me) : builder.build(c, me, event);
    ASSERT_EQ(built, fresh) << "round " << round;
    wire::JsonWriter out;
    builder.serialize(out);
    // Equal views do not prove equal text, as the builder writes from texts it keeps between
    // builds; a stale one shows here.
    ASSERT_EQ(out.str(), fresh.to_json()) << "round " << round;
  }
}

}  // namespace
}  // namespace korvane::desktop
