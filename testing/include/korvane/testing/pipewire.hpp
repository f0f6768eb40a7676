#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

// A private sound system for tests without a sound card: a D-Bus session bus, PipeWire and
// WirePlumber under a private XDG_RUNTIME_DIR (PipeWire's ALSA plugin routes ALSA's "default"
// and "pipewire" devices into it). While it lives, this process's environment points at it.
// Every program it starts is stopped by its process id.
class PipeWireSession {
 public:
  static std::expected<std::unique_ptr<PipeWireSession>, std::string> start();
  ~PipeWireSession();
  PipeWireSession(const PipeWireSession&) = delete;
  PipeWireSession& operator=(const PipeWireSession&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Runs a program to its end; its standard output, or why it failed.
  std::expected<std::string, std::string> run(const std::vector<std::string>& argv);
  // Starts a program that runs until it is stopped (stop, or the session's end).
  pid_t spawn(const std::vector<std::string>& argv);
  void stop(pid_t pid);

  // A null device (silent source, or a sink that swallows) that outlives pw-cli.
  bool create_null_node(std::string_view name, std::string_view media_class);
  // An injection path: a sink named `sink` whose audio comes out of the source `source`.
  bool create_loopback(std::string_view sink, std::string_view source);
  // Makes the node the default source or sink and waits until the session manager took it.
  bool set_default(std::string_view kind, std::string_view name);
  // Waits until a node of this name exists.
  bool wait_for_node(std::string_view name);
  // A mono 48 kHz 16-bit WAV file of a sine tone, in the session's folder.
  std::filesystem::path write_tone(double hz, double amplitude, double seconds);

 private:
  PipeWireSession() = default;
  bool wait_for_file(const std::filesystem::path& path, pid_t owner);

  std::filesystem::path dir_;
  std::vector<pid_t> children_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// The number of 50 ms windows that hold the tone: within one crossing of `hz`, at an RMS within
// [min_rms, max_rms]. A test waits until enough of them have arrived: the gaps of a loaded
// machine's sound graph make that take longer, but noise or silence never makes up the count.
std::size_t tone_windows(const std::vector<float>& samples, double hz, double min_rms, double max_rms = 1.0);

}  // namespace korvane::testing
