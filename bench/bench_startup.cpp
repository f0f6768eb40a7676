// Start-up time of the desktop program under Xvfb: from starting the process to the first
// painted workbench with one saved sign-in (restored from the keyring, connected to the local
// instance server, its channel's view shown), next to starting the same program on a blank
// page in the same web view, in the same run. Median of several warm starts of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.hpp"
#include "korvane/testing/demo_community.hpp"
#include "smoke.hpp"

using namespace korvane::desktop::shell::testing;

namespace {

// One start of each when only checking that the benchmark runs.
const int kStarts = korvane::bench::smoke_run() ? 1 : 5;

// A page script (run once the page has loaded) that answers once two frames were painted after
// `ready` held: the wall-clock time of that frame in milliseconds since the epoch.
std::string painted_when(const std::string& ready) {
  return std::string(kInvoke) + kDom + "if (!(await until(() => " + ready +
         "))) return 'not shown: ' + document.title + ' · ' + [...document.querySelectorAll('[role=log]')].map((l) => l.getAttribute('aria-label') + ': ' + l.textContent.slice(0, 80)).join(' / ');\n"
         "for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(() => r()));\n"
         "return Date.now();\n";
}

// Milliseconds from starting the program with `script` to the time the script answers; a
// negative figure when it gave no answer.
double start_to_answer(std::map<std::string, std::string> env, const std::filesystem::path& script_file,
                       const std::string& script) {
  write_file(script_file, script);
  env["KORVANE_TEST_SCRIPT"] = script_file.string();
  const auto started = std::chrono::system_clock::now();
  Process program({program_path().string(), "--profile", "bench"}, env);
  const auto line = program.wait_line("RESULT main ", 3 * kPatience);
  program.terminate();
  if (!line || line->size() <= 12 || (*line)[12] < '0' || (*line)[12] > '9') {
    std::printf("bench_desktop_startup: no answer from the page (%s)\n", line ? line->c_str() : "nothing");
    return -1;
  }
  const double painted = std::stod(line->substr(12));
  return painted - std::chrono::duration<double, std::milli>(started.time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  Session session;
  auto env = session.env();
  // A keyring of the session's own for the saved sign-in's token.
  const auto keyring = start_keyring(session);
  if (!keyring) {
    std::puts("bench_desktop_startup: skipped (no keyring for the saved sign-in)");
    return 0;
  }

  korvane::testing::DemoCommunity community;
  const auto dir = session.dir();
  const std::string history =
      "document.querySelector('[data-screen=work] [role=log][aria-label*=plaudern]')?.textContent.includes('Willkommen')";
  // The restored instance's channel view in the workbench.
  const std::string shown = "document.querySelector('[data-screen=work] [role=log][aria-label*=plaudern]')";
  // The saved sign-in: signed in once through the start screen, keeping the sign-in.
  std::string setup = std::string(kInvoke) + kDom + "await signIn('" + community.origin() + "', 'anna', '" +
                      korvane::testing::kDemoPassword + "', true);\n" + "if (!(await until(() => " + history +
                      "))) return 'not shown';\nreturn Date.now();\n";
  if (start_to_answer(env, dir / "setup.js", setup) < 0) return 1;

  std::vector<double> workbench, blank;
  auto blank_env = env;
  blank_env["KORVANE_TEST_BLANK_PAGE"] = "1";
  for (int i = 0; i < kStarts; ++i) {
    const double b = start_to_answer(blank_env, dir / "blank.js",
                                     "for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(() => r()));\n"
                                     "return Date.now();\n");
    const double w = start_to_answer(env, dir / "workbench.js", painted_when(shown));
    if (b < 0 || w < 0) return 1;
    blank.push_back(b);
    workbench.push_back(w);
  }
  std::printf("Start of the desktop program to the first painted frame (median of %d, ms)\n", kStarts);
  std::printf("%-58s %8.1f\n", "workbench: saved sign-in restored, connected, view shown", median(workbench));
  std::printf("%-58s %8.1f\n", "baseline: blank page in the same web view", median(blank));
  return 0;
}
