/*
 * Holds the desktop state that commands report and change, and the functions behind the system
 * commands. Failed shortcut ids sit in a set under their own mutex, apart from the registered
 * ones, and system_status reads a copy of them. The autostart and tray services arrive as pointers
 * that may be null, and each function handles that case itself.
 */
#include "korvane/desktop/system.hpp"

#include "korvane/desktop/platform.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace {

// Blank after trimming Unicode white space.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    // next_code_point has to move `i` forward, as this branch does not. Bytes it cannot decode
    // count as content, so such a text is not blank; an empty one is.
    auto cp = wire::unicode::next_code_point(s, i);
    if (!cp || !wire::unicode::is_non_ascii_white_space(*cp)) return false;
  }
  return true;
}

}  // namespace

void System::mark_failed(const std::string& id) {
  std::lock_guard lock(failed_mutex_);
  failed_.insert(id);
}

void System::clear_failed(const std::string& id) {
  std::lock_guard lock(failed_mutex_);
  failed_.erase(id);
}

std::vector<std::string> System::failed_shortcuts() const {
  std::lock_guard lock(failed_mutex_);
  return {failed_.begin(), failed_.end()};
}

wire::Value system_status(const System& system, const std::optional<std::string>& profile, Autostart* autostart) {
  wire::Value autostart_value;
  // The value keeps its default when a profile is set, when there is no autostart service, or when
  // the query fails, so "unknown" differs from false.
  if (!profile && autostart != nullptr) {
    if (auto enabled = autostart->is_enabled()) autostart_value = *enabled;
  }
  wire::Array failed;
  for (auto& id : system.failed_shortcuts()) failed.emplace_back(std::move(id));
  return wire::Value(wire::Object{
      {"autostart", std::move(autostart_value)},
      {"hardwareAccelerationSupported", false},
      {"hardwareAccelerationActive", system.hardware_acceleration()},
      {"failedShortcuts", std::move(failed)},
  });
}

std::expected<bool, UiError> system_set_autostart(const std::optional<std::string>& profile, Autostart* autostart,
                                                  bool enabled) {
  if (profile) return std::unexpected(UiError(ErrorCode::internal, "kein Autostart im Entwicklungsbuild"));
  if (autostart == nullptr) return std::unexpected(UiError(ErrorCode::internal, "kein Autostart verfügbar"));
  auto changed = enabled ? autostart->enable() : autostart->disable();
  if (!changed) return std::unexpected(UiError(ErrorCode::internal, changed.error()));
  // Asks the system again instead of returning `enabled`, so the answer reflects what really took
  // effect.
  auto now = autostart->is_enabled();
  if (!now) return std::unexpected(UiError(ErrorCode::internal, now.error()));
  return *now;
}

void system_set_labels(TrayIcon* tray, const std::string& show, const std::string& quit) {
  if (tray == nullptr) return;
  (void)tray->set_menu_text("show", show);
  (void)tray->set_menu_text("quit", quit);
}

// Checks the shape only: the key's content and the endpoint entries are not examined.
bool updates_configured(const wire::Value& plugins) {
  const wire::Value* updater = plugins.find("updater");
  if (updater == nullptr || !updater->is_object()) return false;
  const wire::Value* pubkey = updater->find("pubkey");
  if (pubkey == nullptr || !pubkey->is_string() || is_blank(pubkey->as_string())) return false;
  const wire::Value* endpoints = updater->find("endpoints");
  return endpoints != nullptr && endpoints->is_array() && !endpoints->as_array().empty();
}

}  // namespace korvane::desktop
