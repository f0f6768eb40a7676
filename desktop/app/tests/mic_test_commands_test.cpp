/*
 * Runs the microphone-test commands through the dispatcher against a fake audio host, so no sound
 * hardware is needed. Commands reach the VoiceManager, which opens streams on that host; tests
 * then push buffers into the open input stream by hand. Level reports come back as events and are
 * collected in a list shared under a mutex, which is why tests wait for a number of reports
 * instead of reading the list directly.
 */
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/testing/fake_audio_host.hpp"
#include "voice_support.hpp"

namespace korvane::desktop {
namespace {

namespace asio = boost::asio;
using korvane::testing::FakeHost;
using media::Direction;

class MicTestCommands : public ::testing::Test {
 protected:
  MicTestCommands() {
    // Installed before voice_commands() is called, so the commands are set up with the manager on
    // the fake host.
    app.voice = std::make_shared<VoiceManager>(host);
    register_voice_commands(dispatcher, app.voice_commands());
    app.events.listen("korvane://voice-level", [this](std::string_view payload) {
      std::lock_guard lock(mutex);
      levels.emplace_back(payload);
      arrived.notify_all();
    });
  }

  std::string call(std::string_view name, std::string_view args) { return testing::call(dispatcher, name, args); }
  // Silence from the fake microphone (stereo, 48 kHz), one 20 ms buffer at a time.
  void speak_silence(int frames) {
    // Needs a running test, since the host has no open input stream otherwise. The fatal assertion
    // leaves only this helper, not the calling test.
    auto mic = host->open(Direction::input);
    ASSERT_TRUE(mic);
    std::vector<float> buffer(2 * 960, 0.0f);
    for (int i = 0; i < frames; ++i) mic->data(media::SampleBuffer{media::SampleFormat::f32, buffer.data(), buffer.size()});
  }
  // Blocks without a timeout until n reports exist; the predicate also covers reports that came
  // before the wait. The result is a copy made under the lock and may hold more than n.
  std::vector<std::string> wait_for_levels(std::size_t n) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return levels.size() >= n; });
    return levels;
  }
  bool test_running() {
    return testing::run(runtime, [](VoiceManager& v) -> asio::awaitable<bool> {
      auto slot = co_await v.lock_mic_test();
      co_return slot->has_value();
    }(*app.voice));
  }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  App app;
  Runtime runtime{2};
  Dispatcher dispatcher{runtime};
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> levels;
};

TEST_F(MicTestCommands, SilenceIsReportedAtTheFloorEveryFifthFrame) {
  EXPECT_EQ(call("voice_test_start", R"({"threshold":-40})"), "ok null");
  EXPECT_TRUE(test_running());
  // Ten frames at one report per five give exactly two reports, both closed because -120 lies
  // below the threshold of -40.
  speak_silence(10);
  EXPECT_EQ(wait_for_levels(2), (std::vector<std::string>{R"({"dbfs":-120.0,"open":false})", R"({"dbfs":-120.0,"open":false})"}));

  // Stopping closes the devices before it answers; a second stop answers null all the same.
  EXPECT_EQ(call("voice_test_stop", "{}"), "ok null");
  EXPECT_FALSE(test_running());
  EXPECT_EQ(host->open(Direction::input), nullptr);
  EXPECT_EQ(host->open(Direction::output), nullptr);
  EXPECT_EQ(call("voice_test_stop", "{}"), "ok null");
}

TEST_F(MicTestCommands, ASecondStartStopsTheFirstBeforeOpeningAgain) {
  EXPECT_EQ(call("voice_test_start", R"({"threshold":null,"noiseSuppression":null,"autoGain":false})"), "ok null");
  EXPECT_EQ(call("voice_test_start", R"({"input":"alsa:default","output":null})"), "ok null");
  // Two inputs opened in total but never more than one at once: the first stream was closed before
  // the second was opened.
  EXPECT_EQ(host->opened(Direction::input), 2u);
  EXPECT_EQ(host->most_open[0], 1u);
  EXPECT_EQ(host->most_open[1], 1u);
  // Without a threshold every frame passes: reported open.
  speak_silence(5);
  EXPECT_EQ(wait_for_levels(1), std::vector<std::string>{R"({"dbfs":-120.0,"open":true})"});
}

TEST_F(MicTestCommands, FailuresAreAudioDeviceErrors) {
  EXPECT_EQ(call("voice_test_start", "{}"), "ok null");
  // Devices that cannot be opened: the engine's text; the earlier test is stopped all the same.
  host->missing.insert("default");
  EXPECT_EQ(call("voice_test_start", "{}"), R"(err {"code":"audio_device","detail":"Gerät fehlt"})");
  EXPECT_FALSE(test_running());
  EXPECT_EQ(host->open(Direction::input), nullptr);
  host->missing.clear();

  // Not while a voice session runs; a running test is left alone.
  EXPECT_EQ(call("voice_test_start", "{}"), "ok null");
  auto session = testing::start_test_session(runtime, *app.voice, 1);
  EXPECT_EQ(call("voice_test_start", "{}"), R"(err {"code":"audio_device","detail":null})");
  EXPECT_TRUE(test_running());

  // Wrongly typed arguments are answered with a plain string, not with an object carrying a code.
  EXPECT_TRUE(call("voice_test_start", R"({"threshold":"loud"})").starts_with("err \"invalid args `threshold`"));
  EXPECT_TRUE(call("voice_test_start", R"({"autoGain":1})").starts_with("err \"invalid args `autoGain`"));
}

TEST_F(MicTestCommands, DevicesAreListedWithTheirIds) {
  // The expected answer shows the rules: only the first line of a name is kept, an empty name
  // falls back to the id, and "usb", with its last flag false, is missing from the outputs.
  host->list = {{"default", "Standard\nzweite Zeile", true, true}, {"usb", "", true, false}};
  EXPECT_EQ(call("voice_devices", "{}"),
            R"(ok {"inputs":[{"id":"alsa:default","name":"Standard"},{"id":"alsa:usb","name":"usb"}],)"
            R"("outputs":[{"id":"alsa:default","name":"Standard"}]})");
  // A failed enumeration answers with empty lists, not an error.
  host->list_fails = true;
  EXPECT_EQ(call("voice_devices", "{}"), R"(ok {"inputs":[],"outputs":[]})");
}

}  // namespace
}  // namespace korvane::desktop
