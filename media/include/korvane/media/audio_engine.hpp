#pragma once

// The audio engine of a voice session or a microphone test: the thread "korvane-audio" opens
// the microphone and the output device and supervises them; the input callback writes into the
// capture ring, and the capture pump cuts it into 960-sample frames on the capture queue; the
// playback handle takes 48 kHz audio for the output callback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korvane/media/async_queue.hpp"
#include "korvane/media/audio_device.hpp"
#include "korvane/media/capture_sink.hpp"
#include "korvane/media/playback_ring.hpp"
#include "korvane/media/spsc_ring.hpp"

namespace korvane::media {

inline constexpr std::size_t kCaptureRingSamples = 9600;  // 200 ms

using CaptureFrame = std::vector<float>;
using CaptureSender = QueueSender<CaptureFrame>;
using CaptureReceiver = QueueReceiver<CaptureFrame>;
// A consumer that stops taking frames must not let them pile up: 10 s wait at most, later
// frames are dropped.
inline constexpr QueueLimits kCaptureQueueLimits{.items = 500};
std::pair<CaptureSender, CaptureReceiver> make_capture_queue();

// The wake-up of the capture pump: an eventfd, so the input callback signals without a lock,
// an allocation or a wait. Signals before the next wait collapse into one.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void signal() const;
  // Consumes every stored signal; whether there was one.
  bool drain() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The consumer end of the current capture ring; the device thread swaps in the ring of each new
// input stream, the pump drains it.
struct CaptureSlot {
  std::mutex mutex;
  RingConsumer ring;
};

// The current PlaybackRing behind its lock; the device thread swaps in the ring of each new
// output stream, writers push into it.
class PlaybackHandle {
 public:
  explicit PlaybackHandle(PlaybackRing ring) : ring_(std::move(ring)) {}
  void push(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    ring_.push(samples);
  }
  std::chrono::duration<double> buffered() const {
    std::lock_guard lock(mutex_);
    return ring_.buffered();
  }
  std::size_t capacity() const {
    std::lock_guard lock(mutex_);
    return ring_.capacity();
  }
  unsigned rate() const {
    std::lock_guard lock(mutex_);
    return ring_.rate();
  }
  void replace(PlaybackRing ring) {
    std::lock_guard lock(mutex_);
    std::swap(ring_, ring);
  }

 private:
  mutable std::mutex mutex_;
  PlaybackRing ring_;
};

// Cuts the capture ring into 960-sample frames whenever the input callback signals; never a
// partial frame. Ends when the capture queue's receiving end is released (which wakes it) or a
// frame finds the queue closed; stopping the engine does not end it.
boost::asio::awaitable<void> capture_pump_task(std::shared_ptr<CaptureSlot> slot, std::shared_ptr<WakeSignal> ready,
                                               CaptureSender capture);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Health of one open stream, shared by its callbacks and the device thread.
struct StreamHealth {
  explicit StreamHealth(std::chrono::steady_clock::time_point now) : started_at(now) {}
  const std::chrono::steady_clock::time_point started_at;
  std::atomic<std::uint64_t> last_callback_ms{0};
  std::atomic<bool> failed{false};
  void stamp(std::chrono::steady_clock::time_point now);
};

struct StreamSlot {
  std::unique_ptr<AudioStream> stream;
  std::shared_ptr<StreamHealth> health;
  bool fallback = false;
};

// The device thread's work without its waiting: the first openings, then one supervision tick
// every 500 ms. Ticks reopen a stream that failed, that delivered nothing for more than 2 s, or
// (every fourth tick) that runs on the default device while its configured device is back.
class DeviceSupervisor {
 public:
  DeviceSupervisor(std::shared_ptr<AudioHost> host, std::optional<std::string> input, std::optional<std::string> output,
                   std::shared_ptr<CaptureSlot> capture, std::shared_ptr<WakeSignal> ready,
                   std::shared_ptr<PlaybackHandle> playback, SteadyClock clock);

  // Opens the input, then the output; the first failure's text.
  std::expected<void, std::string> open();
  void tick();

  std::expected<StreamSlot, std::string> open_input();
  std::expected<StreamSlot, std::string> open_output();
  bool input_open() const { return input_.has_value(); }
  bool output_open() const { return output_.has_value(); }
  const std::optional<StreamSlot>& input() const { return input_; }
  const std::optional<StreamSlot>& output() const { return output_; }

 private:
  bool needs_reopen(const std::optional<StreamSlot>& slot, const std::optional<std::string>& id, bool retry) const;
  void supervise(std::optional<StreamSlot>& slot, const std::optional<std::string>& id, bool retry, bool input);

  std::shared_ptr<AudioHost> host_;
  std::optional<std::string> input_id_;
  std::optional<std::string> output_id_;
  std::shared_ptr<CaptureSlot> capture_;
  std::shared_ptr<WakeSignal> ready_;
  std::shared_ptr<PlaybackHandle> playback_;
  SteadyClock clock_;
  std::optional<StreamSlot> input_;
  std::optional<StreamSlot> output_;
  std::uint32_t ticks_ = 0;
};

// Stops the thread "korvane-audio" when released: it closes both devices and ends; the release
// waits for that, so a device is never open twice at once.
class EngineStop {
 public:
  EngineStop() = default;
  EngineStop(EngineStop&&) noexcept = default;
  EngineStop& operator=(EngineStop&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~EngineStop() { stop(); }
  void stop();

  // Shared with the thread, which waits on it between ticks.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
  };

 private:
  friend class AudioEngine;
  EngineStop(std::shared_ptr<State> s, std::thread t) : state_(std::move(s)), thread_(std::move(t)) {}
  std::shared_ptr<State> state_;
  std::thread thread_;
};

struct EngineOptions {
  std::shared_ptr<AudioHost> host;  // empty: ALSA
  SteadyClock clock;                // empty: the steady clock
  std::chrono::milliseconds tick{500};
};

class AudioEngine {
 public:

  // Starts the pump on `executor` and the thread "korvane-audio", and waits (without a time
  // limit) until both devices are open or one failed: the engine, or the error text.
  static std::expected<AudioEngine, std::string> start(boost::asio::any_io_executor executor,
                                                       std::optional<std::string> input,
                                                       std::optional<std::string> output, CaptureSender capture,
                                                       EngineOptions options = {});

  const std::shared_ptr<PlaybackHandle>& playback() const { return playback_; }
  // The stop part, to keep apart from the playback handle.
  EngineStop take_stop() { return std::move(stop_); }
  void stop() { stop_.stop(); }

 private:
  AudioEngine(EngineStop stop, std::shared_ptr<PlaybackHandle> playback)
      : stop_(std::move(stop)), playback_(std::move(playback)) {}
  EngineStop stop_;
  std::shared_ptr<PlaybackHandle> playback_;
};

}  // namespace korvane::media
