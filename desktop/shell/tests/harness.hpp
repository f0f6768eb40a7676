#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::desktop::shell::testing {

using namespace std::chrono_literals;

// A child process started by argv with exactly the given environment; its standard output
// is read line by line. Ended by its process id.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The first line (from the start) that begins with `prefix`.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout = 30s);
  std::vector<std::string> lines() const;
  // The exit status, or nothing when it is still running after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  bool running();
  void terminate();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A private desktop session: Xvfb with a window manager and a D-Bus session bus, in a
// temporary folder that also holds the program's home, configuration and data folders.
class Session {
 public:
  Session();
  ~Session();

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& display() const { return display_; }
  const std::string& bus() const { return bus_; }
  // The environment for a program in this session (fresh home and XDG folders).
  std::map<std::string, std::string> env() const;
  // Where the program keeps settings.json (without a profile).
  std::filesystem::path settings_dir() const { return dir_ / "config/org.korvane.app"; }
  std::filesystem::path config_home() const { return dir_ / "config"; }

 private:
  std::filesystem::path dir_;
  std::string display_;
  std::string bus_;
  std::unique_ptr<Process> xvfb_, wm_, dbus_;
};

// How long the tests wait for what should take a moment (a window, an event, a line): only a
// broken program reaches it, however loaded the machine.
constexpr auto kPatience = 60s;

// Page-script helpers: call(command, args) answers the result, a failed command's error object
// or {refusal: text}; waitFor(ok) polls until ok() holds, for a minute at most.
constexpr const char* kInvoke =
    "const call = async (c, a) => { try { return JSON.parse(await window.__KORVANE__.invoke(c, JSON.stringify(a ?? {}))); }"
    " catch (e) { return e.error ? JSON.parse(e.error) : e; } };\n"
    "const waitFor = async (ok) => { for (const end = Date.now() + 60000; !(await ok()) && Date.now() < end;)"
    " await new Promise((r) => setTimeout(r, 20)); };\n";

// Page-script helpers that act as the user does, after kInvoke: until(find) waits for find() to
// give something and answers it; all(selector) and byText(selector, text) find elements;
// enabled(e) passes only an enabled control; type(input, text) enters text; signIn(address, user,
// password, remember) sends the sign-in form and waits for the work screen; signal(step) tells
// the test a step was reached (it reads it as a settings event, see SessionTest::step).
constexpr const char* kDom = R"JS(
const until = async (find) => { let v = null; await waitFor(() => (v = find())); return v; };
const all = (selector) => [...document.querySelectorAll(selector)];
const byText = (selector, text) => all(selector).find((e) => e.textContent.trim() === text) ?? null;
const enabled = (e) => e && e.getAttribute('aria-disabled') === null && !e.disabled ? e : null;
const type = (input, value) => { input.value = value; input.dispatchEvent(new Event('input', { bubbles: true })); };
const signal = (step) => call('settings_set', { section: 'test', values: { step } });
async function signIn(address, user, password, remember = true) {
  type(await until(() => document.querySelector('input[autocomplete=url]')), address);
  type(document.querySelector('input[autocomplete=username]'), user);
  type(document.querySelector('input[autocomplete=current-password]'), password);
  const keep = all('[role=switch]').find((s) => s.querySelector('.label')?.textContent === 'Auf diesem Gerät angemeldet bleiben');
  if (keep && (keep.getAttribute('aria-checked') === 'true') !== remember) keep.click();
  document.querySelector('input[autocomplete=username]').form.requestSubmit();
  await until(() => document.querySelector('[data-screen=work]'));
}
)JS";

// A keyring of the session's own (for saved sign-ins' tokens), created unlocked and answering on
// the session bus; nothing when it did not come up.
std::unique_ptr<Process> start_keyring(const Session& session);

// The member at `path` of a JSON text, written compactly (keys in their order in the text).
std::string at(const std::string& json, std::initializer_list<std::string_view> path);

std::filesystem::path program_path();
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace korvane::desktop::shell::testing
