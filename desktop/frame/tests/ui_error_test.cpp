/*
 * Fixes the form in which errors reach the UI: the names and numbers of the codes, the JSON and
 * debug texts, and the conversion from SDK errors. Texts are compared whole, so a change of
 * wording or key order shows up here. The two conversions, from and from_sdk, must give the same
 * JSON and differ only in that from_sdk also logs a warning.
 */
#include <gtest/gtest.h>

#include "korvane/desktop/ui_error.hpp"
#include "korvane/sdk/sdk_error.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

// The samples tie codes to fixed numbers, so inserting or reordering codes fails here. API indices
// are a second numbering that starts at unauthorized: index 0 is code 21, 13 is 34 and 21 is 42,
// an offset of 21 each time. Index 22 lies past the end and gives nothing.
TEST(UiErrorCodes, NamesAndIndices) {
  const std::tuple<std::size_t, std::string_view, std::string_view> samples[] = {
      {0, "not_connected", "NotConnected"},      {10, "protocol", "Protocol"},
      {20, "conversation_not_ready", "ConversationNotReady"}, {21, "unauthorized", "Unauthorized"},
      {30, "internal", "Internal"},              {34, "banned", "Banned"},
      {42, "bot_token_invalid", "BotTokenInvalid"},
  };
  for (const auto& [index, json, variant] : samples) {
    const auto code = static_cast<ErrorCode>(index);
    EXPECT_EQ(json_name(code), json);
    EXPECT_EQ(variant_name(code), variant);
  }
  // Every code has its own JSON name, and the names lead back to the codes.
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    const auto code = static_cast<ErrorCode>(i);
    // This also proves the names distinct: if two codes shared one, the way back could give only
    // one of them and the other would fail.
    EXPECT_EQ(error_code_from_json_name(json_name(code)), code) << i;
  }
  // The debug spelling is not accepted as a JSON name; the lookup wants "banned".
  EXPECT_EQ(error_code_from_json_name("Banned"), std::nullopt);
  EXPECT_EQ(error_code_from_api_index(0), ErrorCode::unauthorized);
  EXPECT_EQ(error_code_from_api_index(13), ErrorCode::banned);
  EXPECT_EQ(error_code_from_api_index(21), ErrorCode::bot_token_invalid);
  EXPECT_EQ(error_code_from_api_index(22), std::nullopt);
}

TEST(UiErrorForms, JsonAndDebug) {
  const UiError logged_out(ErrorCode::not_logged_in, "nicht angemeldet");
  EXPECT_EQ(logged_out.to_json(), R"({"code":"not_logged_in","detail":"nicht angemeldet"})");
  // The value tree and the direct text are two routes to the same JSON and have to agree to the
  // byte.
  EXPECT_EQ(wire::to_json(logged_out.to_value()), logged_out.to_json());
  EXPECT_EQ(UiError(ErrorCode::conflict).to_json(), R"({"code":"conflict","detail":null})");
  // An empty detail counts as none and becomes null, not an empty string.
  EXPECT_EQ(UiError(ErrorCode::conflict, "").to_json(), R"({"code":"conflict","detail":null})");
  EXPECT_EQ(UiError(ErrorCode::kicked, "\"raus\"\n").to_json(), R"({"code":"kicked","detail":"\"raus\"\n"})");

  // serialize writes into a writer that is already in use, right after a key, so the error must
  // appear as a nested object and not as a quoted string.
  wire::JsonWriter w;
  w.begin_object().key("state").value("disconnected").key("reason");
  UiError(ErrorCode::banned, "weg").serialize(w);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"state":"disconnected","reason":{"code":"banned","detail":"weg"}})");

  // The detail shows as None or as Some with a quoted, escaped text, so a line break in it appears
  // as a backslash and an n. With debug(true) the parts go on lines of their own, indented by four
  // spaces a level and with trailing commas, while None stays on its line.
  EXPECT_EQ(UiError(ErrorCode::not_connected).debug(), "UiError { code: NotConnected, detail: None }");
  EXPECT_EQ(UiError(ErrorCode::kicked, "a \"b\"\n").debug(),
            R"(UiError { code: Kicked, detail: Some("a \"b\"\n") })");
  EXPECT_EQ(UiError(ErrorCode::kicked, "x").debug(true),
            "UiError {\n    code: Kicked,\n    detail: Some(\n        \"x\",\n    ),\n}");
  EXPECT_EQ(UiError(ErrorCode::timeout).debug(true), "UiError {\n    code: Timeout,\n    detail: None,\n}");
}

TEST(UiErrorFromSdk, ConversionTable) {
  using sdk::ApiErrorCode;
  using sdk::SdkError;
  // Errors from the API keep the server's message without a prefix, and an empty message becomes
  // null. The other kinds carry the SDK's full display text. The API code decides and not the HTTP
  // status: two cases share 401 and still end in different codes. A gateway failure maps to
  // "unreachable" like a failed connection, and only the detail tells them apart.
  const std::pair<SdkError, std::string> cases[] = {
      {SdkError::invalid_address("ftp://x"),
       R"({"code":"invalid_url","detail":"ungültige Server-Adresse ftp://x, erwartet http:// oder https://"})"},
      {SdkError::not_logged_in(), R"({"code":"not_logged_in","detail":"nicht angemeldet"})"},
      {SdkError::unreachable("Verbindung verweigert"),
       R"({"code":"unreachable","detail":"Server nicht erreichbar: Verbindung verweigert"})"},
      {SdkError::gateway("Verbindung verweigert"), R"({"code":"unreachable","detail":"Gateway: Verbindung verweigert"})"},
      {SdkError::api("Du bist gebannt", ApiErrorCode::banned, 403), R"({"code":"banned","detail":"Du bist gebannt"})"},
      {SdkError::api("", ApiErrorCode::conflict, 409), R"({"code":"conflict","detail":null})"},
      {SdkError::api("x", ApiErrorCode::unauthorized, 401), R"({"code":"unauthorized","detail":"x"})"},
      {SdkError::api("x", ApiErrorCode::bot_token_invalid, 401), R"({"code":"bot_token_invalid","detail":"x"})"},
      {SdkError::session_rejected("Token ungültig"),
       R"({"code":"session_rejected","detail":"Gateway hat die Sitzung abgelehnt: Token ungültig"})"},
      {SdkError::unexpected_response("kein JSON"),
       R"({"code":"protocol","detail":"unerwartete Antwort vom Server: kein JSON"})"},
      {SdkError::unknown_endpoint("/api/v1/files"),
       R"({"code":"unsupported_version","detail":"Server kennt /api/v1/files nicht, ist er älter als der Client?"})"},
  };
  for (const auto& [error, expected] : cases) {
    // A new capture for each case keeps earlier warnings out of the comparison. The silent
    // conversion runs first and the console is checked before from_sdk is called, so the one line
    // found afterwards must come from from_sdk.
    testing::LogCapture capture;
    EXPECT_EQ(UiError::from(error).to_json(), expected);
    EXPECT_TRUE(capture.console().empty());
    EXPECT_EQ(UiError::from_sdk(error).to_json(), expected);
    // Exactly one WARN line whose message is the display text alone.
    EXPECT_EQ(capture.console(), std::vector<std::string>{"2026-03-01T08:15:02.004211Z  WARN korvane_client_lib: " +
                                                          error.text() + "\n"});
  }
}

}  // namespace
}  // namespace korvane::desktop
