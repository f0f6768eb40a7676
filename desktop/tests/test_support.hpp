#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "korvane/desktop/debug_log.hpp"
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

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// 2026-03-01T08:15:02.004211Z
std::chrono::system_clock::time_point fixed_time();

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
