// Memory of the desktop program next to Debian's Chromium showing the same UI in app mode, in
// the same run: resident (RSS) and proportional (PSS) memory of each whole process tree, once
// with the bare page loaded and once with the workbench showing a community of 10,000 members
// with 5,000 messages of one channel loaded (the program against the local instance server,
// Chromium on the UI's demo build with the same members and texts; in both the same page script
// opens the channel, loads its older messages until all are loaded and goes back to the newest
// one). Everything runs in a network namespace of its own with only a loopback interface, so
// neither program can reach any other address.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "assets.hpp"
#include "harness.hpp"
#include "korvane/testing/demo_community.hpp"
#include "korvane/testing/http_server.hpp"
#include "smoke.hpp"

using namespace korvane::desktop::shell;
using namespace korvane::desktop::shell::testing;

namespace {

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
  // Proportional memory by process name (KiB), to show where it goes.
  std::map<std::string, long> pss_by_name;
};

Usage tree_usage(pid_t root) {
  const auto p = parents();
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : p) {
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  Usage u;
  for (pid_t pid : tree) {
    const auto dir = std::filesystem::path("/proc") / std::to_string(pid);
    if (!std::filesystem::exists(dir)) continue;
    ++u.processes;
    u.rss += kib(dir / "status", "VmRSS:");
    const long pss = kib(dir / "smaps_rollup", "Pss:");
    u.pss += pss;
    std::ifstream comm(dir / "comm");
    std::string name;
    std::getline(comm, name);
    u.pss_by_name[name] += pss;
  }
  return u;
}

void report(const char* name, const Usage& u) {
  std::printf("%-34s %9d %10.1f %10.1f\n", name, u.processes, u.rss / 1024.0, u.pss / 1024.0);
  for (const auto& [process, pss] : u.pss_by_name) std::printf("  %-43s %21.1f\n", process.c_str(), pss / 1024.0);
}

constexpr int kMembers = 10'000;
constexpr int kMessages = 5'000;

// The page script both programs run on the workbench: opens the channel CHANNEL through its
// button in the navigator, scrolls up through the log (which draws the lines above and then
// offers to load older ones, loaded through its button) until the first message is shown, and
// goes back to the newest message, where a reader of the channel is; answers the number of
// messages loaded.
constexpr const char* kShowChannel = R"JS(
(await until(() => document.querySelector('button[data-channel="CHANNEL"]'))).click();
const last = 'Nachricht LAST ';
await until(() => [...document.querySelectorAll('[role=log] article.line')].some((a) => a.textContent.includes(last)));
let clicked = -1, loaded = false;
for (const end = Date.now() + 300000; Date.now() < end; await new Promise((r) => setTimeout(r, 20))) {
  const log = document.querySelector('[role=log]');
  if (log.querySelector('article.line')?.textContent.includes('Nachricht 1 ')) { loaded = true; break; }
  const shown = log.querySelectorAll('article.line').length;
  const more = log.querySelector('.older button');
  if (more && shown !== clicked) { clicked = shown; more.click(); }
  else if (!more) log.scrollTop = 0;
}
const log = document.querySelector('[role=log]');
log.scrollTop = log.scrollHeight;
await new Promise((r) => setTimeout(r, 1000));
return loaded ? LAST : -1;
)JS";

// Chromium on the demo build: signs in to the demo instance, gives it the same members and the
// same texts in a channel of its own, runs kShowChannel and tells the server how many lines it
// shows.
constexpr const char* kChromiumDrive = R"JS(
(async () => {
  const user = await until(() => document.querySelector('input[autocomplete=username]'));
  type(user, 'ich');
  type(document.querySelector('input[autocomplete=current-password]'), 'x');
  user.form.requestSubmit();
  const d = await until(() => window.korvaneDemo);
  await until(() => document.querySelector('[data-screen=work]'));
  const members = Array.from({ length: MEMBERS }, (_, i) => ({ user: 1000 + i, assignments: [],
    profile: { username: `mitglied-${i + 1}`, bot: false } }));
  d.peers.addMembers(1, members);
  const start = Date.now() - LAST * 60000;
  d.peers.setHistory(1, CHANNEL, Array.from({ length: LAST }, (_, i) => ({ id: 100000 + i, channel: CHANNEL,
    author: 1000 + i % MEMBERS, body: { kind: 'plaintext', data: `Nachricht ${i + 1} über den Hafen, die Boote und das Wetter` },
    timestamp_ms: start + i * 60000, mentions: [], mention_everyone: false })));
  const shown = await (async () => { SHOW })();
  await fetch('/bench-done?lines=' + shown);
})();
)JS";

std::string with(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [from, to] : values) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  }
  return text;
}

// The build at `root` served on loopback: a path without an extension is the page; `extra`
// answers first (empty: not its request).
void serve_build(korvane::testing::TestHttpServer& server, const std::filesystem::path& root,
                 std::function<std::optional<korvane::testing::Reply>(const std::string& path)> extra = {}) {
  server.set_handler([root, extra](const korvane::testing::RecordedRequest& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    if (extra) {
      if (auto reply = extra(path)) return *reply;
    }
    if (path == "/" || std::filesystem::path(path).extension().empty()) path = "/index.html";
    const auto file = root / path.substr(1);
    if (path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) {
      return korvane::testing::Reply::empty(404);
    }
    return korvane::testing::Reply::text(200, std::string(content_type(path)), read_file(file));
  });
}

std::unique_ptr<Process> start_chromium(const Session& session, const std::string& name, const std::string& origin) {
  const auto profile = session.dir() / name;
  return std::make_unique<Process>(
      std::vector<std::string>{"chromium", "--app=" + origin + "/", "--user-data-dir=" + profile.string(), "--no-sandbox",
                               "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--password-store=basic",
                               "--disable-background-networking", "--disable-component-update", "--window-size=1200,760"},
      session.env());
}

}  // namespace

int main() {
  if (!isolate_network()) {
    std::puts("bench_desktop_memory: skipped (needs a network namespace of its own, as root)");
    return 0;
  }
  Session session;
  // Only the bare page, without waiting for it to settle, when only checking that the benchmark
  // runs (the workbench's Chromium half needs the UI's demo build).
  const bool smoke = korvane::bench::smoke_run();
  const auto kSettle = std::chrono::seconds(smoke ? 0 : 5);

  auto env = session.env();
  Usage ours, theirs, ours_busy, theirs_busy;
  {
    Process korvane({program_path().string(), "--profile", "bench"}, env);
    if (!korvane.wait_line("LOADED main", 60s)) {
      std::puts("bench_desktop_memory: the program did not load its page");
      return 1;
    }
    std::this_thread::sleep_for(kSettle);
    ours = tree_usage(korvane.pid());
    korvane.terminate();
  }

  // The same build, served on loopback for Chromium.
  {
    korvane::testing::TestHttpServer server;
    serve_build(server, KORVANE_UI_BUILD);
    auto chromium = start_chromium(session, "chromium", server.origin());
    // Loaded: the page's files stop being requested.
    std::size_t seen = 0;
    for (int quiet = 0, i = 0; i < 600 && quiet < 20; ++i) {
      std::this_thread::sleep_for(100ms);
      const std::size_t n = server.requests().size();
      quiet = (n > 0 && n == seen) ? quiet + 1 : 0;
      seen = n;
    }
    std::this_thread::sleep_for(kSettle);
    theirs = tree_usage(chromium->pid());
    chromium->terminate();
  }

  if (smoke) {
    std::puts("Resident memory of each process tree (MiB), the bare page loaded");
    report("korvane (GTK 3 + WebKitGTK 4.1)", ours);
    report("chromium --app (same UI build)", theirs);
    return 0;
  }

  const std::map<std::string, std::string> counts{{"LAST", std::to_string(kMessages)}, {"MEMBERS", std::to_string(kMembers)}};
  {
    korvane::testing::DemoCommunity community;
    community.crowd(kMembers, kMessages);
    auto values = counts;
    values["CHANNEL"] = "10";
    const auto script = session.dir() / "workbench.js";
    write_file(script, std::string(kInvoke) + kDom + "await signIn('" + community.origin() + "', 'anna', '" +
                           korvane::testing::kDemoPassword + "', false);\n" + with(kShowChannel, values));
    auto busy_env = env;
    busy_env["KORVANE_TEST_SCRIPT"] = script.string();
    Process korvane({program_path().string(), "--profile", "bench-workbench"}, busy_env);
    const auto shown = korvane.wait_line("RESULT main ", 10min);
    std::printf("korvane: %s\n", shown ? shown->c_str() : "no answer from the page");
    std::this_thread::sleep_for(kSettle);
    ours_busy = tree_usage(korvane.pid());
    korvane.terminate();
  }
  {
    auto values = counts;
    values["CHANNEL"] = "21";
    const std::string drive = std::string(kInvoke) + kDom +
                              with(with(kChromiumDrive, {{"SHOW", with(kShowChannel, values)}}), values);
    korvane::testing::TestHttpServer server;
    std::atomic<bool> done = false;
    const std::filesystem::path demo = KORVANE_UI_DEMO_BUILD;
    serve_build(server, demo, [&](const std::string& path) -> std::optional<korvane::testing::Reply> {
      if (path == "/bench-drive.js") return korvane::testing::Reply::text(200, "text/javascript", drive);
      if (path == "/bench-done") {
        done = true;
        return korvane::testing::Reply::empty(204);
      }
      if (path == "/" || std::filesystem::path(path).extension().empty()) {
        std::string page = read_file(demo / "index.html");
        page.insert(page.rfind("</body>"), "<script src=\"/bench-drive.js\"></script>");
        return korvane::testing::Reply::text(200, "text/html", page);
      }
      return std::nullopt;
    });
    auto chromium = start_chromium(session, "chromium-workbench", server.origin());
    for (auto until = std::chrono::steady_clock::now() + 10min; !done && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
    }
    for (const auto& r : server.requests()) {
      if (r.target.starts_with("/bench-done")) std::printf("chromium: %s\n", r.target.c_str());
    }
    std::this_thread::sleep_for(kSettle);
    theirs_busy = tree_usage(chromium->pid());
    chromium->terminate();
  }

  std::puts("Resident memory of each process tree (MiB)");
  std::printf("%-34s %9s %10s %10s\n", "program", "processes", "RSS", "PSS");
  std::puts("the bare page loaded");
  report("korvane (GTK 3 + WebKitGTK 4.1)", ours);
  report("chromium --app (same UI build)", theirs);
  std::printf("the workbench: %d members, %d messages loaded\n", kMembers, kMessages);
  report("korvane (GTK 3 + WebKitGTK 4.1)", ours_busy);
  report("chromium --app (demo build)", theirs_busy);
  return 0;
}
