/*
 * Pins down the numbering and names of the error codes and the JSON and debug texts of UiError, so
 * that a reordered code or a changed format fails here.
 */
#include <gtest/gtest.h>

#include "korvane/desktop/ui_error.hpp"

namespace korvane::desktop {
namespace {

TEST(UiErrorCodes, NamesAndIndices) {
  const std::tuple<std::size_t, std::string_view, std::string_view> samples[] = {
      {0, "not_connected", "NotConnected"},      {10, "protocol", "Protocol"},
      {20, "conversation_not_ready", "ConversationNotReady"}, {21, "unauthorized", "Unauthorized"},
      {30, "internal", "Internal"},              {34, "banned", "Banned"},
      {42, "bot_token_invalid", "BotTokenInvalid"},
  };
  for (const auto& [index, json, variant] : samples) {
    // The cast ties each name to its position, so inserting a code in the middle of the enum
    // shifts the later samples and fails.
    const auto code = static_cast<ErrorCode>(index);
    EXPECT_EQ(json_name(code), json);
    EXPECT_EQ(variant_name(code), variant);
  }
  // Every code has its own JSON name, and the names lead back to the codes.
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    const auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(error_code_from_json_name(json_name(code)), code) << i;
  }
  // Lookup takes the JSON name only; the variant name of the same code, differing just in its
  // capital, finds nothing.
  EXPECT_EQ(error_code_from_json_name("Banned"), std::nullopt);
  // API indices count separately from ErrorCode values. By the samples above, 0 maps to code 21,
  // 13 to 34 and 21 to 42, while 22 is past the end and gives nothing.
  EXPECT_EQ(error_code_from_api_index(0), ErrorCode::unauthorized);
  EXPECT_EQ(error_code_from_api_index(13), ErrorCode::banned);
  EXPECT_EQ(error_code_from_api_index(21), ErrorCode::bot_token_invalid);
  EXPECT_EQ(error_code_from_api_index(22), std::nullopt);
}

TEST(UiErrorForms, JsonAndDebug) {
  const UiError logged_out(ErrorCode::not_logged_in, "nicht angemeldet");
  EXPECT_EQ(logged_out.to_json(), R"({"code":"not_logged_in","detail":"nicht angemeldet"})");
  EXPECT_EQ(wire::to_json(logged_out.to_value()), logged_out.to_json());
  EXPECT_EQ(UiError(ErrorCode::conflict).to_json(), R"({"code":"conflict","detail":null})");
  // An empty detail is written as null, just like a missing one.
  EXPECT_EQ(UiError(ErrorCode::conflict, "").to_json(), R"({"code":"conflict","detail":null})");
  EXPECT_EQ(UiError(ErrorCode::kicked, "\"raus\"\n").to_json(), R"({"code":"kicked","detail":"\"raus\"\n"})");

  wire::JsonWriter w;
  w.begin_object().key("state").value("disconnected").key("reason");
  // Serializing into a writer that has just taken a key must nest the error as that key's value.
  UiError(ErrorCode::banned, "weg").serialize(w);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"state":"disconnected","reason":{"code":"banned","detail":"weg"}})");

  EXPECT_EQ(UiError(ErrorCode::not_connected).debug(), "UiError { code: NotConnected, detail: None }");
  // In the raw string the backslashes are literal: the debug form escapes the quotes and the line
  // break.
  EXPECT_EQ(UiError(ErrorCode::kicked, "a \"b\"\n").debug(),
            R"(UiError { code: Kicked, detail: Some("a \"b\"\n") })");
  // Passing true selects the multi-line form, with four spaces per level and trailing commas.
  EXPECT_EQ(UiError(ErrorCode::kicked, "x").debug(true),
            "UiError {\n    code: Kicked,\n    detail: Some(\n        \"x\",\n    ),\n}");
  EXPECT_EQ(UiError(ErrorCode::timeout).debug(true), "UiError {\n    code: Timeout,\n    detail: None,\n}");
}

}  // namespace
}  // namespace korvane::desktop
