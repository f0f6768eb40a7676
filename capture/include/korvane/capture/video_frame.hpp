#pragma once

// The encoded pictures of a screen share and the frame that leaves the capture layer.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// One encoded video frame as the voice session and the UI's preview take it, with its 90 kHz
// timestamp. (Its source travels beside it: a native share is always the screen.)
struct VideoFrame {
  std::string codec;
  std::vector<std::uint8_t> data;
  std::uint32_t timestamp = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool keyframe = false;

  friend bool operator==(const VideoFrame&, const VideoFrame&) = default;
};

// Receives every encoded picture with its timestamp; false means the frames are no longer
// wanted, which ends the share.
using FrameSink = std::function<bool(EncodedFrame&& frame, std::uint32_t timestamp)>;

// Where a share's frames go: the preview (asked first, only while `preview_on` answers true;
// it cannot refuse) and the voice session, whose refusal ends the share.
struct FrameTargets {
  std::function<bool()> preview_on;
  std::function<void(const VideoFrame&)> preview;
  std::function<bool(VideoFrame&&)> session;
};

// The frame sink of a share: builds the VideoFrame (sizes narrowed to 16 bits) and hands it to
// the preview, then to the session.
FrameSink forward_encoded_frames(FrameTargets targets);

}  // namespace korvane::capture
