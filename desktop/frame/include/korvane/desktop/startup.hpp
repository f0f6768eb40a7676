#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace korvane::desktop {

// Installs the process-wide logging: the console layer on standard error (coloured unless
// NO_COLOR holds a non-empty UTF-8 value) and the debug-log layer. A second call, or one
// after another dispatcher was installed, changes nothing.
void install_logging();

// The first steps of start-up, in their order: the logging, then the run profile (whose
// notice for a rejected name can then already be printed). Answers the profile.
const std::optional<std::string>& begin_startup();

// Routes the server client's log lines into this logging under their own targets
// (install_logging does this).
void bridge_sdk_logging();
// The same for the media layer's lines (the audio devices' supervision).
void bridge_media_logging();

inline constexpr std::size_t kContextThreadStack = 8'388'608;

// Runs the job that builds the application context on its own thread with an 8 MiB stack
// and joins it. The process ends when the thread cannot be created (status 1, "unable to
// create thread with 8MiB stack") or when the job fails (status 101).
void build_on_context_thread(const std::function<bool()>& job);

}  // namespace korvane::desktop
