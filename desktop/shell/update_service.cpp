/*
 * Runs the page's update commands: it looks for an update, downloads its package and puts it in
 * place of the program file. A found update is stored under a new handle, the download attaches
 * the package to that handle, and the install writes the package out and drops the handle. The
 * table of held updates is shared by the calling thread and the coroutines on the runtime, so each
 * access takes the mutex, and no lock is held across a co_await.
 */
#include "update_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>

#include "korvane/desktop/os_error.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::desktop::shell {

namespace {

Reply failed(std::string text) { return reject(UiError(ErrorCode::internal, std::move(text))); }

// Reads errno at the moment of the call, so it has to run before another system call overwrites
// the cause.
std::string errno_text() { return os_error_text(errno); }

}  // namespace

std::expected<void, std::string> replace_program(const std::filesystem::path& program, const std::string& bytes) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", program.string(), errno_text()));
  const std::filesystem::path dir = program.parent_path();
  // For root, access() grants writing even on a file of mode 0444, so the mode bits are tested as
  // well. The folder must be writable because the new file is created there and the rename changes
  // its entries.
  if ((st.st_mode & 0222) == 0 || ::access(program.c_str(), W_OK) != 0 || ::access(dir.c_str(), W_OK) != 0) {
    return std::unexpected(fmt::format("{} ist schreibgeschützt: das Update lässt sich nicht einspielen", program.string()));
  }
  // A rename is atomic only within one file system, hence the same folder. For /opt/app the
  // template is /opt/.app.update-XXXXXX, and mkostemp fills in the last six characters in place.
  std::string tmp = (dir / std::string(".").append(program.filename().string()).append(".update-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  std::size_t off = 0;
  // write may take fewer bytes than offered, so the loop goes on from `off`.
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // The first failure is kept and skips the later steps, except close. mkostemp creates the file
  // with mode 0600, so the old bits, execute included, are set before the rename.
  std::string error;
  if (off != bytes.size()) error = errno_text();
  else if (::fchmod(fd, st.st_mode & 07777) != 0 || ::fsync(fd) != 0) error = errno_text();
  if (::close(fd) != 0 && error.empty()) error = errno_text();
  if (error.empty() && ::rename(tmp.c_str(), program.c_str()) != 0) error = errno_text();
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  }
  // The rename itself survives a crash only once the folder is on disk.
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}


void UpdateService::call(std::string_view command, const Args& args, Responder respond) {
  if (command == "check") {
    runtime_.spawn(check(std::move(respond)));
    return;
  }
  auto rid = args.required<std::uint64_t>("rid");
  if (!rid) return respond(reject_text(rid.error()));
  if (command == "close") {
    std::lock_guard lock(mutex_);
    // Erasing an unknown rid does nothing, so closing twice answers null both times.
    held_.erase(*rid);
    return respond(wire::Value(nullptr));
  }
  // Downloading and writing the program file are long: both run on the runtime.
  if (command == "install") runtime_.spawn(install_task(*rid, std::move(respond)));
  else runtime_.spawn(download(*rid, command == "download_and_install", std::move(respond)));
}

boost::asio::awaitable<void> UpdateService::check(Responder respond) {
  auto found = co_await updater_.check();
  if (!found) {
    respond(failed(found.error()));
    co_return;
  }
  // Success with an empty optional means there is no update, which the page gets as null.
  if (!*found) {
    respond(wire::Value(nullptr));
    co_return;
  }
  std::uint64_t rid;
  {
    std::lock_guard lock(mutex_);
    rid = next_++;
    held_.emplace(rid, **found);
  }
  respond(wire::Value(wire::Object{{"rid", rid}, {"version", (*found)->version},
                                   {"body", (*found)->notes ? wire::Value(*(*found)->notes) : wire::Value()}}));
}

boost::asio::awaitable<void> UpdateService::download(std::uint64_t rid, bool then_install, Responder respond) {
  std::optional<UpdateInfo> update;
  {
    // The info is copied out, so the long download runs without the lock.
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(rid); it != held_.end()) update = it->second.info;
  }
  if (!update) {
    respond(failed("kein Update angefragt"));
    co_return;
  }
  // The page learns the package's length, when the server gives it, then each piece as it
  // arrives.
  Updater::Progress progress;
  progress.started = [this](std::optional<std::uint64_t> length) {
    events_.emit(kEventUpdaterProgress,
                 wire::to_json(wire::Value(wire::Object{
                     {"event", "Started"},
                     {"data", wire::Value(wire::Object{{"contentLength", length ? wire::Value(*length) : wire::Value()}})}})));
  };
  progress.chunk = [this](std::uint64_t length) {
    events_.emit(kEventUpdaterProgress,
                 wire::to_json(wire::Value(wire::Object{
                     {"event", "Progress"}, {"data", wire::Value(wire::Object{{"chunkLength", length}})}})));
  };
  auto bytes = co_await updater_.download(*update, std::move(progress));
  if (!bytes) {
    respond(failed(bytes.error()));
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    // The handle may have been closed during the await. The bytes are then dropped, and a
    // following install reports that no update was asked for.
    if (auto it = held_.find(rid); it != held_.end()) it->second.package = std::move(*bytes);
  }
  events_.emit(kEventUpdaterProgress, R"({"event":"Finished"})");
  respond(then_install ? install(rid) : Reply(wire::Value(nullptr)));
}

boost::asio::awaitable<void> UpdateService::install_task(std::uint64_t rid, Responder respond) {
  respond(install(rid));
  co_return;
}

// Holds the mutex during the whole replacement, so a second install of the same rid waits and then
// finds the handle gone. After a failure the handle and package stay for another try.
Reply UpdateService::install(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(rid);
  if (it == held_.end()) return failed("kein Update angefragt");
  if (!it->second.package) return failed("Update ist noch nicht heruntergeladen");
  if (auto replaced = replace_program(program_, *it->second.package); !replaced) return failed(replaced.error());
  held_.erase(it);
  return wire::Value(nullptr);
}

}  // namespace korvane::desktop::shell
