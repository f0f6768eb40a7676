#pragma once

// A stand-in for the desktop portal's ScreenCast interface on a test's private D-Bus bus: it
// owns org.freedesktop.portal.Desktop and answers CreateSession, SelectSources, Start and
// OpenPipeWireRemote as scripted, with Response signals like the real portal's. It serves on a
// thread of its own and records every call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

struct PortalScript {
  std::optional<std::uint32_t> source_types = 1;  // AvailableSourceTypes; nothing: unreadable
  std::optional<std::uint32_t> cursor_modes = 3;  // AvailableCursorModes; nothing: interface version 1
  std::uint32_t create_response = 0;              // Response codes: 0 success, 1 cancelled, 2 other
  std::uint32_t select_response = 0;
  std::uint32_t start_response = 0;
  std::vector<std::uint32_t> streams;  // the node ids Start grants
  bool fail_open_remote = false;
  // What OpenPipeWireRemote connects its descriptor to; empty: one end of a socket pair.
  std::string pipewire_socket;
  // Before each real Response, another client on the bus sends a forged successful one.
  bool forge_responses = false;
  // SelectSources gets no Response: the picker stays open ("Picker open" is recorded once the
  // method's reply has gone out).
  bool picker_stays_open = false;
};

class FakeScreenCastPortal {
 public:
  FakeScreenCastPortal(const std::string& bus_address, PortalScript script);
  ~FakeScreenCastPortal();
  FakeScreenCastPortal(const FakeScreenCastPortal&) = delete;
  FakeScreenCastPortal& operator=(const FakeScreenCastPortal&) = delete;

  void set_script(PortalScript script);
  // Every call so far, as "Method (arguments)" in GVariant text (property reads as "Get Name",
  // session ends as "Close /path").
  std::vector<std::string> calls() const;
  void clear_calls();
  // Waits until a call starting with `prefix` has come.
  bool wait_for_call(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The sessions made and not closed.
  std::size_t open_sessions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::testing
