/*
 * Connects the UI's file and sound commands to the functions that do the work, turning arguments
 * into calls and results into replies. A transfer command checks its arguments, resolves the
 * instance to a client, awaits the transfer function and answers with a value or a rejection, so
 * bad input is refused before a request goes out. Uploads and new sounds arrive as a raw body with
 * their parameters in headers; the other commands read named arguments. The transfer closures own
 * copies of the context and their coroutines hold references into them, so those closures have to
 * outlive the transfers they start.
 */
#include "korvane/desktop/file_commands.hpp"

#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/events.hpp"
#include "korvane/desktop/downloads.hpp"
#include "korvane/desktop/file_transfers.hpp"
#include "korvane/desktop/image_metadata.hpp"
#include "korvane/desktop/instance_request.hpp"
#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/own_sounds.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using request::add_one_request;
using request::opt;
using request::read_args;
using request::req;
using DownloadDir = std::function<std::optional<fs::path>()>;

// For commands without a result of their own: success is sent as an explicit JSON null, so the UI
// gets a value either way.
Reply null_or_reject(const std::expected<void, UiError>& done) {
  if (!done) return reject(done.error());
  return wire::Value(nullptr);
}

// The "event" argument of sounds_own_get and sounds_own_remove.
std::expected<SoundEvent, Reply> event_argument(const Args& args) {
  // The failure side is a finished Reply because the two steps fail with different kinds of error;
  // the handlers return it unchanged.
  auto name = args.required<std::string>("event");
  if (!name) return std::unexpected(reject_text(name.error()));
  auto event = parse_sound_event(*name);
  if (!event) return std::unexpected(reject(event.error()));
  return *event;
}

// Progress events under the transfer's name; none without one.
std::shared_ptr<ProgressEvents> named_progress(const FileCommandContext& context, std::string transfer) {
  // An empty name is what read_upload_request leaves when there is no transfer header. The
  // transfer functions take the null pointer to mean that no events are wanted.
  if (transfer.empty()) return nullptr;
  return std::make_shared<ProgressEvents>(&context.events, std::move(transfer));
}
// The optional "transfer" argument of a download.
std::expected<std::shared_ptr<ProgressEvents>, UiError> progress_for(const FileCommandContext& context, const std::optional<std::string>& transfer) {
  // A missing argument is no error: the expected then holds a null pointer. A name that is given
  // but malformed is refused before a client is looked up.
  if (!transfer) return nullptr;
  if (!is_transfer_name(*transfer)) return std::unexpected(UiError(ErrorCode::invalid_input, "transfer"));
  return named_progress(context, *transfer);
}

// A coroutine keeps only its value parameters in its frame, so args is taken by value. context is
// a reference and has to stay alive until the last co_await has resumed.
asio::awaitable<Reply> upload(const FileCommandContext& context, Args args) {
  auto request = read_upload_request(args);
  if (!request) co_return reject(request.error());
  auto client = context.instances.client_for(request->instance);
  if (!client) co_return reject(client.error());
  auto progress = named_progress(context, std::move(request->transfer));
  auto id = co_await upload_file(*client, std::move(request->name), std::move(request->body), std::move(progress));
  if (!id) co_return reject(id.error());
  co_return wire::Value(id->value);
}

// download_dir is the lookup, not its result, so the folder is determined anew for each download.
asio::awaitable<Reply> save(const FileCommandContext& context, DownloadDir download_dir, Args args) {
  auto in = read_args(args, request::kInstance, req<FileId>("file"), req<std::string>("name"),
                      opt<std::string>("transfer"));
  if (!in) co_return reject_text(std::move(in.error()));
  auto& [instance, file, name, transfer] = *in;
  auto progress = progress_for(context, transfer);
  if (!progress) co_return reject(progress.error());
  auto client = context.instances.client_for(instance);
  if (!client) co_return reject(client.error());
  // An unknown folder is passed on as an empty optional; save_download turns it into an error
  // before it sends a request.
  auto path = co_await save_download(*client, file, std::move(name), download_dir(), std::move(*progress));
  if (!path) co_return reject(path.error());
  // A native path is a string of bytes and need not be valid UTF-8, which the text of the reply
  // has to be.
  co_return wire::Value(wire::unicode::lossy_utf8(path->native()));
}

// Same checks in the same order as save, but the bytes are collected in memory and become the
// reply itself.
asio::awaitable<Reply> get(const FileCommandContext& context, Args args) {
  auto in = read_args(args, request::kInstance, req<FileId>("file"), opt<std::string>("transfer"));
  if (!in) co_return reject_text(std::move(in.error()));
  auto& [instance, file, transfer] = *in;
  auto progress = progress_for(context, transfer);
  if (!progress) co_return reject(progress.error());
  auto client = context.instances.client_for(instance);
  if (!client) co_return reject(client.error());
  auto bytes = co_await file_bytes(*client, file, std::move(*progress));
  if (!bytes) co_return reject(bytes.error());
  co_return bytes_reply(std::move(*bytes));
}

}  // namespace

// Accepts tab and the characters 0x20 to 0x7E; a value with a different byte is treated like a
// missing header. An empty value is usable and comes back as an empty view, not as nullopt.
std::optional<std::string_view> usable_header(const Args& args, std::string_view name) {
  auto value = args.header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

// Decimal digits with at most one leading plus: "+7" and "007" give 7, while "", "+", "-1" and
// "4294967296" give nullopt.
std::optional<std::uint32_t> parse_instance_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next step, and ten times
    // that plus 9 is far from overflowing 64 bits.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Decodes once, from left to right: "a%20b" becomes "a b" and "%2541" becomes "%41". A percent
// sign without two hex digits behind it stays as it is, so "100%" passes unchanged.
std::string percent_decode_name(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const int hi = wire::unicode::ascii_hex_digit(value[i + 1]);
      const int lo = wire::unicode::ascii_hex_digit(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += value[i];
  }
  // Converted only when all bytes are together: "%C3%BC" is two escapes but one character, and
  // neither byte is valid UTF-8 alone.
  return wire::unicode::lossy_utf8(bytes);
}

// The fields differ in strictness: the instance is required, an unusable name is ignored and
// leaves the field's default, and a transfer header has to be valid if it is there. The body is
// taken out of args only after these checks.
std::expected<UploadRequest, UiError> read_upload_request(Args& args) {
  UploadRequest request;
  const auto instance = usable_header(args, "instance");
  const auto id = instance ? parse_instance_id(*instance) : std::nullopt;
  if (!id) return std::unexpected(UiError(ErrorCode::invalid_input, "instance"));
  request.instance = *id;
  if (auto name = usable_header(args, "name")) request.name = percent_decode_name(*name);
  const auto strip = usable_header(args, "strip-metadata");
  // Stripping is the default: only the exact value "0" keeps the metadata; a missing, unusable or
  // different value strips.
  const bool keep_metadata = strip && *strip == "0";
  if (!args.is_raw()) return std::unexpected(UiError(ErrorCode::invalid_input, "Rohdaten erwartet"));
  // The plain header is asked for first because usable_header gives nullopt both for a missing and
  // for an unusable one, and only the second is an error here.
  if (args.header("transfer")) {
    const auto transfer = usable_header(args, "transfer");
    if (!transfer || !is_transfer_name(*transfer)) return std::unexpected(UiError(ErrorCode::invalid_input, "transfer"));
    request.transfer = std::string(*transfer);
  }
  std::string body = args.take_body();
  // Runs for all kinds of files: bytes that strip_metadata does not recognise as an image come
  // back unchanged.
  request.body = keep_metadata ? std::move(body) : strip_metadata(body);
  return request;
}

void register_file_commands(Dispatcher& d, FileCommandContext context, FileCommandOptions options) {
  if (!options.download_dir) options.download_dir = download_dir_from_process;
  auto download_dir = std::move(options.download_dir);

  d.add_async("files_upload", [context](Args args) { return upload(context, std::move(args)); });
  d.add_async("files_save", [context, download_dir](Args args) { return save(context, download_dir, std::move(args)); });
  d.add_async("files_get", [context](Args args) { return get(context, std::move(args)); });
  add_one_request(
      d, context.instances, "files_delete", [](const sdk::ApiClient& c, FileId file) { return delete_file(c, file); },
      req<FileId>("file"));
  // A missing file and null alike clear the avatar.
  add_one_request(
      d, context.instances, "files_set_avatar", [](const sdk::ApiClient& c, std::optional<FileId> file) { return set_avatar(c, file); },
      opt<FileId>("file"));
  add_one_request(d, context.instances, "files_list", [](const sdk::ApiClient& c) { return list_files(c); });
  add_one_request(d, context.instances, "files_usage", [](const sdk::ApiClient& c) { return storage_usage(c); });

  // The path comes from the UI, so it is checked against the download folder as looked up now, not
  // against a list of earlier saves.
  d.add_sync("files_reveal", [context, download_dir](const Args& args) -> Reply {
    auto path = args.required<std::string>("path");
    if (!path) return reject_text(path.error());
    return null_or_reject(reveal_download(download_dir(), *path, context.opener));
  });

  // The body is the sound itself, so the event travels in a header here, unlike in the two
  // commands below.
  d.add_sync("sounds_own_set", [context](const Args& args) -> Reply {
    const auto name = usable_header(args, "event");
    if (!name) return reject(UiError(ErrorCode::invalid_input, "event"));
    auto event = parse_sound_event(*name);
    if (!event) return reject(event.error());
    // Only the error is used: a missing configuration folder is reported ahead of a missing raw
    // body. own_sound_set works out the path again.
    if (auto path = own_sound_path(context.dirs, *event); !path) return reject(path.error());
    if (!args.is_raw()) return reject(UiError(ErrorCode::invalid_input, "Rohdaten erwartet"));
    return null_or_reject(own_sound_set(context.dirs, *event, args.raw()->bytes));
  });
  d.add_sync("sounds_own_get", [context](const Args& args) -> Reply {
    auto event = event_argument(args);
    if (!event) return std::move(event.error());
    auto bytes = own_sound_get(context.dirs, *event);
    if (!bytes) return reject(bytes.error());
    return bytes_reply(std::move(*bytes));
  });
  d.add_sync("sounds_own_remove", [context](const Args& args) -> Reply {
    auto event = event_argument(args);
    if (!event) return std::move(event.error());
    return null_or_reject(own_sound_remove(context.dirs, *event));
  });
}

}  // namespace korvane::desktop
