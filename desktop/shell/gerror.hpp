#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace korvane::desktop::shell {

// The message of a GLib error, or `fallback` when there is none; the error is freed and the
// pointer cleared.
inline std::string take_error(GError*& error, std::string_view fallback = "") {
  std::string text = error != nullptr ? error->message : std::string(fallback);
  g_clear_error(&error);
  return text;
}

}  // namespace korvane::desktop::shell
