#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "korvane/media/audio_device.hpp"

namespace korvane::media {

// The audio device host over ALSA: the device list from ALSA's own name hints (PCM names with
// their descriptions and directions), the default configuration a device offers (48 kHz or
// the nearest rate, two channels or its minimum, the first of f32, i16, i32, u16 it takes),
// and streams run by a thread each (non-blocking PCM, poll, about 10 ms periods).
std::shared_ptr<AudioHost> make_alsa_host();

// A stream's wait for its suspended device: calls `resume` again every millisecond while it
// answers -EAGAIN and gives its last answer, or nothing as soon as `stop_fd` (the stream's stop
// signal, an eventfd) is readable, so that closing the stream never waits for the device.
std::optional<int> resume_until_stopped(const std::function<int()>& resume, int stop_fd);

}  // namespace korvane::media
