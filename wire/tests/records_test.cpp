/*
 * Checks how each record type is read from JSON, along two paths: straight from the text, and from
 * a value that parse has built first. check_both compares the outcome of both paths with a table
 * entry, and read_both requires equal results before a test looks at single fields. A case names a
 * separate message for the value path where the two differ. Since messages include columns,
 * editing a JSON text in a table usually means recounting the column beside it.
 */
#include <gtest/gtest.h>

#include "korvane/wire/debug.hpp"
#include "korvane/wire/records.hpp"
#include "read_helpers.hpp"

namespace korvane::wire {
namespace {

using namespace korvane::wire::testing;

// The required keys of a role without the braces, so that a case can append further keys. It is 46
// bytes long, which the columns below build on.
constexpr std::string_view kRole = R"("id":1,"name":"r","position":0,"permissions":0)";

// A wrong type is reported at the value itself, as with the 5 at column 57. A colour that is a
// string but has the wrong form is reported where reading stands afterwards: at the closing brace
// when color is the last key (column 59), or at the end of the string when another key follows
// (column 65). As an array a role needs its six elements, with null for an absent group, although
// the object form may leave group out.
TEST(RoleRecord, ColourPermissionsAndGroup) {
  const Case cases[] = {
      {"{" + std::string(kRole) + R"(,"color":"#FF8800"})", "ok"},
      {"{" + std::string(kRole) + R"(,"color":""})", "ungültige Farbe , erwartet #rrggbb at line 1 column 59"},
      {"{" + std::string(kRole) + R"(,"color":" #ff8800"})", "ungültige Farbe  #ff8800, erwartet #rrggbb at line 1 column 67"},
      {"{" + std::string(kRole) + R"(,"color":"#ff88zz","group":1})", "ungültige Farbe #ff88zz, erwartet #rrggbb at line 1 column 65"},
      {"{" + std::string(kRole) + R"(,"color":5})", "invalid type: integer `5`, expected a string at line 1 column 57"},
      {R"([1,"r",null,0,0])", "invalid length 5, expected struct Role with 6 elements at line 1 column 16"},
      {R"([1,"r",null,0,0,null])", "ok"},
      {R"({"id":1,"name":"r","position":0})", "missing field `permissions` at line 1 column 32"},
  };
  for (const auto& c : cases) check_both<Role>(c);

  // Hex digits count in either case: FF is 255, 88 is 136 and 00 is 0.
  for (auto color : {"#FF8800", "#ff8800"}) {
    auto r = read_both<Role>("{" + std::string(kRole) + R"(,"color":")" + color + "\"}");
    EXPECT_EQ(r.color, (Color{255, 136, 0}));
  }
  EXPECT_EQ(read_both<Role>("{" + std::string(kRole) + R"(,"color":null})").color, std::nullopt);
  // Bits without a meaning are dropped and not refused. 4294967295 sets the low 32 bits and reads
  // as all(), while 4194304 is bit 22 alone, lies outside that set and leaves none().
  EXPECT_EQ(read_both<Role>(R"({"id":1,"name":"r","position":0,"permissions":4294967295})").permissions, Permissions::all());
  EXPECT_EQ(read_both<Role>(R"({"id":1,"name":"r","position":0,"permissions":4194304})").permissions, Permissions::none());
  EXPECT_EQ(read_both<Role>("{" + std::string(kRole) + R"(,"group":4294967296})").group, RoleGroupId(4294967296));
}

// The tag is in type and the content in id, in either order and with unknown keys between them.
// everyone takes a missing or null id but no other, yet its array form still needs both elements.
// The paths differ in two places. The value path accepts a number as variant index, so 9 is out of
// range there and a wrong type in the text. It also accepts {"role":{}} as a tag, where the text
// path wants null in place of the map.
TEST(OverrideTargetAndScope, AdjacentForms) {
  const Case cases[] = {
      {R"({"type":"everyone"})", "ok"},
      {R"({"id":null,"type":"everyone"})", "ok"},
      {R"({"type":"role"})", "missing field `id` at line 1 column 15"},
      {R"({"id":5})", "missing field `type` at line 1 column 8"},
      {R"({"x":1,"id":7,"y":[],"type":"role"})", "ok"},
      {R"({"type":"role","type":"member","id":1})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"everyone","id":3})", "invalid type: integer `3`, expected unit variant OverrideTarget::Everyone at line 1 column 25"},
      {R"({"type":"admin","id":1})", "unknown variant `admin`, expected one of `everyone`, `role`, `member` at line 1 column 15"},
      {R"(["member",9])", "ok"},
      {R"(["everyone"])", "invalid length 1, expected adjacently tagged enum OverrideTarget at line 1 column 12"},
      {R"(["everyone",null,1])", "trailing characters at line 1 column 18", "invalid length 3, expected 2 elements in sequence"},
      {R"([9,1])", "invalid type: integer `9`, expected variant identifier at line 1 column 2",
       "invalid value: integer `9`, expected variant index 0 <= i < 3"},
      {R"({"type":{"role":{}},"id":1})", "invalid type: map, expected unit at line 1 column 16", "ok"},
      {R"("role")", "invalid type: string \"role\", expected adjacently tagged enum OverrideTarget at line 1 column 6"},
  };
  for (const auto& c : cases) check_both<OverrideTarget>(c);
  // Here the 7 is met before the type, so it has to be kept and turned into a RoleId later.
  EXPECT_EQ(read_both<OverrideTarget>(R"({"x":1,"id":7,"y":[],"type":"role"})"), OverrideTarget{OverrideTarget::Role{RoleId(7)}});
  EXPECT_EQ(read_both<OverrideTarget>(R"(["member",9])"), OverrideTarget{OverrideTarget::Member{UserId(9)}});
  EXPECT_EQ(read_both<Scope>(R"({"type":"server"})"), Scope{Scope::Server{}});
  EXPECT_EQ(read_both<Scope>(R"({"type":"category","id":4})"), Scope{Scope::Category{CategoryId(4)}});
  check_both<Scope>({R"({"type":"server","id":{}})", "invalid type: map, expected unit variant Scope::Server at line 1 column 22"});
}

TEST(CategoryAndChannelRecords, DefaultsAndFlattening) {
  // position may be missing from the object and from the end of the array, whereas name may not,
  // as the one-element array below shows.
  EXPECT_EQ(read_both<Category>(R"({"id":1,"name":"a"})").position, 0u);
  EXPECT_EQ(read_both<Category>(R"([1,"a"])").position, 0u);
  check_both<Category>({"[1]", "invalid length 1, expected struct Category with 3 elements at line 1 column 3"});

  // The keys are gathered first and interpreted at the end of the object. That is why the second
  // id is reported at column 55, the closing brace, and not where it stands, and why a missing
  // kind is named before the wrong type of id. An unknown key may even appear twice, as q does.
  // The array form is refused at column 0, before an element is read.
  const Case cases[] = {
      {R"({"id":1,"overrides":[],"name":"a","kind":"text"})", "ok"},
      {R"({"id":1,"name":"a","kind":"text"})", "missing field `overrides` at line 1 column 33"},
      {R"({"id":"x","name":"a"})", "missing field `kind` at line 1 column 21"},
      {R"([1,[],"a","text"])", "invalid type: sequence, expected struct ChannelInfo at line 1 column 0"},
      {R"({"id":1,"id":2,"overrides":[],"name":"a","kind":"text"})", "duplicate field `id` at line 1 column 55"},
      {R"({"q":1,"id":1,"overrides":[{"target":{"type":"everyone"},"allow":1,"deny":2}],"name":"a","kind":"voice","q":[],"position":3})", "ok"},
      {R"({"id":1,"overrides":[{"target":{"type":"role"},"allow":1,"deny":2}],"name":"a","kind":"text"})",
       "missing field `id` at line 1 column 93"},
  };
  for (const auto& c : cases) check_both<ChannelInfo>(c);
  auto c = read_both<ChannelInfo>(R"({"id":1,"overrides":[],"name":"a","kind":"text"})");
  EXPECT_EQ(c.channel.category, std::nullopt);
  EXPECT_EQ(c.position, 0u);
}

TEST(MemberAndVoiceRecords, FlattenedErrorOrder) {
  constexpr std::string_view profile = R"({"username":"u","bot":false})";
  // The last element of the array form may be missing but the fourth, bot, may not: four elements
  // are enough and three are too few.
  const Case profiles[] = {
      {std::string(profile), "ok"},
      {R"(["u",null,null,true])", "ok"},
      {R"(["u",null,null])", "invalid length 3, expected struct Profile with 5 elements at line 1 column 15"},
      {R"({})", "missing field `username` at line 1 column 2"},
      {R"({"username":null,"bot":true})", "invalid type: null, expected a string at line 1 column 16"},
      {R"(["u",null,null,true,null,1])", "trailing characters at line 1 column 26", "invalid length 6, expected 5 elements in sequence"},
  };
  for (const auto& c : profiles) check_both<Profile>(c);

  // profile is read on the spot, while user and assignments wait until the object ends. So a null
  // profile is reported at the value (column 41) and null assignments at the closing brace (column
  // 68). For the same reason an empty object complains about profile first, and about user only
  // once a profile is there.
  const std::string p(profile);
  const Case members[] = {
      {R"({"user":1,"assignments":[],"profile":)" + p + "}", "ok"},
      {R"([1,[]])", "invalid type: sequence, expected struct MemberInfo at line 1 column 0"},
      {R"({})", "missing field `profile` at line 1 column 2"},
      {R"({"profile":)" + p + "}", "missing field `user` at line 1 column 40"},
      {R"({"user":1,"user":1,"assignments":[],"profile":)" + p + "}", "duplicate field `user` at line 1 column 75"},
      {R"({"user":1,"assignments":null,"profile":)" + p + "}", "invalid type: null, expected a sequence at line 1 column 68"},
      {R"({"user":1,"assignments":[],"profile":null})", "invalid type: null, expected struct Profile at line 1 column 41"},
      {R"({"x":1,"x":1,"user":1,"assignments":[{"role":2,"scope":{"type":"server"}}],"profile":)" + p + "}", "ok"},
  };
  for (const auto& c : members) check_both<MemberInfo>(c);
  auto m = read_both<MemberInfo>(R"({"user":1,"assignments":[],"profile":)" + p + "}");
  EXPECT_FALSE(m.server_muted);
  EXPECT_FALSE(m.server_deafened);

  // With both user and self_deafened missing, user is the one named. A null channel is reported at
  // column 65, the closing brace, as for the gathered keys of a member.
  const Case voice[] = {
      {R"({"user":1,"channel":2,"self_muted":false,"self_deafened":true})", "ok"},
      {R"({"user":1,"channel":2,"self_muted":false})", "missing field `self_deafened` at line 1 column 41"},
      {R"({"self_muted":false})", "missing field `user` at line 1 column 20"},
      {R"({"user":1,"channel":null,"self_muted":false,"self_deafened":true})", "invalid type: null, expected u64 at line 1 column 65"},
  };
  for (const auto& c : voice) check_both<VoiceStateEntry>(c);
}

// An empty object must equal a default-constructed ServerSettings, so a default changed in the
// record has to change for the reader as well. 26214400 is 25 * 1024 * 1024.
TEST(ServerSettingsRecord, DefaultsAndSounds) {
  auto d = read_both<ServerSettings>("{}");
  EXPECT_EQ(d, ServerSettings{});
  EXPECT_EQ(d.join_policy, JoinPolicy::invite);
  EXPECT_EQ(d.max_emojis, 200u);
  EXPECT_EQ(d.upload.max_file_size, 26214400u);
  // A partly filled upload object keeps the defaults of the keys it leaves out; it does not reset
  // them to zero.
  auto u = read_both<ServerSettings>(R"({"upload":{"max_storage":5000000000}})");
  EXPECT_EQ(u.upload.max_file_size, 26214400u);
  EXPECT_EQ(u.upload.max_storage, 5000000000u);
  EXPECT_EQ(u.upload.max_user_storage, std::nullopt);
  EXPECT_EQ(read_both<ServerSettings>("[]"), ServerSettings{});
  // Array elements go by position: the null is the description, 7 the icon and "open" the join
  // policy. The remaining five fields keep their defaults.
  auto a = read_both<ServerSettings>(R"([null,7,"open"])");
  EXPECT_EQ(a.icon, FileId(7));
  EXPECT_EQ(a.join_policy, JoinPolicy::open);
  // sounds is a map and not a record, so a repeated key is allowed and the last value wins, here 9
  // over 7. The entries are ordered by event, which puts voice_join first although mute comes
  // first in the text.
  auto s = read_both<ServerSettings>(R"({"sounds":{"mute":7,"voice_join":3,"mute":9}})");
  ASSERT_EQ(s.sounds.size(), 2u);
  EXPECT_EQ(s.sounds.begin()->first, SoundEvent::voice_join);
  EXPECT_EQ(s.sounds.at(SoundEvent::mute), FileId(9));
  // In a raw string the escape reaches the reader unchanged. It stands for the underscore, so keys
  // must be decoded before they are matched.
  EXPECT_EQ(read_both<ServerSettings>(R"({"sounds":{"voice\u005fjoin":3}})").sounds.size(), 1u);

  // Having a default does not make a key nullable: null is refused for max_emojis but accepted for
  // description and icon. 4294967296 is one more than a u32 holds and counts as an invalid value,
  // not an invalid type. Entries of allowed_types are read as plain text, without a check of their
  // form.
  const Case cases[] = {
      {R"({"max_emojis":0})", "ok"},
      {R"({"max_emojis":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"max_emojis":null})", "invalid type: null, expected u32 at line 1 column 18"},
      {R"({"has_password":1})", "invalid type: integer `1`, expected a boolean at line 1 column 17"},
      {R"({"description":null,"icon":null})", "ok"},
      {R"([null,null,"invite",false,null,{},200,{},1])", "trailing characters at line 1 column 42",
       "invalid length 9, expected 8 elements in sequence"},
      {R"({"sounds":{"voice-join":1}})", "unknown variant `voice-join`, expected one of `voice_join`, `voice_leave`, "
       "`connected`, `disconnected`, `mute`, `unmute`, `deafen`, `undeafen`, `member_join`, `kick`, `ban`, `mention` at line 1 column 23"},
      {R"({"sounds":{"mute":null}})", "invalid type: null, expected u64 at line 1 column 22"},
      {R"({"sounds":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"upload":{},"upload":{}})", "duplicate field `upload` at line 1 column 21"},
      {R"({"upload":{"allowed_types":["not a type"]}})", "ok"},
  };
  for (const auto& c : cases) check_both<ServerSettings>(c);
}

// When several keys are missing, the first one in the order of the record is named, and optional
// ones are passed over. The second case lacks both prefix and uses and reports prefix.
TEST(PlainRecords, MissingKeysInDeclarationOrder) {
  check_both<Invite>({R"({"id":1,"prefix":"ab","creator":2,"created_ms":3})", "missing field `uses` at line 1 column 49"});
  check_both<Invite>({R"({"id":1,"creator":2,"created_ms":3})", "missing field `prefix` at line 1 column 35"});
  check_both<Invite>({R"({"id":1,"prefix":"a","creator":2,"created_ms":3,"uses":4294967296})",
                      "invalid value: integer `4294967296`, expected u32 at line 1 column 65"});
  // role is optional as a key, but its place in the array must be filled. Seven elements fail
  // here, and the same array with a final null is accepted below.
  check_both<Invite>({R"([1,"a",2,3,null,null,0])", "invalid length 7, expected struct Invite with 8 elements at line 1 column 23"});
  auto i = read_both<Invite>(R"({"id":1,"prefix":"ab","creator":2,"created_ms":3,"expires_ms":null,"max_uses":1,"uses":0,"role":32})");
  EXPECT_EQ(i.expires_ms, std::nullopt);
  EXPECT_EQ(i.max_uses, 1u);
  EXPECT_EQ(i.role, RoleId(32));
  EXPECT_EQ(read_both<Invite>(R"([1,"a",2,3,null,null,0,null])").role, std::nullopt);

  check_both<Emoji>({R"({"id":1,"name":"x","file":2,"creator":3,"url":"u"})", "missing field `animated` at line 1 column 50"});
  check_both<Emoji>({R"({"id":1,"name":"x","file":2,"animated":1,"creator":3})", "invalid type: integer `1`, expected a boolean at line 1 column 40"});

  check_both<FileMeta>({R"({"id":1,"uploader":2,"content_type":"t","sha256":"","created_ms":1})", "missing field `name` at line 1 column 67"});
  // A negative integer is the right type with a value out of range, while 1.5 in the next case is
  // the wrong type altogether.
  check_both<FileMeta>({R"({"id":1,"uploader":2,"name":"n","content_type":"t","size":-1,"sha256":"","created_ms":1})",
                        "invalid value: integer `-1`, expected u64 at line 1 column 60"});
  check_both<FileMeta>({R"({"id":1,"uploader":2,"name":"n","content_type":"t","size":1.5,"sha256":"","created_ms":1})",
                        "invalid type: floating point `1.5`, expected u64 at line 1 column 61"});
  check_both<FileMeta>({R"([1,2,"n","t",3,""])", "invalid length 6, expected struct FileMeta with 7 elements at line 1 column 18"});

  EXPECT_EQ(read_both<Ban>(R"({"user":1,"username":"u","actor":2,"created_ms":3})").reason, std::nullopt);
  // An empty reason stays an empty text and must not turn into a missing one.
  EXPECT_EQ(read_both<Ban>(R"({"user":1,"username":"u","actor":2,"reason":"","created_ms":3})").reason, "");
  EXPECT_EQ(read_both<Ban>(R"([1,"u",2,null,3])").reason, std::nullopt);
  check_both<Ban>({R"([1,"u",2,null])", "invalid length 4, expected struct Ban with 5 elements at line 1 column 14"});
  check_both<Ban>({R"({"user":1,"actor":2,"created_ms":3})", "missing field `username` at line 1 column 35"});

  auto c = read_both<Conversation>(R"({"id":26,"members":[1,2]})");
  EXPECT_EQ(c.title, std::nullopt);
  EXPECT_EQ(c.epoch, 0u);
  // The array stops after members, so title and epoch take their defaults, just as when the keys
  // are missing from the object.
  EXPECT_EQ(read_both<Conversation>("[26,[1,2]]"), c);
  EXPECT_EQ(read_both<Conversation>(R"({"id":26,"members":[1,2],"title":null,"epoch":18446744073709551615})").epoch,
            18446744073709551615u);
  check_both<Conversation>({"[26]", "invalid length 1, expected struct Conversation with 4 elements at line 1 column 4"});
  // epoch may be left out but may not be null, unlike title in the case before.
  check_both<Conversation>({R"({"id":26,"members":[1,2],"epoch":null})", "invalid type: null, expected u64 at line 1 column 37"});
  check_both<Attachment>({R"({"id":1,"name":"n","content_type":"t","size":-1,"width":3})",
                          "invalid value: integer `-1`, expected u64 at line 1 column 47"});
  check_both<Attachment>({R"({"id":1,"name":"n","content_type":"t","size":1,"width":3})", "ok"});
}

// data can only be interpreted once kind is known: as text for plaintext, as base64 for
// mls_ciphertext. If it comes first it is held back, and both orders must give the same body.
TEST(MessageBodyRecord, BothKeyOrdersAndBase64) {
  const MessageBody hi{MessageBody::Plaintext{"hi"}};
  EXPECT_EQ(read_both<MessageBody>(R"({"kind":"plaintext","data":"hi"})"), hi);
  EXPECT_EQ(read_both<MessageBody>(R"({"data":"hi","kind":"plaintext"})"), hi);
  EXPECT_EQ(read_both<MessageBody>(R"({"x":1,"data":"hi","y":2,"kind":"plaintext"})"), hi);
  EXPECT_EQ(read_both<MessageBody>(R"(["plaintext","hi"])"), hi);
  // The tag may also be an object with the variant as its key and null as its value. "AAE="
  // decodes to the two bytes 0 and 1.
  EXPECT_EQ(read_both<MessageBody>(R"({"kind":{"mls_ciphertext":null},"data":"AAE="})"),
            (MessageBody{MessageBody::MlsCiphertext{{0, 1}}}));
  EXPECT_EQ(read_both<MessageBody>(R"({"kind":"mls_ciphertext","data":""})"), MessageBody{MessageBody::MlsCiphertext{}});
  // Base64 must be padded and exact. "AAE" lacks its padding, symbol 32 is the space at offset 2,
  // and the F in "AAF=" (symbol 70) leaves a set bit beyond the last whole byte. With data first,
  // the bad symbol shows up at column 40, the closing brace, because decoding waited for kind. A
  // number as kind works as an index on the value path alone: 0 is plaintext, and 2 is out of
  // range.
  const Case cases[] = {
      {R"({"kind":"plaintext"})", "missing field `data` at line 1 column 20"},
      {R"({"data":"hi"})", "missing field `kind` at line 1 column 13"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"plaintext","kind":"plaintext","data":"hi"})", "duplicate field `kind` at line 1 column 26"},
      {R"({"kind":"plaintext","data":"a","data":"b"})", "duplicate field `data` at line 1 column 37"},
      {R"({"kind":"html","data":"a"})", "unknown variant `html`, expected `plaintext` or `mls_ciphertext` at line 1 column 14"},
      {R"({"kind":"mls_ciphertext","data":"AAE"})", "Invalid padding at line 1 column 38"},
      {R"({"data":"AA E=","kind":"mls_ciphertext"})", "Invalid symbol 32, offset 2. at line 1 column 40"},
      {R"({"kind":"mls_ciphertext","data":"AAF=","x":1})", "Invalid last symbol 70, offset 2. at line 1 column 38"},
      {R"({"kind":"plaintext","data":5})", "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"([0,"hi"])", "invalid type: integer `0`, expected variant identifier at line 1 column 2", "ok"},
      {R"([2,"hi"])", "invalid type: integer `2`, expected variant identifier at line 1 column 2",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"([])", "invalid length 0, expected adjacently tagged enum MessageBody at line 1 column 2"},
  };
  for (const auto& c : cases) check_both<MessageBody>(c);
}

// The smallest snapshot object: the seven required keys.
constexpr std::string_view kMinimal =
    R"({"name":"n","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[]})";

TEST(SnapshotRecord, DefaultsMissingKeysAndPositionalLengths) {
  auto s = read_both<Snapshot>(kMinimal);
  EXPECT_EQ(s.default_role, std::nullopt);
  EXPECT_TRUE(s.category_overrides.empty() && s.emojis.empty() && s.invites.empty() && s.bans.empty() &&
              s.files.empty() && s.conversations.empty());
  EXPECT_EQ(s.settings, ServerSettings{});

  // default_role may be null, but the lists and settings may only be left out. In the last case
  // the text path stops at the repeated key and never reaches the x, whereas the value path
  // already fails in parse and sees no record at all.
  const Case cases[] = {
      {R"({"name":"n","owner":1,"roles":[],"categories":[],"channels":[],"members":[]})",
       "missing field `voice_states` at line 1 column 76"},
      {R"({"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[]})", "missing field `name` at line 1 column 73"},
      {R"({"name":"n","owner":1,"default_role":null,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[]})", "ok"},
      {R"({"name":"n","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[],"emojis":null})",
       "invalid type: null, expected a sequence at line 1 column 107"},
      {R"({"name":"n","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[],"settings":null})",
       "invalid type: null, expected struct ServerSettings at line 1 column 109"},
      {R"({"name":"n","owner":1,"members":[],"members":x})", "duplicate field `members` at line 1 column 44",
       "parse: expected value at line 1 column 46"},
  };
  for (const auto& c : cases) check_both<Snapshot>(c);

  // Arrays of 0 to 16 elements; from 9 on the rest is defaulted.
  const std::string elements[] = {R"("n")", "1", "null", "[]", "[]", "[]", "[]", "[]", "[]", "{}", "[]", "[]", "[]", "[]", "[]", "[]"};
  // Indexed by the array length n, this gives the position of the first element that is missing
  // and has no default. With five elements that is 6 and not 5, because category_overrides at
  // position 5 is defaulted and channels comes next. default_role at position 2 must be present in
  // an array, though the object form can omit it.
  const char* expected_missing[] = {"0", "1", "2", "3", "4", "6", "6", "7", "8"};
  for (std::size_t n = 0; n <= 16; ++n) {
    std::string json = "[";
    for (std::size_t i = 0; i < n; ++i) json += (i ? "," : "") + elements[i];
    json += "]";
    if (n < 9) {
      std::string msg = std::string("invalid length ") + expected_missing[n] + ", expected struct Snapshot with 15 elements";
      EXPECT_EQ(without_position(from_text<Snapshot>(json)), msg) << n;
      EXPECT_EQ(from_value<Snapshot>(json), msg) << n;
    } else if (n <= 15) {
      EXPECT_EQ(from_text<Snapshot>(json), "ok") << n;
      EXPECT_EQ(from_value<Snapshot>(json), "ok") << n;
    } else {
      // The text path reads 15 elements and then expects the closing bracket, so it objects to
      // what follows. The value path knows the full length and can name 16.
      EXPECT_EQ(without_position(from_text<Snapshot>(json)), "trailing characters");
      EXPECT_EQ(from_value<Snapshot>(json), "invalid length 16, expected 15 elements in sequence");
    }
  }
}

}  // namespace
}  // namespace korvane::wire
