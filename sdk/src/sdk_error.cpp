/*
 * Gives errors their text: API codes are named through one table indexed by the enum value, and
 * SdkError::text puts a German message around the payload.
 */
#include "korvane/sdk/sdk_error.hpp"

#include "korvane/sdk/api_error.hpp"

namespace korvane::sdk {
namespace {

constexpr const auto& code_names = wire::EnumInfo<ApiErrorCode>::names;

}  // namespace

std::string_view api_error_code_name(ApiErrorCode code) {
  // The enumerators must count up from 0 in the order of the table, since the value is used
  // directly as the index.
  return code_names[static_cast<std::size_t>(code)];
}

std::optional<ApiErrorCode> api_error_code_from_name(std::string_view name) {
  for (std::size_t i = 0; i < code_names.size(); ++i) {
    // Inverse of the lookup above; the match is exact, including case.
    if (code_names[i] == name) return static_cast<ApiErrorCode>(i);
  }
  return std::nullopt;
}

std::string SdkError::text() const {
  switch (kind) {
    case Kind::InvalidAddress:
      return "ungültige Server-Adresse " + payload + ", erwartet http:// oder https://";
    case Kind::NotLoggedIn:
      return "nicht angemeldet";
    case Kind::Unreachable:
      return "Server nicht erreichbar: " + payload;
    case Kind::Api:
      return payload;
    case Kind::Gateway:
      return "Gateway: " + payload;
    case Kind::SessionRejected:
      return "Gateway hat die Sitzung abgelehnt: " + payload;
    case Kind::UnexpectedResponse:
      return "unerwartete Antwort vom Server: " + payload;
    case Kind::UnknownEndpoint:
      return "Server kennt " + payload + " nicht, ist er älter als der Client?";
  }
  // A kind without a case of its own falls back to the bare payload.
  return payload;
}

}  // namespace korvane::sdk
