#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/wire/json_value.hpp"

#include "korvane/desktop/debug_log.hpp"
#include "korvane/desktop/events.hpp"
#include "korvane/desktop/log.hpp"

namespace korvane::desktop::testing {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The parsed JSON text; the text must be valid.
wire::Value json(std::string_view text);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// 2026-03-01T08:15:02.004211Z
std::chrono::system_clock::time_point fixed_time();

// Records the UI events in order, and waits for them.
class EventLog {
 public:
  explicit EventLog(Events& events);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // The payload of the event number `n` (from 0) of that name, once it has come; none when it
  // does not come within the time.
  std::optional<std::string> nth(std::string_view name, std::size_t n,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Every event so far as "name payload".
  std::vector<std::string> all() const;
  std::size_t count(std::string_view name) const;

 private:
  Events& events_;
  Events::Id id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// Waits until `done` holds, checking it every few milliseconds; false when it does not within
// the time.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Installs a logger for the test's lifetime: console lines are recorded, a debug-log state
// of its own feeds the file layer, the clock is fixed.
class LogCapture {
 public:
  explicit LogCapture(bool colour = false);
  std::vector<std::string> console() const;
  DebugLogState& debug_log() { return state_; }
  Logger& logger() { return logger_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  DebugLogState state_;
  Logger logger_;
  ScopedLogger scope_;
};

}  // namespace korvane::desktop::testing
