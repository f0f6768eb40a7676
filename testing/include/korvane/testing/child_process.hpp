#pragma once

// A program a test starts and stops by its process id.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH) with exactly `env`; its output goes to `log` (appended).
  // It is killed when the starting thread ends, also by a crash.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status (128 + signal for a signal), or nothing while it still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL if it has not ended within five seconds.
  void stop();
  // Ends it at once with SIGKILL, as a crash would.
  void kill_now();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits for `condition` (checked every 20 ms) for at most `timeout`; whether it came true.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace korvane::testing
