#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/wire/json_value.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::sdk {
struct SdkError;
}
namespace korvane::capture {
class CaptureError;
}

namespace korvane::desktop {

struct DmError;

// What went wrong in a command: the client's own 21 codes, then the server API's 22 codes in
// their own order (index = 21 + the API code's index).
enum class ErrorCode : std::uint8_t {
  not_connected,
  invalid_url,
  not_logged_in,
  unreachable,
  connection_lost,
  session_rejected,
  kicked,
  unsupported_version,
  timeout,
  resync_required,
  protocol,
  no_voice_session,
  audio_device,
  voice_rejected,
  voice_removed,
  voice_failed,
  screen_capture,
  invite_link_invalid,
  save_failed,
  encryption,
  conversation_not_ready,
  unauthorized,
  forbidden,
  not_found,
  conflict,
  invalid_input,
  rate_limited,
  registration_closed,
  setup_token_required,
  setup_token_invalid,
  internal,
  invite_invalid,
  invite_expired,
  server_password_wrong,
  banned,
  password_wrong,
  file_too_large,
  storage_full,
  user_storage_full,
  file_type_not_allowed,
  emoji_limit_reached,
  owner_cannot_delete,
  bot_token_invalid,
};

inline constexpr std::size_t kErrorCodeCount = 43;
inline constexpr std::size_t kFirstApiErrorCode = 21;

// "not_connected"; what the UI receives.
std::string_view json_name(ErrorCode code);
// "NotConnected"; what debug texts show.
std::string_view variant_name(ErrorCode code);
// The code whose JSON name this is.
std::optional<ErrorCode> error_code_from_json_name(std::string_view name);
// The code of the server API code with this index (0..21).
std::optional<ErrorCode> error_code_from_api_index(std::size_t api_index);

// The one error record of every command, of the connection event and of the voice event.
struct UiError {
  ErrorCode code = ErrorCode::internal;
  std::optional<std::string> detail;

  UiError() = default;
  explicit UiError(ErrorCode c) : code(c) {}
  // An empty text gives no detail.
  UiError(ErrorCode c, std::string text);

  // The one conversion of a server client error: the code by the error's kind, the detail its
  // display text (for a server error its message alone). No log line.
  static UiError from(const sdk::SdkError& error);
  // Logs the error's display text at WARN under korvane_client_lib, then converts it. Every
  // command that fails on a server call goes through here.
  static UiError from_sdk(const sdk::SdkError& error);
  // A failure of saving or revealing a download: WARN "Datei speichern: {}" under
  // korvane_client_lib::files, then save_failed with the text.
  static UiError from_save(std::string_view text);
  // A failure of reading or writing an own sound: WARN "Eigener Ton: {}" under
  // korvane_client_lib::sounds, then internal with the text.
  static UiError from_sound_io(std::string_view text);
  // A screen capture's failure: screen_capture with the error's display text.
  static UiError from_capture(const capture::CaptureError& error);
  // Logs a conversation device's error at WARN under korvane_client_lib::dm, then converts it:
  // a failed request as `from` does, a device outside the conversation to
  // conversation_not_ready, every other failure to encryption with the display text.
  static UiError from_dm(const DmError& error);

  // {"code":"…","detail":"…"|null}
  wire::Value to_value() const;
  void serialize(wire::JsonWriter& w) const;
  std::string to_json() const;
  // UiError { code: NotConnected, detail: Some("…") }, or the multi-line form.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const UiError&, const UiError&) = default;
};

}  // namespace korvane::desktop
