/*
 * Runs the file requests against the server and reports how far a transfer has come. A transfer
 * gives the SDK client a callback that feeds ProgressEvents::update, which thins the calls out to
 * one event per step; finish sends the closing event after success. Downloads stream through a
 * sink, either into a temporary file that gets its real name at the end or into a string. Sink and
 * coroutine share that state through shared_ptr, so neither depends on the other ending last. SDK
 * errors become UI errors before they leave these functions.
 */
#include "korvane/desktop/file_transfers.hpp"

#include <functional>

#include "korvane/desktop/blocking.hpp"
#include "korvane/desktop/downloads.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Without a total there is no percentage, so a step is one MiB: 2.5 MiB done is step 2.
constexpr std::uint64_t kUnknownTotalStep = std::uint64_t{1} << 20;

// Without a progress object the result is an empty function, not one that does nothing. Otherwise
// the closure holds the shared_ptr, so the object lives as long as the callback is kept.
std::function<void(const sdk::TransferProgress&)> on_progress(const std::shared_ptr<ProgressEvents>& progress,
                                                             bool sending) {
  if (!progress) return {};
  return [progress, sending](const sdk::TransferProgress& p) {
    if (sending) progress->update(p.sent, p.send_total);
    else progress->update(p.received, p.receive_total);
  };
}

}  // namespace

ProgressEvents::ProgressEvents(const Events* events, std::string transfer)
    : events_(events), transfer_(std::move(transfer)) {}

// An unknown total is written as null rather than left out, so the object has the same three keys
// each time.
void ProgressEvents::emit(std::uint64_t done, std::optional<std::uint64_t> total) {
  if (events_ == nullptr || transfer_.empty()) return;
  wire::JsonWriter w;
  w.begin_object().field("transfer", transfer_).field("done", done).key("total");
  if (total) w.value(*total);
  else w.null();
  w.end_object();
  events_->emit(kEventFileProgress, w.str());
}

// Sends an event only when the step has grown. With a known total the step is the whole
// percentage: 2 and 3 of 200 bytes are both step 1 and share one event, 4 of 200 is step 2. The
// first call gets through even at step 0, which shows the UI that the transfer has begun.
void ProgressEvents::update(std::uint64_t done, std::uint64_t total) {
  // libcurl reports nothing sent yet with an unknown total before the transfer begins.
  const std::uint64_t step = total != 0 ? (done >= total ? 100 : done * 100 / total) : done / kUnknownTotalStep;
  if (started_ && step <= step_) return;
  // The last step is the end's own.
  if (total != 0 && done >= total && started_) return;
  started_ = true;
  step_ = step;
  // The cap matters when the very first call already has done past the total; later calls of that
  // kind have returned above.
  emit(total != 0 ? std::min(done, total) : done, total != 0 ? std::optional(total) : std::nullopt);
}

// Called after success only, so a failed transfer has no closing event. With the largest possible
// step stored, a late update stops at the step comparison and nothing follows the closing event.
void ProgressEvents::finish(std::uint64_t size) {
  started_ = true;
  step_ = UINT64_MAX;
  emit(size, size);
}

// One to 128 visible ASCII characters. Spaces, control characters and the bytes of multi-byte
// UTF-8 characters are refused.
bool is_transfer_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

asio::awaitable<std::expected<FileId, UiError>> upload_file(const sdk::ApiClient& client, std::string name,
                                                           std::string bytes, std::shared_ptr<ProgressEvents> progress) {
  // Read before bytes is moved into the request, as the closing event needs the length afterwards.
  const std::uint64_t size = bytes.size();
  auto progress_fn = on_progress(progress, true);
  auto id = co_await client.upload_file(std::move(name), std::move(bytes), std::move(progress_fn));
  if (!id) co_return std::unexpected(UiError::from_sdk(id.error()));
  if (progress) progress->finish(size);
  co_return *id;
}

asio::awaitable<std::expected<fs::path, UiError>> save_download(const sdk::ApiClient& client, FileId file,
                                                               std::string name, std::optional<fs::path> folder,
                                                               std::shared_ptr<ProgressEvents> progress) {
  // The folder is known before anything is asked of the server: without one no download can
  // be kept.
  if (!folder) co_return std::unexpected(UiError::from_save(kUnknownPath));
  // State that outlives a single call of the sink: the open file, the byte count for the closing
  // event, and the text of a write error, for which the sink's bool has no room.
  struct Target {
    Target(fs::path dir, std::string_view file_name) : file(std::move(dir), file_name) {}
    SavingFile file;
    std::uint64_t written = 0;
    std::optional<std::string> error;
  };
  // Shared with the transfer's sink, which the HTTP client may let go of last.
  auto target = std::make_shared<Target>(std::move(*folder), name);
  std::function<bool(std::string_view)> sink = [target](std::string_view data) {
    if (auto written = target->file.write(data); !written) {
      target->error = written.error();
      return false;
    }
    target->written += data.size();
    return true;
  };
  auto progress_fn = on_progress(progress, false);
  auto answer = co_await client.download_file_into(file, std::move(sink), kMaxSavedFileSize, std::move(progress_fn));
  // Looked at before answer: when the sink has stopped the transfer, the disk's error is the cause
  // and the client's answer at most a consequence.
  if (target->error) co_return std::unexpected(UiError::from_save(*target->error));
  // finish is not called on the error paths, so the temporary file goes away with the last owner
  // of target.
  if (!answer) co_return std::unexpected(UiError::from_sdk(answer.error()));
  // Flushing gigabytes to disk can take a while: not on a worker of the runtime.
  // Named: g++ 12 destroys temporaries inside a co_await expression twice.
  auto put_in_place = [target] { return target->file.finish(); };
  auto saved = co_await run_blocking(std::move(put_in_place));
  // Two layers of errors: the outer one comes from running the work elsewhere, the inner one from
  // finish itself.
  if (!saved) co_return std::unexpected(UiError::from_save(saved.error()));
  if (!*saved) co_return std::unexpected(UiError::from_save(saved->error()));
  // Sent after finish, so the closing event tells the UI that the file is in place under its final
  // name.
  if (progress) progress->finish(target->written);
  co_return std::move(**saved);
}

asio::awaitable<std::expected<std::string, UiError>> file_bytes(const sdk::ApiClient& client, FileId file,
                                                               std::shared_ptr<ProgressEvents> progress) {
  // Shared for the same reason as Target in save_download: the sink may live longer than this
  // coroutine.
  auto bytes = std::make_shared<std::string>();
  std::function<bool(std::string_view)> sink = [bytes](std::string_view data) {
    bytes->append(data);
    return true;
  };
  auto progress_fn = on_progress(progress, false);
  // The whole file is held in memory, so the client's own body limit applies here instead of
  // kMaxSavedFileSize.
  auto answer = co_await client.download_file_into(file, std::move(sink), client.http.config().max_body,
                                                   std::move(progress_fn));
  if (!answer) co_return std::unexpected(UiError::from_sdk(answer.error()));
  if (progress) progress->finish(bytes->size());
  co_return std::move(*bytes);
}

asio::awaitable<std::expected<wire::Value, UiError>> delete_file(const sdk::ApiClient& client, FileId file) {
  auto done = co_await client.delete_file(file);
  if (!done) co_return std::unexpected(UiError::from_sdk(done.error()));
  co_return wire::Value(nullptr);
}

asio::awaitable<std::expected<wire::Value, UiError>> set_avatar(const sdk::ApiClient& client,
                                                               std::optional<FileId> file) {
  sdk::UpdateProfile update;
  update.avatar = file;
  auto done = co_await client.update_profile(std::move(update));
  if (!done) co_return std::unexpected(UiError::from_sdk(done.error()));
  co_return wire::Value(nullptr);
}

namespace {

// The answer to the UI as the record writers write it.
template <class Write>
std::expected<wire::Value, UiError> written(Write write) {
  // The records write JSON text while the command needs a Value, so the text is parsed again. A
  // parse error is reported as internal, since no input of the UI can be blamed for it.
  wire::JsonWriter w;
  write(w);
  auto value = wire::parse(w.str());
  if (!value) return std::unexpected(UiError(ErrorCode::internal, value.error().text()));
  return std::move(*value);
}

}  // namespace

asio::awaitable<std::expected<wire::Value, UiError>> list_files(const sdk::ApiClient& client) {
  auto files = co_await client.list_files();
  if (!files) co_return std::unexpected(UiError::from_sdk(files.error()));
  // Capturing by reference holds because written calls the closure before it returns. No files
  // give an empty array, not null.
  co_return written([&](wire::JsonWriter& w) {
    w.begin_array();
    for (const auto& entry : *files) entry.serialize(w);
    w.end_array();
  });
}

asio::awaitable<std::expected<wire::Value, UiError>> storage_usage(const sdk::ApiClient& client) {
  auto usage = co_await client.storage_usage();
  if (!usage) co_return std::unexpected(UiError::from_sdk(usage.error()));
  co_return written([&](wire::JsonWriter& w) { usage->serialize(w); });
}

}  // namespace korvane::desktop
