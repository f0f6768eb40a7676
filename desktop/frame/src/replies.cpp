/*
 * Converts JSON text and SDK results into Reply values: a success carries a JSON value, null where
 * there is nothing to return, and a failure a rejected UiError.
 */
#include "korvane/desktop/replies.hpp"

namespace korvane::desktop {

Reply json_reply(std::string_view text) {
  auto value = wire::parse(text);
  if (!value) return reject(UiError(ErrorCode::internal, value.error().text()));
  return std::move(*value);
}

Reply sdk_failure(const sdk::SdkError& error) { return reject(UiError::from_sdk(error)); }

Reply null_or_failure(const sdk::SdkResult<void>& result) {
  if (!result) return sdk_failure(result.error());
  return wire::Value(nullptr);
}

}  // namespace korvane::desktop
