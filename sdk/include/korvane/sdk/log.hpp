#pragma once

#include <functional>
#include <string_view>

namespace korvane::sdk {

// The sdk writes only DEBUG lines (discovery, SRV lookup). The program's logging plugs in a
// sink; without one the lines are dropped.
using DebugSink = std::function<void(std::string_view target, std::string_view text)>;

void set_debug_sink(DebugSink sink);
void log_debug(std::string_view target, std::string_view text);

}  // namespace korvane::sdk
