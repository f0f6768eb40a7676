#pragma once

// Native screen sharing in the program: the options the screen commands take, where a share's
// frames go, and the events a share sends to the page. The share itself lives in the
// VoiceManager's screen slot (screen_slot.hpp).

#include <cstdint>
#include <memory>
#include <string_view>

#include "korvane/capture/video_frame.hpp"
#include "korvane/desktop/keyframe_relay.hpp"
#include "korvane/desktop/voice_manager.hpp"
#include "korvane/wire/enums.hpp"
#include "korvane/wire/ids.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::desktop {

class Events;

inline constexpr std::string_view kEventScreenEnded = "korvane://screen-ended";

// The options of screen_start and screen_update: the largest picture, the frame rate (used
// clamped to 1..60) and the encoder's bit rate.
struct ScreenOptions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
};

// The frame sink of a share: each picture goes to the page's video channel while the preview
// is on (as `me`'s screen), then into the voice session whose command queue was current at the
// start. A full queue loses the frame (the share goes on with a key frame); a closed one ends
// the share. The manager is held weakly: it holds the share.
capture::FrameSink forward_encoded_frame(std::weak_ptr<VoiceManager> voice, CommandSender commands, UserId me);

// The end of a share that ended by itself: "korvane://screen-ended" with a null payload.
void emit_screen_ended(const Events& events);

// One relay of a key-frame request for an own video source: a running native screen share
// encodes its next picture as a key frame; otherwise the page is asked with
// "korvane://video-keyframe" ("screen" or "camera"). Takes the screen slot's lock, so it must
// not be called while a VoiceManager lock is held.
void emit_keyframe_request(VoiceManager& voice, const Events& events, VideoSource source);

}  // namespace korvane::desktop

namespace korvane::wire {

template <>
struct RecordInfo<desktop::ScreenOptions> {
  static constexpr std::string_view name = "ScreenOptions";
  static constexpr auto fields =
      std::tuple{field("width", &desktop::ScreenOptions::width), field("height", &desktop::ScreenOptions::height),
                 field("fps", &desktop::ScreenOptions::fps), field("bitrate", &desktop::ScreenOptions::bitrate)};
};

}  // namespace korvane::wire
