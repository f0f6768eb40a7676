/*
 * Owns the debug log's file descriptor and carries out the commands around it: switching, status,
 * writing a line from the UI, opening or revealing the file. Switching on creates the folder,
 * rotates a large file, opens it and hands the descriptor to the state; from then on writers
 * append through that state. An atomic flag gives a quick answer to whether the log is on, while
 * the mutex guards the descriptor itself.
 */
#include "korvane/desktop/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "korvane/desktop/app_info.hpp"
#include "korvane/desktop/files.hpp"
#include "korvane/desktop/os_error.hpp"
#include "korvane/desktop/platform.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace fs = std::filesystem;

DebugLogState::~DebugLogState() { close(); }

std::expected<void, std::string> DebugLogState::write_all(std::string_view line) {
  while (!line.empty()) {
    // The lock is taken anew for each attempt, so a close can come between two partial writes; the
    // rest of the line is then dropped without an error.
    std::lock_guard lock(mutex_);
    if (fd_ == -1) return {};
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Takes ownership of the descriptor and closes the one it replaces. The flag is raised last, so
// whoever sees it set finds the file already in place.
void DebugLogState::open_with(int fd) {
  {
    std::lock_guard lock(mutex_);
    if (fd_ != -1) ::close(fd_);
    fd_ = fd;
  }
  enabled_.store(true, std::memory_order_release);
}

void DebugLogState::close() {
  // The reverse order of opening: new lines are turned away before the descriptor goes.
  enabled_.store(false, std::memory_order_release);
  std::lock_guard lock(mutex_);
  if (fd_ != -1) ::close(fd_);
  fd_ = -1;
}

DebugLogState& debug_log_state() {
  static DebugLogState state;
  return state;
}

void debug_log_apply(DebugLogState& state, const std::optional<fs::path>& path, bool on) {
  if (on == state.enabled()) return;
  if (!on) {
    // Logged before the close, while the file can still take the line.
    log_info(kTargetDebugLog, "Debug-Log ausgeschaltet");
    state.close();
    return;
  }
  if (!path) {
    log_warn(kTargetDebugLog, "Debug-Log: kein Log-Ordner");
    return;
  }
  // The log is still off at this point, so the warning cannot end up in the file it is about.
  auto not_writable = [&](int error) {
    log_warn(kTargetDebugLog, "Debug-Log {} nicht schreibbar: {}", path->string(), os_error_text(error));
  };
  if (int error = create_private_dirs(path->parent_path()); error != 0) return not_writable(error);

  struct stat st {};
  // Rotation happens only while switching on, so the file may grow past the limit during a run.
  // lstat does not follow a symbolic link, and only a regular file is moved aside, replacing the
  // previous old log.
  if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > kDebugLogRotateAbove) {
    // A failed rename leaves the large file to be appended to.
    const fs::path old = path->parent_path() / "debug.old.log";
    (void)::rename(path->c_str(), old.c_str());
  }
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_APPEND puts
  // each write at the current end of the file.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return not_writable(errno);
  // A file left by an earlier version may be readable by others.
  (void)::fchmod(fd, 0600);
  state.open_with(fd);
  log_info(kTargetDebugLog, "Debug-Log eingeschaltet: Korvane {} ({} {}), Protokoll {}", kVersion, kOsName, kArchName,
           kProtocolVersion);
}

wire::Value debug_log_status(const DebugLogState& state, const std::optional<fs::path>& path) {
  wire::Object out;
  out.emplace_back("enabled", state.enabled());
  if (path) {
    out.emplace_back("path", wire::unicode::lossy_utf8(path->native()));
    struct stat st {};
    out.emplace_back("exists", ::stat(path->c_str(), &st) == 0);
  } else {
    out.emplace_back("path", nullptr);
    out.emplace_back("exists", false);
  }
  return wire::Value(std::move(out));
}

void debug_log_write(const DebugLogState& state, std::string_view level, std::string_view message) {
  if (!state.enabled()) return;
  // An unknown level name is logged as debug rather than refused.
  Level l = Level::debug;
  if (level == "error") l = Level::error;
  else if (level == "warn") l = Level::warn;
  else if (level == "info") l = Level::info;
  log_event(l, kTargetUi, message);
}

std::expected<void, UiError> debug_log_open(const std::optional<fs::path>& path, Opener* opener, bool reveal) {
  struct stat st {};
  // The file is checked before the opener, so a missing log answers not_found even when there is
  // no opener.
  if (!path || ::stat(path->c_str(), &st) != 0) return std::unexpected(UiError(ErrorCode::not_found));
  if (opener == nullptr) return std::unexpected(UiError(ErrorCode::internal, "kein Dateiöffner verfügbar"));
  std::expected<void, std::string> done;
  if (reveal) {
    std::error_code ec;
    // Revealing gets the resolved absolute path; plain opening gets the path as it stands.
    const fs::path absolute = fs::canonical(*path, ec);
    if (ec) return std::unexpected(UiError(ErrorCode::internal, os_error_text(ec.value())));
    done = opener->reveal(absolute.string());
  } else {
    done = opener->open(path->string());
  }
  if (!done) return std::unexpected(UiError(ErrorCode::internal, done.error()));
  return {};
}

}  // namespace korvane::desktop
