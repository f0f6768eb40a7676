/*
 * Pins down the exact JSON text of messages and of the shared writers. Whole strings are compared,
 * so a different key order, another escape or an extra optional key makes a test fail. The writer
 * tests open and close the surrounding object themselves, because the functions add only entries
 * or values to it.
 */
#include <gtest/gtest.h>

#include "korvane/core/message.hpp"
#include "korvane/core/writers.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvane::core {
namespace {

std::string json(const Message& m) {
  wire::JsonWriter w;
  m.serialize(w);
  return w.take();
}

// Fills the fields that are written for each message and leaves the optional ones at their
// defaults, so a test adds just the part it is about.
Message plain(std::string text) {
  Message m;
  m.id = MessageId{901};
  m.channel = ChannelId{12};
  m.author = UserId{5};
  m.body = MessageBody::Plaintext{std::move(text)};
  m.timestamp_ms = 1700000000000;
  return m;
}

TEST(MessageJson, MinimalKeysInOrder) {
  EXPECT_EQ(json(plain("Hallo")),
            R"({"id":901,"channel":12,"author":5,"body":{"kind":"plaintext","data":"Hallo"},"timestamp_ms":1700000000000})");
}

TEST(MessageJson, EmptyTextAndEscapes) {
  EXPECT_EQ(json(plain("")), R"({"id":901,"channel":12,"author":5,"body":{"kind":"plaintext","data":""},"timestamp_ms":1700000000000})");
  EXPECT_EQ(json(plain("a\"b\\c\nd\te\x01" "f/ä😀")),
            "{\"id\":901,\"channel\":12,\"author\":5,\"body\":{\"kind\":\"plaintext\",\"data\":"
            "\"a\\\"b\\\\c\\nd\\te\\u0001f/ä😀\"},\"timestamp_ms\":1700000000000}");
}

// The flag stands on its own: with an empty list it is written without a mentions key.
TEST(MessageJson, MentionEveryoneWithoutMentions) {
  Message m = plain("x");
  m.mention_everyone = true;
  EXPECT_EQ(json(m), R"({"id":901,"channel":12,"author":5,"body":{"kind":"plaintext","data":"x"},"timestamp_ms":1700000000000,"mention_everyone":true})");
}

TEST(MessageJson, EveryMemberAndCiphertext) {
  Message m;
  // The largest 64-bit value must come out digit for digit; a detour through a double would round
  // it.
  m.id = MessageId{18446744073709551615ull};
  m.channel = ChannelId{3};
  m.author = UserId{4};
  // Four bytes make one full group of three and one byte left over, so the expected text covers
  // both the plain part AAH7 and the padded part /w==.
  m.body = MessageBody::MlsCiphertext{{0x00, 0x01, 0xfb, 0xff}};
  m.attachments = {Attachment{FileId{8}, "bild \"1\".png", "image/png", 1024}, Attachment{FileId{2}, "", "", 0}};
  m.timestamp_ms = 0;
  // The ids are not in numeric order, so the expected [9,1] shows that the list is not sorted.
  m.mentions = {UserId{9}, UserId{1}};
  m.mention_everyone = true;
  // The second reaction has no users and must still give an empty users array.
  m.reactions = {Reaction{ReactionEmoji::Custom{EmojiId{42}}, {UserId{7}, UserId{3}}},
                 Reaction{ReactionEmoji::Unicode{"👍🏽"}, {}}};
  EXPECT_EQ(json(m),
            R"({"id":18446744073709551615,"channel":3,"author":4,"body":{"kind":"mls_ciphertext","data":"AAH7/w=="},)"
            R"("attachments":[{"id":8,"name":"bild \"1\".png","content_type":"image/png","size":1024},)"
            R"({"id":2,"name":"","content_type":"","size":0}],"timestamp_ms":0,"mentions":[9,1],"mention_everyone":true,)"
            R"("reactions":[{"emoji":"custom:42","users":[7,3]},{"emoji":"👍🏽","users":[]}]})");
}

// Empty ciphertext keeps its kind and gives an empty data string.
TEST(MessageJson, EmptyCiphertext) {
  Message m = plain("");
  m.body = MessageBody::MlsCiphertext{};
  EXPECT_EQ(json(m), R"({"id":901,"channel":12,"author":5,"body":{"kind":"mls_ciphertext","data":""},"timestamp_ms":1700000000000})");
}

// The shared entries, written into one object as a request body or the view would.
TEST(Writers, EntriesInAnObject) {
  wire::JsonWriter w;
  w.begin_object().field("name", "x");
  // all() appears as 4194303, which is 2^22 - 1, so the expected text has to change when all()
  // gains a bit.
  serialize_overrides(w, std::vector<Override>{
                             {OverrideTarget::Everyone{}, Permissions::from_bits_truncate(1), Permissions::none()},
                             {OverrideTarget::Role{RoleId{5}}, Permissions::all(), Permissions::from_bits_truncate(4)},
                             {OverrideTarget::Member{UserId{18446744073709551615ull}}, Permissions::none(), Permissions::all()}});
  serialize_scope(w, Scope{Scope::Category{CategoryId{3}}});
  serialize_kind(w, ChannelKind::voice);
  serialize_color(w, Color{0xA1, 0x0B, 0xC3});
  w.end_object();
  EXPECT_EQ(w.str(),
            R"({"name":"x","overrides":[{"target":{"type":"everyone"},"allow":1,"deny":0},)"
            R"({"target":{"type":"role","id":5},"allow":4194303,"deny":4},)"
            R"({"target":{"type":"member","id":18446744073709551615},"allow":0,"deny":4194303}],)"
            R"("scope":{"type":"category","id":3},"kind":"voice","color":"#a10bc3"})");
}

TEST(Writers, FirstEntriesAndEmptyForms) {
  struct Case {
    void (*write)(wire::JsonWriter&);
    const char* expected;
  };
  const Case cases[] = {
      {[](wire::JsonWriter& w) { serialize_overrides(w, {}); }, R"({"overrides":[]})"},
      {[](wire::JsonWriter& w) { serialize_scope(w, Scope{Scope::Server{}}); }, R"({"scope":{"type":"server"}})"},
      {[](wire::JsonWriter& w) { serialize_scope(w, Scope{Scope::Channel{ChannelId{7}}}); },
       R"({"scope":{"type":"channel","id":7}})"},
      {[](wire::JsonWriter& w) { serialize_kind(w, ChannelKind::text); }, R"({"kind":"text"})"},
      {[](wire::JsonWriter& w) { serialize_color(w, std::nullopt); }, R"({"color":null})"},
      {[](wire::JsonWriter& w) { serialize_color(w, Color{0, 0, 0}); }, R"({"color":"#000000"})"},
      {[](wire::JsonWriter& w) {
         w.key("emoji");
         // The id is read as a number and printed again, so the leading zeros of 007 are lost.
         serialize_emoji(w, *ReactionEmoji::parse("custom:007"));
       },
       R"({"emoji":"custom:7"})"},
  };
  // A fresh writer for each case puts the entry first in its object, where no comma may come
  // before it.
  for (const auto& t : cases) {
    wire::JsonWriter w;
    w.begin_object();
    t.write(w);
    w.end_object();
    EXPECT_EQ(w.str(), t.expected);
  }
}

}  // namespace
}  // namespace korvane::core
