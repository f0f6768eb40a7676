#pragma once

// The voice control, video, device and microphone-test commands, voice_join and voice_leave,
// and the screen-share commands.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "korvane/desktop/voice_manager.hpp"
#include "korvane/wire/ids.hpp"

namespace korvane::desktop {

class ByteChannels;
class Dispatcher;
class Events;

// What the voice commands use of the program.
struct VoiceCommandContext {
  std::shared_ptr<VoiceManager> voice;
  Events& events;
  // The page's byte channels (video frames to the page).
  ByteChannels& channels;
  // The own user on an instance once its first snapshot came; none for an instance that is
  // not connected (and when not given).
  std::function<std::optional<UserId>(std::uint32_t instance)> own_user;
};

// Every voice command; registers voice_join and voice_leave too.
void register_voice_commands(Dispatcher& dispatcher, const VoiceCommandContext& context);
// voice_join and voice_leave.
void register_voice_join_commands(Dispatcher& dispatcher, const VoiceCommandContext& context);
// The screen-share commands.
void register_screen_commands(Dispatcher& dispatcher, const VoiceCommandContext& context);

}  // namespace korvane::desktop
