#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvane/desktop/dirs.hpp"
#include "korvane/desktop/ui_error.hpp"
#include "korvane/wire/enums.hpp"

namespace korvane::desktop {

// The user's own notification sounds: one file per sound event, `sounds/<event>` in the
// profile's configuration folder, holding the bytes as given (1 byte to 1 MiB).
inline constexpr std::size_t kMaxOwnSoundBytes = 1048576;

// The event of that exact name; otherwise invalid_input "unbekanntes Ereignis".
std::expected<SoundEvent, UiError> parse_sound_event(std::string_view name);
// Without a configuration folder: internal "Konfigurationsordner fehlt".
std::expected<std::filesystem::path, UiError> own_sound_path(const Dirs& dirs, SoundEvent event);

// Replaces the event's sound: the bytes go to a fresh temporary file beside it, reach the disk
// and are renamed over the old sound, so a failed write keeps the old one. A body that is
// empty or over the limit is refused before anything is touched.
std::expected<void, UiError> own_sound_set(const Dirs& dirs, SoundEvent event, std::string_view bytes);
// not_found (no detail, no log line) when the event has no own sound.
std::expected<std::string, UiError> own_sound_get(const Dirs& dirs, SoundEvent event);
// A missing sound counts as removed.
std::expected<void, UiError> own_sound_remove(const Dirs& dirs, SoundEvent event);

}  // namespace korvane::desktop
