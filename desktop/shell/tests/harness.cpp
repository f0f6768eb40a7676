/*
 * Starts the helper programs of a shell test and tells when each is ready for use. Everything
 * rests on Process: a thread of its own collects the child's output lines under a mutex, and
 * wait_line looks through them. Session uses it to bring up the display, then the bus, then the
 * window manager, waiting for each before going on, and env() hands their addresses and the
 * private folders to the program under test. The keyring comes last, since it needs the session's
 * bus.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <X11/Xlib.h>

#include "korvane/wire/json_value.hpp"
#include "korvane/wire/json_writer.hpp"

extern char** environ;

namespace korvane::desktop::shell::testing {

// Failures come back as text, so a failed expectation shows what was wrong. Strings keep their
// JSON quotes: for {"file":{"id":42,"name":"a"}} the path file, id gives 42 and file, name gives
// "a" with its quotes.
std::string at(const std::string& json, std::initializer_list<std::string_view> path) {
  auto v = wire::parse(json);
  if (!v) return "unreadable: " + json;
  const wire::Value* cur = &*v;
  for (auto key : path) {
    cur = cur->find(key);
    if (cur == nullptr) return "missing";
  }
  return wire::to_json(*cur);
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of other children, where a stray write end would hold
  // back the end of output. The copy made by dup2 as standard output does not carry the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 gives the child a process group of its own, so signals sent to the test's group, such
  // as Ctrl-C in a terminal, do not reach it directly.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args, envp;
  std::vector<std::string> env_lines;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  // Pointers are taken only once env_lines is complete, because growing the vector may move its
  // strings and leave earlier pointers dangling.
  for (auto& e : env_lines) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write end, or the reader would never see the end of output and the
  // join in the destructor would hang.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  out_ = pipe_fds[0];
  reader_ = std::thread([this] {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      // A read can end inside a line or bring several: "ab\ncd" stores "ab" and keeps "cd" for the
      // next read. Text without a closing newline never reaches lines_.
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
  });
}

Process::~Process() {
  // Order matters: the child's end closes its side of the pipe, which lets the reader leave its
  // loop, and only after the join may the descriptor it reads from be closed.
  terminate();
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

std::optional<std::string> Process::wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The condition is checked before any waiting and from the first line on, so a line that came
  // earlier counts, and asking twice for one prefix gives the same line.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> Process::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// The child can be reaped only once, so its status is kept in status_ for later calls. Death by a
// signal gives 128 plus its number, for example 137 for SIGKILL (9). A timeout of 0ms still asks
// once.
std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

bool Process::running() { return !wait_exit(0ms); }

void Process::terminate() {
  // After reaping, the system may give the process id to another process, so no signal is sent
  // once the status is known.
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGTERM);
  if (!wait_exit(5s)) {
    kill(pid_, SIGKILL);
    wait_exit(5s);
  }
}

namespace {

std::string find_tool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  throw std::runtime_error(std::string(name) + " is not installed");
}

std::map<std::string, std::string> base_env() {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
}

// A generous limit for a service to come up on a loaded machine.
constexpr auto kStartLimit = 60s;

// A window manager announces itself on the root window (_NET_SUPPORTING_WM_CHECK) once it
// manages the screen.
bool wait_for_window_manager(const std::string& display, Process& wm) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  // False creates the atom if it does not exist yet, so the loop can start before the window
  // manager has used the name.
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  bool ready = false;
  for (auto until = std::chrono::steady_clock::now() + kStartLimit;
       !ready && wm.running() && std::chrono::steady_clock::now() < until;) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success) {
      // A property that is not set also answers Success, but with no items, so the count decides.
      ready = count == 1;
      if (data) XFree(data);
    }
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(d);
  return ready;
}

}  // namespace

Session::Session() {
  char tmpl[] = "/tmp/korvane-shell-XXXXXX";
  dir_ = mkdtemp(tmpl);
  for (const char* d : {"home", "config", "data", "cache", "run"}) std::filesystem::create_directories(dir_ / d);
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);

  // Xvfb picks a free display itself and writes its number once it accepts connections.
  xvfb_ = std::make_unique<Process>(
      std::vector<std::string>{find_tool("Xvfb"), "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
      base_env());
  // The empty prefix takes the first line whatever it is; a line "99" gives the display ":99".
  const auto number = xvfb_->wait_line("", kStartLimit);
  if (!number) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + *number;

  // The bus daemon writes its address once it listens.
  bus_ = "unix:path=" + (dir_ / "bus").string();
  dbus_ = std::make_unique<Process>(std::vector<std::string>{find_tool("dbus-daemon"), "--session", "--nofork",
                                                             "--nopidfile", "--print-address=1", "--address=" + bus_},
                                    base_env());
  if (!dbus_->wait_line("unix:", kStartLimit)) throw std::runtime_error("the session bus did not start");

  auto env = base_env();
  env["DISPLAY"] = display_;
  env["HOME"] = (dir_ / "home").string();
  wm_ = std::make_unique<Process>(std::vector<std::string>{find_tool("openbox"), "--sm-disable"}, env);
  if (!wait_for_window_manager(display_, *wm_)) throw std::runtime_error("the window manager did not start");
}

Session::~Session() {
  // The window manager goes before the display it is connected to, and the folder goes last, when
  // the processes no longer write in it. The error code keeps remove_all from throwing out of the
  // destructor.
  wm_.reset();
  dbus_.reset();
  xvfb_.reset();
  std::error_code ec;
  if (!std::getenv("KORVANE_KEEP_TEST_DIR")) std::filesystem::remove_all(dir_, ec);
}

std::map<std::string, std::string> Session::env() const {
  auto env = base_env();
  // Whole values moved in: g++ 12 at -O3 sees a false overlap when a text is assigned into a
  // map's string (-Wrestrict).
  const std::pair<const char*, std::string> values[] = {
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_},
      {"HOME", (dir_ / "home").string()},
      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"XDG_DATA_HOME", (dir_ / "data").string()},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
      // GTK and WebKit keep memory until exit on purpose; the leak checker is not for them.
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
  for (const auto& [key, value] : values) env.insert_or_assign(key, value);
  return env;
}

std::unique_ptr<Process> start_keyring(const Session& session) {
  const auto env = session.env();
  // exec replaces the shell, so the process id held here is the daemon's own and terminate reaches
  // it. The caller must keep the pointer for as long as the keyring is needed.
  auto keyring = std::make_unique<Process>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "exec /usr/bin/gnome-keyring-daemon --foreground --components=secrets --unlock <<EOF\nkeyring\nEOF"},
      env);
  // Its name on the bus first: asking the service before that would start another, locked one.
  Process appeared({"/usr/bin/gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"}, env);
  appeared.wait_exit(kPatience);
  // The name on the bus does not yet mean a usable keyring: the alias "default" answers "/" until
  // a collection stands behind it, so the question is repeated until a collection's path comes
  // back.
  for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
    Process ask({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.ReadAlias", "default"},
                env);
    if (ask.wait_line("(objectpath '/org/freedesktop/secrets/collection/", 5s)) return keyring;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

std::filesystem::path program_path() { return KORVANE_TEST_SHELL; }

// A file that does not exist reads as empty text, so a caller can poll for one that is still to be
// written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // Replaces earlier content; the temporary stream closes at the end of the statement, so the text
  // is written out before the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace korvane::desktop::shell::testing
