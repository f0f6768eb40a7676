#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/desktop/ui_error.hpp"
#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

class Events;

// The device settings of the run profile in settings.json: one object of sections, keys in
// ascending byte order at every depth, written whole and atomically on every change.
class Store {
 public:
  // Loads or repairs settings.json in `config_dir` (absent: memory only). Never fails.
  // `events` receives korvane://settings_changed.
  static std::unique_ptr<Store> load(const std::optional<std::filesystem::path>& config_dir, Events& events);

  // The whole object as it stands in memory.
  wire::Value get() const;
  // Merges `values` into `section`, saves, then announces the change; answers the section.
  std::expected<wire::Value, UiError> set_section(std::string_view section, const wire::Value& values);
  // The member `section` (a copy), if present.
  std::optional<wire::Value> section(std::string_view name) const;

  // Absent when the store keeps its settings in memory only.
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  Store(std::optional<std::filesystem::path> path, wire::Value object, Events& events);
  std::expected<void, std::string> save_locked() const;

  std::optional<std::filesystem::path> path_;
  Events& events_;
  mutable std::mutex mutex_;
  wire::Value object_;
};

// The section `system`; a missing or invalid section reads as the defaults.
struct SystemSettings {
  bool hardware_acceleration = true;
  bool tray = false;
  bool start_hidden = false;
  bool debug_log = false;
  bool auto_update = true;
  std::map<std::string, std::string> shortcuts;

  // The object or array form; anything unreadable gives all the defaults.
  static SystemSettings from_value(const wire::Value* value);
  static SystemSettings from_store(const Store& store);
  friend bool operator==(const SystemSettings&, const SystemSettings&) = default;
};

// The payload of korvane://settings_changed: {"section": ..., "value": ...}.
std::string settings_changed_payload(std::string_view section, const wire::Value& value);

}  // namespace korvane::desktop
