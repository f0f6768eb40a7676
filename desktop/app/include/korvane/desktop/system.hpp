#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvane/desktop/shortcuts.hpp"
#include "korvane/desktop/ui_error.hpp"
#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

class Autostart;
class TrayIcon;

// The application-wide desktop-integration state: the tray flag mirroring the setting
// `tray`, the hardware-acceleration flag as it was at start, and the command ids whose
// global shortcut could not be registered.
class System {
 public:
  explicit System(bool hardware_acceleration) : hardware_acceleration_(hardware_acceleration) {}

  bool tray() const { return tray_.load(std::memory_order_acquire); }
  void set_tray(bool on) { tray_.store(on, std::memory_order_release); }
  bool hardware_acceleration() const { return hardware_acceleration_; }

  void mark_failed(const std::string& id);
  void clear_failed(const std::string& id);
  // In ascending byte order.
  std::vector<std::string> failed_shortcuts() const;

  // The registered shortcuts by command id, used under their own lock.
  template <class F>
  auto with_shortcuts(F&& f) {
    std::lock_guard lock(shortcuts_mutex_);
    return f(shortcuts_);
  }

 private:
  std::mutex shortcuts_mutex_;
  std::map<std::string, Shortcut> shortcuts_;
  std::atomic<bool> tray_{false};
  const bool hardware_acceleration_;
  mutable std::mutex failed_mutex_;
  std::set<std::string> failed_;
};

// {"autostart","hardwareAccelerationSupported","hardwareAccelerationActive","failedShortcuts"}
wire::Value system_status(const System& system, const std::optional<std::string>& profile, Autostart* autostart);
// Refused with a run profile; answers whether the entry is enabled afterwards.
std::expected<bool, UiError> system_set_autostart(const std::optional<std::string>& profile, Autostart* autostart,
                                                  bool enabled);
// Sets the texts of the tray entries "show" and "quit"; refusals are ignored.
void system_set_labels(TrayIcon* tray, const std::string& show, const std::string& quit);
// True only for an "updater" object with a non-blank "pubkey" and at least one endpoint.
bool updates_configured(const wire::Value& plugins);

}  // namespace korvane::desktop
