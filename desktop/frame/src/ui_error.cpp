/*
 * Turns failures from the SDK and from screen capture into one UiError, a code with an optional
 * detail text, and writes it as JSON or as debug text. Both spellings of a code come from a table
 * indexed by the enum value, so table and enum must keep the same order. Codes from the server's
 * API occupy the tail of that enum and are reached by adding an offset.
 */
#include "korvane/desktop/ui_error.hpp"

#include <array>

#include "korvane/capture/capture_error.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/sdk/sdk_error.hpp"
#include "korvane/wire/describe.hpp"

namespace korvane::desktop {

namespace {

struct Names {
  std::string_view json;
  std::string_view variant;
};

// Row i belongs to the ErrorCode with value i. A surplus row fails to compile, but a forgotten one
// would leave empty names at the end, so enum and table have to be changed together.
constexpr std::array<Names, kErrorCodeCount> kNames{{
    {"not_connected", "NotConnected"},
    {"invalid_url", "InvalidUrl"},
    {"not_logged_in", "NotLoggedIn"},
    {"unreachable", "Unreachable"},
    {"connection_lost", "ConnectionLost"},
    {"session_rejected", "SessionRejected"},
    {"kicked", "Kicked"},
    {"unsupported_version", "UnsupportedVersion"},
    {"timeout", "Timeout"},
    {"resync_required", "ResyncRequired"},
    {"protocol", "Protocol"},
    {"no_voice_session", "NoVoiceSession"},
    {"audio_device", "AudioDevice"},
    {"voice_rejected", "VoiceRejected"},
    {"voice_removed", "VoiceRemoved"},
    {"voice_failed", "VoiceFailed"},
    {"screen_capture", "ScreenCapture"},
    {"invite_link_invalid", "InviteLinkInvalid"},
    {"save_failed", "SaveFailed"},
    {"encryption", "Encryption"},
    {"conversation_not_ready", "ConversationNotReady"},
    {"unauthorized", "Unauthorized"},
    {"forbidden", "Forbidden"},
    {"not_found", "NotFound"},
    {"conflict", "Conflict"},
    {"invalid_input", "InvalidInput"},
    {"rate_limited", "RateLimited"},
    {"registration_closed", "RegistrationClosed"},
    {"setup_token_required", "SetupTokenRequired"},
    {"setup_token_invalid", "SetupTokenInvalid"},
    {"internal", "Internal"},
    {"invite_invalid", "InviteInvalid"},
    {"invite_expired", "InviteExpired"},
    {"server_password_wrong", "ServerPasswordWrong"},
    {"banned", "Banned"},
    {"password_wrong", "PasswordWrong"},
    {"file_too_large", "FileTooLarge"},
    {"storage_full", "StorageFull"},
    {"user_storage_full", "UserStorageFull"},
    {"file_type_not_allowed", "FileTypeNotAllowed"},
    {"emoji_limit_reached", "EmojiLimitReached"},
    {"owner_cannot_delete", "OwnerCannotDelete"},
    {"bot_token_invalid", "BotTokenInvalid"},
}};

// These two checks tie the counts to the enum: its last code must be bot_token_invalid, and the
// API codes must start at unauthorized. They do not compare the order of the names in between.
static_assert(static_cast<std::size_t>(ErrorCode::bot_token_invalid) + 1 == kErrorCodeCount);
static_assert(static_cast<std::size_t>(ErrorCode::unauthorized) == kFirstApiErrorCode);

}  // namespace

std::string_view json_name(ErrorCode code) { return kNames[static_cast<std::size_t>(code)].json; }
std::string_view variant_name(ErrorCode code) { return kNames[static_cast<std::size_t>(code)].variant; }

// A linear search over the exact, case-sensitive JSON spelling; an unknown name gives nullopt.
std::optional<ErrorCode> error_code_from_json_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].json == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

std::optional<ErrorCode> error_code_from_api_index(std::size_t api_index) {
  // With the 43 rows above and unauthorized at 21, the API indexes 0 to 21 are valid: 0 gives
  // unauthorized, 2 gives not_found, 21 gives bot_token_invalid, and 22 gives nullopt.
  if (api_index >= kErrorCodeCount - kFirstApiErrorCode) return std::nullopt;
  return static_cast<ErrorCode>(kFirstApiErrorCode + api_index);
}

UiError::UiError(ErrorCode c, std::string text) : code(c) {
  // An empty text leaves detail unset, so it shows up as null in JSON and as None in debug().
  if (!text.empty()) detail = std::move(text);
}

UiError UiError::from(const sdk::SdkError& error) {
  using Kind = sdk::SdkError::Kind;
  switch (error.kind) {
    case Kind::InvalidAddress: return UiError(ErrorCode::invalid_url, error.text());
    case Kind::NotLoggedIn: return UiError(ErrorCode::not_logged_in, error.text());
    case Kind::Unreachable: return UiError(ErrorCode::unreachable, error.text());
    case Kind::Api: {
      // The server's own code is kept where it is in range and becomes internal otherwise. The
      // detail is the raw payload here, not text() as in the other cases.
      const auto code = error_code_from_api_index(static_cast<std::size_t>(error.code));
      return UiError(code.value_or(ErrorCode::internal), error.payload);
    }
    case Kind::Gateway: return UiError(ErrorCode::unreachable, error.text());
    case Kind::SessionRejected: return UiError(ErrorCode::session_rejected, error.text());
    case Kind::UnexpectedResponse: return UiError(ErrorCode::protocol, error.text());
    case Kind::UnknownEndpoint: return UiError(ErrorCode::unsupported_version, error.text());
  }
  // Reached when kind matches no case. Leaving out a default label lets the compiler warn about a
  // Kind that was added without one.
  return UiError(ErrorCode::internal, error.text());
}

UiError UiError::from_sdk(const sdk::SdkError& error) {
  log_warn(kTargetClient, "{}", error.text());
  return from(error);
}

UiError UiError::from_capture(const capture::CaptureError& error) { return UiError(ErrorCode::screen_capture, error.text()); }

wire::Value UiError::to_value() const {
  wire::Object o;
  o.emplace_back("code", json_name(code));
  // The key is written even without a detail, so readers find null instead of a missing key.
  // serialize() writes the same two keys in the same order and has to change along with this.
  o.emplace_back("detail", detail ? wire::Value(*detail) : wire::Value(nullptr));
  return wire::Value(std::move(o));
}

void UiError::serialize(wire::JsonWriter& w) const {
  w.begin_object().field("code", json_name(code)).key("detail");
  if (detail) w.value(*detail);
  else w.null();
  w.end_object();
}

std::string UiError::to_json() const {
  wire::JsonWriter w;
  serialize(w);
  return w.take();
}

// Follows the layout of Rust's {:?}, or of {:#?} when alternate is set. A not_found without detail
// gives "UiError { code: NotFound, detail: None }" in the short form; the long form puts each
// field on its own indented line with a trailing comma.
std::string UiError::debug(bool alternate) const {
  std::string out = "UiError {";
  if (!alternate) {
    out += " code: ";
    out += variant_name(code);
    out += ", detail: ";
    if (detail) {
      out += "Some(";
      wire::append_quoted(out, *detail);
      out += ')';
    } else {
      out += "None";
    }
    out += " }";
    return out;
  }
  out += "\n    code: ";
  out += variant_name(code);
  out += ",\n    detail: ";
  if (detail) {
    out += "Some(\n        ";
    wire::append_quoted(out, *detail);
    out += ",\n    )";
  } else {
    out += "None";
  }
  out += ",\n}";
  return out;
}

}  // namespace korvane::desktop
