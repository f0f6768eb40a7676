/*
 * Provides what the tests share: temporary folders, whole-file access, a fixed time, and recorders
 * for UI events and log lines. The two recorders append from a callback under their own mutex and
 * hand out copies, so a test can read while other threads still deliver. EventLog also signals
 * each arrival, which lets nth sleep until its event comes, whereas eventually polls.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace korvane::desktop::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable string, and the final name is
  // known only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-desktop-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With the error code a failed removal is dropped instead of thrown; an exception leaving a
  // destructor would end the process.
  std::filesystem::remove_all(path_, ec);
}

wire::Value json(std::string_view text) { return wire::parse(text).value(); }

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / 3 / 1} + hours{8} + minutes{15} + seconds{2} + microseconds{4211};
}

EventLog::EventLog(Events& events) : events_(events) {
  // The callback may run as soon as it is registered. That works because all members are already
  // built when the constructor body starts, even those declared after id_.
  id_ = events_.listen_all([this](std::string_view name, std::string_view payload) {
    std::lock_guard lock(mutex_);
    seen_.emplace_back(std::string(name), std::string(payload));
    changed_.notify_all();
  });
}

// The callback holds `this`, so it has to be taken off before the mutex and the list are
// destroyed.
EventLog::~EventLog() { events_.unlisten(id_); }

std::optional<std::string> EventLog::nth(std::string_view name, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The condition is tested before the first wait, so an event that came earlier is returned at
  // once. Each wake-up counts again from the start of the list: with n = 1 the first match is
  // passed over and the second one's payload is copied while the lock is held.
  changed_.wait_for(lock, timeout, [&] {
    std::size_t k = 0;
    for (const auto& [event, payload] : seen_) {
      if (event != name) continue;
      if (k++ == n) {
        found = payload;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> EventLog::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [event, payload] : seen_) out.push_back(event + " " + payload);
  return out;
}

std::size_t EventLog::count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [event, payload] : seen_) n += event == name ? 1 : 0;
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before the deadline, so it is tried at least once even with a zero
  // timeout, and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The logger keeps pointers to state_ and, through the lambda, to the mutex and the lines. The
// members are declared in that order so that these outlive the logger, and scope_ comes last so
// that it is destroyed first.
LogCapture::LogCapture(bool colour)
    : logger_(Logger::Options{
          .colour = colour,
          .console =
              [this](std::string_view line) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line);
              },
          .clock = [] { return fixed_time(); },
          .debug_log = &state_,
      }),
      scope_(&logger_) {}

std::vector<std::string> LogCapture::console() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace korvane::desktop::testing
