#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::sdk {

// The server's error codes. The order is fixed: the command error record numbers its codes
// from these indexes.
enum class ApiErrorCode : std::uint8_t {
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

inline constexpr std::size_t api_error_code_count = 22;

// The snake_case name as the server writes it.
std::string_view api_error_code_name(ApiErrorCode code);
// Exact, case-sensitive lookup among the 22 names.
std::optional<ApiErrorCode> api_error_code_from_name(std::string_view name);

// The error of every server request and of the gateway connection.
struct SdkError {
  enum class Kind : std::uint8_t {
    InvalidAddress,      // payload: the address as passed
    NotLoggedIn,         // no payload
    Unreachable,         // payload: the HTTP layer's description
    Api,                 // payload: the server's message; code and status set
    Gateway,             // payload: the WebSocket layer's description
    SessionRejected,     // payload: the gateway's reason
    UnexpectedResponse,  // payload: what was unexpected
    UnknownEndpoint,     // payload: the URL path the server did not know
  };

  Kind kind = Kind::Unreachable;
  std::string payload;
  ApiErrorCode code = ApiErrorCode::internal;  // Api only
  std::uint16_t status = 0;                    // Api only

  static SdkError invalid_address(std::string address) { return {Kind::InvalidAddress, std::move(address)}; }
  static SdkError not_logged_in() { return {Kind::NotLoggedIn, {}}; }
  static SdkError unreachable(std::string what) { return {Kind::Unreachable, std::move(what)}; }
  static SdkError api(std::string message, ApiErrorCode code, std::uint16_t status) {
    return {Kind::Api, std::move(message), code, status};
  }
  static SdkError gateway(std::string what) { return {Kind::Gateway, std::move(what)}; }
  static SdkError session_rejected(std::string why) { return {Kind::SessionRejected, std::move(why)}; }
  static SdkError unexpected_response(std::string what) { return {Kind::UnexpectedResponse, std::move(what)}; }
  static SdkError unknown_endpoint(std::string path) { return {Kind::UnknownEndpoint, std::move(path)}; }

  // The German display text.
  std::string text() const;

  friend bool operator==(const SdkError&, const SdkError&) = default;
};

template <class T>
using SdkResult = std::expected<T, SdkError>;

}  // namespace korvane::sdk
