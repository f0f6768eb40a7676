/*
 * Reads the input of file uploads and registers the commands that reveal a download and manage the
 * user's own sounds. Calls that carry raw bytes pass their parameters in headers, which go through
 * usable_header; the others use named JSON arguments. The handlers check their input, call the
 * download or sound functions, and turn a UiError into a rejected reply.
 */
#include "korvane/desktop/file_commands.hpp"

#include "korvane/desktop/app.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/downloads.hpp"
#include "korvane/desktop/file_transfers.hpp"
#include "korvane/desktop/image_metadata.hpp"
#include "korvane/desktop/own_sounds.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace {

Reply null_or_reject(const std::expected<void, UiError>& done) {
  if (!done) return reject(done.error());
  return wire::Value(nullptr);
}

// The "event" argument of sounds_own_get and sounds_own_remove.
std::expected<SoundEvent, Reply> event_argument(const Args& args) {
  auto name = args.required<std::string>("event");
  if (!name) return std::unexpected(reject_text(name.error()));
  auto event = parse_sound_event(*name);
  if (!event) return std::unexpected(reject(event.error()));
  return *event;
}

}  // namespace

// Accepts tab and the bytes 0x20 to 0x7E. One other byte, such as part of a raw "ü", makes the
// whole header count as absent.
std::optional<std::string_view> usable_header(const Args& args, std::string_view name) {
  auto value = args.header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

// Takes decimal digits with at most one leading "+": "+7" gives 7, while "++7", "+" and "-1" give
// nothing.
std::optional<std::uint32_t> parse_instance_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value times ten cannot overflow 64 bits: 4294967295 passes,
    // 4294967296 is refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string percent_decode_name(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Needs two characters after the "%". In "100%" or "%zz" the sign is kept as plain text and
    // reading goes on right behind it.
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
  // Checked as UTF-8 only once all bytes are there, since one character can span several escapes:
  // "%C3%BC" becomes "ü".
  return wire::unicode::lossy_utf8(bytes);
}

std::expected<UploadRequest, UiError> read_upload_request(Args& args) {
  UploadRequest request;
  const auto instance = usable_header(args, "instance");
  const auto id = instance ? parse_instance_id(*instance) : std::nullopt;
  if (!id) return std::unexpected(UiError(ErrorCode::invalid_input, "instance"));
  request.instance = *id;
  // An absent or unusable name is no error; the request keeps its default.
  if (auto name = usable_header(args, "name")) request.name = percent_decode_name(*name);
  const auto strip = usable_header(args, "strip-metadata");
  // Only the exact value "0" keeps the metadata; a missing header or another value strips it.
  const bool keep_metadata = strip && *strip == "0";
  if (!args.is_raw()) return std::unexpected(UiError(ErrorCode::invalid_input, "Rohdaten erwartet"));
  // Asks for the bare header first, so that one with unusable bytes is refused rather than taken
  // for absent.
  if (args.header("transfer")) {
    const auto transfer = usable_header(args, "transfer");
    if (!transfer || !is_transfer_name(*transfer)) return std::unexpected(UiError(ErrorCode::invalid_input, "transfer"));
    request.transfer = std::string(*transfer);
  }
  // Taken last, after the checks that can still refuse the request.
  std::string body = args.take_body();
  request.body = keep_metadata ? std::move(body) : strip_metadata(body);
  return request;
}

// The handlers hold app by reference, so it has to outlive the dispatcher's use of them. The
// download directory is asked for on each files_reveal call, not once at registration.
void register_file_commands(Dispatcher& d, App& app, FileCommandOptions options) {
  if (!options.download_dir) options.download_dir = download_dir_from_process;
  auto download_dir = std::move(options.download_dir);

  d.add_sync("files_reveal", [&app, download_dir](const Args& args) -> Reply {
    auto path = args.required<std::string>("path");
    if (!path) return reject_text(path.error());
    return null_or_reject(reveal_download(download_dir(), *path, app.opener));
  });

  d.add_sync("sounds_own_set", [&app](const Args& args) -> Reply {
    const auto name = usable_header(args, "event");
    if (!name) return reject(UiError(ErrorCode::invalid_input, "event"));
    auto event = parse_sound_event(*name);
    if (!event) return reject(event.error());
    // own_sound_set works the path out again; asking here reports a missing folder ahead of errors
    // in the payload.
    if (auto path = own_sound_path(app.dirs, *event); !path) return reject(path.error());
    if (!args.is_raw()) return reject(UiError(ErrorCode::invalid_input, "Rohdaten erwartet"));
    return null_or_reject(own_sound_set(app.dirs, *event, args.raw()->bytes));
  });
  d.add_sync("sounds_own_get", [&app](const Args& args) -> Reply {
    auto event = event_argument(args);
    if (!event) return std::move(event.error());
    auto bytes = own_sound_get(app.dirs, *event);
    if (!bytes) return reject(bytes.error());
    return bytes_reply(std::move(*bytes));
  });
  d.add_sync("sounds_own_remove", [&app](const Args& args) -> Reply {
    auto event = event_argument(args);
    if (!event) return std::move(event.error());
    return null_or_reject(own_sound_remove(app.dirs, *event));
  });
}

}  // namespace korvane::desktop
