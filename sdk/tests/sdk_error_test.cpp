/*
 * Pins the German texts shown for SDK errors and the names and numbers of the API error codes.
 * Errors are built through their factory functions and compared by text. Codes are cast from an
 * index, turned into a name and looked up again.
 */
#include "korvane/sdk/sdk_error.hpp"

#include <gtest/gtest.h>

namespace korvane::sdk {
namespace {

TEST(SdkError, DisplayTexts) {
  struct Case {
    SdkError error;
    const char* text;
  };
  // The rejected address is shown with its blanks intact, and an API error shows the server's
  // message without code or status.
  const Case cases[] = {
      {SdkError::invalid_address(" ftp://x "), "ungültige Server-Adresse  ftp://x , erwartet http:// oder https://"},
      {SdkError::not_logged_in(), "nicht angemeldet"},
      {SdkError::unreachable("Couldn't connect to server"), "Server nicht erreichbar: Couldn't connect to server"},
      {SdkError::api("Keine Berechtigung", ApiErrorCode::forbidden, 403), "Keine Berechtigung"},
      {SdkError::gateway("closed"), "Gateway: closed"},
      {SdkError::session_rejected("token"), "Gateway hat die Sitzung abgelehnt: token"},
      {SdkError::unexpected_response("leere Antwort"), "unerwartete Antwort vom Server: leere Antwort"},
      {SdkError::unknown_endpoint("/api/v1/setup/check"),
       "Server kennt /api/v1/setup/check nicht, ist er älter als der Client?"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(ApiErrorCode, NamesRoundTripInIndexOrder) {
  EXPECT_EQ(api_error_code_name(ApiErrorCode::unauthorized), "unauthorized");
  // Fixed numbers catch a code inserted further up, which the round trip below would not notice.
  EXPECT_EQ(static_cast<int>(ApiErrorCode::internal), 9);
  EXPECT_EQ(api_error_code_name(ApiErrorCode::bot_token_invalid), "bot_token_invalid");
  EXPECT_EQ(static_cast<int>(ApiErrorCode::bot_token_invalid), 21);
  for (std::size_t i = 0; i < api_error_code_count; ++i) {
    auto code = static_cast<ApiErrorCode>(i);
    EXPECT_EQ(api_error_code_from_name(api_error_code_name(code)), code);
  }
  // Lookup is exact, with no case folding or trimming.
  EXPECT_EQ(api_error_code_from_name("Forbidden"), std::nullopt);
  EXPECT_EQ(api_error_code_from_name("forbidden "), std::nullopt);
  EXPECT_EQ(api_error_code_from_name(""), std::nullopt);
}

}  // namespace
}  // namespace korvane::sdk
