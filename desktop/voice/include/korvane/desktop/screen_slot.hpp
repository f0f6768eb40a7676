#pragma once

// The slot of the one running native screen share, with the preview flag; part of
// VoiceManager.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "korvane/capture/screen_capture.hpp"

namespace korvane::desktop {

// The running native screen share and the preview flag: the share's handle behind its own
// mutex, the flag an atomic. Nothing here waits for a capture thread.
class ScreenShareSlot {
 public:
  // Stores a started share; an older one is let go.
  void replace(capture::ScreenCapture share);
  // Turns the preview off and lets the running share go, if there is one.
  void stop();
  // New limits and a new encoder for the running share (its next picture is a key frame);
  // false without a share.
  bool update(capture::ShareLimits limits, std::unique_ptr<capture::VideoEncoder> encoder);
  // Asks the running share for a key frame; false without a share.
  bool request_keyframe();

  // Whether the own share's frames also go to the page's video channel.
  bool preview() const { return preview_.load(); }
  void set_preview(bool on) { preview_.store(on); }

 private:
  std::mutex mutex_;
  std::optional<capture::ScreenCapture> share_;
  std::atomic<bool> preview_{false};
};

}  // namespace korvane::desktop
