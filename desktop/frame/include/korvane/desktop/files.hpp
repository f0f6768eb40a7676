#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::desktop {

enum class ReadStatus : std::uint8_t { ok, missing, unreadable };

struct FileContent {
  ReadStatus status = ReadStatus::missing;
  std::string bytes;
  int error = 0;  // errno when not ok
};

FileContent read_whole_file(const std::filesystem::path& path);

// Creates the folder and its missing parents, each new one private to the user (0700); an
// existing folder is kept as it is. Answers 0 or the errno of the failure (ENOTDIR when the
// path names something else).
int create_private_dirs(const std::filesystem::path& dir);

// Writes every byte, repeating after interruptions; the error as os_error_text.
std::expected<void, std::string> write_fd_all(int fd, std::string_view bytes);

// Replaces `target` by a file holding `bytes`: written to `temporary` beside it, flushed to
// disk and renamed over the target, so the target holds either the old or the new bytes. The
// temporary file is always made fresh with `mode` (as the umask reduces it): a leftover file
// there is removed first and a link is never followed. On failure the target is unchanged and
// the temporary file gone.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       const std::filesystem::path& temporary, std::string_view bytes,
                                                       mode_t mode);

}  // namespace korvane::desktop
