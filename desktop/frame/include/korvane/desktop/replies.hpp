#pragma once

// Answers of the commands that talk to a server.

#include <expected>
#include <string_view>

#include "korvane/desktop/dispatcher.hpp"
#include "korvane/sdk/api_client.hpp"

namespace korvane::desktop {

// A JSON text written by our own writer, as a command's answer.
Reply json_reply(std::string_view text);
// The rejection of a failed server request; UiError::from_sdk writes its WARN line.
Reply sdk_failure(const sdk::SdkError& error);
// null on success.
Reply null_or_failure(const sdk::SdkResult<void>& result);

}  // namespace korvane::desktop
