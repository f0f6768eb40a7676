// Memory of the desktop program once its page has loaded, next to Debian's Chromium showing
// the same UI build in app mode, in the same run: resident (RSS) and proportional (PSS) memory
// of each whole process tree. Everything runs in a network namespace of its own with only a
// loopback interface, so neither program can reach any other address.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "assets.hpp"
#include "korvane/testing/http_server.hpp"
#include "tests/harness.hpp"

using namespace korvane::desktop::shell;
using namespace korvane::desktop::shell::testing;

namespace {

// Moves the process into a new network namespace and brings up its loopback interface, which
// starts out down there; otherwise the page server below could not be reached. The flags are read
// first so that setting IFF_UP keeps the others. Processes started later inherit the namespace.
bool isolate_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0 && ((req.ifr_flags |= IFF_UP), ioctl(fd, SIOCSIFFLAGS, &req) == 0);
  if (fd >= 0) close(fd);
  return up;
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain spaces or parentheses, so
    // parsing starts after the last one. From "42 (a) b) S 7" the rest is "S 7", which gives state
    // S and parent 7.
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

// Reads word by word until one equals the key, colon included, and returns the number after it. A
// file that cannot be opened or lacks the key gives 0, so it adds nothing to a sum.
long kib(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string k;
  long v = 0;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
  }
  return 0;
}

struct Usage {
  int processes = 0;
  long rss = 0, pss = 0;
};

// Collects the root and its descendants from one snapshot of the parent map, then adds up their
// memory. RSS counts a shared page in full for each process, while PSS divides it among the
// sharers.
Usage tree_usage(pid_t root) {
  const auto p = parents();
  std::set<pid_t> tree{root};
  // Passes repeat until one adds nothing, because a child can have a lower pid than its parent.
  // With root 50, 60 under 50 and 55 under 60, the first pass adds 60, the second 55, and the
  // third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : p) {
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  Usage u;
  for (pid_t pid : tree) {
    const auto dir = std::filesystem::path("/proc") / std::to_string(pid);
    // A process may have ended since the snapshot; it is then not counted.
    if (!std::filesystem::exists(dir)) continue;
    ++u.processes;
    u.rss += kib(dir / "status", "VmRSS:");
    u.pss += kib(dir / "smaps_rollup", "Pss:");
  }
  return u;
}

void report(const char* name, const Usage& u) {
  std::printf("%-34s %9d %10.1f %10.1f\n", name, u.processes, u.rss / 1024.0, u.pss / 1024.0);
}

}  // namespace

int main() {
  if (!isolate_network()) {
    std::puts("bench_desktop_memory: skipped (needs a network namespace of its own, as root)");
    return 0;
  }
  Session session;
  constexpr auto kSettle = std::chrono::seconds(5);

  auto env = session.env();
  Process korvane({KORVANE_TEST_SHELL, "--profile", "bench"}, env);
  if (!korvane.wait_line("LOADED main", 60s)) {
    std::puts("bench_desktop_memory: the program did not load its page");
    return 1;
  }
  std::this_thread::sleep_for(kSettle);
  const Usage ours = tree_usage(korvane.pid());
  // Ended before Chromium starts, since library pages mapped by both programs would be divided
  // between them and lower both PSS figures.
  korvane.terminate();

  // The same build, served on loopback for Chromium.
  const std::filesystem::path root = KORVANE_UI_BUILD;
  korvane::testing::TestHttpServer server;
  server.set_handler([&](const korvane::testing::RecordedRequest& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/" || std::filesystem::path(path).extension().empty()) path = "/index.html";
    // The leading slash is cut off because joining an absolute path would replace the root instead
    // of extending it.
    const auto file = root / path.substr(1);
    if (path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) {
      return korvane::testing::Reply::empty(404);
    }
    return korvane::testing::Reply::text(200, std::string(content_type(path)), read_file(file));
  });
  const auto profile = session.dir() / "chromium";
  Process chromium({"chromium", "--app=" + server.origin() + "/", "--user-data-dir=" + profile.string(), "--no-sandbox",
                    "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--password-store=basic",
                    "--disable-background-networking", "--disable-component-update", "--window-size=1200,760"},
                   env);
  // Loaded: the page's files stop being requested.
  std::size_t seen = 0;
  // Counts successive polls in which the number of requests is above zero and unchanged; a new
  // request sets the count back to 0. Twenty quiet polls of 100 ms, about two seconds, count as
  // loaded. After 600 polls, about a minute, measuring goes ahead anyway.
  for (int quiet = 0, i = 0; i < 600 && quiet < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t n = server.requests().size();
    quiet = (n > 0 && n == seen) ? quiet + 1 : 0;
    seen = n;
  }
  std::this_thread::sleep_for(kSettle);
  const Usage theirs = tree_usage(chromium.pid());
  chromium.terminate();

  std::puts("Resident memory of each process tree once the page has loaded (MiB)");
  std::printf("%-34s %9s %10s %10s\n", "program", "processes", "RSS", "PSS");
  report("korvane (GTK 3 + WebKitGTK 4.1)", ours);
  report("chromium --app (same UI build)", theirs);
  return 0;
}
