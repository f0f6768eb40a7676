#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvane/desktop/events.hpp"
#include "korvane/desktop/ui_error.hpp"

namespace korvane::desktop {

class VoiceManager;

inline constexpr std::string_view kEventVoiceLevel = "korvane://voice-level";

struct MicTestArgs {
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<float> threshold;  // none: no gate
  bool noise_suppression = true;
  bool auto_gain = true;
};

// {"dbfs": number or null, "open": boolean}
std::string level_payload(float dbfs, bool open);

// voice_test_start: refused while a voice session runs; stops a running test, opens the devices
// and starts the test's task. Device and codec failures are audio_device.
boost::asio::awaitable<std::expected<void, UiError>> start_mic_test(VoiceManager& voice, Events& events,
                                                                     MicTestArgs args);
// voice_test_stop: stops the running test, if any.
boost::asio::awaitable<void> stop_mic_test(VoiceManager& voice);

}  // namespace korvane::desktop
