#pragma once

// The encoded pictures of a screen share, and how they leave the capture layer as the voice
// session's VideoFrame.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korvane/media/video_frame.hpp"

namespace korvane::capture {

// One picture as the encoder wrote it: the NAL units of the picture, concatenated.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;

  friend bool operator==(const EncodedFrame&, const EncodedFrame&) = default;
};

// What the receiver of a share's frames made of one.
enum class Delivery : std::uint8_t {
  taken,    // taken, or there was nothing to hand over
  dropped,  // lost on the way (the receiver was full): the next picture must be a key frame
  refused,  // the frames are no longer wanted: the share ends
};

// Receives every encoded picture with its 90 kHz timestamp.
using FrameSink = std::function<Delivery(EncodedFrame&& frame, std::uint32_t timestamp)>;

// Where a share's frames go: the preview (asked first, only while `preview_on` answers true;
// it cannot refuse) and the voice session, whose refusal ends the share.
struct FrameTargets {
  std::function<bool()> preview_on;
  std::function<void(const media::VideoFrame&)> preview;
  std::function<Delivery(media::VideoFrame&&)> session;
};

// The frame sink of a share: builds the VideoFrame (sizes narrowed to 16 bits) and hands it to
// the preview, then to the session.
FrameSink forward_encoded_frames(FrameTargets targets);

}  // namespace korvane::capture
