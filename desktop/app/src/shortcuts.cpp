/*
 * Parses key combinations and keeps three places in step: the desktop's registrations, System's
 * map from command id to Shortcut, and the saved settings. At start, register_shortcuts takes the
 * saved texts and fills the map, marking what fails. system_set_shortcut changes one entry while
 * running and saves only after the desktop has accepted it. When a key fires, on_global_shortcut
 * searches the map by numeric id and emits the command id to the page. The map is touched only
 * through with_shortcuts, which holds its lock.
 */
#include "korvane/desktop/shortcuts.hpp"

#include <array>
#include <vector>

#include <fmt/core.h>

#include "korvane/desktop/app.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/wire/json_writer.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace {

using wire::unicode::ascii_iequals;

constexpr std::string_view kTarget = "korvane_client_lib::system";

// Every main key the parser knows; a key's index is part of the shortcut's identifier.
const std::vector<std::string>& key_codes() {
  // Built once on first use. The order gives KeyA to KeyZ the indexes 0 to 25, the digits 26 to
  // 35, F1 to F24 36 to 59, and the rest from 60. The 112 entries fit well below the 16 bits that
  // the identifier leaves for the index.
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> c;
    for (char l = 'A'; l <= 'Z'; ++l) c.push_back(std::string("Key") + l);
    for (char d = '0'; d <= '9'; ++d) c.push_back(std::string("Digit") + d);
    for (int f = 1; f <= 24; ++f) c.push_back(fmt::format("F{}", f));
    for (char d = '0'; d <= '9'; ++d) c.push_back(std::string("Numpad") + d);
    for (const char* n :
         {"Space", "Enter", "Escape", "Tab", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
          "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Minus", "Equal", "BracketLeft", "BracketRight",
          "Backslash", "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash", "NumpadAdd", "NumpadSubtract",
          "NumpadMultiply", "NumpadDivide", "NumpadDecimal", "NumpadEnter", "PrintScreen", "Pause", "ScrollLock",
          "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "AudioVolumeUp", "AudioVolumeDown",
          "AudioVolumeMute"}) {
      c.emplace_back(n);
    }
    return c;
  }();
  return codes;
}

// Strips ASCII white space at both ends only. Blanks around an inner "+" stay, and parse_shortcut
// then refuses them: "Ctrl + KeyK" fails on the modifier "Ctrl ".
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  // Splitting keeps empty parts, so there is at least one. "Ctrl+" gives "Ctrl" and "", and the
  // empty last part is reported as a combination without a key.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut s;
  // All parts but the last must be modifiers, so "KeyA+KeyB" fails at "KeyA".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::uint32_t m = 0;
    if (ascii_iequals(parts[i], "ctrl") || ascii_iequals(parts[i], "control")) m = kCtrl;
    else if (ascii_iequals(parts[i], "alt")) m = kAlt;
    else if (ascii_iequals(parts[i], "shift")) m = kShift;
    else if (ascii_iequals(parts[i], "super")) m = kSuper;
    else return std::unexpected(fmt::format("Unbekannte Zusatztaste „{}“", parts[i]));
    // Catches aliases too: "ctrl+control+KeyA" sets the same bit twice and is refused.
    if (s.modifiers & m) return std::unexpected(fmt::format("Zusatztaste „{}“ doppelt", parts[i]));
    s.modifiers |= m;
  }
  const std::string_view key = parts.back();
  if (key.empty()) return std::unexpected(std::string("Tastenkombination ohne Taste"));
  const auto& codes = key_codes();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (ascii_iequals(codes[i], key)) {
      // Stores the table's spelling, not the typed one, so "keyk" and "KeyK" give the same code.
      s.code = codes[i];
      // Modifiers in the upper half, key index in the lower. Ctrl+Shift+KeyK has modifiers 1 | 4 =
      // 5 and index 10, so the id is 5 * 65536 + 10 = 327690, whatever the order of the modifiers.
      s.id = (s.modifiers << 16) | static_cast<std::uint32_t>(i);
      return s;
    }
  }
  return std::unexpected(fmt::format("Unbekannte Taste „{}“", key));
}

void register_shortcuts(App& app, const std::map<std::string, std::string>& shortcuts) {
  if (!app.system) return;
  for (const auto& [id, text] : shortcuts) {
    auto parsed = parse_shortcut(text);
    // Starts as a failure, so an unreadable text and a refused registration share the path below.
    // One bad entry does not stop the others.
    std::expected<void, std::string> registered = std::unexpected(std::string());
    if (parsed) {
      registered = app.shortcuts ? app.shortcuts->register_shortcut(*parsed)
                                 : std::expected<void, std::string>(std::unexpected(std::string("keine Kürzel")));
    }
    if (parsed && registered) {
      app.system->with_shortcuts([&](auto& map) { map[id] = *parsed; });
      continue;
    }
    log_warn(kTarget, "Globales Kürzel {} für „{}“ ließ sich nicht registrieren", text, id);
    app.system->mark_failed(id);
  }
}

std::expected<wire::Value, UiError> system_set_shortcut(App& app, const std::string& id,
                                                        const std::optional<std::string>& keys) {
  std::optional<Shortcut> wanted;
  std::string trimmed;
  if (keys) {
    trimmed = std::string(trim(*keys));
    auto parsed = parse_shortcut(trimmed);
    if (!parsed) {
      return std::unexpected(UiError(ErrorCode::invalid_input, parsed.error()));
    }
    wanted = *parsed;
  }
  // Compared with the saved settings, not the map, so a combination also counts as taken when its
  // own registration failed at start. The conflict's detail names the command that holds it.
  SystemSettings settings = SystemSettings::from_store(*app.store);
  if (wanted) {
    for (const auto& [other, text] : settings.shortcuts) {
      if (other == id) continue;
      auto parsed = parse_shortcut(text);
      if (parsed && parsed->id == wanted->id) return std::unexpected(UiError(ErrorCode::conflict, other));
    }
  }
  // The old combination is released before the new one is requested; otherwise setting the same
  // keys again would collide with this program's own registration.
  std::optional<Shortcut> old = app.system->with_shortcuts([&](auto& map) -> std::optional<Shortcut> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    Shortcut s = it->second;
    map.erase(it);
    return s;
  });
  if (old && app.shortcuts) (void)app.shortcuts->unregister_shortcut(*old);
  if (wanted) {
    auto registered = app.shortcuts ? app.shortcuts->register_shortcut(*wanted)
                                    : std::expected<void, std::string>(std::unexpected(std::string("keine Kürzel")));
    if (!registered) {
      // Puts the old shortcut back, and into the map only if the desktop takes it again. The saved
      // settings and the failed mark stay as they were.
      if (old && app.shortcuts && app.shortcuts->register_shortcut(*old)) {
        app.system->with_shortcuts([&](auto& map) { map[id] = *old; });
      }
      log_warn(kTarget, "Globales Kürzel für „{}“ ist belegt: {}", id, registered.error());
      return std::unexpected(UiError(ErrorCode::conflict));
    }
    app.system->with_shortcuts([&](auto& map) { map[id] = *wanted; });
  }
  app.system->clear_failed(id);
  if (wanted) settings.shortcuts[id] = trimmed;
  else settings.shortcuts.erase(id);
  wire::Object map;
  for (const auto& [k, v] : settings.shortcuts) map.emplace_back(k, wire::Value(v));
  return app.store->set_section("system", wire::Value(wire::Object{{"shortcuts", wire::Value(std::move(map))}}));
}

void on_global_shortcut(App& app, const Shortcut& shortcut, bool pressed) {
  if (!app.system) return;
  // Compares ids, not key names. The event is emitted while the shortcuts lock is held, so code
  // run from within emit must not call with_shortcuts: the mutex is not recursive.
  app.system->with_shortcuts([&](auto& map) {
    for (const auto& [id, s] : map) {
      if (s.id != shortcut.id) continue;
      const std::string payload = wire::to_json(wire::Value(wire::Object{{"id", id}, {"pressed", pressed}}));
      app.events.emit(kEventGlobalShortcut, payload);
      return;
    }
  });
}

}  // namespace korvane::desktop
