/*
 * Runs the capture path from ring to consumer on a real io_context thread. Samples go into a ring,
 * a WakeSignal wakes the pump coroutine, and the pump passes frames of 960 samples to the queue
 * the test reads. The engine test puts a fake host in front of that path and adds start-up errors
 * and shutdown.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "korvane/testing/fake_audio_host.hpp"
#include "korvane/media/audio_engine.hpp"

namespace korvane::media {
namespace {

namespace asio = boost::asio;
using korvane::testing::FakeHost;

// An io_context on a thread of its own for the pump.
struct Loop {
  Loop() : thread([this] { io.run(); }) {}
  ~Loop() {
    // Dropping the work guard alone would leave run() waiting for coroutines still suspended;
    // stop() ends it regardless, so join() returns.
    work.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the loop has finished the task, so calling it from the
    // loop's own thread would deadlock.
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Declared last because the thread starts on construction and uses io at once; the guard must
  // exist by then, or run() could return for lack of work.
  std::jthread thread;
};

std::vector<float> ramp(float from, std::size_t n) {
  std::vector<float> v(n);
  // Each sample carries its own position, so a lost, repeated or swapped sample shows in a
  // comparison.
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

TEST(CapturePump, SendsWholeFramesAndEndsWhenTheConsumerLeaves) {
  Loop loop;
  auto slot = std::make_shared<CaptureSlot>();
  auto [producer, consumer] = make_ring(kCaptureRingSamples);
  slot->ring = std::move(consumer);
  auto ready = std::make_shared<WakeSignal>();
  auto [tx, rx] = make_capture_queue();
  auto pump = asio::co_spawn(loop.io, capture_pump_task(slot, ready, tx), asio::use_future);
  tx = {};

  // 1000 samples are one frame of 960 with 40 left over; the 920 pushed later complete the second
  // frame exactly.
  producer.push(ramp(0, 1000));
  ready->signal();
  auto first = loop.run(rx.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, ramp(0, 960));
  {
    std::lock_guard lock(slot->mutex);
    EXPECT_EQ(slot->ring.available(), 40u);
  }
  producer.push(ramp(1000, 920));
  ready->signal();
  auto second = loop.run(rx.receive());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, ramp(960, 960));

  // Releasing the receiving end wakes the pump even without audio, and it ends.
  { auto gone = std::move(rx); }
  pump.get();
}

TEST(WakeSignal, SignalsCollapseIntoOne) {
  WakeSignal w;
  EXPECT_FALSE(w.drain());
  for (int i = 0; i < 10; ++i) w.signal();
  // One drain clears all ten signals, so a reader has to take everything that waits, not one item
  // per signal.
  EXPECT_TRUE(w.drain());
  EXPECT_FALSE(w.drain());
}

TEST(AudioEngine, StartsReportsFailuresAndStops) {
  Loop loop;
  auto host = std::make_shared<FakeHost>();
  {
    auto [tx, rx] = make_capture_queue();
    auto engine = AudioEngine::start(loop.io.get_executor(), std::nullopt, std::nullopt, std::move(tx), {.host = host, .clock = {}});
    ASSERT_TRUE(engine) << engine.error();
    // 120 ms at 48 kHz is 5760 samples.
    EXPECT_EQ(engine->playback()->capacity(), 5760u);
    // The microphone's buffers become frames on the capture queue.
    auto mic = host->open(Direction::input);
    std::vector<float> stereo(2 * 960, 0.25f);
    mic->data(SampleBuffer{SampleFormat::f32, stereo.data(), stereo.size()});
    auto frame = loop.run(rx.receive());
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, std::vector<float>(960, 0.25f));
    // Stopping closes both devices before it returns, but leaves the pump to the consumer.
    engine->stop();
    EXPECT_TRUE(host->open(Direction::input) == nullptr);
    EXPECT_TRUE(host->open(Direction::output) == nullptr);
    // The kept pointer can still call the closed stream's callback; the frame that arrives shows
    // the pump outlived stop().
    mic->data(SampleBuffer{SampleFormat::f32, stereo.data(), stereo.size()});
    EXPECT_TRUE(loop.run(rx.receive()));
  }
  {
    host->missing.insert("default");
    auto [tx, rx] = make_capture_queue();
    auto failed = AudioEngine::start(loop.io.get_executor(), std::nullopt, std::nullopt, std::move(tx), {.host = host, .clock = {}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Gerät fehlt");
  }
  {
    // A device thread that ends before it reports.
    struct ThrowingHost : FakeHost {
      std::expected<std::vector<DeviceInfo>, std::string> devices() override { throw std::runtime_error("kaputt"); }
    };
    auto [tx, rx] = make_capture_queue();
    // The given id has to be looked up in the device list, which makes the device thread throw.
    // start() returns a general message instead of waiting forever, and the exception's text is
    // not passed on.
    auto failed = AudioEngine::start(loop.io.get_executor(), "alsa:usb", std::nullopt, std::move(tx),
                                     {.host = std::make_shared<ThrowingHost>(), .clock = {}});
    EXPECT_EQ(failed.error(), "Audio-Thread beendet");
  }
}

}  // namespace
}  // namespace korvane::media
