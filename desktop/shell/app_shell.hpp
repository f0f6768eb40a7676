#pragma once

namespace korvane::desktop::shell {

// Start-up in its fixed order; returns the main loop's exit code.
int run(int argc, char** argv);

}  // namespace korvane::desktop::shell
