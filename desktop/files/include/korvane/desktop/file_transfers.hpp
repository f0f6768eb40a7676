#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvane/desktop/events.hpp"
#include "korvane/desktop/ui_error.hpp"
#include "korvane/sdk/api_client.hpp"
#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

// {"transfer": the caller's name for the transfer, "done": bytes, "total": bytes or null}
inline constexpr std::string_view kEventFileProgress = "korvane://file_progress";

// The progress of one upload or download as UI events, for a bar: one at the start, one at
// each further whole percent (each further MiB while the total is unknown), and one at the
// end with "done" equal to "total". Without a transfer name nothing is sent. Updates come from
// one thread at a time.
class ProgressEvents {
 public:
  ProgressEvents(const Events* events, std::string transfer);

  // `total` 0: not known.
  void update(std::uint64_t done, std::uint64_t total);
  void finish(std::uint64_t size);

 private:
  void emit(std::uint64_t done, std::optional<std::uint64_t> total);

  const Events* events_;
  std::string transfer_;
  bool started_ = false;
  std::uint64_t step_ = 0;  // the percent, or the MiB, last sent
};

// A transfer name as the UI may give it: 1 to 128 visible ASCII characters.
bool is_transfer_name(std::string_view name);

// The largest file files_save writes to disk.
inline constexpr std::uint64_t kMaxSavedFileSize = std::uint64_t{4} << 30;

// files_upload's request: the bytes as they are, the name percent-encoded by the client; the
// new file's id. Server and transport failures go through UiError::from_sdk.
boost::asio::awaitable<std::expected<FileId, UiError>> upload_file(const sdk::ApiClient& client, std::string name,
                                                                        std::string bytes,
                                                                        std::shared_ptr<ProgressEvents> progress);

// files_save's download: the file's bytes stream into a new file in `folder` under the cleaned,
// collision-free form of `name` (SavingFile); the new file's path. The file is made only once the
// server answers with the bytes, and is gone again after any failure.
boost::asio::awaitable<std::expected<std::filesystem::path, UiError>> save_download(
    const sdk::ApiClient& client, FileId file, std::string name, std::optional<std::filesystem::path> folder,
    std::shared_ptr<ProgressEvents> progress);

// files_get: the file's bytes as they came, within the client's answer size limit.
boost::asio::awaitable<std::expected<std::string, UiError>> file_bytes(const sdk::ApiClient& client, FileId file,
                                                                      std::shared_ptr<ProgressEvents> progress);
// files_delete: null.
boost::asio::awaitable<std::expected<wire::Value, UiError>> delete_file(const sdk::ApiClient& client, FileId file);
// files_set_avatar: {"avatar": id} or, without a file, {"avatar": null}; null.
boost::asio::awaitable<std::expected<wire::Value, UiError>> set_avatar(const sdk::ApiClient& client,
                                                                      std::optional<FileId> file);
// files_list and files_usage: the server's records written anew in their fixed key order.
boost::asio::awaitable<std::expected<wire::Value, UiError>> list_files(const sdk::ApiClient& client);
boost::asio::awaitable<std::expected<wire::Value, UiError>> storage_usage(const sdk::ApiClient& client);

}  // namespace korvane::desktop
