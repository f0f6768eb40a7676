// File downloads: whole into memory, or streamed to disk through a temporary file.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "korvane/sdk/api_client.hpp"

namespace korvane::sdk {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The answer's Content-Type when it is visible ASCII and tabs only, else the generic type.
std::string content_type_of(const HttpResponse& answer) {
  const std::string* v = answer.header("content-type");
  if (!v) return "application/octet-stream";
  for (unsigned char c : *v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return "application/octet-stream";
  }
  return *v;
}

std::string system_error(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The temporary file of one download. Shared between the download and the HTTP transfer's
// body sink, so whichever lets go last removes the file unless it was put in place.
struct PartFile {
  int fd = -1;
  std::string path;
  std::uint64_t written = 0;
  std::uint64_t max_size = 0;
  int write_error = 0;
  bool kept = false;

  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }

  bool write(std::string_view data) {
    if (written + data.size() > max_size) return false;  // the transfer reports the oversize
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
    return true;
  }
};

}  // namespace

awaitable<SdkResult<DownloadedFile>> ApiClient::download_file(FileId file) const {
  auto answer = co_await send_checked(build("GET", "/files/" + std::to_string(file.value)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return DownloadedFile{std::move(answer->body), content_type_of(*answer)};
}

awaitable<SdkResult<std::string>> ApiClient::download_file_into(FileId file, std::function<bool(std::string_view)> sink,
                                                                std::uint64_t max_size,
                                                                std::function<void(const TransferProgress&)> progress) const {
  auto request = build("GET", "/files/" + std::to_string(file.value));
  if (request) {
    request->max_body = max_size;
    request->body_sink = std::move(sink);
    request->progress = std::move(progress);
  }
  auto answer = co_await send_checked(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return content_type_of(*answer);
}

awaitable<std::expected<SavedFile, DownloadError>> ApiClient::download_file_to(FileId file,
                                                                                std::filesystem::path target,
                                                                                std::uint64_t max_size) const {
  using Failure = std::unexpected<DownloadError>;
  if (target.filename().empty()) co_return Failure(DownloadError{std::nullopt, "no file name in the target path"});

  // Beside the target, so that putting it in place is one rename on the same file system.
  auto part = std::make_shared<PartFile>();
  part->max_size = max_size;
  std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // Appended, not `"." + …`: g++ 12 at -O3 wrongly reports -Wrestrict for the prepend.
  std::string pattern = (dir / std::string(".").append(target.filename().string()).append(".part-XXXXXX")).string();
  part->fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (part->fd < 0) co_return Failure(DownloadError{std::nullopt, system_error("create " + pattern, errno)});
  part->path = pattern;

  // Named: g++ 12 destroys temporaries inside a co_await expression twice.
  std::function<bool(std::string_view)> sink = [part](std::string_view data) { return part->write(data); };
  auto content_type = co_await download_file_into(file, std::move(sink), max_size);
  if (!content_type) {
    if (part->write_error) co_return Failure(DownloadError{std::nullopt, system_error("write " + part->path, part->write_error)});
    co_return Failure(DownloadError{std::move(content_type.error()), {}});
  }
  if (::fsync(part->fd) != 0) co_return Failure(DownloadError{std::nullopt, system_error("write " + part->path, errno)});
  int fd = part->fd;
  part->fd = -1;
  if (::close(fd) != 0) co_return Failure(DownloadError{std::nullopt, system_error("write " + part->path, errno)});
  // Never replaces a file that is already there.
  if (::renameat2(AT_FDCWD, part->path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    co_return Failure(DownloadError{std::nullopt, system_error("rename to " + target.string(), errno)});
  }
  part->kept = true;
  co_return SavedFile{part->written, std::move(*content_type)};
}

}  // namespace korvane::sdk
