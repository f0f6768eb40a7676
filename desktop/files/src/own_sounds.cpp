/*
 * Keeps the user's own sounds as one file per event and reads, replaces and removes them.
 * own_sound_path builds the file's path for the other functions from the enum name of the event,
 * so no text from a caller becomes part of it. Failures of the file system go through
 * UiError::from_sound_io, which logs them and reports an internal error; a missing sound is plain
 * not_found and is not logged.
 */
#include "korvane/desktop/own_sounds.hpp"

#include <unistd.h>

#include <cerrno>

#include "korvane/desktop/files.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/os_error.hpp"

namespace korvane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTargetSounds = "korvane_client_lib::sounds";

std::unexpected<UiError> io_failure(int error) { return std::unexpected(UiError::from_sound_io(os_error_text(error))); }

}  // namespace

UiError UiError::from_sound_io(std::string_view text) {
  log_warn(kTargetSounds, "Eigener Ton: {}", text);
  return UiError(ErrorCode::internal, std::string(text));
}

std::expected<SoundEvent, UiError> parse_sound_event(std::string_view name) {
  auto event = wire::enum_from_name<SoundEvent>(name);
  if (!event) return std::unexpected(UiError(ErrorCode::invalid_input, "unbekanntes Ereignis"));
  return *event;
}

std::expected<fs::path, UiError> own_sound_path(const Dirs& dirs, SoundEvent event) {
  const auto config = dirs.data_dir();
  if (!config) return std::unexpected(UiError(ErrorCode::internal, "Konfigurationsordner fehlt"));
  return *config / "sounds" / std::string(wire::enum_name(event));
}

std::expected<void, UiError> own_sound_set(const Dirs& dirs, SoundEvent event, std::string_view bytes) {
  auto path = own_sound_path(dirs, event);
  if (!path) return std::unexpected(path.error());
  // Checked before a folder is made or a byte written, so a refused sound leaves the earlier one
  // in place. An empty body gets the same error code as one that is too large.
  if (bytes.empty() || bytes.size() > kMaxOwnSoundBytes) {
    return std::unexpected(UiError(ErrorCode::file_too_large, fmt::format("höchstens {} Bytes", kMaxOwnSoundBytes)));
  }
  if (int error = create_private_dirs(path->parent_path()); error != 0) return io_failure(error);
  fs::path temporary = *path;
  // Appended to the full path, so the temporary file lies in the same folder as the sound it
  // replaces.
  temporary += ".tmp";
  if (auto replaced = write_file_atomically(*path, temporary, bytes, 0600); !replaced) {
    return std::unexpected(UiError::from_sound_io(replaced.error()));
  }
  return {};
}

std::expected<std::string, UiError> own_sound_get(const Dirs& dirs, SoundEvent event) {
  auto path = own_sound_path(dirs, event);
  if (!path) return std::unexpected(path.error());
  FileContent content = read_whole_file(*path);
  if (content.status == ReadStatus::missing) return std::unexpected(UiError(ErrorCode::not_found));
  if (content.status == ReadStatus::unreadable) return io_failure(content.error);
  return std::move(content.bytes);
}

std::expected<void, UiError> own_sound_remove(const Dirs& dirs, SoundEvent event) {
  auto path = own_sound_path(dirs, event);
  if (!path) return std::unexpected(path.error());
  // A sound that is already gone counts as removed, so repeating the call succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return io_failure(errno);
  return {};
}

}  // namespace korvane::desktop
