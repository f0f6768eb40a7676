/*
 * Turns each encoded frame into the targets' frame type, shows it to the preview when wanted and
 * passes it on to the session.
 */
#include "korvane/capture/video_frame.hpp"

#include <utility>

namespace korvane::capture {

FrameSink forward_encoded_frames(FrameTargets targets) {
  return [targets = std::move(targets)](EncodedFrame&& encoded, std::uint32_t timestamp) {
    VideoFrame frame{.codec = std::move(encoded.codec),
                     .data = std::move(encoded.data),
                     .timestamp = timestamp,
                     .width = static_cast<std::uint16_t>(encoded.width),
                     .height = static_cast<std::uint16_t>(encoded.height),
                     .keyframe = encoded.keyframe};
    // The preview needs its look first, because the next line moves the frame away.
    if (targets.preview_on && targets.preview && targets.preview_on()) targets.preview(frame);
    return targets.session(std::move(frame));
  };
}

}  // namespace korvane::capture
