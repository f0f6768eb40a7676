#pragma once

// One native screen share: starting it (the portal's picker, then PipeWire), the handle that
// stands for it while it runs, and the source ids the UI names screens by.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "korvane/capture/capture_error.hpp"
#include "korvane/capture/encoder.hpp"
#include "korvane/capture/pipeline.hpp"
#include "korvane/capture/pipewire_capture.hpp"
#include "korvane/capture/portal.hpp"

namespace korvane::capture {

// "m:<n>" names a monitor, "w:<n>" a window; n is an unsigned 64-bit decimal number, which may
// carry one leading "+". Only the kind is used: the portal's picker decides what is shared.
struct SourceId {
  std::uint64_t number = 0;
  bool window = false;
  friend bool operator==(const SourceId&, const SourceId&) = default;
};
std::optional<SourceId> parse_source_id(std::string_view text);

struct CaptureRequest {
  bool window = false;
  ShareLimits limits;  // fps already in 1..60
  std::unique_ptr<VideoEncoder> encoder;
  FrameSink sink;
  ScreenEnded ended;  // called once if the share ends by itself
  PortalBus portal;
};

// A running share. Letting it go ends the share without waiting: a stopper thread quits the
// PipeWire loop and joins the capture thread; no end is reported for a share stopped this way.
class ScreenCapture {
 public:
  ScreenCapture(std::thread thread, std::shared_ptr<RunState> run_state, std::shared_ptr<Share> share);
  ~ScreenCapture();
  ScreenCapture(ScreenCapture&& other) noexcept = default;
  ScreenCapture& operator=(ScreenCapture&& other) noexcept;

  // The next picture is encoded as a key frame (soon, even on a still screen).
  void request_keyframe();
  // New limits and a new encoder; the next picture is a key frame of the new size.
  void update(ShareLimits limits, std::unique_ptr<VideoEncoder> encoder);
  // Whether the share has ended (by itself, or being stopped).
  bool stopped() const;
  // The capture thread's state: wait_finished() returns once it has ended completely.
  const std::shared_ptr<RunState>& run_state() const { return run_state_; }

 private:
  void release();

  std::thread thread_;
  std::shared_ptr<RunState> run_state_;
  std::shared_ptr<Share> share_;
};

// Starts a share and blocks until it runs, for as long as the portal's picker is open. Fails
// with Cancelled when the user cancels, else with the reason the capture could not start.
std::expected<ScreenCapture, CaptureError> start_capture(CaptureRequest request);

namespace detail {
// How the watchdog thread is started (tests make it fail): throws std::system_error when it
// cannot start.
using ThreadStarter = std::function<void(std::function<void()>)>;
std::expected<ScreenCapture, CaptureError> start_capture(CaptureRequest request, const ThreadStarter& start_watchdog);
}  // namespace detail

}  // namespace korvane::capture
