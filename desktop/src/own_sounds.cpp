/*
 * Stores, reads and removes the user's own sound files, one per SoundEvent, in the "sounds" folder
 * under the data directory. parse_sound_event turns a name into the enum, and own_sound_path turns
 * the enum back into a file name for the other three functions. System errors pass through
 * io_failure, which logs them.
 */
#include "korvane/desktop/own_sounds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "korvane/desktop/log.hpp"
#include "korvane/desktop/os_error.hpp"

namespace korvane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTargetSounds = "korvane_client_lib::sounds";

std::unexpected<UiError> io_failure(int error) { return std::unexpected(UiError::from_sound_io(os_error_text(error))); }

// Writes `bytes` to a fresh `temporary` (a leftover is removed, no link is followed), flushes
// it to disk and renames it over `target`; on failure the target is untouched and the
// temporary file gone.
std::expected<void, int> replace_file(const fs::path& target, const fs::path& temporary, std::string_view bytes) {
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  int error = 0;
  // write may take only part of the data, so the loop goes on with the rest. After EINTR nothing
  // is removed from bytes and the same write is repeated.
  while (!bytes.empty() && error == 0) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Before the rename, so that after a crash the target name does not stand for data that had not
  // reached the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Runs after a failed write too, so the descriptor is not leaked; the first error is the one
  // kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
}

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

// The file name comes from the enum and not from the caller's text, so a name with "/" or ".."
// cannot reach the path.
std::expected<fs::path, UiError> own_sound_path(const Dirs& dirs, SoundEvent event) {
  const auto config = dirs.data_dir();
  if (!config) return std::unexpected(UiError(ErrorCode::internal, "Konfigurationsordner fehlt"));
  return *config / "sounds" / std::string(wire::enum_name(event));
}

std::expected<void, UiError> own_sound_set(const Dirs& dirs, SoundEvent event, std::string_view bytes) {
  auto path = own_sound_path(dirs, event);
  if (!path) return std::unexpected(path.error());
  // Empty input gets the same error as oversized input; exactly kMaxOwnSoundBytes is still
  // accepted.
  if (bytes.empty() || bytes.size() > kMaxOwnSoundBytes) {
    return std::unexpected(UiError(ErrorCode::file_too_large, fmt::format("höchstens {} Bytes", kMaxOwnSoundBytes)));
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return io_failure(ec.value());
  fs::path temporary = *path;
  // Appends to the name, so the temporary file lies in the same folder and rename can replace the
  // target in one step.
  temporary += ".tmp";
  if (auto replaced = replace_file(*path, temporary, bytes); !replaced) return io_failure(replaced.error());
  return {};
}

std::expected<std::string, UiError> own_sound_get(const Dirs& dirs, SoundEvent event) {
  auto path = own_sound_path(dirs, event);
  if (!path) return std::unexpected(path.error());
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A sound that was not set is an ordinary answer, kept apart from real failures and not
    // logged.
    if (errno == ENOENT) return std::unexpected(UiError(ErrorCode::not_found));
    return io_failure(errno);
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return io_failure(error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, UiError> own_sound_remove(const Dirs& dirs, SoundEvent event) {
  auto path = own_sound_path(dirs, event);
  if (!path) return std::unexpected(path.error());
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return io_failure(errno);
  return {};
}

}  // namespace korvane::desktop
