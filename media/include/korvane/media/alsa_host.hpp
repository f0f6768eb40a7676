#pragma once

#include <memory>

#include "korvane/media/audio_device.hpp"

namespace korvane::media {

// The audio device host over ALSA: the device list from ALSA's own name hints (PCM names with
// their descriptions and directions), the default configuration a device offers (48 kHz or
// the nearest rate, two channels or its minimum, the first of f32, i16, i32, u16 it takes),
// and streams run by a thread each (non-blocking PCM, poll, about 10 ms periods).
std::shared_ptr<AudioHost> make_alsa_host();

}  // namespace korvane::media
