/*
 * Checks the voice and video commands from the page's call down to the session, the microphone
 * test or the video channel. The fixture registers the commands on a dispatcher, and each call
 * comes back as text that starts with "ok" or "err". With a test session running, accepted calls
 * appear in its command queue, which drain empties into readable lines. Refused calls must leave
 * that queue empty, and without a session the answer depends on the kind of command.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/desktop/channels.hpp"
#include "voice_support.hpp"

namespace korvane::desktop {
namespace {

namespace asio = boost::asio;
using testing::drain;

class VoiceCommands : public ::testing::Test {
 protected:
  VoiceCommands() { register_voice_commands(dispatcher, app.voice_commands()); }

  std::string call(std::string_view name, std::string_view args) { return testing::call(dispatcher, name, args); }
  // Passes the bytes as a raw body instead of JSON arguments, which is the form video_frame
  // expects.
  std::string call_raw(std::string_view name, std::string body) {
    return testing::call(dispatcher, name, Args(name, RawBody{std::move(body), {}}));
  }
  testing::TestSession session(std::uint32_t instance = 1) {
    return testing::start_test_session(runtime, *app.voice, instance);
  }

  App app;
  Runtime runtime{2};
  // Takes the runtime in its constructor and so must be declared after it.
  Dispatcher dispatcher{runtime};
};

const std::string kNoSession = R"(err {"code":"no_voice_session","detail":null})";
const std::string kVoiceFailed = R"(err {"code":"voice_failed","detail":null})";
const std::string kNull = "ok null";
// An upward record: camera, key frame, 90 kHz timestamp 16909060, 1280x720, "avc1", data AB CD.
const std::string kFrameBody("\x02\x01\x01\x02\x03\x04\x05\x00\x02\xD0\x04" "avc1\xAB\xCD", 17);

TEST_F(VoiceCommands, EachCommandQueuesItsVoiceCommandInOrder) {
  auto s = session();
  // A mode or source may be a plain string or an object with the name as key and null as value;
  // both forms queue the same command. The user id 18446744073709551615 is the largest 64-bit
  // value and must arrive without rounding.
  const std::pair<std::string, std::string> calls[] = {
      {"voice_ptt", R"({"pressed":true})"},
      {"voice_mute", R"({"muted":true})"},
      {"voice_deafen", R"({"deafened":false})"},
      {"voice_mode", R"({"mode":"push_to_talk"})"},
      {"voice_mode", R"({"mode":{"voice_activity":null}})"},
      {"voice_threshold", R"({"threshold":-100})"},
      {"voice_threshold", R"({"threshold":-12.5})"},
      {"voice_noise_suppression", R"({"enabled":false})"},
      {"voice_auto_gain", R"({"enabled":true})"},
      {"video_set", R"({"screen":true,"camera":false})"},
      {"video_watch", R"({"user":42,"source":"camera","watching":true})"},
      {"video_watch", R"({"user":18446744073709551615,"source":{"screen":null},"watching":false})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(call(name, args), kNull) << name << " " << args;
  EXPECT_EQ(call_raw("video_frame", kFrameBody), kNull);
  // The threshold travels as the page sent it; the session limits it itself.
  EXPECT_EQ(drain(s.commands), (std::vector<std::string>{
                                   "PushToTalk true",
                                   "SetMuted true",
                                   "SetDeafened false",
                                   "SetMode push_to_talk",
                                   "SetMode voice_activity",
                                   "SetThreshold -100",
                                   "SetThreshold -12.5",
                                   "SetNoiseSuppression false",
                                   "SetAutoGain true",
                                   "SetVideo true false",
                                   "WatchVideo 42 camera true",
                                   "WatchVideo 18446744073709551615 screen false",
                                   "VideoFrame camera avc1 16909060 1280x720 key true data 2",
                               }));
}

TEST_F(VoiceCommands, WithoutSessionPlainCommandsFailAndSettingsAnswerNull) {
  const std::pair<std::string, std::string> calls[] = {
      {"voice_ptt", R"({"pressed":true})"},          {"voice_mute", R"({"muted":true})"},
      {"voice_deafen", R"({"deafened":true})"},      {"voice_mode", R"({"mode":"voice_activity"})"},
      {"voice_volumes", R"({"volumes":[]})"},        {"video_set", R"({"screen":false,"camera":true})"},
      {"video_watch", R"({"user":1,"source":"screen","watching":true})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(call(name, args), kNoSession) << name;
  EXPECT_EQ(call_raw("video_frame", kFrameBody), kNoSession);
  // These three are settings that also make sense without a call, so a missing session is no error
  // for them.
  EXPECT_EQ(call("voice_threshold", R"({"threshold":-30})"), kNull);
  EXPECT_EQ(call("voice_noise_suppression", R"({"enabled":true})"), kNull);
  EXPECT_EQ(call("voice_auto_gain", R"({"enabled":false})"), kNull);
}

TEST_F(VoiceCommands, VolumesAreLimitedAndBadListsAreArgumentErrors) {
  auto s = session();
  // Volumes are limited to 0 through 2, and the last entry for a user wins: user 5 gets 3.5 and
  // then 0.5, so 0.5 remains. 1e300 is beyond the range of a float and still has to end at 2. The
  // result is ordered by user id.
  const std::pair<std::string, std::string> accepted[] = {
      {R"([[5,3.5],[7,-1],[5,0.5]])", "SetVolumes {5: 0.5, 7: 0}"},
      {R"([])", "SetVolumes {}"},
      {R"([[18446744073709551615,1e300],[0,-1e300],[3,1]])", "SetVolumes {0: 0, 3: 1, 18446744073709551615: 2}"},
  };
  for (const auto& [volumes, expected] : accepted) {
    EXPECT_EQ(call("voice_volumes", R"({"volumes":)" + volumes + "}"), kNull) << volumes;
    // Draining in each round proves that every accepted list queued exactly one command.
    EXPECT_EQ(drain(s.commands), std::vector<std::string>{expected}) << volumes;
  }
  // The whole message is a JSON string, which is why quotes inside it appear escaped in the
  // expected texts.
  const std::string prefix = "err \"invalid args `volumes` for command `voice_volumes`: ";
  // One bad entry refuses the whole list: in [[5,1],5] the valid first pair is not applied either.
  const std::pair<std::string, std::string> refused[] = {
      {R"([[5]])", "invalid length 1, expected a tuple of size 2\""},
      {R"([[5,1,2]])", "invalid length 3, expected a tuple of size 2\""},
      {R"([[-1,1]])", "invalid value: integer `-1`, expected u64\""},
      {R"([[1.5,1]])", "invalid type: floating point `1.5`, expected u64\""},
      {R"([[5,"1"]])", "invalid type: string \\\"1\\\", expected f32\""},
      {R"([[5,1],5])", "invalid type: integer `5`, expected a tuple of size 2\""},
      {R"({"5":1})", "invalid type: map, expected a sequence\""},
  };
  for (const auto& [volumes, message] : refused) {
    EXPECT_EQ(call("voice_volumes", R"({"volumes":)" + volumes + "}"), prefix + message) << volumes;
  }
  // A missing key is reported with the same prefix as a bad value.
  EXPECT_EQ(call("voice_volumes", "{}"),
            prefix + "command voice_volumes missing required key volumes\"");
  EXPECT_TRUE(drain(s.commands).empty());
}

TEST_F(VoiceCommands, ArgumentErrorsQueueNothing) {
  auto s = session();
  // Names must match exactly, including case. A mode given as an object accepts no value but null,
  // the number 1 does not count as true, and null is not a way to leave out the threshold.
  const std::pair<std::string, std::string> calls[] = {
      {"voice_mode", R"({"mode":"PushToTalk"})"},
      {"voice_mode", R"({"mode":{"push_to_talk":1}})"},
      {"voice_mute", R"({"muted":1})"},
      {"voice_ptt", R"({})"},
      {"voice_threshold", R"({"threshold":"-40"})"},
      {"voice_threshold", R"({"threshold":null})"},
      {"video_watch", R"({"user":42,"source":"Camera","watching":true})"},
      {"video_watch", R"({"user":-1,"source":"camera","watching":true})"},
      {"video_set", R"({"screen":true})"},
  };
  for (const auto& [name, args] : calls) {
    const std::string answer = call(name, args);
    EXPECT_TRUE(answer.starts_with("err \"invalid args `")) << name << " " << args << ": " << answer;
  }
  EXPECT_EQ(call("voice_mode", R"({"mode":"PushToTalk"})"),
            "err \"invalid args `mode` for command `voice_mode`: unknown variant `PushToTalk`, expected "
            "`voice_activity` or `push_to_talk`\"");
  EXPECT_TRUE(drain(s.commands).empty());
}

TEST_F(VoiceCommands, BadVideoFrameBodiesFailWithVoiceFailed) {
  auto s = session();
  // The header has 11 bytes, so 10 is one too few. The fourth body announces 5 codec bytes but
  // holds 3. In the last, C3 opens a two-byte UTF-8 character and 28 cannot continue it. The
  // lengths are spelled out because a zero byte would otherwise end the string.
  const std::pair<std::string, const char*> bodies[] = {
      {std::string("\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00", 10), "10 bytes"},
      {std::string("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 11), "source 0"},
      {std::string("\x03\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 11), "source 3"},
      {std::string("\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x05" "avc", 14), "codec length beyond the body"},
      {std::string("\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x02\xC3\x28", 13), "codec not UTF-8"},
  };
  for (const auto& [body, what] : bodies) EXPECT_EQ(call_raw("video_frame", body), kVoiceFailed) << what;
  // A JSON call is no raw body.
  EXPECT_EQ(call("video_frame", R"({"frame":"AQE="})"), kVoiceFailed);
  EXPECT_TRUE(drain(s.commands).empty());
  // Exactly 11 bytes with an empty codec: a valid frame.
  EXPECT_EQ(call_raw("video_frame", std::string("\x01\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00", 11)), kNull);
  // The flag byte is 07 here and 01 in kFrameBody, and both read as a key frame. The two spaces
  // after "screen" surround the empty codec name.
  EXPECT_EQ(drain(s.commands), std::vector<std::string>{"VideoFrame screen  0 0x0 key true data 0"});
}

TEST_F(VoiceCommands, SettingsReachARunningMicrophoneTestLimited) {
  auto cells = std::make_shared<MicTestCells>();
  int stopped = 0;
  // The lambda captures nothing and takes its objects as parameters, because parameters live in
  // the coroutine's own frame while captures would live in the lambda object. The stop callback
  // refers to the local counter, and the app outlives this function, so the handle has to be taken
  // out before the test returns.
  testing::run(runtime, [](VoiceManager& v, std::shared_ptr<MicTestCells> c, int& stops) -> asio::awaitable<void> {
    auto slot = co_await v.lock_mic_test();
    slot->emplace(std::move(c), [&stops] { ++stops; });
  }(*app.voice, cells, stopped));

  // The microphone test gets the threshold limited to -70 through -10: -5 becomes -10 and -100
  // becomes -70. A running session, by contrast, is sent the value as it came.
  const std::pair<std::string, float> thresholds[] = {
      {"-100", -70.0f}, {"-40", -40.0f}, {"-5", -10.0f}, {"1e300", -10.0f}, {"-1e300", -70.0f}, {"-45.5", -45.5f},
  };
  for (const auto& [value, stored] : thresholds) {
    // No session exists in this test, so the answer is null while the value still reaches the
    // microphone test's cells.
    EXPECT_EQ(call("voice_threshold", R"({"threshold":)" + value + "}"), kNull);
    EXPECT_EQ(cells->threshold.load(), stored) << value;
  }
  EXPECT_EQ(call("voice_noise_suppression", R"({"enabled":false})"), kNull);
  EXPECT_FALSE(cells->noise_suppression.load());
  EXPECT_EQ(call("voice_auto_gain", R"({"enabled":false})"), kNull);
  EXPECT_FALSE(cells->auto_gain.load());
  // The plain commands leave the test alone.
  EXPECT_EQ(call("voice_mute", R"({"muted":true})"), kNoSession);
  // Changing settings must not end the running test.
  EXPECT_EQ(stopped, 0);

  // Taking the handle out stops the test, once.
  testing::run(runtime, [](VoiceManager& v) -> asio::awaitable<void> {
    auto slot = co_await v.lock_mic_test();
    slot->reset();
  }(*app.voice));
  EXPECT_EQ(stopped, 1);
}

TEST_F(VoiceCommands, VideoChannelTakesDownwardRecords) {
  const media::VideoFrame frame{"avc1", {0xAB, 0xCD}, 16909060, 1280, 720, true};
  auto first = app.channels.attach(1);
  auto second = app.channels.attach(2);
  // Without a channel the frame is dropped.
  app.voice->forward_video_to_ui(UserId(1), VideoSource::camera, frame);
  EXPECT_EQ(call("video_subscribe", R"({"channel":{"id":1}})"), kNull);
  app.voice->forward_video_to_ui(UserId(1), VideoSource::camera, frame);
  auto got = first->take();
  // One record for two forwarded frames: the frame sent before the subscription was not kept for
  // later.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], media::encode_ui_video_frame(UserId(1), VideoSource::camera, frame));
  // The same frame takes 17 bytes on the way up; the way down adds 8 bytes in front for the user
  // id.
  EXPECT_EQ(got[0].size(), 25u);

  // After a second subscription frames go only to the second channel.
  EXPECT_EQ(call("video_subscribe", R"({"channel":{"id":2}})"), kNull);
  // Every 64-bit id reaches the page whole, those above 2^53 included (the page reads them exactly).
  app.voice->forward_video_to_ui(UserId((std::uint64_t{1} << 63) + 5), VideoSource::screen, frame);
  // The earlier take emptied the first channel, so a record here could only come from the frame
  // sent after the switch.
  EXPECT_TRUE(first->take().empty());
  got = second->take();
  ASSERT_EQ(got.size(), 1u);
  // The user id comes first, high byte first: 2^63 + 5 is 80, six zero bytes and 05.
  EXPECT_EQ(got[0].substr(0, 8), std::string("\x80\x00\x00\x00\x00\x00\x00\x05", 8));

  // The channel has to be an object with an id; the text form is refused as an argument error.
  EXPECT_TRUE(call("video_subscribe", R"({"channel":"__CHANNEL__:3"})").starts_with("err \"invalid args `channel`"));
}

}  // namespace
}  // namespace korvane::desktop
