#pragma once

// The desktop portal's ScreenCast interface (org.freedesktop.portal.ScreenCast) over D-Bus:
// whether native capture is available, and the session that grants one screen or window as a
// PipeWire stream. Every portal call runs on one process-wide runtime whose worker thread
// ("korvane-portal") receives the D-Bus replies and signals; the caller blocks until done.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "korvane/capture/capture_error.hpp"

namespace korvane::capture {

// Where the portal is reached: a D-Bus address, or empty for this process's session bus.
struct PortalBus {
  std::string address;
};

// Builds the portal runtime on first use; nothing when it could not be built, with the reason.
// Every later call gives the same outcome.
std::expected<void, std::string> portal_runtime_ready();

// Whether the portal offers at least one source type it can capture. Asked once per process
// (on a thread of its own); later calls answer at once, without any D-Bus traffic.
bool native_capture_available(const PortalBus& bus = {});

// The same question, asked anew every time. Any failure answers false.
bool check_native_capture(const PortalBus& bus);

// A granted screen cast: the portal session (closed by close_screencast_session, or when this
// object goes), the PipeWire connection and the node that carries the picture.
class ScreenCastSession {
 public:
  struct State;
  explicit ScreenCastSession(std::unique_ptr<State> state);
  ~ScreenCastSession();
  ScreenCastSession(ScreenCastSession&&) noexcept;
  ScreenCastSession& operator=(ScreenCastSession&&) noexcept;

  std::uint32_t node_id() const;
  // The PipeWire connection's descriptor; the caller owns it from now on (-1 once taken).
  int take_pipewire_fd();

 private:
  friend void close_screencast_session(ScreenCastSession& session);
  std::unique_ptr<State> state_;
};

// Shows the portal's picker for a monitor or (with `window`) a window and obtains the grant.
// Fails with Cancelled when the user cancels (or no stream is granted), else with Capture.
std::expected<ScreenCastSession, CaptureError> open_screencast_session(const PortalBus& bus, bool window);

// Ends the portal session; its outcome is of no interest.
void close_screencast_session(ScreenCastSession& session);

}  // namespace korvane::capture
