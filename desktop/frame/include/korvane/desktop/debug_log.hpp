#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/desktop/log.hpp"
#include "korvane/desktop/ui_error.hpp"
#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

class Opener;

// A debug.log larger than this is moved to debug.old.log when the log is switched on.
inline constexpr std::uintmax_t kDebugLogRotateAbove = 5'242'880;

// The switchable debug log: a flag read without a lock by every event, and the file behind
// a lock held for one write attempt at a time. While the flag is set the descriptor is open;
// switching on stores the descriptor before setting the flag, switching off clears the flag
// before closing, so no line ever goes to a closed or reused descriptor.
class DebugLogState {
 public:
  DebugLogState() = default;
  ~DebugLogState();
  DebugLogState(const DebugLogState&) = delete;
  DebugLogState& operator=(const DebugLogState&) = delete;

  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  // DebugLogFilter: on, a target beginning with "korvane", DEBUG or above.
  bool accepts(Level level, std::string_view target) const {
    return enabled() && level != Level::trace && target.starts_with("korvane");
  }

  // Writes one whole line; a line racing with switching off is dropped as written.
  std::expected<void, std::string> write_all(std::string_view line);

  // The two halves of debug_log_apply that touch the state.
  void open_with(int fd);
  void close();

 private:
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  int fd_ = -1;
};

// The process-wide state that the installed logger feeds.
DebugLogState& debug_log_state();

// Switches the log on or off; failures are logged, not returned. `path` is debug_log_path.
void debug_log_apply(DebugLogState& state, const std::optional<std::filesystem::path>& path, bool on);

// {"enabled","path","exists"}.
wire::Value debug_log_status(const DebugLogState& state, const std::optional<std::filesystem::path>& path);
// Logs `message` under korvane_ui while the log is on; the level by exact name, else DEBUG.
void debug_log_write(const DebugLogState& state, std::string_view level, std::string_view message);
// Reveals the file in the file manager or opens it with the default application (`opener`
// absent: fails as the opener would).
std::expected<void, UiError> debug_log_open(const std::optional<std::filesystem::path>& path, Opener* opener,
                                            bool reveal);

}  // namespace korvane::desktop
