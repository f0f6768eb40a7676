// Screen shares through the commands against real components: a private bus with the stand-in
// desktop portal, PipeWire with WirePlumber, and GStreamer's test picture as the screen. A
// stand-in session takes the frames.

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/desktop/channels.hpp"
#include "korvane/desktop/screen_share.hpp"
#include "korvane/testing/fake_portal.hpp"
#include "korvane/testing/pipewire.hpp"
#include "voice_support.hpp"

namespace korvane::desktop {
namespace {

using namespace std::chrono_literals;
using korvane::testing::FakeScreenCastPortal;
using korvane::testing::PipeWireSession;
using korvane::testing::PortalScript;
using korvane::testing::wait_until;

const std::string kNull = "ok null";
const std::string kStarted = "ok true";
constexpr const char* kSmall = R"({"width":160,"height":120,"fps":30,"bitrate":500000})";

std::string start_args(std::string_view source, std::string_view options = kSmall) {
  return R"({"source":")" + std::string(source) + R"(","options":)" + std::string(options) + R"(,"me":7})";
}

class ScreenSharePipeWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = PipeWireSession::start();
    ASSERT_TRUE(started) << started.error();
    media = std::move(*started);
    portal = std::make_unique<FakeScreenCastPortal>(media->bus_address(), PortalScript{});
  }
  static void TearDownTestSuite() {
    portal.reset();
    media.reset();
  }

  // A new screen of GStreamer's test picture, as a compositor makes a new node for each
  // portal session; the portal grants it from now on.
  std::uint32_t new_screen(std::uint32_t width = 320, std::uint32_t height = 240) {
    const std::string name = "test-screen-" + std::to_string(screens.size());
    screens.push_back(media->start_test_picture(name, width, height, 30));
    const auto node = media->wait_for_node(name);
    EXPECT_TRUE(node) << name;
    portal->set_script(granting(node.value_or(0)));
    return node.value_or(0);
  }

  static PortalScript granting(std::uint32_t node) {
    PortalScript s;
    s.streams = {node};
    s.pipewire_socket = media->socket_path();
    return s;
  }

  ScreenSharePipeWire() {
    register_voice_commands(dispatcher, app.voice_commands());
    register_screen_commands(dispatcher, app.voice_commands());
    app.events.listen_all([this](std::string_view event, std::string_view) {
      if (event == kEventScreenEnded) ++ended;
      else ++other_events;
    });
    portal->clear_calls();
  }
  ~ScreenSharePipeWire() override {
    (void)call("screen_stop", "{}");
    // The capture thread's last act is closing the portal session.
    EXPECT_TRUE(wait_until([] { return portal->open_sessions() == 0; }, 30s));
  }

  std::string call(std::string_view name, std::string_view args) { return testing::call(dispatcher, name, args); }

  // Takes what reached the session and waits until the screen frames so far satisfy `done`.
  bool wait_frames(const std::function<bool(const std::vector<media::VideoFrame>&)>& done) {
    return wait_until(
        [&] {
          while (auto c = session.commands.try_receive()) {
            const auto* f = std::get_if<VoiceCommand::VideoFrame>(&c->v);
            EXPECT_TRUE(f != nullptr && f->source == VideoSource::screen);
            if (f != nullptr) frames.push_back(std::move(f->frame));
          }
          return done(frames);
        },
        30s);
  }
  bool wait_frames(std::size_t n) {
    return wait_frames([n](const auto& got) { return got.size() >= n; });
  }

  static bool capture_stream_exists() {
    for (auto& g : media->globals()) {
      if (g.props["media.class"] == "Stream/Input/Video" && g.props["media.role"] == "Screen") return true;
    }
    return false;
  }

  static inline std::unique_ptr<PipeWireSession> media;
  static inline std::unique_ptr<FakeScreenCastPortal> portal;

  std::vector<std::unique_ptr<korvane::testing::ChildProcess>> screens;

  App app;
  Runtime runtime{2};
  Dispatcher dispatcher{runtime};
  testing::TestSession session = testing::start_test_session(runtime, *app.voice, 1);
  std::vector<media::VideoFrame> frames;
  std::atomic<int> ended{0};
  std::atomic<int> other_events{0};
};

TEST_F(ScreenSharePipeWire, AShareFeedsTheSessionAndThePreviewAndStopsWithoutAnEvent) {
  EXPECT_EQ(call("screen_native", "{}"), R"(ok "system")");
  auto channel = app.channels.attach(1);
  EXPECT_EQ(call("video_subscribe", R"({"channel":{"id":1}})"), kNull);
  EXPECT_EQ(call("screen_preview", R"({"on":true})"), kNull);

  new_screen();
  ASSERT_EQ(call("screen_start", start_args("m:0")), kStarted);
  EXPECT_FALSE(app.voice->screen().preview());  // a start turns the preview off
  ASSERT_TRUE(wait_frames(3));
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_EQ(frames[0].codec, "avc1.42e033");
  EXPECT_EQ(frames[0].width, 160);  // the 320×240 screen scaled to the maximum
  EXPECT_EQ(frames[0].height, 120);
  EXPECT_TRUE(channel->take().empty());
  bool monitor = false;
  for (const auto& c : portal->calls()) monitor = monitor || (c.starts_with("SelectSources") && c.find("'types': <uint32 1>") != std::string::npos);
  EXPECT_TRUE(monitor);

  // The preview: the own user's screen on the page's channel, and a key frame asked for (a
  // picture already on its way when the preview turned on may come before it).
  EXPECT_EQ(call("screen_preview", R"({"on":true})"), kNull);
  std::vector<std::string> records;
  const std::string own_screen("\0\0\0\0\0\0\0\x07\x01", 9);
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& r : channel->take()) records.push_back(std::move(r));
        return std::any_of(records.begin(), records.end(), [&](const std::string& r) { return r.substr(0, 10) == own_screen + '\x01'; });
      },
      30s));
  for (const auto& r : records) EXPECT_EQ(r.substr(0, 9), own_screen);

  // A key-frame request of the room reaches the share, not the page.
  frames.clear();
  emit_keyframe_request(*app.voice, app.events, VideoSource::screen);
  ASSERT_TRUE(wait_frames([](const auto& got) { return !got.empty() && got.back().keyframe; }));
  EXPECT_EQ(other_events, 0);

  // New options: a new encoder, whose first picture is a key frame of the new size.
  EXPECT_EQ(call("screen_update", R"({"options":{"width":64,"height":48,"fps":10,"bitrate":300000}})"), kNull);
  ASSERT_TRUE(wait_frames([](const auto& got) { return !got.empty() && got.back().width == 64; }));
  const auto first_small = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.width == 64; });
  EXPECT_TRUE(first_small->keyframe);
  EXPECT_EQ(first_small->height, 48);

  // The stop from the UI: no event, no PipeWire stream left, the portal session closed.
  EXPECT_EQ(call("screen_stop", "{}"), kNull);
  EXPECT_TRUE(wait_until([] { return !capture_stream_exists(); }, 30s)) << "PipeWire objects left behind";
  EXPECT_TRUE(portal->wait_for_call("Close"));
  EXPECT_EQ(call("screen_stop", "{}"), kNull);
  EXPECT_EQ(ended, 0);
}

TEST_F(ScreenSharePipeWire, ASourceThatGoesAwayEndsTheShareWithOneEvent) {
  new_screen(64, 48);
  ASSERT_EQ(call("screen_start", start_args("w:+12")), kStarted);
  ASSERT_TRUE(wait_frames(1));
  screens.back()->kill_now();
  ASSERT_TRUE(wait_until([&] { return ended > 0; }, 30s));
  EXPECT_TRUE(portal->wait_for_call("Close"));
  // The UI stops the share when it gets the event; nothing more is reported.
  EXPECT_EQ(call("screen_stop", "{}"), kNull);
  EXPECT_EQ(ended, 1);
}

TEST_F(ScreenSharePipeWire, AShareWhoseSessionEndedStopsAtItsNextFrameWithOneEvent) {
  new_screen();
  ASSERT_EQ(call("screen_start", start_args("m:0")), kStarted);
  ASSERT_TRUE(wait_frames(1));
  session.commands.close();
  ASSERT_TRUE(wait_until([&] { return ended > 0; }, 30s));
  EXPECT_TRUE(wait_until([] { return !capture_stream_exists(); }, 30s));
  EXPECT_EQ(call("screen_stop", "{}"), kNull);
  EXPECT_EQ(ended, 1);
}

TEST_F(ScreenSharePipeWire, ACancelledPickerKeepsTheRunningShareAndANewShareReplacesIt) {
  const std::uint32_t first = new_screen();
  ASSERT_EQ(call("screen_start", start_args("m:0")), kStarted);
  ASSERT_TRUE(wait_frames(1));

  PortalScript cancel = granting(first);
  cancel.select_response = 1;
  portal->set_script(cancel);
  EXPECT_EQ(call("screen_start", start_args("m:0")), "ok false");
  const std::size_t before = frames.size();
  ASSERT_TRUE(wait_frames(before + 2));  // the first share goes on
  EXPECT_TRUE(wait_until([] { return portal->open_sessions() == 1; }, 30s));

  PortalScript failing = granting(first);
  failing.start_response = 2;
  portal->set_script(failing);
  EXPECT_EQ(call("screen_start", start_args("m:0")),
            R"(err {"code":"screen_capture","detail":"Aufnahme: das Desktop-Portal hat die Anfrage ohne weitere Angabe beendet"})");

  // A share that starts lets the older one go; the new screen's pictures are smaller.
  new_screen(96, 64);
  ASSERT_EQ(call("screen_start", start_args("m:0")), kStarted);
  EXPECT_TRUE(wait_until([] { return portal->open_sessions() == 1; }, 30s));
  ASSERT_TRUE(wait_frames([](const auto& got) { return !got.empty() && got.back().width == 96; }));
  const auto first_new = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.width == 96; });
  EXPECT_TRUE(first_new->keyframe);
  EXPECT_EQ(first_new->height, 64);
  EXPECT_EQ(ended, 0);
}

}  // namespace
}  // namespace korvane::desktop
