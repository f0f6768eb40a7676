#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/desktop/ui_error.hpp"
#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

struct App;

inline constexpr std::string_view kEventGlobalShortcut = "korvane://global_shortcut";

enum Modifier : std::uint32_t { kCtrl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

// A key combination: modifiers and one main key (a browser key code such as "KeyK").
struct Shortcut {
  std::uint32_t modifiers = 0;
  std::string code;
  // Equal exactly for equal combinations.
  std::uint32_t id = 0;
};

// Parts joined by "+": the modifiers Ctrl, Alt, Shift, Super (any order, case ignored),
// then exactly one key code: KeyA–KeyZ, Digit0–Digit9, F1–F24, Space, Enter, arrows and the
// other named keys. The error is a readable message.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

// The desktop side of global shortcuts.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails when the combination is taken (by another program or already by this one).
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) = 0;
};

// Registers the configured shortcuts at start; failures go to the failed set with a WARN.
void register_shortcuts(App& app, const std::map<std::string, std::string>& shortcuts);
// Sets or (keys absent) removes the shortcut of a command id; answers the saved system section.
std::expected<wire::Value, UiError> system_set_shortcut(App& app, const std::string& id,
                                                        const std::optional<std::string>& keys);
// Emits korvane://global_shortcut {"id", "pressed"} for the command id holding the shortcut.
void on_global_shortcut(App& app, const Shortcut& shortcut, bool pressed);

}  // namespace korvane::desktop
