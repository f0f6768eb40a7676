/*
 * Wraps the POSIX calls for reading a file whole, creating directories and replacing a file in one
 * step. Interrupted calls are repeated and partial writes continued; failures come back as an
 * errno value or its text.
 */
#include "korvane/desktop/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "korvane/desktop/os_error.hpp"

namespace korvane::desktop {

FileContent read_whole_file(const std::filesystem::path& path) {
  FileContent out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    // A path through a file names no file either.
    out.status = out.error == ENOENT || out.error == ENOTDIR ? ReadStatus::missing : ReadStatus::unreadable;
    return out;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      out.status = ReadStatus::unreadable;
      // A partial read is not handed out: the caller gets the whole content or none.
      out.bytes.clear();
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.status = ReadStatus::ok;
  return out;
}

int create_private_dirs(const std::filesystem::path& dir) {
  const std::string path = dir.string();
  for (std::size_t i = 1; i <= path.size(); ++i) {
    // Each prefix that ends before a slash, or at the end, is created in turn: /a/b gives /a, then
    // /a/b. Starting at 1 skips the root's slash.
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    // Existing directories keep their mode. EEXIST is also reported for a plain file, which is why
    // the result is checked with stat below.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

std::expected<void, std::string> write_fd_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       const std::filesystem::path& temporary, std::string_view bytes,
                                                       mode_t mode) {
  // Clears a leftover of an interrupted run, since O_EXCL below refuses an existing file. The
  // temporary path must be on the target's file system, or the rename fails.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto written = write_fd_all(fd, bytes);
  if (written) {
    int rc;
    // The content is forced to disk before the rename, so that a crash does not leave the new name
    // on unwritten data.
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) written = std::unexpected(os_error_text(errno));
  }
  // The descriptor is closed in every case, but a close error counts only when nothing failed
  // earlier, so the first error is the one reported.
  if (::close(fd) != 0 && written) written = std::unexpected(os_error_text(errno));
  if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = std::unexpected(os_error_text(errno));
  // On failure the old target is still in place, and only the temporary file is removed.
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace korvane::desktop
