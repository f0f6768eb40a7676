/*
 * Checks the device side of audio, from ALSA name parsing and sample conversion up to the
 * supervisor that keeps streams open. The Supervision tests use no real device: a FakeHost hands
 * out streams whose data and error callbacks the test calls itself, and a clock that only the test
 * moves decides when a stream counts as silent. Each of them opens a DeviceSupervisor, feeds or
 * breaks the streams, advances time with tick() and then compares the open streams, the shared
 * rings and the exact log lines.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/testing/fake_audio_host.hpp"
#include "korvane/media/alsa_host.hpp"
#include "korvane/media/audio_engine.hpp"
#include "korvane/media/log.hpp"

namespace korvane::media {
namespace {

using namespace std::chrono_literals;
using korvane::testing::FakeHost;

TEST(DeviceId, OnlyPlainPcmNamesAreRead) {
  // The prefix matches in any case, while the rest comes back with its case unchanged. Names
  // holding a slash, quote, pipe, brace, dollar sign or space give no value, as does an empty
  // name.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"alsa:default", "default"},
      {"ALSA:hw:CARD=PCH,DEV=0", "hw:CARD=PCH,DEV=0"},
      {"Alsa:front:CARD=Device_1,DEV=0", "front:CARD=Device_1,DEV=0"},
      {"alsa:plughw.x-1", "plughw.x-1"},
      {"default", std::nullopt},
      {"pulse:default", std::nullopt},
      {"alsa:", std::nullopt},
      {":default", std::nullopt},
      {"alsa:file:'|touch x',raw", std::nullopt},
      {"alsa:file:/tmp/x,raw", std::nullopt},
      {"alsa:{type file}", std::nullopt},
      {"alsa:$HOME", std::nullopt},
      {"alsa:a b", std::nullopt},
      {"alsa:a\"b", std::nullopt},
      {"alsa:a|b", std::nullopt},
  };
  for (const auto& [id, pcm] : cases) EXPECT_EQ(read_device_id(id), pcm) << id;
}

TEST(DeviceId, PickedDeviceAndFallback) {
  FakeHost host;
  host.list.push_back({"usb", "USB", true, false});
  const std::pair<std::optional<std::string>, std::pair<std::string, bool>> cases[] = {
      {std::nullopt, {"default", false}},
      {"alsa:usb", {"usb", false}},
      // Readable but absent: the default device, retried later.
      {"alsa:headset", {"default", true}},
      // A plain name that is not listed is never opened, whatever it means to ALSA.
      {"alsa:file:x,raw", {"default", true}},
      // Unreadable: the default device for good.
      {"alsa:file:'|touch x',raw", {"default", false}},
      {"usb", {"default", false}},
  };
  for (const auto& [id, expected] : cases) {
    const auto picked = pick_device(host, id);
    EXPECT_EQ(std::make_pair(picked.pcm, picked.fallback), expected) << id.value_or("(none)");
  }
}

TEST(DeviceListing, NamesFromTheFirstLineAndDirections) {
  FakeHost host;
  // The two flags are input and output, in that order. The entries cover a description cut at CR
  // LF, one cut at a bare LF, and an empty one, for which the PCM name stands in.
  host.list = {{"default", "Default ALSA Output (currently PipeWire Media Server)", true, true},
               {"hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\r\nDirect hardware device", true, true},
               {"mic", "", true, false},
               {"speakers", "Speakers\nsecond line", false, true}};
  const DeviceListing l = list_devices(host);
  EXPECT_EQ(l.inputs, (std::vector<AudioDevice>{{"alsa:default", "Default ALSA Output (currently PipeWire Media Server)"},
                                                 {"alsa:hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog"},
                                                 {"alsa:mic", "mic"}}));
  EXPECT_EQ(l.outputs, (std::vector<AudioDevice>{{"alsa:default", "Default ALSA Output (currently PipeWire Media Server)"},
                                                  {"alsa:hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog"},
                                                  {"alsa:speakers", "Speakers"}}));
  // A failing host yields two empty lists, not an error the caller has to handle.
  host.list_fails = true;
  const DeviceListing none = list_devices(host);
  EXPECT_TRUE(none.inputs.empty());
  EXPECT_TRUE(none.outputs.empty());
}

TEST(SuspendedDevice, TheWaitForResumeEndsWithTheStopSignal) {
  // A device that resumes after three tries, and one that fails: their answers come through.
  int tries = 0;
  // Nothing writes to this eventfd, so it stays unreadable and the wait can end only through the
  // callback's answer.
  const int never = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(never, 0);
  EXPECT_EQ(resume_until_stopped([&] { return ++tries < 3 ? -EAGAIN : 0; }, never), 0);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(resume_until_stopped([] { return -ENODEV; }, never), -ENODEV);
  ::close(never);

  // A device held suspended: the stream's thread keeps trying until it is told to stop, and then
  // returns without a resumed device.
  const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  std::atomic<int> attempts{0};
  std::promise<void> waiting;
  auto result = std::async(std::launch::async, [&] {
    return resume_until_stopped(
        [&] {
          // The comparison is with exactly 5 because retries go on after the fifth, and a second
          // set_value() on the same promise would throw.
          if (++attempts == 5) waiting.set_value();
          return -EAGAIN;
        },
        stop);
  });
  // Waiting for the fifth attempt makes sure the stop signal meets a loop that is already
  // retrying, not one that has yet to start.
  waiting.get_future().wait();
  // An eventfd takes writes of 8 bytes, hence the 64-bit type.
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  // An empty result tells a stop apart from 0 and from an error code. get() blocks until the loop
  // has returned, so the descriptor is closed only after its last use.
  EXPECT_EQ(result.get(), std::nullopt);
  ::close(stop);
}

TEST(SampleConversion, BothWays) {
  // Unsigned samples are centred on 32768, so 65535 becomes 32767 / 32768, about 0.99997. Full
  // scale is reached only on the negative side.
  EXPECT_EQ(sample_to_f32(std::uint16_t{32768}), 0.0f);
  EXPECT_EQ(sample_to_f32(std::uint16_t{0}), -1.0f);
  EXPECT_NEAR(sample_to_f32(std::uint16_t{65535}), 0.99997f, 1e-5);
  EXPECT_EQ(sample_to_f32(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(sample_to_f32(std::int32_t{std::numeric_limits<std::int32_t>::min()}), -1.0f);
  EXPECT_EQ(sample_to_f32(std::int32_t{1 << 30}), 0.5f);

  // Scaling is by 32768, so 1.0 would give 32768 and is clamped to 32767. Fractions are cut toward
  // zero: -0.00002 scales to about -0.66 and becomes 0, where rounding would give -1. NaN becomes
  // 0.
  const std::pair<float, std::int16_t> i16[] = {{1.0f, 32767}, {-1.0f, -32768}, {2.0f, 32767}, {-2.0f, -32768},
                                                {0.0f, 0},     {0.99999f, 32767}, {-0.00002f, 0}, {std::nanf(""), 0}};
  for (auto [s, v] : i16) EXPECT_EQ(f32_to_i16(s), v) << s;
  EXPECT_EQ(f32_to_u16(0.0f), 32768);
  EXPECT_EQ(f32_to_u16(-1.0f), 0);
  EXPECT_EQ(f32_to_u16(1.0f), 65535);
  // The same rules with a factor of 2^31: 1.0 lands one past the largest value and is clamped, and
  // -1e-10 scales to about -0.21 and becomes 0.
  const std::pair<float, std::int32_t> i32[] = {{1.0f, 2147483647}, {-1.0f, -2147483648}, {0.5f, 1 << 30},
                                                {3.0f, 2147483647}, {std::nanf(""), 0},   {-1e-10f, 0}};
  for (auto [s, v] : i32) EXPECT_EQ(f32_to_i32(s), v) << s;
}

// A supervisor over a fake host with a clock the test moves, and its log lines.
class Supervision : public ::testing::Test {
 protected:
  Supervision() {
    set_log_sink([this](LogLevel level, std::string_view, std::string_view text) {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(level == LogLevel::warn ? "WARN " : "INFO ") + std::string(text));
    });
  }
  // The sink captured this fixture, so it has to be removed before the fixture's members are gone.
  ~Supervision() override { set_log_sink({}); }

  DeviceSupervisor make(std::optional<std::string> input = std::nullopt, std::optional<std::string> output = std::nullopt) {
    // The clock lambda reads the fixture's now on each call, so assigning to now moves time for a
    // supervisor that already exists. Host, capture slot and playback handle are shared with the
    // test, which inspects them from outside.
    return DeviceSupervisor(host, std::move(input), std::move(output), capture, std::make_shared<WakeSignal>(), playback,
                            [this] { return now; });
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    // Taking the lines also clears them, so each call returns what was logged since the previous
    // one, and comparing the whole list proves that nothing else was logged.
    return std::exchange(lines, {});
  }
  // One callback buffer of a stream, like the library's thread would deliver it.
  static void feed(FakeHost::Stream& s, std::vector<float> samples) {
    // The size counts samples over all channels, not frames: 960 samples of a stereo stream are
    // 480 frames. The buffer lives only for the duration of the call.
    s.data(SampleBuffer{SampleFormat::f32, samples.data(), samples.size()});
  }
  void tick(DeviceSupervisor& sup, int n = 1) {
    for (int i = 0; i < n; ++i) {
      // Time moves before the tick, so n ticks after a buffer the stream has been silent for n *
      // 500 ms.
      now += 500ms;
      sup.tick();
    }
  }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<CaptureSlot> capture = std::make_shared<CaptureSlot>();
  // This ring only stands in until an output opens; FormatsAndCallbacks then finds one at the
  // device's rate behind the same handle.
  std::shared_ptr<PlaybackHandle> playback = std::make_shared<PlaybackHandle>(PlaybackRing::create(48000).first);
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(Supervision, ASilentStreamIsReopenedAfterMoreThanTwoSeconds) {
  auto sup = make();
  ASSERT_TRUE(sup.open());
  // Holding the pointer lets the test look at the old stream after the host has moved on to a new
  // one.
  auto mic = host->open(Direction::input);
  ASSERT_TRUE(mic && mic->started);
  // Buffers keep arriving: nothing happens.
  for (int i = 0; i < 8; ++i) {
    feed(*mic, std::vector<float>(960, 0.1f));
    feed(*host->open(Direction::output), std::vector<float>(960));
    tick(sup);
  }
  // The eight ticks span 4 s, but no gap between buffers exceeded 500 ms.
  EXPECT_EQ(host->opened(Direction::input), 1u);
  // Silent for exactly 2 s does not count; beyond it does.
  feed(*mic, std::vector<float>(960, 0.1f));
  feed(*host->open(Direction::output), std::vector<float>(960));
  tick(sup, 4);
  EXPECT_EQ(host->opened(Direction::input), 1u);
  // Four ticks made exactly 2000 ms; this makes 2001 ms. The tick is called directly because the
  // helper would add another 500 ms.
  now += 1ms;
  sup.tick();
  EXPECT_EQ(host->opened(Direction::input), 2u);
  EXPECT_EQ(host->opened(Direction::output), 2u);
  EXPECT_TRUE(mic->closed);
  EXPECT_EQ(log(), (std::vector<std::string>{"INFO Mikrofon neu geöffnet", "INFO Ausgabegerät neu geöffnet"}));
}

TEST_F(Supervision, AFailedDeviceIsReportedOnceAndRetriedQuietly) {
  auto sup = make();
  ASSERT_TRUE(sup.open());
  auto mic = host->open(Direction::input);
  mic->error(StreamError{StreamErrorKind::other, "Gerät entfernt"});
  host->missing.insert("default");
  tick(sup, 3);
  EXPECT_FALSE(sup.input_open());
  // Three ticks mean repeated failed attempts, yet only the first leaves a line.
  EXPECT_EQ(log(), (std::vector<std::string>{"WARN Mikrofon: Gerät entfernt; Gerät wird neu geöffnet",
                                             "WARN Mikrofon nicht verfügbar: Gerät fehlt"}));
  host->missing.clear();
  tick(sup);
  EXPECT_TRUE(sup.input_open());
  // The output was never fed, but four ticks are exactly 2 s, which is still within its limit, so
  // no line about it appears.
  EXPECT_EQ(log(), std::vector<std::string>{"INFO Mikrofon neu geöffnet"});
}

TEST_F(Supervision, AStreamMovesBackToItsDeviceEveryFourthTick) {
  auto sup = make("alsa:usb", "alsa:usb-out");
  ASSERT_TRUE(sup.open());
  EXPECT_EQ(host->open(Direction::input)->pcm, "default");
  EXPECT_TRUE(sup.input()->fallback);
  // Feeding both streams keeps the silence rule out of play, so a reopen here can only be the move
  // back.
  auto keep_alive = [&] {
    feed(*host->open(Direction::input), std::vector<float>(10));
    feed(*host->open(Direction::output), std::vector<float>(10));
  };
  {
    std::lock_guard lock(host->mutex);
    host->list.push_back({"usb", "USB", true, false});
  }
  keep_alive();
  // The device is already listed, but the first three ticks do not act on it; the fourth does.
  tick(sup, 3);
  EXPECT_EQ(host->open(Direction::input)->pcm, "default");
  keep_alive();
  tick(sup);
  EXPECT_EQ(host->open(Direction::input)->pcm, "usb");
  EXPECT_FALSE(sup.input()->fallback);
  // The output's device is still absent: it stays on the default device.
  EXPECT_EQ(host->open(Direction::output)->pcm, "default");
  EXPECT_EQ(log(), std::vector<std::string>{"INFO Mikrofon neu geöffnet"});
  // An unreadable id is never retried.
  auto unreadable = make("alsa:usb|x");
  ASSERT_TRUE(unreadable.open());
  EXPECT_FALSE(unreadable.input()->fallback);
}

TEST_F(Supervision, OverrunsAreLoggedAtMostOnceInTenSeconds) {
  auto sup = make();
  ASSERT_TRUE(sup.open());
  auto out = host->open(Direction::output);
  for (int i = 0; i < 5; ++i) {
    out->error(StreamError{StreamErrorKind::xrun, "Broken pipe"});
    now += 200ms;
  }
  // The first overrun is logged at once and the next four are only counted. Five steps of 200 ms
  // plus 9 s put the next one exactly 10 s after that line, and it reports 4 + 1 = 5.
  now += 9s;
  out->error(StreamError{StreamErrorKind::xrun, "Broken pipe"});
  // A route change is not counted as an overrun and gets its own line without waiting.
  out->error(StreamError{StreamErrorKind::route_changed, "umgeleitet"});
  EXPECT_EQ(log(), (std::vector<std::string>{"WARN Ausgabe: 1 Aussetzer (Puffer über- oder unterlaufen)",
                                             "WARN Ausgabe: 5 Aussetzer (Puffer über- oder unterlaufen)",
                                             "WARN Ausgabe: umgeleitet"}));
  // None of these marks the stream as failed.
  EXPECT_FALSE(sup.output()->health->failed.load());
}

TEST_F(Supervision, FormatsAndCallbacks) {
  host->configs["default"] = StreamConfig{2, 44100, SampleFormat::other, "S24_3LE"};
  auto sup = make();
  EXPECT_EQ(sup.open().error(), "Mikrofonformat S24_3LE wird nicht unterstützt");
  // A failed open() leaves the supervisor usable: the same object opens once the format is
  // supported.
  host->configs["default"] = StreamConfig{2, 44100, SampleFormat::u16, "U16_LE"};
  ASSERT_TRUE(sup.open());
  auto out = host->open(Direction::output);
  // The output device's ring: 120 ms at its rate, fed in 44.1 kHz.
  EXPECT_EQ(playback->capacity(), 5292u);
  EXPECT_EQ(playback->rate(), 44100u);
  // 960 samples at 48 kHz become 960 * 44100 / 48000 = 882 in the ring, so frames 0 to 881 carry
  // sound and frame 882 is the first silent one.
  playback->push(std::vector<float>(960, 0.5f));
  // The fill value 7 would show up wherever the callback left a sample unwritten.
  std::vector<std::uint16_t> buffer(2000 * 2, 7);
  out->data(SampleBuffer{SampleFormat::u16, buffer.data(), buffer.size()});
  // Each ring sample on both channels; then the empty ring is silence (32768).
  EXPECT_EQ(buffer[0], 32768 + 16384);
  EXPECT_EQ(buffer[1], 32768 + 16384);
  EXPECT_EQ(buffer[2 * 881 + 1], 32768 + 16384);
  EXPECT_EQ(buffer[2 * 882], 32768);
  EXPECT_EQ(buffer.back(), 32768);

  // An input at 44.1 kHz stereo u16 reaches the capture ring at 48 kHz mono.
  auto mic = host->open(Direction::input);
  std::vector<std::uint16_t> in(441 * 2, 32768 + 8192);
  mic->data(SampleBuffer{SampleFormat::u16, in.data(), in.size()});
  // This lock lasts to the end of the test, so creating, using and destroying out_only below has
  // to work without capture->mutex.
  std::lock_guard lock(capture->mutex);
  // 441 frames at 44.1 kHz span 480 frames at 48 kHz; after this first buffer the ring holds one
  // fewer.
  EXPECT_EQ(capture->ring.available(), 479u);
  std::vector<float> got(479);
  capture->ring.pop(got);
  // 8192 / 32768 is 0.25, and two equal channels stay at that level, so the downmix averages and
  // does not add.
  EXPECT_EQ(got[100], 0.25f);

  host->configs["default"] = StreamConfig{1, 48000, SampleFormat::other, "U8"};
  auto out_only = DeviceSupervisor(host, std::nullopt, std::nullopt, capture, std::make_shared<WakeSignal>(), playback,
                                   [this] { return now; });
  // The output is opened alone because open() would fail on the microphone's format first and
  // return that message.
  EXPECT_EQ(out_only.open_output().error(), "Ausgabeformat U8 wird nicht unterstützt");
}

TEST_F(Supervision, AReopenedInputDropsWhatWaitedInTheOldRing) {
  auto sup = make();
  ASSERT_TRUE(sup.open());
  // Stereo buffers: 500 frames wait in the ring.
  feed(*host->open(Direction::input), std::vector<float>(1000, 0.5f));
  {
    std::lock_guard lock(capture->mutex);
    EXPECT_EQ(capture->ring.available(), 500u);
  }
  host->open(Direction::input)->error(StreamError{StreamErrorKind::other, "weg"});
  feed(*host->open(Direction::output), std::vector<float>(10));
  tick(sup);
  feed(*host->open(Direction::input), std::vector<float>(1920, -0.5f));
  std::lock_guard lock(capture->mutex);
  // 1920 stereo samples are 960 mono ones. A ring carried over would hold 500 + 960 = 1460, and
  // the opposite sign would expose old samples.
  ASSERT_EQ(capture->ring.available(), 960u);
  std::vector<float> got(960);
  capture->ring.pop(got);
  EXPECT_EQ(got, std::vector<float>(960, -0.5f));
}

}  // namespace
}  // namespace korvane::media
