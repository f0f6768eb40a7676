#pragma once

// Requests for a key frame of the own screen or camera video reach a voice session from the media
// server, the gateway, its own send queue and each new send stream. The relay passes at most one
// per source every 500 ms to that source's encoder; a request that comes too early is delayed until
// the 500 ms are over, never dropped, and several early ones become one.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "korvane/wire/enums.hpp"

namespace korvane::desktop {

class Events;
class VoiceManager;

inline constexpr std::string_view kEventVideoKeyframe = "korvane://video-keyframe";
inline constexpr auto kKeyframeHoldOff = std::chrono::milliseconds(500);

class KeyframeRelay : public std::enable_shared_from_this<KeyframeRelay> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // One relay to the encoder of the source.
  using Emit = std::function<void(VideoSource source)>;

  // Delayed relays run as timers on `executor`; `clock` is the steady clock unless given.
  static std::shared_ptr<KeyframeRelay> create(boost::asio::any_io_executor executor, Emit emit, Clock clock = {});

  // The key-frame sink of a voice session: returns at once.
  void request(VideoSource source);

 private:
  KeyframeRelay(boost::asio::any_io_executor executor, Emit emit, Clock clock)
      : executor_(std::move(executor)), emit_(std::move(emit)), clock_(std::move(clock)) {}
  struct PerSource {
    bool pending = false;
    std::optional<std::chrono::steady_clock::time_point> last_relayed;
  };
  PerSource &state(VideoSource source) { return source == VideoSource::screen ? screen_ : camera_; }
  void relay_locked(VideoSource source);

  boost::asio::any_io_executor executor_;
  Emit emit_;
  Clock clock_;
  std::mutex mutex_;
  PerSource screen_;
  PerSource camera_;
};

// The relay of the program: a running native screen share takes a screen request as its capture's
// key-frame flag (`native_screen` answers whether one did); otherwise the page gets
// korvane://video-keyframe with "screen" or "camera".
KeyframeRelay::Emit keyframe_emitter(Events &events, std::function<bool()> native_screen = {});

}  // namespace korvane::desktop
