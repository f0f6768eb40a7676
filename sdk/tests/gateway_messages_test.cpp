/*
 * Checks the JSON text of gateway messages in both directions: what ServerMessage::from_json makes
 * of a frame, and what ClientMessage::to_json writes. The reading side is table-driven: verdict
 * turns each outcome, success or failure, into one string, so good and broken frames share a table
 * and a single comparison. Snapshots are too large for such strings and are compared as parsed
 * values in a test of their own. Since verdict cuts the position off an error, exact lines and
 * columns are pinned separately. The tests share no mutable state and need no particular order.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "korvane/sdk/gateway_messages.hpp"

namespace korvane::sdk {
namespace {

// Smallest snapshot used here that still reads successfully: the lists may be empty, but they are
// present. The name is checked after parsing, so changing it means changing that expectation too.
constexpr const char* kSnapshot =
    R"({"name":"Hafen","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[]})";

// Splices the snapshot in as raw text without parsing it, so a caller can pass a deliberately
// incomplete one. The tag comes before the content here; the opposite order has to be built by
// hand.
std::string ready_with(const std::string& snapshot) {
  return R"({"op":"ready","d":{"user":4,"snapshot":)" + snapshot + "}}";
}

// The reader's verdict on one frame: the debug form of the message, or "ERR " and the
// message without its position suffix (the suffix itself is checked for its form).
std::string verdict(const std::string& text) {
  auto m = ServerMessage::from_json(text);
  if (m) return debug_form(*m);
  // The first group is greedy, so only the last " at line N column M" is split off, even if the
  // message itself held similar words. Being static, the pattern is compiled once and not for each
  // frame.
  static const std::regex suffix(R"((.*) at line (\d+) column (\d+)$)");
  // The matches point into the error string held by m, so m has to stay alive until parts[1] has
  // been copied out.
  std::smatch parts;
  // No expected string in the table starts with this prefix, so an error that lacks its position
  // fails the comparison instead of passing unnoticed.
  if (!std::regex_match(m.error(), parts, suffix)) return "UNPOSITIONED " + m.error();
  return "ERR " + parts[1].str();
}

struct Frame {
  std::string text;
  // Written in verdict's format: the debug form for a frame that reads, or "ERR " plus the message
  // without its position.
  std::string expected;
};

// Pins accepted shapes as well as exact error wording. A frame may be an object with its keys in
// either order or a two-element array, unknown keys are skipped, and a repeated `op` or `d` is an
// error even when both values agree. A missing `d` is fine only for heartbeat_ack, which carries
// no content.
TEST(ServerMessageTest, EdgeFrames) {
  // The tail of the unknown-variant message, in the order the reader lists the names. A new
  // message kind changes this text.
  const std::string units = "`hello`, `ready`, `heartbeat_ack`, `dispatch`, `resync`, `invalid_session`, `voice`";
  const std::string hello = "Hello { protocol_version: 1, heartbeat_interval_ms: 15 }";
  // Key order matters for nested tags. With `op` first, an event `type` of 1 is refused as an
  // identifier; with `d` first, the same 1 is taken as a variant index and gives MemberLeft, while
  // 41 is out of range because indexes run from 0 to 40. The last rows pin the nesting limit: the
  // outer object plus 126 arrays makes 127 levels and is read, while 127 arrays make 128 levels
  // and fail.
  const std::vector<Frame> frames = {
      {R"({"op":"heartbeat_ack"})", "HeartbeatAck"},
      {R"({"op":"heartbeat_ack","d":null})", "HeartbeatAck"},
      {R"({"d":null,"op":"heartbeat_ack"})", "HeartbeatAck"},
      {R"({"op":"heartbeat_ack","d":{}})", "ERR invalid type: map, expected unit variant ServerMessage::HeartbeatAck"},
      {R"({"op":"hello","d":{"protocol_version":1,"heartbeat_interval_ms":15}})", hello},
      {R"({"t":3,"d":{"heartbeat_interval_ms":15,"protocol_version":1},"x":[1,{}],"op":"hello","y":null})", hello},
      {R"({"op":"hello"})", "ERR missing field `d`"},
      {R"({"op":"voice"})", "ERR missing field `d`"},
      {R"({"d":null})", "ERR missing field `op`"},
      {R"({})", "ERR missing field `op`"},
      {R"({"op":"Hello","d":{}})", "ERR unknown variant `Hello`, expected one of " + units},
      {R"({"op":"ping","d":{}})", "ERR unknown variant `ping`, expected one of " + units},
      {R"({"op":{"hello":null},"d":{"protocol_version":1,"heartbeat_interval_ms":15}})", hello},
      {R"({"op":{"hello":1},"d":{}})", "ERR invalid type: integer `1`, expected unit"},
      {R"({"op":{},"d":{}})", "ERR expected value"},
      {R"({"op":7,"d":{}})", "ERR expected value"},
      {R"([{"hello":null},{"protocol_version":1,"heartbeat_interval_ms":15}])",
       "ERR invalid type: map, expected variant identifier"},
      {R"(["hello",{"protocol_version":1,"heartbeat_interval_ms":15}])", hello},
      {R"(["heartbeat_ack"])", "ERR invalid length 1, expected adjacently tagged enum ServerMessage"},
      {R"(["heartbeat_ack",null])", "HeartbeatAck"},
      {R"([])", "ERR invalid length 0, expected adjacently tagged enum ServerMessage"},
      {R"(["heartbeat_ack",null,1])", "ERR trailing characters"},
      {R"(["heartbeat_ack",null,])", "ERR trailing comma"},
      {R"({"op":"hello","d":[1,15]})", "ERR invalid type: sequence, expected struct variant ServerMessage::Hello"},
      {R"({"op":"ready","d":"x"})", "ERR invalid type: string \"x\", expected struct variant ServerMessage::Ready"},
      {R"({"op":"hello","d":{"heartbeat_interval_ms":15}})", "ERR missing field `protocol_version`"},
      {R"({"op":"hello","d":{}})", "ERR missing field `protocol_version`"},
      {R"({"op":"hello","d":{"protocol_version":65536,"heartbeat_interval_ms":15}})",
       "ERR invalid value: integer `65536`, expected u16"},
      {R"({"op":"hello","d":{"protocol_version":1,"heartbeat_interval_ms":-1}})",
       "ERR invalid value: integer `-1`, expected u32"},
      {R"({"op":"hello","d":{"protocol_version":1.5,"heartbeat_interval_ms":15}})",
       "ERR invalid type: floating point `1.5`, expected u16"},
      {R"({"op":"hello","d":{"protocol_version":1,"protocol_version":1,"heartbeat_interval_ms":15}})",
       "ERR duplicate field `protocol_version`"},
      {R"({"op":"hello","d":{"protocol_version":1,"heartbeat_interval_ms":0}})",
       "Hello { protocol_version: 1, heartbeat_interval_ms: 0 }"},
      {R"({"op":"hello","op":"hello","d":{}})", "ERR duplicate field `op`"},
      {R"({"d":{},"d":{},"op":"hello"})", "ERR duplicate field `d`"},
      {R"({"op":"heartbeat_ack","d":null,"d":null})", "ERR duplicate field `d`"},
      {R"({"op":"invalid_session","d":{"reason":3}})", "ERR invalid type: integer `3`, expected a string"},
      {R"({"op":"invalid_session","d":{"reason":"abgelaufen"}})", "InvalidSession { reason: \"abgelaufen\" }"},
      {R"({"op":"dispatch","d":{"seq":7,"event":{"user":4,"type":"member_left"}}})",
       "Dispatch { seq: 7, event: MemberLeft { user: UserId(4) } }"},
      {R"({"op":"dispatch","d":{"seq":7,"event":{"type":"member_left","user":4}}})",
       "Dispatch { seq: 7, event: MemberLeft { user: UserId(4) } }"},
      {R"({"op":"dispatch","d":{"seq":7,"event":["member_left",4]}})",
       "Dispatch { seq: 7, event: MemberLeft { user: UserId(4) } }"},
      {R"({"op":"dispatch","d":{"seq":7,"event":{"type":1,"user":4}}})",
       "ERR invalid type: integer `1`, expected variant identifier"},
      {R"({"d":{"seq":7,"event":{"type":1,"user":4}},"op":"dispatch"})",
       "Dispatch { seq: 7, event: MemberLeft { user: UserId(4) } }"},
      {R"({"d":{"seq":7,"event":{"type":41,"user":4}},"op":"dispatch"})",
       "ERR invalid value: integer `41`, expected variant index 0 <= i < 41"},
      {R"({"d":{"seq":7,"event":{"type":-1,"user":4}},"op":"dispatch"})",
       "ERR invalid type: integer `-1`, expected variant identifier"},
      {R"({"op":"dispatch","d":{"seq":7,"event":{"user":4}}})", "ERR missing field `type`"},
      {R"({"op":"dispatch","d":{"seq":7,"event":[]}})", "ERR missing field `type`"},
      {R"({"op":"dispatch","d":{"seq":7,"event":{"type":"member_left","type":"member_left","user":4}}})",
       "ERR duplicate field `type`"},
      {R"({"op":"dispatch","d":{"seq":7,"event":true}})",
       "ERR invalid type: boolean `true`, expected internally tagged enum DomainEvent"},
      {R"({"op":"voice","d":{"channel":3}})", "ERR missing field `kind`"},
      {R"({"op":"voice","d":null})", "ERR invalid type: null, expected internally tagged enum VoiceEvent"},
      {R"({"d":{"kind":9,"channel":3,"source":"camera"},"op":"voice"})",
       "Voice(KeyframeRequest { channel: ChannelId(3), source: Camera })"},
      {R"({"d":{"kind":10,"channel":3},"op":"voice"})",
       "ERR invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"{\"op\":\"heartbeat_ack\"}\n", "HeartbeatAck"},
      {"{\"op\":\"heartbeat_ack\"} x", "ERR trailing characters"},
      {"   ", "ERR EOF while parsing a value"},
      {"", "ERR EOF while parsing a value"},
      {"\"hello\"", "ERR invalid type: string \"hello\", expected adjacently tagged enum ServerMessage"},
      {"null", "ERR invalid type: null, expected adjacently tagged enum ServerMessage"},
      {"?", "ERR expected value"},
      {R"({"op":"hello","d":{"protocol_version":1)", "ERR EOF while parsing an object"},
      {"{\"x\":" + std::string(126, '[') + std::string(126, ']') + ",\"op\":\"heartbeat_ack\"}", "HeartbeatAck"},
      {"{\"d\":" + std::string(127, '[') + std::string(127, ']') + ",\"op\":\"heartbeat_ack\"}",
       "ERR recursion limit exceeded"},
      {"{\"d\":" + std::string(126, '[') + std::string(126, ']') + ",\"op\":\"heartbeat_ack\"}",
       "ERR invalid type: sequence, expected unit variant ServerMessage::HeartbeatAck"},
  };
  // EXPECT lets the remaining frames run after a mismatch, and the streamed text tells which frame
  // failed.
  for (const auto& f : frames) EXPECT_EQ(verdict(f.text), f.expected) << f.text;
}

// Reading the content after the tag and before it must give the same result, so the same snapshot
// is sent both ways and the parsed values are compared.
TEST(ServerMessageTest, ReadyAndResyncReadTheSnapshotOnBothPaths) {
  auto op_first = ServerMessage::from_json(ready_with(kSnapshot));
  // Besides putting `d` ahead of `op`, this swaps `snapshot` and `user` inside it, so neither
  // level may rely on field order.
  auto d_first =
      ServerMessage::from_json(std::string(R"({"d":{"snapshot":)") + kSnapshot + R"(,"user":4},"op":"ready"})");
  // ASSERT and not EXPECT, because the code below dereferences the result, which holds no message
  // after a failure.
  ASSERT_TRUE(op_first) << op_first.error();
  ASSERT_TRUE(d_first) << d_first.error();
  // A reference into op_first, not a copy. std::get throws if the frame was read as another kind
  // of message, which fails the test.
  const auto& a = std::get<ServerMessage::Ready>(op_first->v);
  const auto& b = std::get<ServerMessage::Ready>(d_first->v);
  EXPECT_EQ(a.user, UserId(4));
  EXPECT_EQ(a.snapshot.name, "Hafen");
  EXPECT_EQ(a.snapshot, b.snapshot);
  // Uses the array form, tag then content, so that a snapshot is also covered on that path.
  auto resync = ServerMessage::from_json(std::string(R"(["resync",{"snapshot":)") + kSnapshot + "}]");
  ASSERT_TRUE(resync) << resync.error();
  EXPECT_EQ(std::get<ServerMessage::Resync>(resync->v).snapshot, a.snapshot);
  // A broken snapshot fails the frame with the snapshot reader's message.
  EXPECT_EQ(verdict(ready_with(R"({"name":"n"})")), "ERR missing field `owner`");
}

TEST(ServerMessageTest, PositionsAreReported) {
  // Columns count from 1 and point at the last character read: in {"op":"ping"} the closing quote
  // of ping is character 12, where the unknown name is complete.
  EXPECT_EQ(ServerMessage::from_json(R"({"op":"ping"})").error(),
            "unknown variant `ping`, expected one of `hello`, `ready`, `heartbeat_ack`, `dispatch`, `resync`, "
            "`invalid_session`, `voice` at line 1 column 12");
  EXPECT_EQ(ServerMessage::from_json("\n{\"op\":\"hello\"}").error(), "missing field `d` at line 2 column 14");
}

// Compares whole strings, so field order and the absence of spaces are part of what is pinned, not
// just the meaning of the JSON.
TEST(ClientMessageTest, ExactTexts) {
  using M = ClientMessage;
  struct Case {
    M message;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{M::LeaveVoice{}}, R"({"op":"leave_voice"})"},
      {{M::Heartbeat{}}, R"({"op":"heartbeat","d":{"last_seq":null}})"},
      {{M::Heartbeat{42}}, R"({"op":"heartbeat","d":{"last_seq":42}})"},
      {{M::Heartbeat{18446744073709551615ULL}}, R"({"op":"heartbeat","d":{"last_seq":18446744073709551615}})"},
      {{M::VoiceCommit{ChannelId(7), {0, 1, 2}, std::nullopt}}, R"({"op":"voice_commit","d":{"channel":7,"commit":"AAEC"}})"},
      {{M::VoiceCommit{ChannelId(7), {0, 1, 2}, M::Welcome{UserId(5), {0xFF, 0xFE}}}},
       R"({"op":"voice_commit","d":{"channel":7,"commit":"AAEC","welcome":{"user":5,"welcome":"//4="}}})"},
      {{M::VoiceKeyPackage{ChannelId(3), {}}}, R"({"op":"voice_key_package","d":{"channel":3,"key_package":""}})"},
      {{M::WatchVideo{UserId(5), VideoSource::camera, true}},
       R"({"op":"watch_video","d":{"user":5,"source":"camera","watching":true}})"},
      {{M::WatchVideo{UserId(6), VideoSource::screen, false}},
       R"({"op":"watch_video","d":{"user":6,"source":"screen","watching":false}})"},
      {{M::UpdateVoiceState{}},
       R"({"op":"update_voice_state","d":{"self_muted":false,"self_deafened":false,"self_stream":false,"self_video":false}})"},
      {{M::UpdateVoiceState{true, false, true, false}},
       R"({"op":"update_voice_state","d":{"self_muted":true,"self_deafened":false,"self_stream":true,"self_video":false}})"},
      {{M::JoinVoice{ChannelId(9), true, false}},
       R"({"op":"join_voice","d":{"channel":9,"self_muted":true,"self_deafened":false}})"},
      {{M::Identify{1, "abc", 511}}, R"({"op":"identify","d":{"protocol_version":1,"token":"abc","intents":511}})"},
      {{M::Identify{1, "q\"b\\l\nc\x01\x1f", 511}},
       R"({"op":"identify","d":{"protocol_version":1,"token":"q\"b\\l\nc\u0001\u001f","intents":511}})"},
      {{M::Identify{1, "\b\t\f\r", 0}}, R"({"op":"identify","d":{"protocol_version":1,"token":"\b\t\f\r","intents":0}})"},
      {{M::Identify{1, "Grüße ✓", 511}}, R"({"op":"identify","d":{"protocol_version":1,"token":"Grüße ✓","intents":511}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.to_json(), c.json);
}

}  // namespace
}  // namespace korvane::sdk
