// The audio engine over ALSA against a private PipeWire: real devices, paced by a real graph.

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "korvane/media/alsa_host.hpp"
#include "korvane/media/audio_engine.hpp"
#include "korvane/testing/pipewire.hpp"

namespace korvane::media {
namespace {

namespace asio = boost::asio;

class PipeWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = korvane::testing::PipeWireSession::start();
    ASSERT_TRUE(started) << started.error();
    session = std::move(*started);
    ASSERT_TRUE(session->create_loopback("inject", "mic"));
    ASSERT_TRUE(session->create_null_node("speakers", "Audio/Sink"));
    ASSERT_TRUE(session->set_default("source", "mic"));
    ASSERT_TRUE(session->set_default("sink", "speakers"));
  }
  static void TearDownTestSuite() { session.reset(); }

  PipeWire() : thread([this] { io.run(); }) {}
  ~PipeWire() override {
    work.reset();
    io.stop();
  }

  std::optional<CaptureFrame> receive(CaptureReceiver& rx) {
    return asio::co_spawn(io, rx.receive(), asio::use_future).get();
  }

  static inline std::unique_ptr<korvane::testing::PipeWireSession> session;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::jthread thread;
};

double rms(const std::vector<float>& s) {
  double sum = 0;
  for (float x : s) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

TEST_F(PipeWire, DevicesComeFromAlsasOwnList) {
  auto host = make_alsa_host();
  const DeviceListing listing = list_devices(*host);
  auto has = [](const std::vector<AudioDevice>& list, std::string_view id) {
    for (const auto& d : list) {
      if (d.id == id) return !d.name.empty();
    }
    return false;
  };
  for (std::string_view id : {"alsa:default", "alsa:pipewire", "alsa:null"}) {
    EXPECT_TRUE(has(listing.inputs, id)) << id;
    EXPECT_TRUE(has(listing.outputs, id)) << id;
  }
  // The null device opens with a format of the four.
  auto config = host->default_config("null", Direction::output);
  ASSERT_TRUE(config) << config.error();
  EXPECT_NE(config->format, SampleFormat::other);
  EXPECT_EQ(config->rate, 48000u);
}

TEST_F(PipeWire, AnInjectedToneReachesTheCaptureQueue) {
  const auto file = session->write_tone(440.0, 0.5, 60.0);
  const pid_t player = session->spawn({"pw-cat", "--playback", "--target", "inject", file.string()});
  auto [tx, rx] = make_capture_queue();
  auto engine = AudioEngine::start(io.get_executor(), "alsa:default", "alsa:default", std::move(tx));
  ASSERT_TRUE(engine) << engine.error();

  // From the first loud frame on (the player and the links take a moment), until a second's
  // worth of 50 ms windows held the tone: 440 Hz at the tone's RMS (0.354). A loaded machine's
  // sound graph leaves gaps in some windows and so takes longer; noise or silence never counts.
  std::vector<float> samples;
  constexpr std::size_t kWanted = 20;
  std::size_t held = 0;
  std::size_t captured = 0;
  while (held < kWanted && captured < 40 * 48000) {
    auto frame = receive(rx);
    ASSERT_TRUE(frame);
    captured += frame->size();
    if (samples.empty() && rms(*frame) < 0.1) continue;
    samples.insert(samples.end(), frame->begin(), frame->end());
    if (samples.size() % 48000 < frame->size()) held = korvane::testing::tone_windows(samples, 440.0, 0.33, 0.38);
  }
  session->stop(player);
  EXPECT_GE(korvane::testing::tone_windows(samples, 440.0, 0.33, 0.38), kWanted);
}

TEST_F(PipeWire, AnIdThatIsAnAlsaExpressionOpensTheDefaultDevice) {
  // ALSA's file plugin would run this through a shell; the id is never handed to ALSA.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(session->dir());
  auto [tx, rx] = make_capture_queue();
  auto engine = AudioEngine::start(io.get_executor(), "alsa:file:'|touch x',raw", "alsa:file:'|touch y',raw",
                                   std::move(tx));
  ASSERT_TRUE(engine) << engine.error();
  // Audio flows from the default device.
  ASSERT_TRUE(receive(rx));
  engine->stop();
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(session->dir() / "x"));
  EXPECT_FALSE(std::filesystem::exists(session->dir() / "y"));
}

}  // namespace
}  // namespace korvane::media
