#pragma once

#include <string>
#include <vector>

#include "korvane/desktop/args.hpp"
#include "korvane/desktop/dispatcher.hpp"

typedef struct _GtkWindow GtkWindow;

namespace korvane::desktop {
class Events;
}

namespace korvane::desktop::shell {

// The page draws its own window buttons and drag regions: these are the window operations it
// may call ("plugin:window|<operation>"), each on the main window.
std::vector<std::string> window_commands();

// Runs one of window_commands() on `window`.
Reply window_operation(GtkWindow* window, const std::string& command, const Args& args);

// Tells the page of the window's changes: korvane://window-resized {"width","height"} after a
// change of size or state (maximised, fullscreen), korvane://window-focus {"focused"} on every
// change of the input focus.
void follow_window(GtkWindow* window, const Events& events);

// Keeps the last press of the first button inside `window` (on its one child, the web view):
// the move that start_dragging begins starts from it.
void remember_presses(GtkWindow* window);

}  // namespace korvane::desktop::shell
