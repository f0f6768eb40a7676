// The microphone test: its commands and its task.

#include "mic_test.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvane/desktop/voice_manager.hpp"
#include "korvane/media/audio_engine.hpp"
#include "korvane/media/level.hpp"
#include "korvane/media/mic_test.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;

namespace {

// The float's own shortest decimal form as a JSON number (-47.3, not -47.29999923706055).
wire::Value f32_json(float f) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(f)) return wire::Value(nullptr);
  char buf[32];
  // to_chars without a precision writes the fewest digits that read back as the same float, and no
  // terminating zero, hence the std::string before strtod.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return wire::Value(std::strtod(std::string(buf, r.ptr).c_str(), nullptr));
}

UiError audio_device_error(const std::string& text) { return UiError(ErrorCode::audio_device, text); }

}  // namespace

std::string level_payload(float dbfs, bool open) {
  return wire::to_json(wire::Value(wire::Object{{"dbfs", f32_json(dbfs)}, {"open", open}}));
}

namespace {

// The test's task: every captured frame through the test's audio path; level events to the
// page, passing frames back to the output. Ends when its capture queue ends or is closed.
asio::awaitable<void> run_mic_test(media::CaptureReceiver frames, std::shared_ptr<MicTestCells> cells,
                                   std::shared_ptr<media::PlaybackHandle> playback, media::MicTestChain chain,
                                   Events& events) {
  while (auto frame = co_await frames.receive()) {
    // The cells are read afresh for each frame, so a setting changed during the test applies from
    // the next frame without a restart.
    const media::MicTestSettings settings{cells->threshold.load(), cells->noise_suppression.load(),
                                          cells->auto_gain.load()};
    auto outcome = chain.process(std::move(*frame), settings);
    if (outcome.report) events.emit(kEventVoiceLevel, level_payload(outcome.report->dbfs, outcome.report->open));
    if (outcome.playback) playback->push(*outcome.playback);
  }
}

}  // namespace

asio::awaitable<std::expected<void, UiError>> start_mic_test(VoiceManager& voice, Events& events, MicTestArgs args) {
  {
    // The session lock is given back at the end of this block, before the test's lock is
    // requested, so the two are not held together here.
    auto session = co_await voice.lock_session();
    if (session->has_value()) co_return std::unexpected(UiError(ErrorCode::audio_device));
  }
  auto slot = co_await voice.lock_mic_test();
  slot->reset();  // stops a running test before the devices are opened again

  auto [tx, rx] = media::make_capture_queue();
  const auto executor = co_await asio::this_coro::executor;
  auto engine = media::AudioEngine::start(executor, args.input, args.output, std::move(tx),
                                          {.host = voice.audio_host(), .clock = {}});
  // The older test is already gone here, so a failure from this point on leaves the slot empty.
  if (!engine) co_return std::unexpected(audio_device_error(engine.error()));
  auto chain = media::MicTestChain::create(args.threshold.has_value());
  if (!chain) co_return std::unexpected(audio_device_error(chain.error().text()));

  auto cells = std::make_shared<MicTestCells>();
  // Without a threshold the 0 is only a filler: the chain was created above with false, for no
  // gate.
  cells->threshold.store(args.threshold ? media::limit_threshold(*args.threshold) : 0.0f);
  cells->noise_suppression.store(args.noise_suppression);
  cells->auto_gain.store(args.auto_gain);
  // The closer has to be taken before rx is moved into the task; it is the slot's only way to end
  // the task's loop.
  auto closer = rx.closer();
  // The task is detached and keeps a reference to events, which must outlive it. It shares the
  // cells with the slot, which is how the settings commands reach a running test.
  asio::co_spawn(executor, run_mic_test(std::move(rx), cells, engine->playback(), std::move(*chain), events),
                 asio::detached);
  // Shared ownership lets the closure below be copied while its copies still stop the same engine.
  auto stop = std::make_shared<media::EngineStop>(engine->take_stop());
  // Closing the queue lets run_mic_test leave its loop, then the devices are stopped.
  slot->emplace(std::move(cells), [closer, stop] {
    closer.close();
    stop->stop();
  });
  co_return std::expected<void, UiError>();
}

asio::awaitable<void> stop_mic_test(VoiceManager& voice) {
  // The same lock covers a start in full, so a stop that comes during one waits and then ends the
  // new test.
  auto slot = co_await voice.lock_mic_test();
  slot->reset();
}

}  // namespace korvane::desktop
