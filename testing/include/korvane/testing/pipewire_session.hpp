#pragma once

// A private desktop media session for tests: a D-Bus session bus, PipeWire and WirePlumber
// under a temporary XDG_RUNTIME_DIR, started by the test and stopped by process id; and the
// picture producers the capture tests feed it with.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/testing/child_process.hpp"

namespace korvane::testing {

// A new connection to the Unix socket at `path`; -1 when none can be made.
int connect_unix_socket(const std::string& path);

// dbus-daemon on unix:path=<dir>/bus.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir);
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

// One object the PipeWire daemon lists, with its properties.
struct PipeWireGlobal {
  std::uint32_t id = 0;
  std::string type;  // "PipeWire:Interface:Node", ...
  std::map<std::string, std::string> props;
};

class PipeWireSession {
 public:
  // Starts the bus, PipeWire and WirePlumber, and waits until WirePlumber serves.
  PipeWireSession();
  ~PipeWireSession();
  PipeWireSession(const PipeWireSession&) = delete;
  PipeWireSession& operator=(const PipeWireSession&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& bus_address() const { return bus_->address(); }
  // The PipeWire socket a portal would connect its descriptor to.
  std::string socket_path() const { return (dir_ / "pipewire-0").string(); }
  // The environment for a program that joins this session.
  std::map<std::string, std::string> env() const;

  // What the daemon lists now (one round trip on a connection of its own).
  std::vector<PipeWireGlobal> globals() const;
  // The node named `name`, waited for up to 20 s.
  std::optional<std::uint32_t> wait_for_node(const std::string& name) const;

  // GStreamer's test picture (videotestsrc) into a PipeWire video source node named `name`.
  std::unique_ptr<ChildProcess> start_test_picture(const std::string& name, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t fps) const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ChildProcess> pipewire_, wireplumber_;
};

// A video source of our own in this process (pw_stream, output, driving at `fps`): a solid
// picture of one colour in the given SPA video format and size.
class TestVideoSource {
 public:
  struct Picture {
    std::uint32_t spa_format;  // SPA_VIDEO_FORMAT_*
    std::uint32_t width, height;
    std::uint8_t bytes[4];     // one pixel as it is stored
  };
  TestVideoSource(const PipeWireSession& session, const std::string& name, Picture picture, std::uint32_t fps);
  ~TestVideoSource();
  TestVideoSource(const TestVideoSource&) = delete;
  TestVideoSource& operator=(const TestVideoSource&) = delete;

  // The stream's node id once it has one (waited for up to 20 s).
  std::optional<std::uint32_t> node_id();
  // Offers another picture; the stream renegotiates its format.
  void change(Picture picture);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::testing
