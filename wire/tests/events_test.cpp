/*
 * Checks how DomainEvent and VoiceEvent are read from JSON, both straight from text and by way of
 * a parsed value, and how they print in debug form. Tables of minimal objects drive a sweep over
 * members and their required keys, Case rows pin exact messages and columns, and randomly damaged
 * input compares the two reading paths. Rows of the minimal tables must stay in member order,
 * because the row number doubles as the member's index. Error columns are mostly computed from the
 * length of the one-line input, as many errors are reported at its last character.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "korvane/wire/debug.hpp"
#include "korvane/wire/events.hpp"
#include "read_helpers.hpp"

namespace korvane::wire {
namespace {

using namespace korvane::wire::testing;

// A member's smallest valid object: its required keys only, in declaration order.
struct Minimal {
  std::string_view tag;
  // Values are pasted into the object as they stand, so a JSON string must bring its own quotes,
  // while 1 stays a number. The order counts too: when several keys are removed, the test expects
  // the first of them to be named.
  std::vector<std::pair<std::string, std::string>> keys;  // key and JSON value
};

// Finished JSON text for the nested objects in the rows below. These strings are initialised in
// the order of their definition, and kDomainMinimal copies them while it is being built, so they
// have to stay above it.
const std::string kProfile = R"({"username":"u","bot":false})";
const std::string kRoleObject = R"({"id":1,"name":"r","position":0,"permissions":3})";
const std::string kAssignment = R"({"role":2,"scope":{"type":"server"}})";
const std::string kOverrides = R"([{"target":{"type":"everyone"},"allow":1,"deny":0}])";
const std::string kInvite = R"({"id":5,"prefix":"ab","creator":1,"created_ms":0,"uses":0})";
const std::string kBan = R"({"user":2,"username":"b","actor":1,"created_ms":0})";
const std::string kFile =
    R"({"id":9,"uploader":1,"name":"a.png","content_type":"image/png","size":3,"sha256":"ab","created_ms":0})";
const std::string kEmoji = R"({"id":60,"name":"e","file":9,"animated":false,"creator":1})";

// In member order, so the row index is the member index.
const std::vector<Minimal> kDomainMinimal = {
    {"member_joined", {{"user", "1"}, {"profile", kProfile}}},
    {"member_left", {{"user", "1"}}},
    {"profile_updated", {{"user", "1"}, {"profile", kProfile}}},
    {"role_created", {{"role", kRoleObject}}},
    {"role_updated", {{"role", kRoleObject}}},
    {"role_deleted", {{"role", "3"}}},
    {"roles_reordered", {{"positions", R"([{"role":1,"position":0}])"}}},
    {"role_assigned", {{"user", "1"}, {"assignment", kAssignment}}},
    {"role_unassigned", {{"user", "1"}, {"assignment", kAssignment}}},
    {"category_created", {{"category", "1"}, {"name", R"("c")"}}},
    {"channel_created", {{"channel", "7"}, {"name", R"("general")"}, {"kind", R"("text")"}}},
    {"category_overrides_updated", {{"category", "1"}, {"overrides", "[]"}}},
    {"channel_updated", {{"channel", "7"}, {"name", R"("x")"}}},
    {"channel_overrides_updated", {{"channel", "7"}, {"overrides", kOverrides}}},
    {"channel_deleted", {{"channel", "7"}}},
    {"message_created",
     {{"message", "10"},
      {"channel", "2"},
      {"author", "3"},
      {"body", R"({"kind":"plaintext","data":"hi"})"},
      {"timestamp_ms", "1000"}}},
    {"voice_state_changed", {{"user", "4"}, {"self_muted", "true"}, {"self_deafened", "false"}}},
    {"server_updated", {{"actor", "1"}, {"name", R"("x")"}, {"settings", "{}"}}},
    {"invite_created", {{"actor", "1"}, {"invite", kInvite}}},
    {"invite_used", {{"actor", "1"}, {"invite", "5"}, {"creator", "2"}}},
    {"invite_revoked", {{"actor", "1"}, {"invite", "5"}, {"creator", "2"}}},
    {"member_kicked", {{"actor", "1"}, {"user", "2"}}},
    {"member_disconnected", {{"actor", "1"}, {"user", "2"}, {"channel", "3"}, {"timestamp_ms", "4"}}},
    {"bot_removed", {{"actor", "1"}, {"user", "2"}}},
    {"member_banned", {{"actor", "1"}, {"ban", kBan}}},
    {"member_unbanned", {{"actor", "1"}, {"user", "2"}}},
    {"member_voice_moderated", {{"actor", "1"}, {"user", "2"}, {"muted", "true"}, {"deafened", "false"}}},
    {"file_uploaded", {{"actor", "1"}, {"file", kFile}}},
    {"file_deleted", {{"actor", "1"}, {"file", "9"}, {"uploader", "3"}}},
    {"emoji_created", {{"actor", "1"}, {"emoji", kEmoji}}},
    {"emoji_updated", {{"actor", "1"}, {"emoji", kEmoji}}},
    {"emoji_deleted", {{"actor", "1"}, {"emoji", "60"}}},
    {"category_updated", {{"actor", "1"}, {"category", "2"}, {"name", R"("n")"}}},
    {"category_deleted", {{"actor", "1"}, {"category", "2"}}},
    {"categories_reordered", {{"actor", "1"}, {"categories", "[2,1]"}}},
    {"channels_reordered", {{"actor", "1"}, {"channels", "[3]"}}},
    {"reaction_added", {{"message", "10"}, {"channel", "2"}, {"user", "4"}, {"emoji", R"("custom:60")"}}},
    {"reaction_removed", {{"message", "10"}, {"channel", "2"}, {"user", "4"}, {"emoji", R"("custom:60")"}}},
    {"conversation_created", {{"actor", "1"}, {"conversation", R"({"id":5,"members":[1,2]})"}}},
    {"conversation_left", {{"conversation", "5"}, {"user", "2"}}},
    {"conversation_committed",
     {{"conversation", "5"},
      {"sender", "1"},
      {"device", "7"},
      {"epoch", "18446744073709551615"},
      {"commit", R"("AAE=")"}}},
};

// The same layout for VoiceEvent, again with the row number as the member index. The welcome row
// shows that an empty byte string counts as a value: the key is required, but its content may have
// length 0.
const std::vector<Minimal> kVoiceMinimal = {
    {"ready",
     {{"channel", "2"},
      {"sfu", R"("h:1")"},
      {"ticket", R"("AAAAAAAAAAAAAAAAAAAAAA==")"},
      {"participant", "1"},
      {"create_group", "true"}}},
    {"rejected", {{"channel", "2"}, {"reason", R"("no")"}}},
    {"add_member", {{"channel", "2"}, {"user", "4"}, {"key_package", R"("AQI=")"}}},
    {"remove_member", {{"channel", "2"}, {"user", "4"}}},
    {"commit", {{"channel", "2"}, {"sender", "4"}, {"commit", R"("AQI=")"}}},
    {"welcome", {{"channel", "2"}, {"welcome", R"("")"}}},
    {"create_group", {{"channel", "2"}}},
    {"removed", {{"channel", "2"}}},
    {"moved", {{"channel", "5"}, {"to", "6"}}},
    {"keyframe_request", {{"channel", "2"}, {"source", R"("camera")"}}},
};

// {"<tag key>": <tag>, <keys from..to except `skip`>}; the tag goes first or last.
std::string object(std::string_view tag_key, const std::string& tag, const Minimal& m, std::size_t skip_from,
                   std::size_t skip_to, bool tag_last = false) {
  // Leaves out the half-open range of keys from skip_from up to, but not including, skip_to.
  // Passing 0, 0 therefore keeps them all, k, k + 1 drops one key, and k, m.keys.size() drops key
  // k and everything after it. The tag itself is not affected by the range.
  std::string out = "{";
  auto add = [&](const std::string& k, const std::string& v) {
    // Anything longer than the opening brace means that a pair is already there. Testing the text
    // instead of the loop index keeps the commas right when the tag comes first, when it comes
    // last and when leading keys are skipped.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  };
  if (!tag_last) add(std::string(tag_key), tag);
  for (std::size_t i = 0; i < m.keys.size(); ++i) {
    if (i >= skip_from && i < skip_to) continue;
    add(m.keys[i].first, m.keys[i].second);
  }
  if (tag_last) add(std::string(tag_key), tag);
  return out + "}";
}

// Adds quotes but escapes nothing, which is enough for tags made of lower-case letters and
// underscores.
std::string quoted(std::string_view s) { return std::string("\"").append(s).append("\""); }

template <class U>
void check_presence(std::string_view tag_key, const std::vector<Minimal>& table) {
  // The union's own tag list is the reference. A member added without a row here fails the size
  // check, and a row out of place fails the tag check. Both are ASSERTs, which leave the function
  // at once, because the indexes used further down would otherwise pair a row with the wrong
  // member.
  constexpr auto& tags = UnionInfo<U>::tags;
  ASSERT_EQ(table.size(), tags.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Minimal& m = table[i];
    // Adds the tag to any failure reported in this round, as the same checks run for every row.
    SCOPED_TRACE(std::string(m.tag));
    ASSERT_EQ(m.tag, tags[i]);
    const std::string none = object(tag_key, quoted(m.tag), m, 0, 0);

    // The minimal object reads on both paths, with the tag first or last, and selects the
    // member of that index, whose debug form carries the member's name.
    U first = read_both<U>(none);
    EXPECT_EQ(first.v.index(), i);
    EXPECT_TRUE(first == read_both<U>(object(tag_key, quoted(m.tag), m, 0, 0, true)));
    // The debug form uses the member's type name, not its tag: member_left has to open with
    // "MemberLeft { ".
    EXPECT_TRUE(debug_string(first).starts_with(member_name(m.tag) + " { ")) << debug_string(first);

    // On the value path the member's index stands for its tag.
    auto by_index = read_value<U>(*parse(object(tag_key, std::to_string(i), m, 0, 0)));
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(by_index) << by_index.error().text();
    EXPECT_TRUE(*by_index == first);

    // Each required key removed is reported; with several removed, the first in declaration
    // order. Missing keys are positioned after the closing brace.
    for (std::size_t k = 0; k < m.keys.size(); ++k) {
      // Two removals are tried for each k: key k alone, then key k with all that follow. Both must
      // name key k, which shows that the check runs in declaration order. For the last key the two
      // ranges are the same.
      const std::string want = "missing field `" + m.keys[k].first + "`";
      for (std::size_t to : {k + 1, m.keys.size()}) {
        const std::string json = object(tag_key, quoted(m.tag), m, k, to);
        // The text is a single line, so the column of its closing brace equals its length:
        // {"type":"member_left"} has 22 characters and fails at column 22. The value path reports
        // the bare message, since a parsed value no longer has a position in the text.
        EXPECT_EQ(from_text<U>(json), want + " at line 1 column " + std::to_string(json.size()));
        EXPECT_EQ(from_value<U>(json), want);
      }
    }
  }
}

// The two unions differ in the key that carries the tag: "type" for domain events, "kind" for
// voice events.
TEST(Events, EveryMemberReadsItsMinimalObjectAndNeedsEachRequiredKey) {
  check_presence<DomainEvent>("type", kDomainMinimal);
  check_presence<VoiceEvent>("kind", kVoiceMinimal);
}

// The expected list in the message for an unknown tag, in member order with all 41 names. A new
// member changes this text as well as the table above.
const std::string kDomainNames =
    "one of `member_joined`, `member_left`, `profile_updated`, `role_created`, `role_updated`, `role_deleted`, "
    "`roles_reordered`, `role_assigned`, `role_unassigned`, `category_created`, `channel_created`, "
    "`category_overrides_updated`, `channel_updated`, `channel_overrides_updated`, `channel_deleted`, "
    "`message_created`, `voice_state_changed`, `server_updated`, `invite_created`, `invite_used`, "
    "`invite_revoked`, `member_kicked`, `member_disconnected`, `bot_removed`, `member_banned`, "
    "`member_unbanned`, `member_voice_moderated`, `file_uploaded`, `file_deleted`, `emoji_created`, "
    "`emoji_updated`, `emoji_deleted`, `category_updated`, `category_deleted`, `categories_reordered`, "
    "`channels_reordered`, `reaction_added`, `reaction_removed`, `conversation_created`, `conversation_left`, "
    "`conversation_committed`";

TEST(Events, DomainEventUnion) {
  // A row holds the input, the outcome on the text path and, where the value path differs, a third
  // string with its outcome. Numeric tags are such a split: text refuses 1 as a tag, while on a
  // value it selects member 1, member_left. The tag 41 fails on both paths with different
  // messages, because the valid indexes run from 0 to 40.
  const Case cases[] = {
      {R"({"user":5,"type":"member_left"})", "ok"},
      {R"({"type":"member_left","user":5,"channel":9})", "ok"},
      {R"({"typ\u0065":"member\u005fleft","us\u0065r":5})", "ok"},
      {R"({"Type":"member_left","user":5})", "missing field `type` at line 1 column 31"},
      {R"({"type":"member_left","user":5,"type":"member_left"})", "duplicate field `type` at line 1 column 37"},
      {R"({"user":5})", "missing field `type` at line 1 column 10"},
      {R"({"type":"member_left"})", "missing field `user` at line 1 column 22"},
      {R"({"type":"Member_Left","user":5})",
       "unknown variant `Member_Left`, expected " + kDomainNames + " at line 1 column 21"},
      {R"({"type":1,"user":5})", "invalid type: integer `1`, expected variant identifier at line 1 column 9", "ok"},
      {R"({"type":41,"user":5})", "invalid type: integer `41`, expected variant identifier at line 1 column 10",
       "invalid value: integer `41`, expected variant index 0 <= i < 41"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 10"},
      {R"({"type":1.0,"user":5})", "invalid type: floating point `1.0`, expected variant identifier at line 1 column 11"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":["member_left"],"user":5})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum DomainEvent at line 1 column 1"},
      {R"("member_left")",
       "invalid type: string \"member_left\", expected internally tagged enum DomainEvent at line 1 column 13"},
      {R"(null)", "invalid type: null, expected internally tagged enum DomainEvent at line 1 column 4"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"(["member_left",5])", "ok"},
      {R"(["member_left"])",
       "invalid length 0, expected struct variant DomainEvent::MemberLeft with 1 element at line 1 column 15"},
      {R"(["member_left",5,6])", "invalid length 2, expected 1 element in sequence at line 1 column 19"},
      {R"([1,5])", "invalid type: integer `1`, expected variant identifier at line 1 column 2", "ok"},
      {R"({"type":"channel_created","channel":7,"name":"general","kind":"text","overrides":null})",
       "invalid type: null, expected a sequence at line 1 column 86"},
      {R"({"type":"role_deleted","role":{"id":3}})", "invalid type: map, expected u64 at line 1 column 39"},
      {R"({"type":"member_joined","user":1,"user":2,"profile":{"username":"u","bot":false}})",
       "duplicate field `user` at line 1 column 81"},
      {R"({"type":"member_joined","user":1,"profile":{"username":"u"}})", "missing field `bot` at line 1 column 60"},
  };
  // The columns show when a check takes place. A repeated tag fails at once, at column 37, right
  // after the second "type" key and before its value. A repeated user is reported only at column
  // 81, the closing brace, because the other fields are held until the object is complete. That is
  // also what lets the tag come after the fields it governs.
  for (const auto& c : cases) check_both<DomainEvent>(c);

  auto left = read_both<DomainEvent>(R"({"user":5,"type":"member_left"})");
  EXPECT_EQ(debug_string(left), "MemberLeft { user: UserId(5) }");
  auto created = read_both<DomainEvent>(R"({"type":"channel_created","channel":7,"name":"general","kind":"text"})");
  EXPECT_EQ(debug_string(created),
            R"(ChannelCreated { channel: ChannelId(7), category: None, name: "general", kind: Text, overrides: [] })");
  // In the array form the tag comes first and the fields follow in declaration order. category
  // stands in the middle and needs its null, while overrides is last and may be left off, which
  // gives the same empty list as leaving it out of the object.
  EXPECT_TRUE(created == read_both<DomainEvent>(R"(["channel_created",7,null,"general","text"])"));
  auto updated = read_both<DomainEvent>(R"({"type":"channel_updated","channel":7,"name":"x","category":null})");
  // An explicit null is accepted for this optional field and reads as no category.
  EXPECT_EQ(std::get<DomainEvent::ChannelUpdated>(updated.v).category, std::nullopt);
}

TEST(Events, VoiceEventUnion) {
  // Counting from 0, moved is member 8, so the numeric tag 8 reads on the value path, and 10 is
  // the first index past the ten members. The array rows show that lengths leave out the tag:
  // ["moved",5] counts as length 1 where two fields are wanted. An unknown key such as version is
  // passed over without an error.
  const Case cases[] = {
      {R"({"kind":"moved","channel":5,"to":6})", "ok"},
      {R"({"channel":5,"to":6,"kind":"moved"})", "ok"},
      {R"({"kind":"moved","channel":5})", "missing field `to` at line 1 column 28"},
      {R"({"kind":"ready"})", "missing field `channel` at line 1 column 16"},
      {R"({"channel":5})", "missing field `kind` at line 1 column 13"},
      {R"({"kind":"removed","kind":"removed","channel":5})", "duplicate field `kind` at line 1 column 24"},
      {R"({"kind":"Moved","channel":5,"to":6})",
       "unknown variant `Moved`, expected one of `ready`, `rejected`, `add_member`, `remove_member`, `commit`, "
       "`welcome`, `create_group`, `removed`, `moved`, `keyframe_request` at line 1 column 15"},
      {R"({"kind":8,"channel":5,"to":6})", "invalid type: integer `8`, expected variant identifier at line 1 column 9",
       "ok"},
      {R"({"kind":10,"channel":5})", "invalid type: integer `10`, expected variant identifier at line 1 column 10",
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      {R"(["moved",5,6])", "ok"},
      {R"(["moved",5])", "invalid length 1, expected struct variant VoiceEvent::Moved with 2 elements at line 1 column 11"},
      {R"(["moved",5,6,7])", "invalid length 3, expected 2 elements in sequence at line 1 column 15"},
      {R"(["removed",5,6])", "invalid length 2, expected 1 element in sequence at line 1 column 15"},
      {R"(["ready",2,"h:1","AAAA",1])",
       "invalid length 4, expected struct variant VoiceEvent::Ready with 5 elements at line 1 column 26"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"("moved")", "invalid type: string \"moved\", expected internally tagged enum VoiceEvent at line 1 column 7"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum VoiceEvent at line 1 column 4"},
      {R"({"kind":"ready","channel":2,"sfu":"h","ticket":"","participant":4294967296,"create_group":true})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 95"},
      {R"({"kind":"ready","channel":2,"sfu":"h","ticket":"","participant":1,"create_group":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 83"},
      {R"({"kind":"ready","version":3,"channel":2,"sfu":"host","ticket":"","participant":1,"create_group":false})",
       "ok"},
      {R"({"kind":"rejected","channel":2,"reason":null})", "invalid type: null, expected a string at line 1 column 45"},
      {R"({"kind":"keyframe_request","channel":2,"source":"Screen"})",
       "unknown variant `Screen`, expected `screen` or `camera` at line 1 column 57"},
      {R"({"kind":"keyframe_request","channel":2,"source":{"camera":null}})", "ok"},
      // Member fields are read on the value path, which also takes {} for null.
      {R"({"kind":"keyframe_request","channel":2,"source":{"camera":{}}})", "ok"},
  };
  // The participant 4294967296 is one more than a u32 can hold. Its error stands at column 95, the
  // end of the object, and not at the number, as the fields are converted only after the whole
  // object has been read. Tag errors stay at the tag: the boolean in {"kind":true} is reported at
  // column 12, where the word ends.
  for (const auto& c : cases) check_both<VoiceEvent>(c);

  auto moved = read_both<VoiceEvent>(R"({"channel":5,"to":6,"kind":"moved"})");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma between the two ids would otherwise split the macro's argument in two.
  EXPECT_TRUE((moved == VoiceEvent{VoiceEvent::Moved{ChannelId(5), ChannelId(6)}}));
  EXPECT_TRUE(moved == read_both<VoiceEvent>(R"(["moved",5,6])"));
  auto camera = read_both<VoiceEvent>(R"({"kind":"keyframe_request","channel":2,"source":{"camera":null}})");
  // The object {"camera":null} selects the same value as the plain string "camera" would, and the
  // debug form shows no trace of which spelling was used.
  EXPECT_EQ(debug_string(camera), "KeyframeRequest { channel: ChannelId(2), source: Camera }");
}

// Positional forms that may end early, and those that may not.
TEST(Events, ShortenedPositionalForms) {
  // The array is left open after four fields, so that rows can append further fields and then the
  // closing bracket.
  const std::string msg = R"(["message_created",10,2,3,{"kind":"plaintext","data":"hi"})";
  // Builds a row whose error is expected at the last character of a one-line input, which saves
  // counting columns by hand.
  auto at_end = [](const std::string& json, const std::string& message) {
    return Case{json, message + " at line 1 column " + std::to_string(json.size())};
  };
  // The number in this message is the index of the first field that is missing and has no default,
  // not the count of fields given. With four fields present, attachments (index 4) takes its
  // default and timestamp_ms (index 5) is the one that fails, hence 5. Adding the empty
  // attachments list changes nothing, so the two first rows share one message.
  const std::string msg_short = "invalid length 5, expected struct variant DomainEvent::MessageCreated with 8 elements";
  const std::string vsc_short = "invalid length 3, expected struct variant DomainEvent::VoiceStateChanged with 6 elements";
  // Fields can be left off only from the end, and only as long as each one left off is optional or
  // has a default. In member_kicked the reason is last and can go. In voice_state_changed the
  // channel is second, so leaving it out moves true into its place, where a u64 is wanted. For an
  // array that is too long, the number is the real count: nine values for eight fields give length
  // 9.
  const Case cases[] = {
      at_end(msg + "]", msg_short),
      at_end(msg + ",[]]", msg_short),
      {msg + ",[],1000]", "ok"},
      {msg + ",[],1000,[4]]", "ok"},
      {msg + ",[],1000,[4],true]", "ok"},
      at_end(msg + ",[],1000,[4],true,1]", "invalid length 9, expected 8 elements in sequence"),
      {R"(["voice_state_changed",4,null,true,false])", "ok"},
      {R"(["voice_state_changed",4,9,true,false,true])", "ok"},
      {R"(["voice_state_changed",4,9,true,false,true,true])", "ok"},
      at_end(R"(["voice_state_changed",4,9,true])", vsc_short),
      // An optional field in the middle still takes its place: null, never left out.
      at_end(R"(["voice_state_changed",4])",
             "invalid length 1, expected struct variant DomainEvent::VoiceStateChanged with 6 elements"),
      at_end(R"(["channels_reordered",1])",
             "invalid length 1, expected struct variant DomainEvent::ChannelsReordered with 3 elements"),
      at_end(R"(["voice_state_changed",4,true,false])", "invalid type: boolean `true`, expected u64"),
      {R"(["member_kicked",1,2])", "ok"},
      {R"(["member_kicked",1,2,""])", "ok"},
      at_end(R"(["member_kicked",1])",
             "invalid length 1, expected struct variant DomainEvent::MemberKicked with 4 elements"),
      {R"(["member_unbanned",1,2])", "ok"},
      at_end(R"(["member_unbanned",1])",
             "invalid length 1, expected struct variant DomainEvent::MemberUnbanned with 3 elements"),
      at_end(R"(["member_disconnected",1,2,3])",
             "invalid length 3, expected struct variant DomainEvent::MemberDisconnected with 4 elements"),
      at_end(R"(["conversation_committed",5,1,7,3])",
             "invalid length 4, expected struct variant DomainEvent::ConversationCommitted with 7 elements"),
      {R"(["conversation_committed",5,1,7,3,"AAE="])", "ok"},
      {R"(["conversation_committed",5,1,7,3,"AAE=",""])", "ok"},
      {R"(["conversation_committed",5,1,7,3,"AAE=",null,[8]])", "ok"},
      at_end(R"(["channels_reordered",1,null])",
             "invalid length 2, expected struct variant DomainEvent::ChannelsReordered with 3 elements"),
      {R"(["channels_reordered",1,null,[3]])", "ok"},
      at_end(R"(["channel_created",7,"general","text"])", "invalid type: string \"general\", expected u64"),
      at_end(R"(["channel_created",7,null,"general","text",[],1])", "invalid length 6, expected 5 elements in sequence"),
      at_end(R"(["emoji_created",1])",
             "invalid length 1, expected struct variant DomainEvent::EmojiCreated with 2 elements"),
  };
  for (const auto& c : cases) check_both<DomainEvent>(c);

  // The array supplies six of the eight fields, and the object leaves out attachments as well. The
  // two must still compare equal, so a field left off the end and a key left out of an object have
  // to end in the same default.
  auto full = read_both<DomainEvent>(msg + ",[],1000]");
  auto object = read_both<DomainEvent>(
      R"({"type":"message_created","message":10,"channel":2,"author":3,"body":{"kind":"plaintext","data":"hi"},)"
      R"("timestamp_ms":1000})");
  EXPECT_TRUE(full == object);
  EXPECT_EQ(debug_string(full),
            R"(MessageCreated { message: MessageId(10), channel: ChannelId(2), author: UserId(3), )"
            R"(body: Plaintext("hi"), attachments: [], timestamp_ms: 1000, mentions: [], mention_everyone: false })");
  auto kicked = read_both<DomainEvent>(R"({"type":"member_kicked","actor":1,"user":2,"reason":""})");
  // An empty reason is a value of its own: the optional is set and holds an empty string, unlike
  // the result of leaving the key out.
  EXPECT_EQ(std::get<DomainEvent::MemberKicked>(kicked.v).reason, std::optional<std::string>(""));
  EXPECT_TRUE(read_both<DomainEvent>(R"(["member_kicked",1,2])") ==
              read_both<DomainEvent>(R"({"type":"member_kicked","actor":1,"user":2})"));
}

// Defaulted fields take their default only when absent: null is read by the field's type.
TEST(Events, NullIsNoAbsenceForDefaultedFields) {
  // The object stays open, so each use appends its extra keys and the closing brace.
  const std::string msg =
      R"({"type":"message_created","message":10,"channel":2,"author":3,"body":{"kind":"plaintext","data":"hi"},)"
      R"("timestamp_ms":1000)";
  auto fails = [](const std::string& json, const std::string& message) {
    return Case{json, message + " at line 1 column " + std::to_string(json.size())};
  };
  // Two kinds of field that may be absent are set against each other. Fields with a default, such
  // as attachments, mentions or self_video, refuse null with the error of their own type. Truly
  // optional ones, such as channel, reason or category, accept null. Turning a defaulted field
  // into an optional one, or the reverse, would flip the outcome of its row.
  const Case cases[] = {
      fails(msg + R"(,"attachments":null})", "invalid type: null, expected a sequence"),
      fails(msg + R"(,"mention_everyone":null})", "invalid type: null, expected a boolean"),
      fails(msg + R"(,"mentions":null})", "invalid type: null, expected a sequence"),
      fails(R"({"type":"member_unbanned","actor":1,"user":2,"timestamp_ms":null})", "invalid type: null, expected u64"),
      fails(R"({"type":"voice_state_changed","user":4,"self_muted":true,"self_deafened":false,"self_video":null})",
            "invalid type: null, expected a boolean"),
      fails(R"({"type":"conversation_committed","conversation":5,"sender":1,"device":7,"epoch":0,"commit":"",)"
            R"("added":null})",
            "invalid type: null, expected a sequence"),
      {R"({"type":"voice_state_changed","user":4,"channel":null,"self_muted":true,"self_deafened":false})", "ok"},
      {R"({"type":"member_kicked","actor":1,"user":2,"reason":null})", "ok"},
      {R"({"type":"channels_reordered","actor":1,"category":null,"channels":[]})", "ok"},
      fails(R"({"type":"server_updated","actor":1,"name":null,"settings":{}})", "invalid type: null, expected a string"),
      fails(R"({"type":"invite_used","actor":1,"invite":{"id":5},"creator":2})", "invalid type: map, expected u64"),
      fails(R"({"type":"file_uploaded","actor":1,"file":5})", "invalid type: integer `5`, expected struct FileMeta"),
      fails(R"({"type":"member_voice_moderated","actor":1,"user":2,"muted":1,"deafened":false})",
            "invalid type: integer `1`, expected a boolean"),
      fails(R"({"type":"bot_removed","actor":1,"user":2,"user":3})", "duplicate field `user`"),
      {R"({"type":"file_deleted","actor":1,"file":2,"uploader":3,"size":9})", "ok"},
  };
  for (const auto& c : cases) check_both<DomainEvent>(c);

  auto mentions = read_both<DomainEvent>(msg + R"(,"mentions":[4,5]})");
  EXPECT_EQ(std::get<DomainEvent::MessageCreated>(mentions.v).mentions, (std::vector<UserId>{UserId(4), UserId(5)}));
  // The body has its data before its kind, so the nested union must also cope with a tag that
  // comes late. The base64 text AQL/ stands for the indexes 0, 16, 11 and 63, whose 24 bits form
  // the bytes 1, 2 and 255.
  auto cipher = read_both<DomainEvent>(
      R"({"type":"message_created","message":1,"channel":2,"author":3,"body":{"data":"AQL/","kind":"mls_ciphertext"},)"
      R"("timestamp_ms":0})");
  EXPECT_TRUE((std::get<DomainEvent::MessageCreated>(cipher.v).body ==
               MessageBody{MessageBody::MlsCiphertext{{1, 2, 255}}}));
  auto moved = read_both<DomainEvent>(
      R"({"type":"voice_state_changed","user":4,"channel":9,"self_muted":true,"self_deafened":false})");
  EXPECT_EQ(std::get<DomainEvent::VoiceStateChanged>(moved.v).channel, std::optional<ChannelId>(ChannelId(9)));
  auto settings = read_both<DomainEvent>(R"({"type":"server_updated","actor":1,"name":"x","settings":{}})");
  // An empty settings object has no required keys and must equal a default-constructed
  // ServerSettings.
  EXPECT_TRUE(std::get<DomainEvent::ServerUpdated>(settings.v).settings == ServerSettings{});
}

TEST(Events, ReactionEmojiRule) {
  // Ends right after the colon, so the caller supplies the emoji as JSON text, quotes included
  // where it is a string.
  const std::string head = R"({"type":"reaction_added","message":10,"channel":2,"user":4,"emoji":)";
  auto with = [&](const std::string& emoji) { return head + emoji + "}"; };
  const std::string refused = "kein gültiges Emoji";
  // Each row breaks the rule in one way: no digits after the prefix, a plus sign,
  // 18446744073709551616 as one more than u64 holds, a capital in the prefix, a keycap mark on a
  // letter, a bare #, a trailing space, empty text, and too many code points. All share one
  // message, which does not say which part failed.
  const std::string refused_texts[] = {
      R"("custom:")",
      R"("custom:+5")",
      R"("custom:18446744073709551616")",
      R"("Custom:5")",
      R"("a⃣")",
      R"("#")",
      R"("👍 ")",
      R"("")",
      R"("😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀")",  // 17 code points
  };
  for (const auto& e : refused_texts) {
    const std::string json = with(e);
    check_both<DomainEvent>({json, refused + " at line 1 column " + std::to_string(json.size())});
  }
  // The counterparts that must pass. Leading zeros are allowed and dropped, so 007 becomes id 7,
  // and the largest u64 still fits. A skin tone or a keycap sequence counts as one emoji although
  // it has several code points. The last row has 16 code points and the last refused one 17, which
  // pins the limit from both sides.
  const std::pair<std::string, std::string> accepted[] = {
      {R"("custom:007")", "Custom(EmojiId(7))"},
      {R"("custom:18446744073709551615")", "Custom(EmojiId(18446744073709551615))"},
      {R"("👍")", R"(Unicode("👍"))"},
      {R"("👍🏽")", R"(Unicode("👍🏽"))"},
      {"\"1\\uFE0F\\u20E3\"", "Unicode(\"1\\u{fe0f}\\u{20e3}\")"},
      {"\"❤\xEF\xB8\x8F\"", "Unicode(\"❤\\u{fe0f}\")"},
      {R"("😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀")", R"(Unicode("😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"))"},
  };
  for (const auto& [e, debug] : accepted) {
    // Checking the debug text covers two things at once: which alternative was chosen, Custom or
    // Unicode, and that the code points arrived unchanged, with U+FE0F and U+20E3 shown as
    // escapes.
    auto ev = read_both<DomainEvent>(with(e));
    EXPECT_EQ(debug_string(ev), "ReactionAdded { message: MessageId(10), channel: ChannelId(2), user: UserId(4), emoji: " +
                                    debug + " }");
  }
  // A non-string is a type error; a repeated key fails before its second value is looked at.
  check_both<DomainEvent>({with("5"), "invalid type: integer `5`, expected a string at line 1 column 69"});
  // The second value has no digits and would be refused as an emoji, so the expected message tells
  // which of the two checks comes first.
  const std::string twice = head + R"("custom:1","emoji":"custom:")" + "}";
  check_both<DomainEvent>({twice, "duplicate field `emoji` at line 1 column " + std::to_string(twice.size())});
  auto removed = read_both<DomainEvent>(R"(["reaction_removed",10,2,4,"custom:60"])");
  EXPECT_EQ(debug_string(removed),
            "ReactionRemoved { message: MessageId(10), channel: ChannelId(2), user: UserId(4), emoji: Custom(EmojiId(60)) }");
}

TEST(Events, ByteFields) {
  // The epoch is the last key written here, and the object stays open for the byte fields that
  // each row appends.
  const std::string head =
      R"({"type":"conversation_committed","conversation":5,"sender":1,"device":7,"epoch":18446744073709551615)";
  auto with = [&](const std::string& rest) { return head + rest + "}"; };
  auto fails = [&](const std::string& rest, const std::string& message) {
    const std::string json = with(rest);
    return Case{json, message + " at line 1 column " + std::to_string(json.size())};
  };
  // Byte fields take standard base64 with exact padding. In AB== the two symbols carry 12 bits for
  // one byte, so the low four bits of the second must be zero. B is index 1 and has one of them
  // set, hence symbol 66 at offset 1. The - and _ of the URL alphabet are refused as symbols 45
  // and 95, and the JSON escape \n arrives as byte 10. Offsets count within the decoded string,
  // while the column refers to the JSON text.
  const Case cases[] = {
      fails(R"(,"commit":"AAE")", "Invalid padding"),
      fails(R"(,"commit":"A")", "Invalid input length: 1"),
      fails(R"(,"commit":"AAAA\n")", "Invalid symbol 10, offset 4."),
      fails(R"(,"commit":"AB==")", "Invalid last symbol 66, offset 1."),
      fails(R"(,"commit":"AAAA-AAA")", "Invalid symbol 45, offset 4."),
      fails(R"(,"commit":"AAE=","welcome":"AA_=")", "Invalid symbol 95, offset 2."),
      fails(R"(,"commit":[0,1])", "invalid type: sequence, expected a string"),
      fails(R"(,"commit":null)", "invalid type: null, expected a string"),
      fails(R"(,"epoch":0)", "duplicate field `epoch`"),
      fails(R"(,"welcome":"")", "missing field `commit`"),
  };
  for (const auto& c : cases) check_both<DomainEvent>(c);

  auto get = [&](const std::string& rest) {
    // The lambda returns by value, so the member outlives the temporary event it is taken from.
    return std::get<DomainEvent::ConversationCommitted>(read_both<DomainEvent>(with(rest)).v);
  };
  // The epoch is read up to u64 max; an empty welcome differs from none.
  EXPECT_EQ(get(R"(,"commit":"")").epoch, UINT64_MAX);
  EXPECT_EQ(get(R"(,"commit":"")").commit, Bytes{});
  EXPECT_EQ(get(R"(,"commit":"AAE=")").welcome, std::nullopt);
  EXPECT_EQ(get(R"(,"commit":"AAE=","welcome":null)").welcome, std::nullopt);
  EXPECT_EQ(get(R"(,"commit":"AAE=","welcome":"")").welcome, std::optional<Bytes>(Bytes{}));
  // The array-like output follows from the bytes: AAE= decodes to 0, 1 and BwA= to 7, 0. Domain
  // events list such bytes in full, whereas the voice events further down show only a length.
  auto full = read_both<DomainEvent>(with(R"(,"commit":"AAE=","welcome":"BwA=","added":[8,9])"));
  EXPECT_EQ(debug_string(full),
            "ConversationCommitted { conversation: ChannelId(5), sender: UserId(1), device: DeviceId(7), "
            "epoch: 18446744073709551615, commit: [0, 1], welcome: Some([7, 0]), added: [DeviceId(8), DeviceId(9)] }");
  EXPECT_EQ(debug_string(read_both<DomainEvent>(with(R"(,"commit":"")"))),
            "ConversationCommitted { conversation: ChannelId(5), sender: UserId(1), device: DeviceId(7), "
            "epoch: 18446744073709551615, commit: [], welcome: None, added: [] }");
  // Here sender, device and epoch are all missing. The message names sender, the first of them in
  // declaration order, even though the later field commit is present.
  EXPECT_EQ(from_text<DomainEvent>(R"({"type":"conversation_committed","conversation":5,"commit":""})"),
            "missing field `sender` at line 1 column 62");

  // Voice byte fields are checked the same way and never shown, whatever their length.
  const Case voice[] = {
      {R"({"kind":"commit","channel":2,"sender":4,"commit":"AAAA-AAA"})",
       "Invalid symbol 45, offset 4. at line 1 column 60"},
      {R"({"kind":"welcome","channel":2,"welcome":"AAE"})", "Invalid padding at line 1 column 46"},
      {R"({"kind":"add_member","channel":2,"user":4,"key_package":5})",
       "invalid type: integer `5`, expected a string at line 1 column 58"},
  };
  for (const auto& c : voice) check_both<VoiceEvent>(c);
  // Sixteen bytes encoded at run time, so the test does not depend on a hand-written base64
  // string. The ticket is then checked twice: its debug form must give nothing but the length, and
  // the stored bytes must number 16.
  const std::string ticket = base64_encode(Bytes{0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  auto ready = read_both<VoiceEvent>(R"({"kind":"ready","channel":2,"sfu":"[::1]:9","ticket":")" + ticket +
                                     R"(","participant":4294967295,"create_group":false})");
  EXPECT_EQ(debug_string(ready),
            R"(Ready { channel: ChannelId(2), sfu: "[::1]:9", ticket: Bytes(16 Byte), participant: 4294967295, )"
            "create_group: false }");
  EXPECT_EQ(std::get<VoiceEvent::Ready>(ready.v).ticket.bytes.size(), 16u);
  // The reader accepts a ticket of any length, here none at all; the length is not checked while
  // reading. The participant 0 is accepted as well, as the lower end next to the u32 maximum used
  // above.
  auto empty_ticket = read_both<VoiceEvent>(R"(["ready",2,"host","",0,true])");
  EXPECT_EQ(debug_string(empty_ticket),
            R"(Ready { channel: ChannelId(2), sfu: "host", ticket: Bytes(0 Byte), participant: 0, create_group: true })");
  // The parentheses matter: Bytes(1534, 7) makes 1534 bytes of value 7, while braces would make a
  // list of two numbers.
  auto welcome = read_both<VoiceEvent>(R"({"kind":"welcome","channel":2,"welcome":")" + base64_encode(Bytes(1534, 7)) +
                                       "\"}");
  EXPECT_EQ(debug_string(welcome), "Welcome { channel: ChannelId(2), welcome: Bytes(1534 Byte) }");
  EXPECT_EQ(debug_string(read_both<VoiceEvent>(R"(["add_member",2,4,"AQ=="])")),
            "AddMember { channel: ChannelId(2), user: UserId(4), key_package: Bytes(1 Byte) }");
  EXPECT_EQ(debug_string(read_both<VoiceEvent>(R"(["commit",2,4,"AQI="])")),
            "Commit { channel: ChannelId(2), sender: UserId(4), commit: Bytes(2 Byte) }");
}

// Nested records keep their own names in errors and debug forms.
TEST(Events, NestedRecordsAndDebugForms) {
  // A failure inside a nested record comes out with the inner message unchanged, without the path
  // that led to it. The position is still that of the outer object's end: column 93 is its closing
  // brace, not the place of the color.
  check_both<DomainEvent>({R"({"type":"role_created","role":{"id":1,"name":"r","color":"red","position":0,"permissions":0}})",
                           "ungültige Farbe red, erwartet #rrggbb at line 1 column 93"});
  check_both<DomainEvent>({R"({"type":"invite_created","actor":1,"invite":{"id":5}})",
                           "missing field `prefix` at line 1 column 53"});
  check_both<DomainEvent>({R"({"type":"role_assigned","user":1,"assignment":{"role":2,"scope":{"type":"galaxy"}}})",
                           "unknown variant `galaxy`, expected one of `server`, `channel`, `category` at line 1 column 83"});
  // With each optional key of the role present, the output shows how the values are wrapped: color
  // and group appear inside Some, and the permission value 1 prints as the name VIEW_CHANNEL
  // rather than as a number.
  auto role = read_both<DomainEvent>(
      R"({"type":"role_updated","role":{"id":1,"name":"r","color":"#ff0010","position":2,"permissions":1,"group":2}})");
  EXPECT_EQ(debug_string(role),
            "RoleUpdated { role: Role { id: RoleId(1), name: \"r\", color: Some(Color { r: 255, g: 0, b: 16 }), "
            "position: 2, permissions: Permissions(VIEW_CHANNEL), group: Some(RoleGroupId(2)) } }");
  auto assigned = read_both<DomainEvent>(
      R"({"type":"role_assigned","user":1,"assignment":{"role":2,"scope":{"type":"channel","id":3}}})");
  EXPECT_EQ(debug_string(assigned),
            "RoleAssigned { user: UserId(1), assignment: RoleAssignment { role: RoleId(2), scope: Channel(ChannelId(3)) } }");
  EXPECT_EQ(debug_string(read_both<DomainEvent>(R"(["file_deleted",1,9,3])")),
            "FileDeleted { actor: UserId(1), file: FileId(9), uploader: UserId(3) }");
  EXPECT_EQ(debug_string(read_both<DomainEvent>(R"(["conversation_left",5,2])")),
            "ConversationLeft { conversation: ChannelId(5), user: UserId(2) }");
  // Nested records take the array form too. The inner array has no tag, because Emoji is a plain
  // record and only the event around it is a union.
  EXPECT_EQ(debug_string(read_both<DomainEvent>(R"(["emoji_created",1,[60,"e",9,false,1]])")),
            "EmojiCreated { actor: UserId(1), emoji: Emoji { id: EmojiId(60), name: \"e\", file: FileId(9), "
            "animated: false, creator: UserId(1) } }");
}

// Random damage to valid events: reading never crashes, and both paths agree on the value or
// on the message, except where a number stands as the tag (a member index on the value path).
template <class U>
int mutate_and_compare(const std::vector<std::string>& frames, std::uint32_t seed) {
  // A mt19937 started from a fixed seed yields the same numbers with any standard library. The
  // frame is picked with % and not with a standard distribution, whose results may differ between
  // libraries. A failing round can therefore be repeated.
  std::mt19937 rng(seed);
  // Mostly characters that JSON gives a meaning, the letters of true, false and null, and some
  // base64 symbols, so that damaged text often remains parseable. The last two bytes are a control
  // character and 0xFF, which cannot occur in valid UTF-8.
  const std::string alphabet = "{}[],:\"\\ 0123456789-.eEtrufalsn=+/AQ\x01\xff";
  int agreed_errors = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = frames[rng() % frames.size()];
    mutate(text, rng, alphabet);
    auto a = read_text<U>(text);
    auto parsed = parse(text);
    // When the general parser refuses the text, the direct reader has to refuse it too. Messages
    // are not compared here, as there is no value to read on the second path.
    if (!parsed) {
      EXPECT_FALSE(a) << text;
      continue;
    }
    auto b = read_value<U>(*parsed);
    // The one permitted difference: text refuses an integer tag, while the value path takes it as
    // a member index and may succeed or fail for another reason. Other wrong tag types, such as
    // null or a fraction, are not skipped and must agree.
    if (!a && a.error().message.ends_with("expected variant identifier") &&
        a.error().message.starts_with("invalid type: integer")) {
      continue;
    }
    if (a.has_value() != b.has_value()) {
      // Exactly one side holds a value at this point, so the condition picks the error of the side
      // that failed.
      ADD_FAILURE() << text << "\n" << (a ? b.error().text() : a.error().text());
    } else if (a) {
      EXPECT_TRUE(*a == *b) << text;
    } else {
      // Only the message is compared, because the text path adds a line and column to its full
      // error text and the value path does not.
      EXPECT_EQ(a.error().message, b.error().message) << text;
      // Counts the rounds in which both paths refused a parseable text, which lets the caller see
      // whether the damage reached the event readers at all.
      ++agreed_errors;
    }
  }
  return agreed_errors;
}

TEST(Events, MutatedEventsAreReadSafelyAndAlike) {
  // The frames mix object and array forms, nested unions, optional nulls, byte fields and a u64 at
  // its maximum, so that a few changed characters can reach many different readers.
  const std::vector<std::string> domain = {
      R"({"type":"message_created","message":10,"channel":2,"author":3,"body":{"kind":"mls_ciphertext",)"
      R"("data":"AQL/"},"attachments":[{"id":1,"name":"a","content_type":"b","size":2}],"timestamp_ms":1000,)"
      R"("mentions":[4,5],"mention_everyone":true})",
      R"(["conversation_committed",5,1,7,18446744073709551615,"AAE=","BwA=",[8,9]])",
      R"({"type":"reaction_added","message":10,"channel":2,"user":4,"emoji":"custom:60"})",
      R"({"type":"channel_created","channel":7,"category":null,"name":"g","kind":{"voice":null},)"
      R"("overrides":[{"target":{"type":"role","id":3},"allow":1,"deny":2}]})",
      R"({"type":"server_updated","actor":1,"name":"x","settings":{"join_policy":"open","sounds":{"mention":8}}})",
  };
  const std::vector<std::string> voice = {
      R"({"kind":"ready","channel":2,"sfu":"h:1","ticket":"AAAAAAAAAAAAAAAAAAAAAA==","participant":1,)"
      R"("create_group":true})",
      R"(["keyframe_request",2,"camera"])",
      R"({"channel":2,"welcome":"AQI=","kind":"welcome"})",
  };
  // Without a lower bound the comparison could pass while testing little, for instance if nearly
  // all damaged texts already failed in the parser. More than 200 of the 4000 rounds must end in
  // an error on both paths. Changing the frames, the alphabet or a seed changes this count.
  EXPECT_GT(mutate_and_compare<DomainEvent>(domain, 7), 200);
  EXPECT_GT(mutate_and_compare<VoiceEvent>(voice, 11), 200);
}

}  // namespace
}  // namespace korvane::wire
