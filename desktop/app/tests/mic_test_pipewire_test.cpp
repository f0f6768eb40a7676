// The microphone test over ALSA against a private PipeWire: real pacing and real playback.

#include <chrono>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/testing/pipewire.hpp"
#include "voice_support.hpp"

namespace korvane::desktop {
namespace {

using namespace std::chrono_literals;

class MicTestPipeWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = korvane::testing::PipeWireSession::start();
    ASSERT_TRUE(started) << started.error();
    session = std::move(*started);
    ASSERT_TRUE(session->create_null_node("silence", "Audio/Source/Virtual"));
    ASSERT_TRUE(session->create_loopback("inject", "mic"));
    ASSERT_TRUE(session->create_null_node("speakers", "Audio/Sink"));
    ASSERT_TRUE(session->set_default("sink", "speakers"));
  }
  static void TearDownTestSuite() { session.reset(); }

  MicTestPipeWire() {
    register_voice_commands(dispatcher, app.voice_commands());
    app.events.listen("korvane://voice-level", [this](std::string_view payload) {
      std::lock_guard lock(mutex);
      levels.emplace_back(std::chrono::steady_clock::now(), std::string(payload));
      arrived.notify_all();
    });
  }
  ~MicTestPipeWire() override { (void)call("voice_test_stop", "{}"); }

  std::string call(std::string_view name, std::string_view args) { return testing::call(dispatcher, name, args); }
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> wait_for_levels(std::size_t n) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return levels.size() >= n; });
    return levels;
  }

  static inline std::unique_ptr<korvane::testing::PipeWireSession> session;
  App app;
  Runtime runtime{2};
  Dispatcher dispatcher{runtime};
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> levels;
};

TEST_F(MicTestPipeWire, ASilentMicrophoneIsReportedAtTheFloorEveryHundredMilliseconds) {
  ASSERT_TRUE(session->set_default("source", "silence"));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(call("voice_test_start", R"({"threshold":-40})"), "ok null");
  const auto got = wait_for_levels(10);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(got[i].second, R"({"dbfs":-120.0,"open":false})") << i;
  // Every fifth 20 ms frame: the tenth report needs a second of audio from a device paced in
  // real time (less the device's buffer), however late the reports themselves come.
  EXPECT_GE(got[9].first - before, 900ms);
}

// 16-bit mono samples of a WAV file written by pw-record (its header is skipped).
std::vector<float> read_samples(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) | static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out.push_back(static_cast<float>(s) / 32768.0f);
  }
  return out;
}

TEST_F(MicTestPipeWire, WithoutThresholdTheVoiceIsPlayedBack) {
  ASSERT_TRUE(session->set_default("source", "mic"));
  const auto file = session->write_tone(440.0, 0.5, 60.0);
  const pid_t player = session->spawn({"pw-cat", "--playback", "--target", "inject", file.string()});
  ASSERT_EQ(call("voice_test_start", R"({"threshold":null,"noiseSuppression":false,"autoGain":false})"), "ok null");
  // Every report says the gate was open.
  for (const auto& [at, payload] : wait_for_levels(5)) EXPECT_NE(payload.find(R"("open":true)"), std::string::npos);

  // What reaches the speakers is the tone, after its Opus round trip.
  const auto recording = session->dir() / "speakers.wav";
  const pid_t recorder = session->spawn({"pw-record", "--target", "speakers", "-P", "{ stream.capture.sink=true }",
                                         "--rate", "48000", "--channels", "1", "--format", "s16", recording.string()});
  // From the first loud sample on (the start may be silence, or uneven while the pipeline
  // settles), until a second's worth of 50 ms windows held the tone after its Opus round trip.
  // The test plays straight into the output ring, without a jitter buffer: a loaded machine
  // leaves gaps in some windows and so takes longer; noise or silence never counts.
  constexpr std::size_t kWanted = 20;
  std::vector<float> heard;
  std::size_t held = 0;
  for (std::size_t recorded = 0; held < kWanted && recorded < 40 * 48000;) {
    std::this_thread::sleep_for(250ms);
    const auto all = read_samples(recording);
    recorded = all.size();
    const auto first = std::find_if(all.begin(), all.end(), [](float s) { return std::abs(s) > 0.25f; });
    heard.assign(first, all.end());
    held = korvane::testing::tone_windows(heard, 440.0, 0.2);
  }
  session->stop(recorder);
  session->stop(player);
  EXPECT_GE(held, kWanted);
}

}  // namespace
}  // namespace korvane::desktop
