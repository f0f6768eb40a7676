// The screen-share commands without a capture: arguments, answers and errors; the frame sink
// and the key-frame relay against a stand-in session. Shares of a real screen are in
// screen_share_pipewire_test.cpp.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/capture/capture_error.hpp"
#include "korvane/desktop/channels.hpp"
#include "korvane/desktop/screen_share.hpp"
#include "voice_support.hpp"

namespace korvane::desktop {
namespace {

using testing::drain;

class ScreenCommands : public ::testing::Test {
 protected:
  ScreenCommands() {
    register_screen_commands(dispatcher, app.voice_commands());
    // Listens to every event, not just the screen ones, so an empty list proves that a command
    // emitted nothing at all.
    app.events.listen_all([this](std::string_view event, std::string_view payload) {
      events.push_back(std::string(event) + " " + std::string(payload));
    });
  }

  std::string call(std::string_view name, std::string_view args) { return testing::call(dispatcher, name, args); }
  // A clone of the running session's command sender, as screen_start takes it.
  CommandSender session_sender() {
    // Needs a running session: the slot is dereferenced without a check. The sender is copied out
    // while the slot is locked, and the copy stays usable after the lock is released.
    return testing::run(runtime, [](VoiceManager& v) -> boost::asio::awaitable<CommandSender> {
      auto slot = co_await v.lock_session();
      co_return (*slot)->commands;
    }(*app.voice));
  }

  App app;
  Runtime runtime{2};
  Dispatcher dispatcher{runtime};
  std::vector<std::string> events;
};

// Answers are compared as text: "ok" or "err", then the JSON value.
const std::string kNull = "ok null";
const std::string kNotFound = R"(err {"code":"not_found","detail":null})";
const std::string kNoSession = R"(err {"code":"no_voice_session","detail":null})";

// The source is pasted between quotes without escaping, so it must not contain quotes or
// backslashes. The options and the user id go in as raw JSON.
std::string start_args(std::string_view source, std::string_view options = R"({"width":1280,"height":720,"fps":30,"bitrate":2500000})",
                       std::string_view me = "7") {
  return R"({"source":")" + std::string(source) + R"(","options":)" + std::string(options) + R"(,"me":)" +
         std::string(me) + "}";
}

TEST_F(ScreenCommands, AnswersWithoutAShare) {
  // With no share running, stop and update still succeed. The options may also come as an array in
  // field order, zeros are accepted, and an unknown argument beside them is ignored.
  const std::pair<std::string, std::string> calls[] = {
      {"screen_stop", "{}"},
      {"screen_stop", "{}"},  // twice: the second finds an empty slot
      {"screen_update", R"({"options":{"width":1920,"height":1080,"fps":60,"bitrate":6000000}})"},
      {"screen_update", R"({"options":[1920,1080,0,0],"extra":1})"},
      {"screen_preview", R"({"on":false})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(call(name, args), kNull) << name << " " << args;
  EXPECT_EQ(call("screen_sources", "{}"),
            R"(err {"code":"screen_capture","detail":"native Bildschirmaufnahme gibt es auf diesem System nicht"})");
  // One null per requested id, in a list of the same length, even for "x:1", which is no source
  // id; a bad id does not fail the whole call.
  EXPECT_EQ(call("screen_thumbnails", R"({"ids":["m:1","x:1","w:+2"]})"), "ok [null,null,null]");
  EXPECT_EQ(call("screen_thumbnails", R"({"ids":[]})"), "ok []");

  // The preview flag alone, until a share starts (or the next stop).
  EXPECT_EQ(call("screen_preview", R"({"on":true})"), kNull);
  EXPECT_TRUE(app.voice->screen().preview());
  // Stop clears the preview flag even though no share was running.
  EXPECT_EQ(call("screen_stop", "{}"), kNull);
  EXPECT_FALSE(app.voice->screen().preview());
  EXPECT_TRUE(events.empty());
}

TEST_F(ScreenCommands, ArgumentErrors) {
  // Each entry breaks one thing: a missing, duplicate or negative field, a value too large, a
  // short array, null, a wrong type, or a missing or negative user id. 4294967296 is 2^32, one
  // more than an unsigned 32-bit number can hold.
  const std::pair<std::string, std::string> calls[] = {
      {"screen_update", R"({"options":{"width":1,"height":2,"fps":3}})"},
      {"screen_update", R"({"options":{"width":1,"height":2,"fps":3,"bitrate":4,"width":5}})"},
      {"screen_update", R"({"options":{"width":-1,"height":2,"fps":3,"bitrate":4}})"},
      {"screen_update", R"({"options":{"width":4294967296,"height":2,"fps":3,"bitrate":4}})"},
      {"screen_update", R"({"options":[1,2,3]})"},
      {"screen_update", R"({"options":null})"},
      {"screen_preview", R"({"on":1})"},
      {"screen_thumbnails", R"({"ids":"m:1"})"},
      {"screen_thumbnails", R"({"ids":[1]})"},
      {"screen_start", R"({"source":"m:1","options":[1,2,3,4]})"},
      {"screen_start", R"({"source":1,"options":[1,2,3,4],"me":7})"},
      {"screen_start", R"({"source":"m:1","options":[1,2,3,4],"me":-7})"},
  };
  for (const auto& [name, args] : calls) {
    const std::string answer = call(name, args);
    // Only the common prefix is checked here, as the rest differs by argument; two full texts are
    // pinned below.
    EXPECT_TRUE(answer.starts_with("err \"invalid args `")) << name << " " << args << ": " << answer;
  }
  EXPECT_EQ(call("screen_update", R"({"options":{"width":1,"height":2,"fps":3}})"),
            "err \"invalid args `options` for command `screen_update`: missing field `bitrate`\"");
  EXPECT_EQ(call("screen_update", R"({"options":{"width":1,"height":2,"fps":3,"bitrate":4,"width":5}})"),
            "err \"invalid args `options` for command `screen_update`: duplicate field `width`\"");
}

TEST_F(ScreenCommands, StartNeedsASourceIdAndAVoiceSession) {
  // Not source ids, before anything else is looked at.
  for (const char* source : {"m:", "x:1", "m:-1", "mm:1", "m:1:2", "", "w", "m:18446744073709551616"}) {
    EXPECT_EQ(call("screen_start", start_args(source)), kNotFound) << source;
  }
  // These ids parse, so the call gets as far as the session check and fails there. A leading plus
  // is allowed, and 18446744073709551615 is 2^64 - 1, the largest 64-bit value; one more was
  // rejected as not found above.
  for (const char* source : {"m:0", "w:+12", "m:18446744073709551615"}) {
    EXPECT_EQ(call("screen_start", start_args(source)), kNoSession) << source;
  }
  // A session's queue gets nothing from a start that finds no source id.
  auto s = testing::start_test_session(runtime, *app.voice, 1);
  EXPECT_EQ(call("screen_start", start_args("x:1")), kNotFound);
  EXPECT_TRUE(drain(s.commands).empty());
}

TEST(UiErrorFromCapture, ScreenCaptureWithTheDisplayText) {
  using capture::CaptureError;
  // Every kind maps to the same error code, so only the detail tells them apart. Capture and
  // encoder errors put a prefix before their own text, which is why "Aufnahme" appears twice in
  // one case.
  const std::pair<CaptureError, std::string> cases[] = {
      {CaptureError::unsupported(), "native Bildschirmaufnahme gibt es auf diesem System nicht"},
      {CaptureError::source_not_found(), "Quelle nicht gefunden"},
      {CaptureError::cancelled(), "Auswahl abgebrochen"},
      {CaptureError::capture("Aufnahme abgebrochen"), "Aufnahme: Aufnahme abgebrochen"},
      {CaptureError::encoder("EncodeFrame: 4"), "Kodierer: EncodeFrame: 4"},
  };
  for (const auto& [error, detail] : cases) {
    EXPECT_EQ(UiError::from_capture(error), UiError(ErrorCode::screen_capture, detail)) << detail;
  }
}

// One encoded picture as the capture pipeline hands it on.
capture::EncodedFrame picture(std::uint8_t byte, bool key) {
  // Two equal bytes: the byte tells pictures apart, and the length is what shows up as "data 2" in
  // the drained session commands.
  return {{byte, byte}, capture::kH264Codec, 1920, 1080, key};
}

TEST_F(ScreenCommands, TheFrameSinkFeedsThePreviewFirstThenTheSession) {
  auto s = testing::start_test_session(runtime, *app.voice, 1);
  // Fetched while the session runs, because the sink sends through this copy and not through the
  // manager's session slot.
  const CommandSender commands = session_sender();
  auto channel = app.channels.attach(1);
  app.voice->set_video_channel(channel);
  capture::FrameSink sink = forward_encoded_frame(app.voice, commands, UserId(7));

  EXPECT_EQ(sink(picture(1, true), 90000), capture::Delivery::taken);
  EXPECT_TRUE(channel->take().empty());  // no preview while it is off
  app.voice->screen().set_preview(true);
  EXPECT_EQ(sink(picture(2, false), 93000), capture::Delivery::taken);
  const media::VideoFrame second{capture::kH264Codec, {2, 2}, 93000, 1920, 1080, false};
  // Only the second picture is there: the one sent while the preview was off is not delivered
  // later. The record carries the user id given to the sink.
  EXPECT_EQ(channel->take(), std::vector<std::string>{media::encode_ui_video_frame(UserId(7), VideoSource::screen, second)});
  // The session got both pictures, so the preview flag has no influence on what is sent to the
  // room.
  EXPECT_EQ(drain(s.commands), (std::vector<std::string>{
                                   "VideoFrame screen avc1.42e033 90000 1920x1080 key true data 2",
                                   "VideoFrame screen avc1.42e033 93000 1920x1080 key false data 2",
                               }));

  // The session ended: the frames are refused, the preview still got the last one.
  s.commands.close();
  EXPECT_EQ(sink(picture(3, false), 96000), capture::Delivery::refused);
  EXPECT_EQ(channel->take().size(), 1u);
}

TEST(ScreenFrameSink, AFullSessionQueueDropsTheFrameAndAGoneManagerNoPreview) {
  auto voice = std::make_shared<VoiceManager>();
  auto channel = std::make_shared<ByteChannel>(1);
  voice->set_video_channel(channel);
  voice->screen().set_preview(true);
  // Room for a single command: the first picture fills the queue, and the second finds it full and
  // is dropped without waiting.
  auto [tx, rx] = media::make_queue<VoiceCommand, VoiceCommandWeight>({.items = 1});
  capture::FrameSink sink = forward_encoded_frame(voice, tx, UserId(7));
  EXPECT_EQ(sink(picture(1, true), 1), capture::Delivery::taken);
  EXPECT_EQ(sink(picture(2, false), 2), capture::Delivery::dropped);
  EXPECT_EQ(drain(rx), std::vector<std::string>{"VideoFrame screen avc1.42e033 1 1920x1080 key true data 2"});
  // Both pictures reached the preview, including the one the queue had no room for, because the
  // preview is fed before the session.
  EXPECT_EQ(channel->take().size(), 2u);

  // The sink does not keep the manager (which holds the share) alive.
  std::weak_ptr<VoiceManager> gone = voice;
  // Releases the last owner outside the sink. If the sink held a shared pointer, the manager would
  // survive this and expired() would be false.
  voice.reset();
  EXPECT_TRUE(gone.expired());
  // Still taken: draining the queue above made room again, and sending needs only the command
  // sender. The preview is reached through the manager, so it gets nothing.
  EXPECT_EQ(sink(picture(3, false), 3), capture::Delivery::taken);
  EXPECT_TRUE(channel->take().empty());
}

TEST_F(ScreenCommands, KeyFrameRequestsWithoutAShareGoToThePage) {
  // With no share to ask for a key frame, the request becomes an event for the page, for the
  // screen just as for the camera. The payload is a JSON string, hence the quotes in the expected
  // text.
  emit_keyframe_request(*app.voice, app.events, VideoSource::screen);
  emit_keyframe_request(*app.voice, app.events, VideoSource::camera);
  EXPECT_EQ(events, (std::vector<std::string>{R"(korvane://video-keyframe "screen")", R"(korvane://video-keyframe "camera")"}));
  emit_screen_ended(app.events);
  EXPECT_EQ(events.back(), "korvane://screen-ended null");
}

}  // namespace
}  // namespace korvane::desktop
