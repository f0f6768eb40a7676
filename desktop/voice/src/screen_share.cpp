/*
 * Holds the one running screen share and connects it with the voice session and the page. Calls on
 * the share go through a mutex and answer false when there is none. Encoded frames take two ways:
 * to the page while the preview is on, and into the session's command queue.
 */
#include "korvane/desktop/screen_share.hpp"

#include <utility>

#include "korvane/desktop/events.hpp"
#include "korvane/desktop/screen_slot.hpp"

namespace korvane::desktop {

void ScreenShareSlot::replace(capture::ScreenCapture share) {
  std::lock_guard lock(mutex_);
  // Letting the older share go starts its stopper and returns at once.
  share_ = std::move(share);
}

void ScreenShareSlot::stop() {
  preview_.store(false);
  // Declared outside the locked block so that the share is destroyed after the mutex is released.
  std::optional<capture::ScreenCapture> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(share_);
  }
}

// With no share running, the encoder passed in is simply destroyed.
bool ScreenShareSlot::update(capture::ShareLimits limits, std::unique_ptr<capture::VideoEncoder> encoder) {
  std::lock_guard lock(mutex_);
  if (!share_) return false;
  share_->update(limits, std::move(encoder));
  return true;
}

bool ScreenShareSlot::request_keyframe() {
  std::lock_guard lock(mutex_);
  if (!share_) return false;
  share_->request_keyframe();
  return true;
}

// The manager owns the share and the share owns this sink, so a shared_ptr here would form a cycle
// and keep the manager alive.
capture::FrameSink forward_encoded_frame(std::weak_ptr<VoiceManager> voice, CommandSender commands, UserId me) {
  return capture::forward_encoded_frames({
      .preview_on =
          [voice] {
            const auto v = voice.lock();
            return v && v->screen().preview();
          },
      .preview =
          [voice, me](const media::VideoFrame& frame) {
            if (const auto v = voice.lock()) v->forward_video_to_ui(me, VideoSource::screen, frame);
          },
      .session =
          [commands = std::move(commands)](media::VideoFrame&& frame) {
            VoiceCommand command{VoiceCommand::VideoFrame{VideoSource::screen, std::move(frame)}};
            // A full queue costs just this frame; a closed one is reported as refused, so the two
            // cases stay distinct for the capture.
            switch (commands.push(std::move(command))) {
              case media::PushResult::ok: return capture::Delivery::taken;
              case media::PushResult::full: return capture::Delivery::dropped;
              case media::PushResult::closed: break;
            }
            return capture::Delivery::refused;
          },
  });
}

void emit_screen_ended(const Events& events) { events.emit(kEventScreenEnded, "null"); }

void emit_keyframe_request(VoiceManager& voice, const Events& events, VideoSource source) {
  // A native share makes the key frame itself; without one the page is asked.
  if (source == VideoSource::screen && voice.screen().request_keyframe()) return;
  events.emit(kEventVideoKeyframe, source == VideoSource::screen ? "\"screen\"" : "\"camera\"");
}

}  // namespace korvane::desktop
