/*
 * Holds the error code and text of a failed request, and describes them to the wire reader through
 * two compile-time specialisations: one gives the code's names, the other ties JSON keys to
 * members.
 */
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "korvane/sdk/sdk_error.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::sdk {

// The server's error body.
struct ApiError {
  ApiErrorCode code = ApiErrorCode::internal;
  std::string message;
};

}  // namespace korvane::sdk

namespace korvane::wire {

template <>
struct EnumInfo<sdk::ApiErrorCode> {
  // The array's size comes from api_error_code_count: a surplus name fails to compile, but a
  // missing one silently leaves an empty string at the end.
  static constexpr std::array<std::string_view, sdk::api_error_code_count> names = {
      "unauthorized",        "forbidden",           "not_found",           "conflict",
      "invalid_input",       "rate_limited",        "registration_closed", "setup_token_required",
      "setup_token_invalid", "internal",            "invite_invalid",      "invite_expired",
      "server_password_wrong", "banned",            "password_wrong",      "file_too_large",
      "storage_full",        "user_storage_full",   "file_type_not_allowed", "emoji_limit_reached",
      "owner_cannot_delete", "bot_token_invalid"};
};

template <>
struct RecordInfo<sdk::ApiError> {
  static constexpr std::string_view name = "ApiError";
  static constexpr auto fields =
      std::tuple{field("code", &sdk::ApiError::code), field("message", &sdk::ApiError::message)};
};

}  // namespace korvane::wire
