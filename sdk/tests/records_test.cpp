// Reading the REST answer records (object and array forms, unknown keys, null versus absent)
// and the JSON forms handed to the UI.
#include <gtest/gtest.h>

#include "korvane/sdk/api_records.hpp"
#include "korvane/wire/json_value.hpp"

namespace korvane::sdk {
namespace {

// Reads on both paths (straight from the text, and from a parsed value as the client does)
// and checks that they agree; returns the value path's result.
template <class T>
wire::Read<T> read_both(const std::string& text) {
  // Both routes see the same text, and the parse has to succeed even for cases that are expected
  // to be unreadable. A case text must therefore be well-formed JSON that is wrong only as a
  // record. Repeated keys have to survive the parse as well, or the value path could not refuse
  // them.
  auto from_text = wire::read_text<T>(text);
  auto parsed = wire::parse(text);
  EXPECT_TRUE(parsed) << text;
  // The failed expectation above already marks the test, so this only keeps an empty result from
  // being dereferenced below.
  if (!parsed) return std::unexpected(parsed.error());
  auto from_value = wire::read_value<T>(*parsed);
  // Only success or failure is compared here. Two different error messages for one text pass
  // unnoticed, so tests that care about the wording check it themselves.
  EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
  if (from_text && from_value) {
    EXPECT_TRUE(*from_text == *from_value) << text;
  }
  return from_value;
}

// One text and what it reads as; none: unreadable.
template <class T>
struct ReadCase {
  std::string text;
  std::optional<T> expected;
};

// N is deduced from the array reference, so a table is passed without its length and cannot decay
// to a pointer.
template <class T, std::size_t N>
void check_reads(const ReadCase<T> (&cases)[N]) {
  for (const auto& c : cases) {
    // Failures in this loop all come from the same few lines; the trace adds the JSON text that
    // tells the cases apart.
    SCOPED_TRACE(c.text);
    auto r = read_both<T>(c.text);
    if (c.expected) {
      // Stops before the result is dereferenced. The assertion leaves only this function, so the
      // rest of the table is skipped while the calling test goes on.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

// Works for any record with a serialize member that takes the writer. Invites are written by the
// free function serialize_invite and do not come through here.
template <class T>
std::string ui_form(const T& record) {
  wire::JsonWriter w;
  record.serialize(w);
  return w.take();
}

const std::string kBody = R"({"kind":"plaintext","data":"hi"})";

// The text in rest is placed directly before the closing brace, so it is either empty or starts
// with a comma. Passing ,"id":1 yields an object with two id keys, which is how the repeated-key
// case is made.
std::string message(const std::string& rest) {
  return R"({"id":1,"channel":2,"author":3,"body":)" + kBody + R"(,"timestamp_ms":4)" + rest + "}";
}

TEST(MessageRecord, ObjectAndArrayForms) {
  // The initialisers follow the member order, which is also the order of the array form: id,
  // channel, author, body, attachments, time, mentions, mention_everyone, reactions. Attachments
  // stand before the time, although they may be left out of the object form.
  Message minimal{MessageId(1), ChannelId(2), UserId(3), MessageBody{MessageBody::Plaintext{"hi"}}, {}, 4, {}, false, {}};
  Message full = minimal;
  full.attachments = {Attachment{FileId(9), "a.png", "image/png", 10}};
  full.mentions = {UserId(5)};
  full.mention_everyone = true;
  // The escaped bytes are the UTF-8 form of the thumbs-up sign that the texts below contain
  // literally, so both sides compare equal only while this source is read as UTF-8.
  full.reactions = {Reaction{*ReactionEmoji::parse("custom:7"), {UserId(1), UserId(2)}},
                    Reaction{*ReactionEmoji::parse("\xF0\x9F\x91\x8D"), {}}};

  // Unknown keys are skipped at each level shown, nested values included, and object and array
  // forms may be mixed within one record. Missing attachments, mentions or reactions read as
  // empty, yet null for attachments or mention_everyone is refused. The array form may stop after
  // the time but cannot leave a gap: in [1,2,3,body,4] the 4 lands in the attachments position. A
  // repeated key fails even when both values agree.
  const ReadCase<Message> cases[] = {
      {message(""), minimal},
      {R"({"x":[1,{"y":2}],"timestamp_ms":4,"body":{"data":"hi","kind":"plaintext","z":0},"author":3,"channel":2,"id":1})",
       minimal},
      {message(R"(,"attachments":[{"id":9,"name":"a.png","content_type":"image/png","size":10,"w":1}],"mentions":[5],)"
               R"("mention_everyone":true,"reactions":[{"emoji":"custom:7","users":[1,2],"q":0},["👍",[]]])"),
       full},
      {R"([1,2,3,{"kind":"plaintext","data":"hi"},[],4])", minimal},
      {R"([1,2,3,["plaintext","hi"],[[9,"a.png","image/png",10]],4,[5],true,[["custom:7",[1,2]],["👍",[]]]])", full},
      {R"([1,2,3,{"kind":"plaintext","data":"hi"},4])", std::nullopt},  // attachments must be given before the time
      {R"({"id":1,"channel":2,"author":3,"body":)" + kBody + "}", std::nullopt},
      {message(R"(,"id":1)"), std::nullopt},
      {R"({"id":-1,"channel":2,"author":3,"body":)" + kBody + R"(,"timestamp_ms":4})", std::nullopt},
      {R"({"id":1.5,"channel":2,"author":3,"body":)" + kBody + R"(,"timestamp_ms":4})", std::nullopt},
      {message(R"(,"attachments":null)"), std::nullopt},
      {message(R"(,"mention_everyone":null)"), std::nullopt},
      {message(R"(,"reactions":[{"emoji":"","users":[]}])"), std::nullopt},
      {message(R"(,"reactions":[{"emoji":"custom:7"}])"), std::nullopt},
      {message(R"(,"attachments":[{"id":9,"name":"a","content_type":"t"}])"), std::nullopt},
  };
  check_reads(cases);
}

TEST(MessageRecord, BodyAndEmojiRules) {
  // The body goes last so that a complete and otherwise valid message surrounds it; a failure can
  // then only come from the body.
  auto body_of = [](const std::string& body) {
    return read_both<Message>(R"({"id":1,"channel":2,"author":3,"timestamp_ms":4,"body":)" + body + "}");
  };
  // Here data precedes kind, so the reader has to hold the string until it knows whether it is
  // plain text or base64. AAE= decodes to the bytes 00 01, and the usual key order below must give
  // the same body.
  auto cipher = body_of(R"({"data":"AAE=","kind":"mls_ciphertext"})");
  ASSERT_TRUE(cipher) << cipher.error().text();
  EXPECT_EQ(cipher->body, (MessageBody{MessageBody::MlsCiphertext{{0x00, 0x01}}}));
  EXPECT_EQ(body_of(R"({"kind":"mls_ciphertext","data":"AAE="})")->body, cipher->body);
  // The first two are base64 errors: AAE lacks its padding, and AAF= leaves non-zero bits behind
  // the second byte. The others lack a key, name an unknown kind, give a number as data or repeat
  // kind.
  for (const char* bad : {R"({"kind":"mls_ciphertext","data":"AAE"})", R"({"kind":"mls_ciphertext","data":"AAF="})",
                          R"({"kind":"plaintext"})", R"({"data":"x"})", R"({"kind":"html","data":"x"})",
                          R"({"kind":"plaintext","data":5})", R"({"kind":"plaintext","kind":"plaintext","data":""})"}) {
    EXPECT_FALSE(body_of(bad)) << bad;
  }

  // The table above only shows that an empty emoji fails. This reads the reaction on its own to
  // pin the message as well.
  auto empty_emoji = wire::read_value<Reaction>(*wire::parse(R"({"emoji":"","users":[]})"));
  ASSERT_FALSE(empty_emoji);
  EXPECT_EQ(empty_emoji.error().message, "kein gültiges Emoji");
}

TEST(DeviceRecords, CountsBytesAndLists) {
  const wire::Bytes key{0x00, 0x01};
  // A null key_packages and a missing one both read as none. The count has to fit 32 bits:
  // 4294967295 is accepted and 4294967296 refused instead of wrapping to 0. An empty signature_key
  // is a valid empty byte string, whereas missing padding, stray trailing bits or a blank inside
  // the base64 make the record unreadable.
  const ReadCase<DeviceInfo> devices[] = {
      {R"({"id":1,"user":2,"signature_key":"AAE=","key_packages":3,"created_ms":4})",
       DeviceInfo{DeviceId(1), UserId(2), key, 3, 4}},
      {R"({"id":1,"user":2,"signature_key":"AAE=","key_packages":null,"created_ms":4,"more":true})",
       DeviceInfo{DeviceId(1), UserId(2), key, std::nullopt, 4}},
      {R"({"id":1,"user":2,"signature_key":"","created_ms":4})", DeviceInfo{DeviceId(1), UserId(2), {}, std::nullopt, 4}},
      {R"([1,2,"AAE=",4294967295,4])", DeviceInfo{DeviceId(1), UserId(2), key, 4294967295u, 4}},
      {R"({"id":1,"user":2,"signature_key":"AAE=","key_packages":4294967296,"created_ms":4})", std::nullopt},
      {R"({"id":1,"user":2,"signature_key":"AAE","created_ms":4})", std::nullopt},
      {R"({"id":1,"user":2,"signature_key":"AAF=","created_ms":4})", std::nullopt},
      {R"({"id":1,"user":2,"signature_key":"AA E=","created_ms":4})", std::nullopt},
      {R"({"id":1,"user":2,"signature_key":"AAE="})", std::nullopt},
  };
  check_reads(devices);

  // One list may mix object and array elements. The text /w== is the single byte FF, and an empty
  // string gives an empty package, not an error.
  auto claimed = read_both<std::vector<ClaimedKeyPackage>>(R"([{"user":1,"device":2,"key_package":"/w=="},[3,4,""]])");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed, (std::vector<ClaimedKeyPackage>{{UserId(1), DeviceId(2), {0xFF}}, {UserId(3), DeviceId(4), {}}}));
  // One incomplete element makes the whole list unreadable; the good element before it is not
  // returned.
  EXPECT_FALSE(read_both<std::vector<ClaimedKeyPackage>>(R"([{"user":1,"device":2,"key_package":"/w=="},{"user":1}])"));

  // Kept without braces so that optional members can be appended to it. AQ== is the single byte
  // 01.
  const std::string commit = R"("epoch":5,"sender":1,"device":2,"commit":"AQ==")";
  auto plain = read_both<CommitEntry>("{" + commit + "}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (CommitEntry{5, UserId(1), DeviceId(2), {1}, std::nullopt, {}}));
  // For welcome, null means the same as leaving the key out.
  EXPECT_EQ(*read_both<CommitEntry>("{" + commit + R"(,"welcome":null})"), *plain);
  auto added = read_both<CommitEntry>("{" + commit + R"(,"welcome":"","added":[7,8]})");
  ASSERT_TRUE(added);
  // An empty string is a welcome that is present with zero bytes, and it must stay distinct from
  // no welcome at all.
  EXPECT_EQ(added->welcome, std::optional<wire::Bytes>(wire::Bytes()));
  EXPECT_EQ(added->added, (std::vector<DeviceId>{DeviceId(7), DeviceId(8)}));
  // The list added has a default when its key is missing, but unlike welcome it does not accept
  // null.
  EXPECT_FALSE(read_both<CommitEntry>("{" + commit + R"(,"added":null})"));
  // The array may end before added, which then reads as empty.
  EXPECT_TRUE(read_both<CommitEntry>(R"([5,1,2,"AQ==",null])"));
}

TEST(SessionRecord, Forms) {
  EXPECT_EQ(*read_both<SessionInfo>(R"({"current":true,"id":3,"created_ms":9,"ua":"x"})"), (SessionInfo{3, 9, true}));
  EXPECT_EQ(*read_both<SessionInfo>(R"([3,9,false])"), (SessionInfo{3, 9, false}));
  // There is no default for current: a session that does not say whether it is the current one is
  // refused, not taken as false.
  EXPECT_FALSE(read_both<SessionInfo>(R"({"id":3,"created_ms":9})"));
  EXPECT_FALSE(read_both<SessionInfo>(R"({"id":3,"id":4,"created_ms":9,"current":true})"));
}

TEST(InviteAndBot, UiForms) {
  // Here expires_ms and max_uses are missing while role is null. All three read as none, and the
  // UI form below spells each of them out as null.
  auto invite = read_both<Invite>(R"({"id":4,"prefix":"ab","creator":1,"created_ms":5,"uses":2,"role":null,"x":1})");
  ASSERT_TRUE(invite);
  // One writer serves both serialisations. After take() it starts again from nothing, as the
  // second expected text holds only the second invite.
  wire::JsonWriter w;
  serialize_invite(*invite, w);
  EXPECT_EQ(w.take(),
            R"({"id":4,"prefix":"ab","creator":1,"created_ms":5,"expires_ms":null,"max_uses":null,"uses":2,"role":null})");
  invite->expires_ms = 6;
  invite->max_uses = 7;
  invite->role = RoleId(8);
  serialize_invite(*invite, w);
  EXPECT_EQ(w.take(), R"({"id":4,"prefix":"ab","creator":1,"created_ms":5,"expires_ms":6,"max_uses":7,"uses":2,"role":8})");

  const std::string stats = R"({"connections_open":1,"connections_total":2,"messages_sent":3})";
  const std::string bare = R"({"id":9,"username":"robo","created_by":1,"created_ms":5,"stats":)" + stats + "}";
  const std::string with_nulls =
      R"({"id":9,"username":"robo","created_by":1,"created_ms":5,"user":null,"registered_ms":null,"extra":{},"stats":)" +
      stats + "}";
  // Both inputs must end in this one form: missing optional members appear as null, also inside
  // stats, the unknown extra is dropped, and the key order is that of the record.
  const std::string expected_form =
      R"({"id":9,"username":"robo","created_by":1,"created_ms":5,"user":null,"registered_ms":null,)"
      R"("stats":{"connections_open":1,"connections_total":2,"last_connected_ms":null,"last_disconnected_ms":null,"messages_sent":3,"last_message_ms":null}})";
  for (const auto& text : {bare, with_nulls}) {
    auto bot = read_both<Bot>(text);
    ASSERT_TRUE(bot) << bot.error().text();
    EXPECT_EQ(ui_form(*bot), expected_form);
  }

  // The token comes first in the answer but last in the UI form, so the output order does not
  // depend on the order of the input.
  auto created = read_both<CreatedBot>(
      R"({"token":"geheim","bot":{"id":9,"username":"robo","created_by":1,"created_ms":5,"user":12,"registered_ms":6,)"
      R"("stats":{"connections_open":1,"connections_total":2,"last_connected_ms":7,"last_disconnected_ms":8,"messages_sent":3,"last_message_ms":9}}})");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(ui_form(*created),
            R"({"bot":{"id":9,"username":"robo","created_by":1,"created_ms":5,"user":12,"registered_ms":6,)"
            R"("stats":{"connections_open":1,"connections_total":2,"last_connected_ms":7,"last_disconnected_ms":8,"messages_sent":3,"last_message_ms":9}},"token":"geheim"})");

  // The std::string wrappers give the braced list a single element type, since the first entry is
  // a concatenated string and the others are literals. The cases lack the username, lack stats,
  // overflow a 32-bit count, and give stats without its counts.
  for (const std::string& bad :
       {R"({"id":9,"created_by":1,"created_ms":5,"stats":)" + stats + "}",
        std::string(R"({"id":9,"username":"robo","created_by":1,"created_ms":5})"),
        std::string(R"({"id":9,"username":"robo","created_by":1,"created_ms":5,"stats":{"connections_open":4294967296,"connections_total":2,"messages_sent":3}})"),
        std::string(R"({"id":9,"username":"robo","created_by":1,"created_ms":5,"stats":{}})")}) {
    EXPECT_FALSE(read_both<Bot>(bad)) << bad;
  }
  EXPECT_FALSE(read_both<std::vector<Bot>>(bare));  // a list must be an array
  EXPECT_FALSE(read_both<CreatedInvite>(R"({"invite":{"id":4,"prefix":"ab","creator":1,"created_ms":5,"uses":2}})"));
}

TEST(FileRecords, UsagesEntriesAndStorage) {
  using U = FileUsage;
  // The type may stand anywhere in the object, so fields read before it have to be kept until the
  // variant is known. Fields foreign to the variant are ignored in object form: server_icon passes
  // with a channel that is not even a number. The array form is strict, with the type first and no
  // surplus element, so ["server_icon",1] is refused.
  const ReadCase<FileUsage> usages[] = {
      {R"({"type":"attachment","channel":3,"message":9})", U{U::Attachment{ChannelId(3), MessageId(9)}}},
      {R"({"message":9,"channel":3,"type":"attachment"})", U{U::Attachment{ChannelId(3), MessageId(9)}}},
      {R"({"channel":3,"type":"attachment","x":null,"message":9})", U{U::Attachment{ChannelId(3), MessageId(9)}}},
      {R"(["attachment",3,9])", U{U::Attachment{ChannelId(3), MessageId(9)}}},
      {R"({"user":5,"type":"avatar"})", U{U::Avatar{UserId(5)}}},
      {R"(["emoji",6])", U{U::Emoji{EmojiId(6)}}},
      {R"({"type":"server_icon","channel":"anything"})", U{U::ServerIcon{}}},
      {R"(["server_sound"])", U{U::ServerSound{}}},
      {R"({"type":"banner"})", std::nullopt},
      {R"({"channel":3,"message":9})", std::nullopt},
      {R"({"type":"avatar","type":"avatar","user":5})", std::nullopt},
      {R"({"type":"attachment","channel":3})", std::nullopt},
      {R"({"type":"avatar","user":-5})", std::nullopt},
      {R"({"type":7})", std::nullopt},
      {R"(["server_icon",1])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("avatar")", std::nullopt},
  };
  check_reads(usages);
  // Pins the full message, including the order in which the known variants are listed.
  auto unknown = wire::read_value<FileUsage>(*wire::parse(R"({"type":"banner"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "unknown variant `banner`, expected one of `attachment`, `avatar`, `emoji`, `server_icon`, `server_sound`");

  // Has no braces because the metadata lies flat among the entry's own keys instead of in a nested
  // object. This lets usages be put before or after it.
  const std::string meta =
      R"("id":1,"uploader":2,"name":"a b.png","content_type":"image/png","size":3,"sha256":"ff","created_ms":4)";
  auto entries = read_both<std::vector<FileEntry>>(
      "[{" + meta + R"(,"usages":[]},{"usages":[{"type":"server_icon"},["avatar",2]],"x":1,)" + meta + "}]");
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_TRUE((*entries)[0].usages.empty());
  EXPECT_EQ((*entries)[1].meta.name, "a b.png");
  // Written out, the metadata comes first and usages last whatever the input order, and the usage
  // given as ["avatar",2] turns into its object form.
  EXPECT_EQ(ui_form((*entries)[1]),
            R"({"id":1,"uploader":2,"name":"a b.png","content_type":"image/png","size":3,"sha256":"ff","created_ms":4,)"
            R"("usages":[{"type":"server_icon"},{"type":"avatar","user":2}]})");
  EXPECT_EQ(ui_form(FileUsage{U::Attachment{ChannelId(3), MessageId(9)}}),
            R"({"type":"attachment","channel":3,"message":9})");
  EXPECT_EQ(ui_form(FileUsage{U::Emoji{EmojiId(6)}}), R"({"type":"emoji","emoji":6})");
  EXPECT_FALSE(read_both<std::vector<FileEntry>>("[{" + meta + "}]"));  // no usages
  EXPECT_FALSE(read_both<std::vector<FileEntry>>(R"([{"id":1,"usages":[]}])"));
  EXPECT_FALSE(read_both<std::vector<FileEntry>>("[{" + meta + R"(,"usages":[{"type":"banner"}]}])"));
  // All seven metadata values and the usages are there in order, yet an entry has no array form:
  // only objects are accepted.
  EXPECT_FALSE(read_both<FileEntry>(R"([1,2,"a","t",3,"ff",4,[]])"));

  auto only_used = read_both<StorageUsage>(R"({"used_bytes":1024})");
  ASSERT_TRUE(only_used);
  // A missing max_storage is accepted in object form and written back as null.
  EXPECT_EQ(*only_used, (StorageUsage{1024, std::nullopt}));
  EXPECT_EQ(ui_form(*only_used), R"({"used_bytes":1024,"max_storage":null})");
  EXPECT_EQ(ui_form(*read_both<StorageUsage>(R"([5,10])")), R"({"used_bytes":5,"max_storage":10})");
  EXPECT_EQ(*read_both<StorageUsage>(R"([5,null])"), (StorageUsage{5, std::nullopt}));
  // The array form is stricter than the object form here: the limit must be given, if only as
  // null, so [5] fails while [5,null] reads.
  EXPECT_FALSE(read_both<StorageUsage>(R"([5])"));
  EXPECT_FALSE(read_both<StorageUsage>(R"({"max_storage":10})"));
}

TEST(ReactionPath, PercentEncodesTheEmojiText) {
  EXPECT_EQ(reaction_path(ChannelId(1), MessageId(2), *ReactionEmoji::parse("custom:42")),
            "/channels/1/messages/2/reactions/custom%3A42");
  // The custom id is kept as a number, so the leading zeros of 007 are gone from the path.
  EXPECT_EQ(reaction_path(ChannelId(1), MessageId(2), *ReactionEmoji::parse("custom:007")),
            "/channels/1/messages/2/reactions/custom%3A7");
  EXPECT_EQ(reaction_path(ChannelId(1), MessageId(2), *ReactionEmoji::parse("\xF0\x9F\x91\x8D")),
            "/channels/1/messages/2/reactions/%F0%9F%91%8D");
  // This keycap emoji starts with a plain #, which would begin the URL fragment and cut the path
  // short if it were sent unescaped.
  EXPECT_EQ(reaction_path(ChannelId(1), MessageId(2), *ReactionEmoji::parse("#\xEF\xB8\x8F\xE2\x83\xA3")),
            "/channels/1/messages/2/reactions/%23%EF%B8%8F%E2%83%A3");
  // Letters, digits and the four marks - . _ ~ pass unchanged. A blank becomes %20, not the plus
  // sign used in form-encoded queries.
  EXPECT_EQ(percent_encode("Az09-._~ /?#%"), "Az09-._~%20%2F%3F%23%25");
}

}  // namespace
}  // namespace korvane::sdk
