// File downloads: whole into memory, or streamed to disk through a temporary file.
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>

#include "korvane/sdk/api_client.hpp"
#include "korvane/sdk/part_file.hpp"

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

}  // namespace

awaitable<SdkResult<DownloadedFile>> ApiClient::download_file(FileId file) const {
  auto request = build("GET", "/files/" + std::to_string(file.value));
  if (request) request->transfer = true;
  auto answer = co_await send_checked(std::move(request));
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
    request->transfer = true;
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
  auto created = PartFile::create(target.parent_path(), target.filename().string());
  if (!created) co_return Failure(DownloadError{std::nullopt, std::move(created.error().what)});
  // Shared with the transfer's body sink, which the HTTP client may let go of last; whoever
  // does removes the temporary file unless it was put in place.
  std::shared_ptr<PartFile> part = std::move(*created);
  struct Writing {
    std::uint64_t max_size;
    std::optional<std::string> error;
  };
  auto writing = std::make_shared<Writing>(Writing{max_size, std::nullopt});
  // Named: g++ 12 destroys temporaries inside a co_await expression twice.
  std::function<bool(std::string_view)> sink = [part, writing](std::string_view data) {
    if (part->size() + data.size() > writing->max_size) return false;  // the transfer reports the oversize
    if (auto written = part->write(data); !written) {
      writing->error = std::move(written.error().what);
      return false;
    }
    return true;
  };
  auto content_type = co_await download_file_into(file, std::move(sink), max_size);
  if (writing->error) co_return Failure(DownloadError{std::nullopt, std::move(*writing->error)});
  if (!content_type) co_return Failure(DownloadError{std::move(content_type.error()), {}});
  if (auto placed = part->place(target.filename().string()); !placed) {
    co_return Failure(DownloadError{std::nullopt, std::move(placed.error().what)});
  }
  co_return SavedFile{part->size(), std::move(*content_type)};
}

}  // namespace korvane::sdk
