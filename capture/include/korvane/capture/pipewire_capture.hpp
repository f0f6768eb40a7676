#pragma once

// The body of the capture thread "korvane-capture": the portal grant, the PipeWire connection
// over the portal's descriptor, the video stream on the granted node, the start report, the
// main loop until the capture ends, the teardown and the portal session's end.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <thread>

#include "korvane/capture/capture_error.hpp"
#include "korvane/capture/i420.hpp"
#include "korvane/capture/portal.hpp"

struct pw_main_loop;

namespace korvane::capture {

// What the capture thread shares with the capture handle and the stopper: the PipeWire main
// loop while it runs, and whether the thread has finished.
class RunState {
 public:
  // Stores the running loop, or clears it (nullptr).
  void set(pw_main_loop* loop);
  // Asks the loop to end, if one runs.
  void quit();
  // The capture thread's last act.
  void mark_finished();
  // Waits until the capture thread has finished: its PipeWire objects are gone and the portal
  // session is closed.
  void wait_finished();

 private:
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  pw_main_loop* loop_ = nullptr;
  bool finished_ = false;
};

// The started report, or why the capture could not start.
using StartReport = std::expected<void, CaptureError>;

struct CaptureThreadInputs {
  // Called exactly once: when the stream runs, or with the error that ended the start.
  std::function<void(StartReport)> report;
  // Each frame; false ends the capture.
  std::function<bool(const CapturedFrame&)> on_frame;
  // The stream ended by itself (it went unconnected or failed); called at most once.
  std::function<void()> on_end;
  std::shared_ptr<RunState> run_state;
  std::uint32_t fps = 30;  // the default of the format offer
  bool window = false;
  PortalBus portal;
};

// The body of "korvane-capture".
void run_pipewire_capture(CaptureThreadInputs inputs);

// Ends a capture from outside: quits its loop if it runs and joins its thread.
void stop_capture(RunState& state, std::thread& thread);

}  // namespace korvane::capture
