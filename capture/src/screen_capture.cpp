/*
 * Runs a screen capture on its own thread and gives out a ScreenCapture handle to steer and stop
 * it. start_capture builds a Share and a RunState, starts the capture thread, waits for its start
 * report and only then starts the watchdog. Handle, thread callbacks and watchdog work on the same
 * Share, partly through flags such as stop_requested.
 */
#include "korvane/capture/screen_capture.hpp"

#include <pthread.h>

#include <charconv>
#include <future>
#include <string>
#include <utility>

namespace korvane::capture {

std::optional<SourceId> parse_source_id(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = text.substr(0, colon);
  std::string_view number = text.substr(colon + 1);
  if (kind != "m" && kind != "w") return std::nullopt;
  // One plus sign is allowed; the digit test then rejects a second sign or a minus. So w:+7 gives
  // window 7, while m:-1 and m:++1 give nothing.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || number.front() < '0' || number.front() > '9') return std::nullopt;
  SourceId id{.number = 0, .window = kind == "w"};
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id.number);
  // from_chars stops at the first non-digit, so m:12x is caught by the end pointer and a number
  // too large by ec.
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return id;
}

ScreenCapture::ScreenCapture(std::thread thread, std::shared_ptr<RunState> run_state, std::shared_ptr<Share> share)
    : thread_(std::move(thread)), run_state_(std::move(run_state)), share_(std::move(share)) {}

ScreenCapture::~ScreenCapture() { release(); }

ScreenCapture& ScreenCapture::operator=(ScreenCapture&& other) noexcept {
  if (this != &other) {
    // Assigning to a std::thread that is still joinable would terminate the process, so the old
    // capture is handed off first.
    release();
    thread_ = std::move(other.thread_);
    run_state_ = std::move(other.run_state_);
    share_ = std::move(other.share_);
  }
  return *this;
}

void ScreenCapture::release() {
  if (share_) share_->stop_requested = true;
  if (thread_.joinable()) {
    struct StopJob {
      std::thread thread;
      std::shared_ptr<RunState> state;
    };
    // Held by shared_ptr so that the capture thread's handle survives a failed std::thread
    // constructor: the catch branch still needs it. The detached stopper spares the destructor
    // from waiting for the capture to end.
    auto job = std::make_shared<StopJob>(std::move(thread_), run_state_);
    try {
      std::thread([job] { stop_capture(*job->state, job->thread); }).detach();
    } catch (const std::system_error&) {
      // No stopper thread to be had: stop here, waiting for the capture thread.
      stop_capture(*job->state, job->thread);
    }
  }
  share_.reset();
}

void ScreenCapture::request_keyframe() {
  if (share_) share_->keyframe_requested = true;
}

void ScreenCapture::update(ShareLimits limits, std::unique_ptr<VideoEncoder> encoder) {
  if (share_) share_->update(limits, std::move(encoder));
}

bool ScreenCapture::stopped() const { return !share_ || share_->stop_requested; }

namespace detail {

std::expected<ScreenCapture, CaptureError> start_capture(CaptureRequest request, const ThreadStarter& start_watchdog) {
  auto share = std::make_shared<Share>(std::move(request.encoder), std::move(request.sink), request.limits,
                                       std::move(request.ended));
  auto run_state = std::make_shared<RunState>();
  auto report = std::make_shared<std::promise<StartReport>>();
  auto started = report->get_future();
  CaptureThreadInputs inputs{
      .report = [report](StartReport r) { report->set_value(std::move(r)); },
      .on_frame = [share](const CapturedFrame& frame) { return handle_captured_frame(*share, frame); },
      .on_end = [share] { share->finish_once(); },
      .run_state = run_state,
      .fps = request.limits.fps,
      .window = request.window,
      .portal = std::move(request.portal),
  };
  report.reset();  // the capture thread holds the only way to answer
  std::thread thread;
  try {
    thread = std::thread([inputs = std::move(inputs)]() mutable {
      // Linux takes names of at most 15 characters, which this one just reaches; a longer one
      // would not be set.
      pthread_setname_np(pthread_self(), "korvane-capture");
      run_pipewire_capture(std::move(inputs));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(CaptureError::capture(e.code().message()));
  }
  // No time limit: the picker may stay open as long as the user likes.
  StartReport outcome = std::unexpected(CaptureError::capture("Aufnahme abgebrochen"));
  // If the capture thread drops the report callback unused, the broken promise makes get() throw
  // and the error preset above stands.
  try {
    outcome = started.get();
  } catch (const std::future_error&) {
    // The capture thread ended without a report.
  }
  if (!outcome) {
    // A failed start still leaves a joinable thread, and destroying it unjoined would terminate
    // the process.
    thread.join();
    return std::unexpected(outcome.error());
  }
  try {
    start_watchdog([share] { run_frame_watchdog(share); });
  } catch (const std::system_error& e) {
    // No capture may run without a handle to stop it.
    share->stop_requested = true;
    stop_capture(*run_state, thread);
    return std::unexpected(CaptureError::capture("Überwachung nicht gestartet: " + e.code().message()));
  }
  return ScreenCapture(std::move(thread), std::move(run_state), std::move(share));
}

}  // namespace detail

std::expected<ScreenCapture, CaptureError> start_capture(CaptureRequest request) {
  return detail::start_capture(std::move(request), [](std::function<void()> body) {
    std::thread(std::move(body)).detach();
  });
}

}  // namespace korvane::capture
