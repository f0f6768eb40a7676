// Native capture against real components: a private D-Bus bus with a stand-in ScreenCast portal,
// PipeWire and WirePlumber under a private runtime folder, and picture producers feeding them.

#include <gtest/gtest.h>
#include <spa/param/video/raw.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <system_error>

#include "h264_decoder.hpp"
#include "korvane/capture/screen_capture.hpp"
#include "korvane/testing/fake_portal.hpp"
#include "korvane/testing/pipewire.hpp"

namespace korvane::capture {
namespace {

using namespace std::chrono_literals;
using korvane::testing::FakeScreenCastPortal;
using korvane::testing::PipeWireSession;
using korvane::testing::PortalScript;
using korvane::testing::PrivateBus;
using korvane::testing::TestVideoSource;
using korvane::testing::wait_until;

// One media session for every test of this program: starting PipeWire and WirePlumber takes a
// while.
std::unique_ptr<PipeWireSession>& media_session() {
  // Empty until the environment's SetUp fills it. Being local to a function, it exists as soon as
  // someone asks, whatever the order in which globals are initialised.
  static std::unique_ptr<PipeWireSession> session;
  return session;
}
// Valid only between the environment's SetUp and TearDown, as the pointer is null outside of them.
// Nothing that runs while globals are initialised may call this.
PipeWireSession& media() { return *media_session(); }

// GoogleTest runs SetUp before the first test and TearDown after the last one. A fatal failure in
// SetUp keeps the tests from running, so they can use media() without checking it.
class MediaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = PipeWireSession::start();
    ASSERT_TRUE(started) << started.error();
    media_session() = std::move(*started);
  }
  // Ends the session at a known point, not during the destruction of statics after main.
  void TearDown() override { media_session().reset(); }
};
// Registration happens while globals are initialised, thus before the tests run. GoogleTest owns
// the environment and deletes it, so no one else may.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MediaEnvironment);

// Built anew on each call, because the address is known only once the media session runs.
PortalBus bus() { return {media().bus_address()}; }

// Whether our capture stream's node is in the graph.
bool screen_node_exists() {
  // Both properties have to match: a video input stream with another role is not taken for a share
  // of the screen.
  for (auto& g : media().globals()) {
    if (g.props["media.class"] == "Stream/Input/Video" && g.props["media.role"] == "Screen") return true;
  }
  return false;
}

// Collects what a share delivers and how it ends.
struct Receiver {
  // Guards frames and ended, which the callbacks write while the test thread reads. A test may
  // read them without it only when the capture thread has finished.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<EncodedFrame> frames;
  int ended = 0;

  // The callback holds a plain pointer to this receiver, so the receiver must stay in place until
  // the capture thread has ended. The timestamp is dropped, as the tests look only at the frame.
  FrameSink sink() {
    return [this](EncodedFrame&& f, std::uint32_t) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(f));
      changed.notify_all();
      return Delivery::taken;
    };
  }
  // Counts the reports and does not just set a flag, so that a test can tell one end report from
  // two.
  ScreenEnded on_end() {
    return [this] {
      std::lock_guard lock(mutex);
      ++ended;
      changed.notify_all();
    };
  }
  // The condition runs with the mutex held: it may read frames and ended directly, but must not
  // lock the mutex itself. Returns false when the condition still does not hold after 30 seconds,
  // so a share that delivers nothing fails the test and does not hang it.
  bool wait(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, condition);
  }
};

// Lets a share go, as the UI's stop does, and waits until its capture thread has ended.
void stop(std::optional<ScreenCapture>& handle) {
  // The run state has to be fetched first, as the handle is empty after the reset. The wait comes
  // last, because the reset is what lets the share go. The handle must hold a share on entry.
  const auto state = handle->run_state();
  handle.reset();
  state->wait_finished();
}

// Unwraps a start that should succeed. A failure is recorded with its error text and gives an
// empty optional, so callers still have to check the result before they use it.
std::optional<ScreenCapture> started(std::expected<ScreenCapture, CaptureError> capture) {
  EXPECT_TRUE(capture.has_value()) << capture.error().text();
  if (!capture) return std::nullopt;
  return std::move(*capture);
}

// Builds a request whose callbacks point at `r`, which must therefore outlive the share. The
// default limits are smaller than the 320 × 240 test picture, so a share of that one has to be
// scaled.
CaptureRequest request(Receiver& r, std::unique_ptr<VideoEncoder> encoder, ShareLimits limits = {160, 120, 30}) {
  return {.window = false,
          .limits = limits,
          .encoder = std::move(encoder),
          .sink = r.sink(),
          .ended = r.on_end(),
          .portal = bus()};
}

// Sets the socket path as well as the node, so that the share reaches the running PipeWire. A
// script without the path is what the broken connection test uses.
PortalScript granting(std::uint32_t node) {
  PortalScript s;
  s.streams = {node};
  s.pipewire_socket = media().socket_path();
  return s;
}

// A share of GStreamer's test picture from a node named `name`, granted by the stand-in portal.
struct TestPictureShare {
  // Members are initialised in the order of their declaration, not of this list: the producer has
  // to run before its node can be waited for, the portal grants that node, and the request takes
  // callbacks from the receiver. A node that never shows up is granted as 0 here and reported by
  // start().
  TestPictureShare(const std::string& name, std::uint32_t width, std::uint32_t height,
                   std::unique_ptr<VideoEncoder> encoder)
      : producer(media().start_test_picture(name, width, height, 30)),
        node(media().wait_for_node(name)),
        portal(media().bus_address(), granting(node.value_or(0))),
        request_(request(receiver, std::move(encoder))) {}
  // The callbacks point into the receiver, so the capture thread must have ended before the
  // members are destroyed. Nothing is left to do when the test has stopped the share itself, since
  // stop() empties the optional.
  ~TestPictureShare() {
    if (capture) stop(capture);
  }

  // Starts the share and waits for its first `frames` frames.
  ::testing::AssertionResult start(std::size_t frames) {
    // Checked before anything else, so that a missing producer is not mistaken for a fault of the
    // capture.
    if (!node) return ::testing::AssertionFailure() << "no test picture node";
    // Moves the request out, encoder included, so start() works once per object.
    capture = started(start_capture(std::move(request_)));
    if (!capture) return ::testing::AssertionFailure() << "no share";
    if (!receiver.wait([&] { return receiver.frames.size() >= frames; })) {
      return ::testing::AssertionFailure() << "no frames";
    }
    return ::testing::AssertionSuccess();
  }

  // The order of these members matters: each one is built from those above it, and destruction
  // runs the other way round.
  std::unique_ptr<korvane::testing::ChildProcess> producer;
  // Empty when the test picture's node did not appear in time.
  std::optional<std::uint32_t> node;
  FakeScreenCastPortal portal;
  Receiver receiver;
  std::optional<ScreenCapture> capture;

 private:
  // Declared after the receiver, because its callbacks are made from it.
  CaptureRequest request_;
};

// An entry of `calls` starts with the method's name and a blank. Comparing the blank too keeps a
// method from matching another one whose name merely begins the same way.
bool contains(const std::vector<std::string>& calls, const std::string& method, const std::string& text) {
  for (const auto& c : calls) {
    if (c.starts_with(method + " ") && c.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(PortalAvailability, AtLeastOneKnownSourceTypeMeansAvailable) {
  FakeScreenCastPortal portal(media().bus_address(), {});
  // The source types are a bit set: 1 is a monitor, 2 a window and 3 both. 8 has neither bit and
  // counts as unavailable just like 0, while 7 stays available despite its further bit. Without a
  // value the property cannot be read.
  const std::pair<std::optional<std::uint32_t>, bool> cases[] = {
      {0, false}, {1, true}, {2, true}, {3, true}, {7, true}, {8, false}, {std::nullopt, false}};
  for (const auto& [types, available] : cases) {
    PortalScript s;
    s.source_types = types;
    portal.set_script(s);
    EXPECT_EQ(check_native_capture(bus()), available) << (types ? std::to_string(*types) : "unreadable");
  }
  // A bus without the portal, and no bus at all.
  PrivateBus empty(media().dir() / "home");
  // Neither case may throw or hang: the answer is simply that there is no capture.
  EXPECT_FALSE(check_native_capture({empty.address()}));
  EXPECT_FALSE(check_native_capture({"unix:path=" + (media().dir() / "no-bus").string()}));

  // Asked once per process: a changed portal is not noticed, and nothing is asked again.
  portal.set_script({});
  // The first answer is kept for the life of the process, so this has to be the first call of
  // native_capture_available in the program. A call made earlier under another portal would fix a
  // different answer.
  EXPECT_TRUE(native_capture_available(bus()));
  PortalScript none;
  none.source_types = 0;
  portal.set_script(none);
  // Cleared after the script has changed, so that the check below sees only what the second
  // question causes.
  portal.clear_calls();
  EXPECT_TRUE(native_capture_available(bus()));
  EXPECT_TRUE(portal.calls().empty());
}

// Runs one table of portal behaviours through open_screencast_session and compares the node or the
// error, the options sent and the closing of the session.
TEST(ScreenCastPortal, SessionOutcomes) {
  struct Case {
    const char* name;
    PortalScript script;
    bool window;
    std::variant<std::uint32_t, CaptureError> outcome;  // the node, or the error
    std::vector<std::string> select_options;            // in SelectSources' arguments
    // False only where the portal refuses to create the session, in which case there is nothing to
    // close.
    bool session_made;
  };
  // Starts from a portal that grants node 41, so each case states only what differs from a plain
  // success.
  const auto script = [](auto change) {
    PortalScript s;
    s.streams = {41};
    change(s);
    return s;
  };
  const std::string ended = "das Desktop-Portal hat die Anfrage ohne weitere Angabe beendet";
  // The cursor modes are a bit set too. 7 contains the embedded mode 2, so 2 is requested; 5 is 1
  // and 4 without it, so the request falls back to 1, as it does when the portal offers no such
  // property. Response 1 means that the user cancelled, 2 that the request ended in another way.
  const Case cases[] = {
      {"monitor, cursor embedded",
       script([](PortalScript& s) { s.cursor_modes = 7; }),
       false,
       41u,
       {"'types': <uint32 1>", "'multiple': <false>", "'cursor_mode': <uint32 2>", "'persist_mode': <uint32 0>"},
       true},
      {"window, no embedded cursor", script([](PortalScript& s) { s.cursor_modes = 5; }), true, 41u,
       {"'types': <uint32 2>", "'cursor_mode': <uint32 1>"}, true},
      {"cursor hidden only", script([](PortalScript& s) { s.cursor_modes = 1; }), false, 41u,
       {"'cursor_mode': <uint32 1>"}, true},
      {"interface version 1", script([](PortalScript& s) { s.cursor_modes = std::nullopt; }), false, 41u,
       {"'cursor_mode': <uint32 1>"}, true},
      {"two streams: the first", script([](PortalScript& s) { s.streams = {7, 8}; }), false, 7u, {}, true},
      {"picker cancelled", script([](PortalScript& s) { s.select_response = 1; }), false, CaptureError::cancelled(),
       {}, true},
      {"start cancelled", script([](PortalScript& s) { s.start_response = 1; }), false, CaptureError::cancelled(), {},
       true},
      {"no stream granted", script([](PortalScript& s) { s.streams = {}; }), false, CaptureError::cancelled(), {},
       true},
      {"selection ended otherwise", script([](PortalScript& s) { s.select_response = 2; }), false,
       CaptureError::capture(ended), {}, true},
      {"no session", script([](PortalScript& s) { s.create_response = 2; }), false, CaptureError::capture(ended), {},
       false},
      {"no PipeWire remote", script([](PortalScript& s) { s.fail_open_remote = true; }), false,
       CaptureError::capture("OpenPipeWireRemote: PipeWire ist nicht verfügbar"), {}, true},
      // Another client's Responses (success, with node 999) are ignored.
      {"forged success, real cancel", script([](PortalScript& s) {
         // Had the forged Response been believed, the outcome would be node 999 and not the
         // cancellation.
         s.forge_responses = true;
         s.select_response = 1;
       }),
       false, CaptureError::cancelled(), {}, true},
      {"forged success, real grant", script([](PortalScript& s) { s.forge_responses = true; }), false, 41u, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh portal for each case, so that recorded calls and open sessions do not carry over.
    FakeScreenCastPortal portal(media().bus_address(), c.script);
    auto session = open_screencast_session(bus(), c.window);
    // The type held by the outcome decides which way the case must go: a number means success with
    // that node, an error means failure with exactly that error.
    if (const auto* node = std::get_if<std::uint32_t>(&c.outcome)) {
      ASSERT_TRUE(session.has_value()) << session.error().text();
      EXPECT_EQ(session->node_id(), *node);
      // Taking the descriptor hands its ownership to the caller, which is why the test closes it.
      const int fd = session->take_pipewire_fd();
      EXPECT_GE(fd, 0);
      ::close(fd);
      // The session has to stay open while it is in use, even with the descriptor taken. Only the
      // explicit close below may end it.
      EXPECT_EQ(portal.open_sessions(), 1u);
      close_screencast_session(*session);
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error(), std::get<CaptureError>(c.outcome)) << session.error().text();
      // After a refusal or a cancelled picker the remote must not be asked for. The one exception
      // is the case in which that very call is made to fail.
      EXPECT_FALSE(contains(portal.calls(), "OpenPipeWireRemote", "") && !c.script.fail_open_remote);
    }
    // The expected texts are in GVariant's printed form, the way the portal records the arguments.
    for (const auto& option : c.select_options) EXPECT_TRUE(contains(portal.calls(), "SelectSources", option)) << option;
    // Every session made is closed, also when a later step failed.
    EXPECT_EQ(contains(portal.calls(), "Close", ""), c.session_made);
    // Asks for the state as well as for the Close call checked above.
    EXPECT_EQ(portal.open_sessions(), 0u);
  }
}

// Without this rule a portal that crashes with its picker open would leave the caller waiting for
// a Response that nobody can send any more.
TEST(ScreenCastPortal, APortalThatLeavesTheBusEndsThePickerWait) {
  PortalScript s;
  s.picker_stays_open = true;
  auto portal = std::make_unique<FakeScreenCastPortal>(media().bus_address(), s);
  // Opening blocks until the user has chosen, so it runs on a thread of its own while the test
  // removes the portal.
  auto session = std::async(std::launch::async, [&] { return open_screencast_session(bus(), false); });
  // The portal may go only when the picker is open. If it went earlier, another step would fail
  // and the error would not name SelectSources.
  ASSERT_TRUE(portal->wait_for_call("Picker open"));
  portal.reset();
  const auto ended = session.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), CaptureError::capture("SelectSources: das Desktop-Portal hat den Bus verlassen"))
      << ended.error().text();
}

TEST(ScreenCastPortal, NoPortalOnTheBus) {
  PrivateBus empty(media().dir() / "data");
  const auto session = open_screencast_session({empty.address()}, false);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind(), CaptureError::Kind::Capture);
  // Only the beginning is compared; the rest of the text is left open.
  EXPECT_TRUE(session.error().text().starts_with("Aufnahme: Desktop-Portal: ")) << session.error().text();
}

TEST(ScreenCapture, FramesFromAPipeWireSourceAreScaledEncodedAndDecodable) {
  // 320 × 240 shrinks to the 160 × 120 of the default limits, which the decoded size below
  // confirms.
  TestPictureShare share("test-screen", 320, 240, std::make_unique<H264Encoder>(30, 1'000'000));
  ASSERT_TRUE(share.start(5));
  EXPECT_TRUE(screen_node_exists());
  // The stop from the UI: the handle goes, the share ends without an end report.
  stop(share.capture);
  Receiver& r = share.receiver;
  EXPECT_TRUE(share.portal.wait_for_call("Close"));
  // Can be read without the mutex, because stop() has waited for the capture thread.
  EXPECT_EQ(r.ended, 0);
  EXPECT_TRUE(wait_until([] { return !screen_node_exists(); }, 20s)) << "PipeWire objects left behind";

  std::lock_guard lock(r.mutex);
  // A receiver can start decoding only at a key frame.
  EXPECT_TRUE(r.frames[0].keyframe);
  testing::H264Decoder decoder;
  const auto first = decoder.decode(r.frames[0].data);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 160);
  EXPECT_EQ(first->height, 120);
  EXPECT_EQ(first->matrix, "bt709");
  EXPECT_EQ(first->range, "tv");
  // The test picture's colour bars: bright on the left, dark on the right.
  EXPECT_GT(int(first->y[60 * 160 + 5]) - int(first->y[60 * 160 + 150]), 60);
}

TEST(ScreenCapture, ASourceThatGoesAwayEndsTheShareOnce) {
  TestPictureShare share("vanishing-screen", 64, 48, std::make_unique<H264Encoder>(30, 500'000));
  ASSERT_TRUE(share.start(1));
  Receiver& r = share.receiver;
  // Killing the producer takes its node out of the graph while the share is running.
  share.producer->kill_now();
  ASSERT_TRUE(r.wait([&] { return r.ended > 0; }));
  // With the thread finished, no second report can be on its way when the count is checked at the
  // end.
  share.capture->run_state()->wait_finished();
  EXPECT_TRUE(share.capture->stopped());
  EXPECT_TRUE(share.portal.wait_for_call("Close"));
  stop(share.capture);  // the UI's stop after the event reports nothing more
  EXPECT_EQ(r.ended, 1);
}

TEST(ScreenCapture, ABrokenPipeWireConnectionEndsTheShareOnce) {
  PortalScript s;
  s.streams = {1234};  // a socket pair's end instead of PipeWire
  FakeScreenCastPortal portal(media().bus_address(), s);
  Receiver r;
  auto capture = started(start_capture(request(r, std::make_unique<H264Encoder>(30, 500'000))));
  ASSERT_TRUE(capture);
  // Waits for the thread, not for the first report, so that the count below is final.
  capture->run_state()->wait_finished();
  EXPECT_TRUE(portal.wait_for_call("Close"));
  stop(capture);
  EXPECT_EQ(r.ended, 1);
}

TEST(ScreenCapture, ACancelledPickerStartsNothing) {
  // Node 1 is never opened: the picker is cancelled before the share gets as far as PipeWire.
  PortalScript s = granting(1);
  s.select_response = 1;
  FakeScreenCastPortal portal(media().bus_address(), s);
  Receiver r;
  const auto capture = start_capture(request(r, std::make_unique<H264Encoder>(30, 500'000)));
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(), CaptureError::cancelled());
  EXPECT_FALSE(contains(portal.calls(), "OpenPipeWireRemote", ""));
  EXPECT_TRUE(portal.wait_for_call("Close"));
  // The caller learns of the cancellation from the returned error, so the end callback must stay
  // silent.
  EXPECT_EQ(r.ended, 0);
}

TEST(ScreenCapture, WithoutAWatchdogNoCaptureRuns) {
  // Serves only as producer, node and portal. Its own share is never started; the request below
  // uses a separate receiver.
  TestPictureShare share("watched-screen", 64, 48, std::make_unique<H264Encoder>(30, 500'000));
  ASSERT_TRUE(share.node);
  Receiver r;
  const auto capture =
      detail::start_capture(request(r, std::make_unique<H264Encoder>(30, 500'000)), [](std::function<void()>) {
        // The same exception that std::thread throws when the system has no thread to give.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error().text(), "Aufnahme: Überwachung nicht gestartet: Resource temporarily unavailable");
  // The capture thread was stopped and joined before the answer.
  EXPECT_TRUE(contains(share.portal.calls(), "Close", ""));
  // The stream's node may vanish from the graph a little later, hence the wait.
  EXPECT_TRUE(wait_until([] { return !screen_node_exists(); }, 20s));
  EXPECT_EQ(r.ended, 0);
}

// Answers every picture with its size and its first Y, Cb and Cr bytes as the frame's data.
struct PictureProbe final : VideoEncoder {
  std::expected<std::optional<EncodedFrame>, CaptureError> encode(const I420Picture& p, bool force,
                                                                  std::chrono::nanoseconds) override {
    return EncodedFrame{{p.y[0], p.u[0], p.v[0]}, kH264Codec, p.width, p.height, force};
  }
};

TEST(ScreenCapture, RgbSourcesAreSwappedAndASizeChangeIsFollowed) {
  // Red as RGBA bytes; read as BGRA it would be blue (Y 32 instead of 63).
  TestVideoSource source(media(), "rgba-screen", {SPA_VIDEO_FORMAT_RGBA, 64, 48, {255, 0, 0, 255}}, 30);
  const auto node = source.node_id();
  ASSERT_TRUE(node);
  FakeScreenCastPortal portal(media().bus_address(), granting(*node));
  Receiver r;
  // The limits are larger than both source sizes, so the pictures arrive unscaled.
  auto capture = started(start_capture(request(r, std::make_unique<PictureProbe>(), {1920, 1080, 60})));
  ASSERT_TRUE(capture);
  ASSERT_TRUE(r.wait([&] { return !r.frames.empty(); }));
  {
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.frames[0].width, 64u);
    EXPECT_EQ(r.frames[0].height, 48u);
    // Red gives Y = ((47 · 255 + 128) >> 8) + 16 = 63. With red and blue swapped the values would
    // be those of the blue picture below.
    EXPECT_EQ(r.frames[0].data, (std::vector<std::uint8_t>{63, 102, 240}));
  }
  // Changes the size, the channel layout and the colour at once while the share goes on. The
  // fourth byte is 0 here and must not matter.
  source.change({SPA_VIDEO_FORMAT_RGBx, 96, 64, {0, 0, 255, 0}});
  // Frames of the old size may still arrive after the change, so this waits for the new width and
  // not for the next frame.
  ASSERT_TRUE(r.wait([&] { return r.frames.back().width == 96; }));
  {
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.frames.back().height, 64u);
    EXPECT_EQ(r.frames.back().data, (std::vector<std::uint8_t>{32, 240, 118}));
  }
  // Must happen before `r` goes out of scope, as the callbacks point to it.
  stop(capture);
}

}  // namespace
}  // namespace korvane::capture
