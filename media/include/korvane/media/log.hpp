#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace korvane::media {

enum class LogLevel : std::uint8_t { debug, info, warn };

// The media layer's log lines (the audio devices' supervision). The program's logging plugs in
// a sink; without one the lines are dropped.
using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view text)>;

inline constexpr std::string_view kAudioTarget = "korvane_client_lib::voice::audio";

void set_log_sink(LogSink sink);
void log(LogLevel level, std::string_view target, std::string_view text);

}  // namespace korvane::media
