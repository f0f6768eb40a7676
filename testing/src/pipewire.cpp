/*
 * Starts a private D-Bus, PipeWire and WirePlumber in a temporary directory, so audio tests do not
 * touch the user's session. start() points the process environment there and brings the services
 * up one after the other; the destructor stops them and restores the environment. The remaining
 * methods run PipeWire's command line tools, create nodes and poll until the nodes appear. A tone
 * can be written as a WAV file, and recorded samples can be checked for it.
 */
#include "korvane/testing/pipewire.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace korvane::testing {

namespace {

using namespace std::chrono_literals;

// How long a service may take to come up on a loaded machine before the test gives up.
constexpr auto kPatience = 30s;

// The pointers refer to the strings in argv, which must outlive the result and stay unchanged.
// posix_spawnp needs the null at the end.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Tests the condition before looking at the clock, so it is checked at least once, and then again
// every 20 ms.
template <class Pred>
bool wait_until(Pred ready) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// waitpid with WNOHANG gives 0 only while the child runs. It also reaps a child that has ended;
// later calls then fail with -1, which still counts as not alive.
bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

}  // namespace

// The order matters: each service needs the one before it. On an early return the destructor of s
// stops what was started and restores the environment.
std::expected<std::unique_ptr<PipeWireSession>, std::string> PipeWireSession::start() {
  std::unique_ptr<PipeWireSession> s(new PipeWireSession());
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-pipewire-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(std::string("mkdtemp"));
  s->dir_ = tmpl;
  const std::string bus = "unix:path=" + (s->dir_ / "bus").string();
  // Saved before the changes below; an empty optional records that the variable was not set, so
  // the destructor removes it instead of leaving it blank.
  for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    s->saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("XDG_RUNTIME_DIR", s->dir_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ::unsetenv("PIPEWIRE_REMOTE");
  ::unsetenv("PIPEWIRE_RUNTIME_DIR");

  const pid_t dbus = s->spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus});
  if (!s->wait_for_file(s->dir_ / "bus", dbus)) return std::unexpected(std::string("dbus-daemon did not start"));
  const pid_t pipewire = s->spawn({"pipewire"});
  if (!s->wait_for_file(s->dir_ / "pipewire-0", pipewire)) return std::unexpected(std::string("pipewire did not start"));
  const pid_t wireplumber = s->spawn({"wireplumber"});
  // The session manager is up once it published the "default" metadata.
  if (!wait_until([&] {
        // Ends the wait early when the process has died; the second check after the wait tells
        // this apart from success.
        if (!alive(wireplumber)) return true;
        auto out = s->run({"pw-cli", "ls", "Metadata"});
        return out && out->find("\"default\"") != std::string::npos;
      }) ||
      !alive(wireplumber)) {
    return std::unexpected(std::string("wireplumber did not start"));
  }
  return s;
}

PipeWireSession::~PipeWireSession() {
  // Helpers first, the services last (the newest first).
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    ::kill(*it, SIGTERM);
    ::waitpid(*it, nullptr, 0);
  }
  // Done after the children have ended, as is removing the directory, which holds their sockets
  // and logs.
  for (const auto& [name, value] : saved_env_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Starts a program that keeps running, with both output streams in a log named after it. The child
// is remembered for the destructor; -1 means that it could not be started.
pid_t PipeWireSession::spawn(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (dir_ / (argv[0] + ".log")).string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Comes after the open, so that stderr follows stdout into the log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  auto args = c_args(argv);
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid > 0) children_.push_back(pid);
  return pid;
}

void PipeWireSession::stop(pid_t pid) {
  // Taken off the list first, so the destructor does not signal or wait for it a second time.
  std::erase(children_, pid);
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Runs a tool to its end and returns what it printed on stdout; stderr goes to tools.log. A tool
// that cannot start, exits with a code other than 0 or dies from a signal gives an error.
std::expected<std::string, std::string> PipeWireSession::run(const std::vector<std::string>& argv) {
  int pipefd[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made as its stdout
  // stays open.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  const std::string log = (dir_ / "tools.log").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  auto args = c_args(argv);
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  // The parent's write end is closed by now, without which the loop would never see the end of the
  // output. Reading comes before waitpid, as a child with a full pipe would block and never exit.
  std::string out;
  if (spawned == 0) {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  if (spawned != 0) return std::unexpected(argv[0] + " could not be started");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(argv[0] + " failed");
  return out;
}

// Stops waiting when the owner dies. The last check decides, since the wait also succeeds in that
// case.
bool PipeWireSession::wait_for_file(const std::filesystem::path& path, pid_t owner) {
  return owner > 0 && wait_until([&] { return std::filesystem::exists(path) || !alive(owner); }) &&
         std::filesystem::exists(path);
}

bool PipeWireSession::wait_for_node(std::string_view name) {
  const std::string needle = "node.name = \"" + std::string(name) + "\"";
  return wait_until([&] {
    auto out = run({"pw-cli", "ls", "Node"});
    return out && out->find(needle) != std::string::npos;
  });
}

// object.linger keeps the node alive after pw-cli has disconnected. The tool's success is not
// enough: the node must also show up in the list.
bool PipeWireSession::create_null_node(std::string_view name, std::string_view media_class) {
  const std::string props = "{ factory.name=support.null-audio-sink node.name=" + std::string(name) +
                            " media.class=" + std::string(media_class) +
                            " object.linger=true audio.position=[MONO] audio.rate=48000 }";
  return run({"pw-cli", "create-node", "adapter", props}) && wait_for_node(name);
}

// Unlike the null node, this pair lives only as long as the spawned process, which the destructor
// ends. What is played into the sink comes out of the source.
bool PipeWireSession::create_loopback(std::string_view sink, std::string_view source) {
  spawn({"pw-loopback", "--capture-props=media.class=Audio/Sink node.name=" + std::string(sink) + " audio.position=[MONO]",
         "--playback-props=media.class=Audio/Source node.name=" + std::string(source) + " audio.position=[MONO]"});
  return wait_for_node(sink) && wait_for_node(source);
}

bool PipeWireSession::set_default(std::string_view kind, std::string_view name) {
  const std::string value = "{ \"name\": \"" + std::string(name) + "\" }";
  // This sets only the configured wish; the session manager then chooses the default in effect,
  // which the loop below waits for. With kind sink, the keys are default.configured.audio.sink and
  // default.audio.sink.
  if (!run({"pw-metadata", "0", "default.configured.audio." + std::string(kind), value, "Spa:String:JSON"})) return false;
  const std::string effective = "default.audio." + std::string(kind) + "' value:'{\"name\":\"" + std::string(name) + "\"}'";
  return wait_until([&] {
    auto out = run({"pw-metadata", "0"});
    return out && out->find(effective) != std::string::npos;
  });
}

// Writes 48 kHz mono with 16 bits a sample. Half a second gives 24000 frames, 48000 data bytes and
// a RIFF size of 48036. An earlier tone is overwritten.
std::filesystem::path PipeWireSession::write_tone(double hz, double amplitude, double seconds) {
  const auto path = dir_ / "tone.wav";
  const std::uint32_t frames = static_cast<std::uint32_t>(seconds * 48000);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  // Bytes per second: 48000 frames of 2 bytes.
  u32(96000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // An amplitude of 1 peaks at 32767, the largest 16-bit sample; larger values do not fit.
    const auto s = static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * i / 48000)));
    u16(static_cast<std::uint16_t>(s));
  }
  return path;
}

namespace {

constexpr std::size_t kWindow = 2400;  // 50 ms

struct Window {
  double hz;  // from the rising zero crossings
  double rms;
};

// Cuts the samples, taken as 48 kHz, into windows that do not overlap; an incomplete one at the
// end is left out, so short input gives an empty list.
std::vector<Window> windows(const std::vector<float>& samples) {
  std::vector<Window> out;
  for (std::size_t w = 0; w + kWindow <= samples.size(); w += kWindow) {
    int rising = 0;
    double sum = 0;
    for (std::size_t i = w; i < w + kWindow; ++i) {
      // Starts at the window's second sample, so a crossing on the border between two windows is
      // not counted.
      if (i > w && samples[i - 1] < 0 && samples[i] >= 0) ++rising;
      sum += static_cast<double>(samples[i]) * samples[i];
    }
    // One crossing in 50 ms stands for 20 Hz: 22 crossings give 440 Hz.
    out.push_back({rising * 48000.0 / kWindow, std::sqrt(sum / kWindow)});
  }
  return out;
}

}  // namespace

std::size_t tone_windows(const std::vector<float>& samples, double hz, double min_rms, double max_rms) {
  std::size_t held = 0;
  for (const auto& w : windows(samples)) {
    // Allows one crossing more or less, as the count depends on the phase: for 440 Hz, 420 and 460
    // pass. The extra 0.1 absorbs rounding.
    held += std::abs(w.hz - hz) <= 48000.0 / kWindow + 0.1 && w.rms >= min_rms && w.rms <= max_rms ? 1 : 0;
  }
  return held;
}

}  // namespace korvane::testing
