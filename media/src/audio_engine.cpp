/*
 * Runs the audio devices on a thread of their own and links them to the rest of the program
 * through rings. Input callbacks convert samples to f32, push them into the capture sink and
 * signal an eventfd, on which capture_pump_task wakes to cut the ring into frames for the queue.
 * Output callbacks empty a ring whose other end sits in PlaybackHandle. DeviceSupervisor opens
 * both streams and, on its ticks, reopens one that failed or went quiet, putting fresh rings
 * behind the same CaptureSlot and PlaybackHandle.
 */
#include "korvane/media/audio_engine.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "korvane/media/alsa_host.hpp"
#include "korvane/media/log.hpp"
#include "korvane/media/media_error.hpp"

namespace korvane::media {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

std::pair<CaptureSender, CaptureReceiver> make_capture_queue() { return make_queue<CaptureFrame>(kCaptureQueueLimits); }

// ---------------------------------------------------------------------------------------------
// Wake-up and capture pump

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeSignal::~WakeSignal() { ::close(fd_); }

void WakeSignal::signal() const {
  const std::uint64_t one = 1;
  // A full counter (2^64 - 2 unread signals) already wakes the reader.
  (void)!::write(fd_, &one, sizeof one);
}

// Reading an eventfd returns its count and resets it to zero, so any number of signals collapse
// into one wake-up. The descriptor is non-blocking, so with nothing pending the read fails and the
// result is false.
bool WakeSignal::drain() const {
  std::uint64_t count = 0;
  return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

asio::awaitable<void> capture_pump_task(std::shared_ptr<CaptureSlot> slot, std::shared_ptr<WakeSignal> ready,
                                        CaptureSender capture) {
  // Releasing the queue's receiving end wakes the pump, which then sees the closed queue.
  capture.on_receiver_closed([ready] { ready->signal(); });
  // The asio descriptor closes the fd it owns, and so does WakeSignal. A duplicate gives each its
  // own fd to close while both refer to the same counter.
  const int fd = ::fcntl(ready->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return;
  asio::posix::stream_descriptor wake(co_await asio::this_coro::executor, fd);
  for (;;) {
    if (capture.closed()) co_return;
    boost::system::error_code ec;
    co_await wake.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Drain before reading the ring. A signal that arrives while frames are being popped then
    // leaves the counter non-zero and wakes the next wait; draining afterwards could swallow it
    // and leave samples lying until another callback.
    ready->drain();
    if (capture.closed()) co_return;
    // Keeps open_input from swapping the ring while it is read. The lock ends with this pass of
    // the loop, so it is never held across a co_await.
    std::lock_guard lock(slot->mutex);
    // One wake-up may stand for several callbacks, so every complete frame is taken. A remainder
    // shorter than kFrameSamples stays in the ring until later samples complete it.
    while (slot->ring.available() >= kFrameSamples) {
      CaptureFrame frame(kFrameSamples);
      slot->ring.pop(frame);
      if (capture.push(std::move(frame)) == PushResult::closed) co_return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Device callbacks

void StreamHealth::stamp(steady_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at).count();
  // A time before started_at is stored as 0, since casting a negative count to unsigned would give
  // a huge value. Relaxed order is enough because no other data is published through this store.
  last_callback_ms.store(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), std::memory_order_relaxed);
}

namespace {

// Appends the buffer's samples as f32 to `out` (whose capacity is kept between calls).
void to_f32(const SampleBuffer& b, std::vector<float>& out) {
  out.resize(b.samples);
  switch (b.format) {
    case SampleFormat::f32: std::copy_n(static_cast<const float*>(b.data), b.samples, out.data()); break;
    case SampleFormat::i32:
      for (std::size_t i = 0; i < b.samples; ++i) out[i] = sample_to_f32(static_cast<const std::int32_t*>(b.data)[i]);
      break;
    case SampleFormat::i16:
      for (std::size_t i = 0; i < b.samples; ++i) out[i] = sample_to_f32(static_cast<const std::int16_t*>(b.data)[i]);
      break;
    case SampleFormat::u16:
      for (std::size_t i = 0; i < b.samples; ++i) out[i] = sample_to_f32(static_cast<const std::uint16_t*>(b.data)[i]);
      break;
    case SampleFormat::other: out.clear(); break;
  }
}

// Converts each mono sample once and copies it to every channel of an interleaved buffer. With two
// channels, mono[3] lands in out[6] and out[7].
template <class T, class Convert>
void write_frames(const SampleBuffer& b, unsigned channels, std::span<const float> mono, Convert convert) {
  auto* out = static_cast<T*>(b.data);
  for (std::size_t f = 0; f < mono.size(); ++f) {
    const T v = convert(mono[f]);
    for (unsigned c = 0; c < channels; ++c) out[f * channels + c] = v;
  }
}

// Input callback state, moved into the stream by open_input. The scratch vector lives here so that
// its capacity carries over from one callback to the next.
struct InputContext {
  std::vector<float> scratch;
  CaptureSink sink;
  std::shared_ptr<StreamHealth> health;
  std::shared_ptr<WakeSignal> ready;
  SteadyClock clock;

  void operator()(const SampleBuffer& b) {
    health->stamp(clock());
    to_f32(b, scratch);
    sink.push(scratch);
    // Signalled after the push, so the pump finds the new samples when it wakes.
    ready->signal();
  }
};

// Output callback state, holding the reading end of the playback ring. open_output raises channels
// to at least 1, so the division below never has a zero divisor.
struct OutputContext {
  RingConsumer ring;
  unsigned channels;
  std::shared_ptr<StreamHealth> health;
  SteadyClock clock;
  std::vector<float> mono;

  void operator()(const SampleBuffer& b) {
    health->stamp(clock());
    const std::size_t frames = b.samples / channels;
    mono.resize(frames);
    const std::size_t got = ring.pop(mono);
    // When the ring holds too few samples, the rest becomes silence. Without this, mono could
    // replay what an earlier callback left in it.
    std::fill(mono.begin() + static_cast<std::ptrdiff_t>(got), mono.end(), 0.0f);
    switch (b.format) {
      case SampleFormat::f32: write_frames<float>(b, channels, mono, [](float s) { return s; }); break;
      case SampleFormat::i32: write_frames<std::int32_t>(b, channels, mono, f32_to_i32); break;
      case SampleFormat::i16: write_frames<std::int16_t>(b, channels, mono, f32_to_i16); break;
      case SampleFormat::u16: write_frames<std::uint16_t>(b, channels, mono, f32_to_u16); break;
      case SampleFormat::other: break;
    }
  }
};

// Handles stream errors by kind. Xruns, route changes and refused realtime priority are only
// logged; the remaining kind marks the stream as failed.
struct ErrorContext {
  std::string label;
  std::shared_ptr<StreamHealth> health;
  SteadyClock clock;
  std::uint32_t overruns = 0;
  std::optional<steady_clock::time_point> last_logged;

  void operator()(const StreamError& e) {
    switch (e.kind) {
      case StreamErrorKind::xrun: {
        ++overruns;
        const auto now = clock();
        // The first xrun is logged at once, later ones are summed until one arrives at least 10 s
        // after the last message. Xruns at 0, 3, 7 and 12 s log a count of 1 and then 3.
        if (!last_logged || now - *last_logged >= 10s) {
          log(LogLevel::warn, kAudioTarget, fmt::format("{}: {} Aussetzer (Puffer über- oder unterlaufen)", label, overruns));
          overruns = 0;
          last_logged = now;
        }
        break;
      }
      case StreamErrorKind::route_changed:
      case StreamErrorKind::realtime_refused: log(LogLevel::warn, kAudioTarget, fmt::format("{}: {}", label, e.text)); break;
      case StreamErrorKind::other:
        log(LogLevel::warn, kAudioTarget, fmt::format("{}: {}; Gerät wird neu geöffnet", label, e.text));
        // Only sets a flag. The supervisor reads it in needs_reopen on its next tick and does the
        // reopening on its own thread.
        health->failed.store(true);
        break;
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Supervision

DeviceSupervisor::DeviceSupervisor(std::shared_ptr<AudioHost> host, std::optional<std::string> input,
                                   std::optional<std::string> output, std::shared_ptr<CaptureSlot> capture,
                                   std::shared_ptr<WakeSignal> ready, std::shared_ptr<PlaybackHandle> playback,
                                   SteadyClock clock)
    : host_(std::move(host)),
      input_id_(std::move(input)),
      output_id_(std::move(output)),
      capture_(std::move(capture)),
      ready_(std::move(ready)),
      playback_(std::move(playback)),
      clock_(clock ? std::move(clock) : SteadyClock([] { return steady_clock::now(); })) {}

// Picks the device, swaps in a new capture ring, then builds and starts the stream. Errors come
// back as text, and a stream that was built but failed to start is released on return.
std::expected<StreamSlot, std::string> DeviceSupervisor::open_input() {
  const PickedDevice device = pick_device(*host_, input_id_);
  auto config = host_->default_config(device.pcm, Direction::input);
  if (!config) return std::unexpected(std::move(config.error()));
  auto health = std::make_shared<StreamHealth>(clock_());
  auto [producer, consumer] = make_ring(kCaptureRingSamples);
  {
    // Declared before the lock, so it is destroyed after the mutex is released and the pump does
    // not wait while the old ring is freed.
    RingConsumer old;
    std::lock_guard lock(capture_->mutex);
    old = std::exchange(capture_->ring, std::move(consumer));
  }
  if (config->format == SampleFormat::other) {
    return std::unexpected(fmt::format("Mikrofonformat {} wird nicht unterstützt", config->format_name));
  }
  InputContext input{{}, CaptureSink(config->channels, config->rate, std::move(producer)), health, ready_, clock_};
  auto stream = host_->build_stream(device.pcm, Direction::input, *config, std::move(input),
                                    ErrorContext{"Mikrofon", health, clock_, 0, std::nullopt});
  if (!stream) return std::unexpected(std::move(stream.error()));
  // Restarts the silence window, so that time spent in build_stream does not count as missing
  // callbacks in needs_reopen.
  health->stamp(clock_());
  if (auto started = (*stream)->start(); !started) return std::unexpected(std::move(started.error()));
  return StreamSlot{std::move(*stream), std::move(health), device.fallback};
}

std::expected<StreamSlot, std::string> DeviceSupervisor::open_output() {
  const PickedDevice device = pick_device(*host_, output_id_);
  auto config = host_->default_config(device.pcm, Direction::output);
  if (!config) return std::unexpected(std::move(config.error()));
  auto health = std::make_shared<StreamHealth>(clock_());
  auto [ring, consumer] = PlaybackRing::create(config->rate);
  // The handle stays the same across reopens and only its ring changes, so those who hold it need
  // not be told. The new ring is made for the rate of the device just picked.
  playback_->replace(std::move(ring));
  if (config->format == SampleFormat::other) {
    return std::unexpected(fmt::format("Ausgabeformat {} wird nicht unterstützt", config->format_name));
  }
  OutputContext output{std::move(consumer), std::max(config->channels, 1u), health, clock_, {}};
  auto stream = host_->build_stream(device.pcm, Direction::output, *config, std::move(output),
                                    ErrorContext{"Ausgabe", health, clock_, 0, std::nullopt});
  if (!stream) return std::unexpected(std::move(stream.error()));
  health->stamp(clock_());
  if (auto started = (*stream)->start(); !started) return std::unexpected(std::move(started.error()));
  return StreamSlot{std::move(*stream), std::move(health), device.fallback};
}

// The first open is all or nothing: if the output fails, the input is closed again. Later, tick
// treats the two separately and one may run without the other.
std::expected<void, std::string> DeviceSupervisor::open() {
  auto in = open_input();
  if (!in) return std::unexpected(std::move(in.error()));
  input_ = std::move(*in);
  auto out = open_output();
  if (!out) {
    input_.reset();
    return std::unexpected(std::move(out.error()));
  }
  output_ = std::move(*out);
  return {};
}

// Decides whether a slot must be opened anew: it is empty, its stream failed, its callbacks
// stopped, or the wanted device has come back while the default is in use.
bool DeviceSupervisor::needs_reopen(const std::optional<StreamSlot>& slot, const std::optional<std::string>& id,
                                    bool retry) const {
  if (!slot) return true;
  if (slot->health->failed.load()) return true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - slot->health->started_at).count();
  const auto last = static_cast<std::int64_t>(slot->health->last_callback_ms.load());
  // Both values are milliseconds since started_at. With 5100 elapsed and the last callback at
  // 3000, the gap of 2100 exceeds the limit and the stream is reopened.
  if (elapsed - last > 2000) return true;
  // The device list is queried only on retry ticks and only for a slot running on the default in
  // place of its chosen device.
  if (retry && id && slot->fallback) {
    auto pcm = read_device_id(*id);
    if (pcm && host_has_device(*host_, *pcm)) return true;
  }
  return false;
}

void DeviceSupervisor::supervise(std::optional<StreamSlot>& slot, const std::optional<std::string>& id, bool retry,
                                 bool input) {
  if (!needs_reopen(slot, id, retry)) return;
  const bool had_stream = slot.has_value();
  slot.reset();  // closes the device before it is opened anew
  auto opened = input ? open_input() : open_output();
  if (!opened) {
    // Warns only when a running stream was lost. Later ticks find the slot empty and keep trying
    // without repeating the message.
    if (had_stream) {
      log(LogLevel::warn, kAudioTarget,
          fmt::format("{} nicht verfügbar: {}", input ? "Mikrofon" : "Ausgabegerät", opened.error()));
    }
    return;
  }
  slot = std::move(*opened);
  log(LogLevel::info, kAudioTarget, input ? "Mikrofon neu geöffnet" : "Ausgabegerät neu geöffnet");
}

void DeviceSupervisor::tick() {
  ++ticks_;
  // Looking for a returned device happens on every fourth tick; the other checks run on each one.
  const bool retry = ticks_ % 4 == 0;
  supervise(input_, input_id_, retry, true);
  supervise(output_, output_id_, retry, false);
}

// ---------------------------------------------------------------------------------------------
// Engine

void EngineStop::stop() {
  // The flag is set under the mutex so that the waiting thread cannot miss it between testing its
  // predicate and going to sleep. Dropping state_ lets a second call skip this part, and
  // joinable() guards the join.
  if (state_) {
    {
      std::lock_guard lock(state_->mutex);
      state_->stop = true;
    }
    state_->changed.notify_all();
    state_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

namespace {

using Report = std::expected<std::shared_ptr<PlaybackHandle>, std::string>;

struct ThreadArgs {
  std::promise<Report> report;
  std::shared_ptr<EngineStop::State> stop;
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::shared_ptr<CaptureSlot> capture;
  std::shared_ptr<WakeSignal> ready;
  EngineOptions options;
};

// Owns the supervisor as a local, so the streams are opened, watched and closed on this one
// thread. It reports exactly once, after the first open has succeeded or failed.
void audio_device_thread(ThreadArgs args) {
  ::pthread_setname_np(::pthread_self(), "korvane-audio");
  // Gives the handle a ring to start with; open_output replaces it with one for the device's rate
  // before the handle is reported.
  auto playback = std::make_shared<PlaybackHandle>(PlaybackRing::create(kSampleRate).first);
  DeviceSupervisor supervisor(std::move(args.options.host), std::move(args.input), std::move(args.output),
                              std::move(args.capture), std::move(args.ready), playback, args.options.clock);
  if (auto opened = supervisor.open(); !opened) {
    args.report.set_value(std::unexpected(std::move(opened.error())));
    return;
  }
  args.report.set_value(std::move(playback));
  auto& stop = *args.stop;
  for (;;) {
    std::unique_lock lock(stop.mutex);
    // The wait is also the tick timer: a timeout returns false and leads to a tick, while a stop
    // request ends the loop early.
    if (stop.changed.wait_for(lock, args.options.tick, [&] { return stop.stop; })) break;
    // Released during the tick, so stop() can set its flag while devices are being reopened. Its
    // join still waits for that tick to finish.
    lock.unlock();
    supervisor.tick();
  }
}

}  // namespace

// Blocks the caller until the device thread has reported. The pump is spawned first and is not
// ended by EngineStop; it finishes when the capture queue closes or its wait fails.
std::expected<AudioEngine, std::string> AudioEngine::start(asio::any_io_executor executor,
                                                           std::optional<std::string> input,
                                                           std::optional<std::string> output, CaptureSender capture,
                                                           EngineOptions options) {
  auto slot = std::make_shared<CaptureSlot>();
  slot->ring = make_ring(kCaptureRingSamples).second;
  auto ready = std::make_shared<WakeSignal>();
  asio::co_spawn(executor, capture_pump_task(slot, ready, std::move(capture)), asio::detached);

  if (!options.host) options.host = make_alsa_host();
  auto stop = std::make_shared<EngineStop::State>();
  ThreadArgs args{{}, stop, std::move(input), std::move(output), std::move(slot), std::move(ready), std::move(options)};
  auto reported = args.report.get_future();
  std::thread thread;
  try {
    thread = std::thread([a = std::move(args)]() mutable {
      try {
        audio_device_thread(std::move(a));
      } catch (...) {
        // The report is dropped unsent: the caller learns that the thread ended.
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  EngineStop engine_stop(std::move(stop), std::move(thread));
  Report report;
  try {
    // If the thread ends without reporting, its promise is destroyed unset and get() throws a
    // future_error instead of blocking forever.
    report = reported.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("Audio-Thread beendet"));
  }
  if (!report) return std::unexpected(std::move(report.error()));
  return AudioEngine(std::move(engine_stop), std::move(*report));
}

}  // namespace korvane::media
