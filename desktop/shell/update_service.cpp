#include "update_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "korvane/desktop/os_error.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::desktop::shell {

namespace {

Reply failed(std::string text) { return reject(UiError(ErrorCode::internal, std::move(text))); }

// Writes the package as <folder>/<name> (0700, replaced atomically).
std::expected<std::filesystem::path, std::string> stage(const std::filesystem::path& dir, const std::string& version,
                                                        const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const auto target = dir / ("korvane-" + version);
  const auto tmp = dir / ("korvane-" + version + ".tmp");
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  const bool ok = off == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return std::unexpected(std::string("Update ließ sich nicht speichern"));
  std::filesystem::rename(tmp, target, ec);
  if (ec) return std::unexpected(ec.message());
  return target;
}

}  // namespace

void UpdateService::call(std::string_view command, const Args& args, Responder respond) {
  if (command == "check") {
    runtime_.spawn(check(std::move(respond)));
    return;
  }
  auto rid = args.required<std::uint64_t>("rid");
  if (!rid) return respond(reject_text(rid.error()));
  if (command == "close") {
    std::lock_guard lock(mutex_);
    held_.erase(*rid);
    return respond(wire::Value(nullptr));
  }
  runtime_.spawn(install(*rid, std::move(respond)));
}

boost::asio::awaitable<void> UpdateService::check(Responder respond) {
  auto found = co_await updater_.check();
  if (!found) {
    respond(failed(found.error()));
    co_return;
  }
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

boost::asio::awaitable<void> UpdateService::install(std::uint64_t rid, Responder respond) {
  std::optional<UpdateInfo> update;
  {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(rid); it != held_.end()) update = it->second;
  }
  if (!update) {
    respond(failed("kein Update angefragt"));
    co_return;
  }
  events_.emit(kEventUpdaterProgress, R"({"event":"Started","data":{"contentLength":null}})");
  auto bytes = co_await updater_.download(*update);
  if (!bytes) {
    respond(failed(bytes.error()));
    co_return;
  }
  events_.emit(kEventUpdaterProgress,
               wire::to_json(wire::Value(wire::Object{
                   {"event", "Progress"}, {"data", wire::Value(wire::Object{{"chunkLength", std::uint64_t{bytes->size()}}})}})));
  auto staged = stage(staging_, update->version, *bytes);
  if (!staged) {
    respond(failed(staged.error()));
    co_return;
  }
  events_.emit(kEventUpdaterProgress, R"({"event":"Finished"})");
  respond(wire::Value(nullptr));
}

}  // namespace korvane::desktop::shell
