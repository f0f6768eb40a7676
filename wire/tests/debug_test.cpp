/*
 * Pins the exact debug text of ids, records, unions and enums, and checks that write_debug gives
 * up as soon as its sink refuses a write. The refusing sink keeps the pieces it accepted, so one
 * value can be printed repeatedly with the refusal moved one write further each time.
 */
#include <gtest/gtest.h>

#include "korvane/wire/debug.hpp"
#include "korvane/wire/records.hpp"

namespace korvane::wire {
namespace {

// A sink that refuses its k-th write.
class RefusingSink final : public DebugSink {
 public:
  explicit RefusingSink(int refuse_at) : refuse_at_(refuse_at) {}
  bool write(std::string_view text) override {
    // Counts attempts from 1, the refused one included. Only that one attempt fails: a writer that
    // carried on afterwards would have its next piece recorded, and the part count in the test
    // would show it.
    if (++writes_ == refuse_at_) return false;
    out_ += text;
    parts_.emplace_back(text);
    return true;
  }
  const std::string& str() const { return out_; }
  const std::vector<std::string>& parts() const { return parts_; }

 private:
  int refuse_at_;
  int writes_ = 0;
  std::string out_;
  std::vector<std::string> parts_;
};

TEST(Debug, RecordsUnionsAndValues) {
  EXPECT_EQ(debug_string(RolePosition{RoleId(3), 2}), "RolePosition { role: RoleId(3), position: 2 }");
  EXPECT_EQ(debug_string(UserId(18446744073709551615u)), "UserId(18446744073709551615)");
  EXPECT_EQ(debug_string(OverrideTarget{OverrideTarget::Everyone{}}), "Everyone");
  EXPECT_EQ(debug_string(OverrideTarget{OverrideTarget::Role{RoleId(3)}}), "Role(RoleId(3))");
  EXPECT_EQ(debug_string(Scope{Scope::Category{CategoryId(4)}}), "Category(CategoryId(4))");
  EXPECT_EQ(debug_string(MessageBody{MessageBody::MlsCiphertext{}}), "MlsCiphertext([])");
  EXPECT_EQ(debug_string(MessageBody{MessageBody::MlsCiphertext{{1, 2, 255}}}), "MlsCiphertext([1, 2, 255])");
  EXPECT_EQ(debug_string(MessageBody{MessageBody::Plaintext{"a\"b"}}), R"(Plaintext("a\"b"))");
  // Opaque bytes print their length alone, unlike the ciphertext above, which lists its values.
  // The unit stays "Byte" for 0, 1 and 16.
  EXPECT_EQ(debug_string(OpaqueBytes{Bytes(16)}), "Bytes(16 Byte)");
  EXPECT_EQ(debug_string(OpaqueBytes{}), "Bytes(0 Byte)");
  EXPECT_EQ(debug_string(OpaqueBytes{Bytes(1)}), "Bytes(1 Byte)");
  EXPECT_EQ(debug_string(*Color::parse("#ff0010")), "Color { r: 255, g: 0, b: 16 }");
  EXPECT_EQ(debug_string(*ReactionEmoji::parse("custom:60")), "Custom(EmojiId(60))");
  // The input is U+2764 followed by U+FE0F. The heart prints as itself, the variation selector as
  // an escape.
  EXPECT_EQ(debug_string(*ReactionEmoji::parse("\xe2\x9d\xa4\xef\xb8\x8f")), "Unicode(\"\xe2\x9d\xa4\\u{fe0f}\")");
  EXPECT_EQ(debug_string(Permissions::none()), "Permissions(0x0)");
  EXPECT_EQ(debug_string(ChannelKind::voice), "Voice");
  EXPECT_EQ(debug_string(std::optional<RoleGroupId>(RoleGroupId(2))), "Some(RoleGroupId(2))");

  MemberInfo m;
  m.member.user = UserId(4);
  m.profile.username = "ann";
  EXPECT_EQ(debug_string(m),
            "MemberInfo { member: Member { user: UserId(4), assignments: [] }, profile: Profile { username: \"ann\", "
            "display_name: None, about: None, bot: false, avatar: None }, server_muted: false, server_deafened: false }");
  VoiceStateEntry v{UserId(1), VoiceState{ChannelId(2), true, false, false, true}};
  EXPECT_EQ(debug_string(v),
            "VoiceStateEntry { user: UserId(1), state: VoiceState { channel: ChannelId(2), self_muted: true, "
            "self_deafened: false, self_stream: false, self_video: true } }");
  ChannelInfo c{Channel{ChannelId(5), std::nullopt, {}}, "general", ChannelKind::text, 1};
  EXPECT_EQ(debug_string(c),
            "ChannelInfo { channel: Channel { id: ChannelId(5), category: None, overrides: [] }, name: \"general\", "
            "kind: Text, position: 1 }");

  auto settings = read_text<ServerSettings>(R"({"sounds":{"mention":8,"voice_join":3}})");
  ASSERT_TRUE(settings);
  // The sounds print with VoiceJoin first although the JSON names mention first, so the output
  // does not follow input order.
  EXPECT_EQ(debug_string(settings->sounds), "{VoiceJoin: FileId(3), Mention: FileId(8)}");
}

TEST(Debug, ARefusedWriteStopsAtOnce) {
  const RolePosition p{RoleId(3), 2};
  const std::string whole = debug_string(p);
  // The loop ends by itself: if the whole text takes n writes, k = n + 1 is the first refusal
  // never reached, and the sink then holds n = k - 1 parts.
  for (int k = 1;; ++k) {
    RefusingSink sink(k);
    auto r = write_debug(p, sink);
    if (r) {
      EXPECT_EQ(sink.str(), whole);
      EXPECT_EQ(static_cast<int>(sink.parts().size()), k - 1);
      break;
    }
    EXPECT_EQ(static_cast<int>(sink.parts().size()), k - 1);
    EXPECT_TRUE(whole.starts_with(sink.str()));
  }
}

}  // namespace
}  // namespace korvane::wire
