#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvane::desktop::shell {

// Escapes &, < and > so that a notification server that reads markup shows the text as it is.
std::string escape_markup(std::string_view text);

// Shows a desktop notification through org.freedesktop.Notifications on the session bus. The
// body is escaped when the server reads markup (it advertises "body-markup").
std::expected<void, std::string> show_notification(const std::string& title, const std::string& body);

}  // namespace korvane::desktop::shell
