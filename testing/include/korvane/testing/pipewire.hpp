#pragma once

// A private desktop media session for tests without a sound card or a screen: a D-Bus session
// bus, PipeWire and WirePlumber under a temporary XDG_RUNTIME_DIR, started by the test and
// stopped by process id; the sound devices and tones the audio tests use, and the picture
// producers the capture tests feed it with.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/testing/child_process.hpp"

namespace korvane::testing {

// A new connection to the Unix socket at `path`; -1 when none can be made.
int connect_unix_socket(const std::string& path);

// dbus-daemon on unix:path=<dir>/bus, a session bus that activates nothing: only what the test
// starts is on it.
class PrivateBus {
 public:
  // Throws std::runtime_error when the daemon does not come up.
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

// While it lives, this process's environment points at it: PipeWire's ALSA plugin routes
// ALSA's "default" and "pipewire" devices into it, and the session bus is its bus.
class PipeWireSession {
 public:
  // Starts the bus, PipeWire and WirePlumber, and waits until WirePlumber serves.
  static std::expected<std::unique_ptr<PipeWireSession>, std::string> start();
  ~PipeWireSession();
  PipeWireSession(const PipeWireSession&) = delete;
  PipeWireSession& operator=(const PipeWireSession&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& bus_address() const { return bus_->address(); }
  // The PipeWire socket a portal would connect its descriptor to.
  std::string socket_path() const { return (dir_ / "pipewire-0").string(); }
  // The environment of a program that joins this session.
  std::map<std::string, std::string> env() const;

  // Runs a program to its end; its standard output, or why it failed.
  std::expected<std::string, std::string> run(const std::vector<std::string>& argv) const;
  // Starts a program that runs until it is stopped (stop, or the session's end).
  pid_t spawn(const std::vector<std::string>& argv);
  void stop(pid_t pid);

  // What the daemon lists now (one round trip on a connection of its own).
  std::vector<PipeWireGlobal> globals() const;
  // The node named `name`, waited for.
  std::optional<std::uint32_t> wait_for_node(const std::string& name) const;

  // A null device (silent source, or a sink that swallows) that outlives pw-cli.
  bool create_null_node(std::string_view name, std::string_view media_class);
  // An injection path: a sink named `sink` whose audio comes out of the source `source`.
  bool create_loopback(std::string_view sink, std::string_view source);
  // Makes the node the default source or sink and waits until the session manager took it.
  bool set_default(std::string_view kind, std::string_view name);
  // A mono 48 kHz 16-bit WAV file of a sine tone, in the session's folder.
  std::filesystem::path write_tone(double hz, double amplitude, double seconds);

  // GStreamer's test picture (videotestsrc) into a PipeWire video source node named `name`.
  std::unique_ptr<ChildProcess> start_test_picture(const std::string& name, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t fps) const;

 private:
  PipeWireSession() = default;
  void point_environment();

  std::filesystem::path dir_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ChildProcess> pipewire_, wireplumber_;
  std::vector<std::unique_ptr<ChildProcess>> helpers_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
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

  // The stream's node id once it has one.
  std::optional<std::uint32_t> node_id();
  // Offers another picture; the stream renegotiates its format.
  void change(Picture picture);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The number of 50 ms windows that hold the tone: within one crossing of `hz`, at an RMS within
// [min_rms, max_rms]. A test waits until enough of them have arrived: the gaps of a loaded
// machine's sound graph make that take longer, but noise or silence never makes up the count.
std::size_t tone_windows(const std::vector<float>& samples, double hz, double min_rms, double max_rms = 1.0);

}  // namespace korvane::testing
