#pragma once

// The program's one voice state: the slot of the running voice session, each instance's
// outgoing gateway queue, the microphone test, the running screen share with the preview flag
// and the UI's video channel, each behind its own guard (no code holds two of them at once). Everything that reaches a running session goes
// through its command queue as one VoiceCommand.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "korvane/desktop/async_mutex.hpp"
#include "korvane/desktop/screen_slot.hpp"
#include "korvane/desktop/ui_error.hpp"
#include "korvane/media/async_queue.hpp"
#include "korvane/media/audio_device.hpp"
#include "korvane/media/video_frame.hpp"
#include "korvane/sdk/gateway.hpp"
#include "korvane/wire/enums.hpp"
#include "korvane/wire/events.hpp"
#include "korvane/wire/ids.hpp"

namespace korvane::desktop {

class ByteChannel;

// The transmit mode; "voice_activity" or "push_to_talk" (or {"name": null}) in JSON.
enum class VoiceMode : std::uint8_t { voice_activity, push_to_talk };

struct VoiceCommand {
  struct Event {
    VoiceEvent event;
  };
  struct PushToTalk {
    bool pressed = false;
  };
  struct SetMuted {
    bool muted = false;
  };
  struct SetDeafened {
    bool deafened = false;
  };
  struct SetMode {
    VoiceMode mode = VoiceMode::voice_activity;
  };
  // Per-user gains, already limited to 0..2; they replace the session's previous gains.
  struct SetVolumes {
    std::map<UserId, float> gains;
  };
  // dBFS as the page sent it; the session limits it itself.
  struct SetThreshold {
    float threshold = 0;
  };
  struct SetNoiseSuppression {
    bool enabled = false;
  };
  struct SetAutoGain {
    bool enabled = false;
  };
  struct SetVideo {
    bool screen = false;
    bool camera = false;
  };
  struct VideoFrame {
    VideoSource source = VideoSource::screen;
    media::VideoFrame frame;
  };
  struct WatchVideo {
    UserId user;
    VideoSource source = VideoSource::screen;
    bool watching = false;
  };
  struct Leave {};
  // A later join took the slot. The session tells its room it left unless the join that
  // replaces it started on the same instance's connection.
  struct Replaced {
    bool leave = false;
  };
  struct GatewayLost {};
  // A voice event or the loss of the gateway found the queue full: the session ends with an
  // error naming the overflow rather than run on without a step of its room's key agreement.
  struct Overflow {};

  using Variant = std::variant<Event, PushToTalk, SetMuted, SetDeafened, SetMode, SetVolumes, SetThreshold,
                               SetNoiseSuppression, SetAutoGain, SetVideo, VideoFrame, WatchVideo, Leave, Replaced,
                               GatewayLost, Overflow>;
  Variant v;
};

// Video frames count with their bytes against the command queue's weight limit.
struct VoiceCommandWeight {
  std::size_t operator()(const VoiceCommand& c) const {
    const auto* f = std::get_if<VoiceCommand::VideoFrame>(&c.v);
    return f ? f->frame.data.size() + f->frame.codec.size() : 0;
  }
};

using CommandSender = media::QueueSender<VoiceCommand, VoiceCommandWeight>;
using CommandReceiver = media::QueueReceiver<VoiceCommand, VoiceCommandWeight>;

// A session that stops taking its commands must not let them grow without bound: the queue
// refuses a command beyond 1024 waiting ones or 64 MiB of waiting video frames.
inline constexpr media::QueueLimits kCommandQueueLimits{.items = 1024, .weight = std::size_t{64} << 20};

std::pair<CommandSender, CommandReceiver> make_command_queue();

// The record of the running voice session.
struct SessionSlot {
  CommandSender commands;
  std::uint64_t generation = 0;
  std::uint32_t instance = 0;
};

// The settings a running microphone test reads at every frame; the control commands write them.
struct MicTestCells {
  std::atomic<float> threshold{0.0f};
  std::atomic<bool> noise_suppression{true};
  std::atomic<bool> auto_gain{true};
};

// The running microphone test as the manager keeps it: releasing it stops the test.
class MicTestHandle {
 public:
  MicTestHandle(std::shared_ptr<MicTestCells> cells, std::function<void()> stop)
      : cells_(std::move(cells)), stop_(std::move(stop)) {}
  MicTestHandle(MicTestHandle&& other) noexcept
      : cells_(std::move(other.cells_)), stop_(std::exchange(other.stop_, nullptr)) {}
  MicTestHandle& operator=(MicTestHandle&& other) noexcept {
    if (this != &other) {
      stop();
      cells_ = std::move(other.cells_);
      stop_ = std::exchange(other.stop_, nullptr);
    }
    return *this;
  }
  MicTestHandle(const MicTestHandle&) = delete;
  MicTestHandle& operator=(const MicTestHandle&) = delete;
  ~MicTestHandle() { stop(); }

  MicTestCells& cells() const { return *cells_; }

 private:
  void stop() {
    if (stop_) std::exchange(stop_, nullptr)();
  }

  std::shared_ptr<MicTestCells> cells_;
  std::function<void()> stop_;
};

class VoiceManager {
 public:
  // The audio device host of every engine and of the device listing (empty: ALSA).
  explicit VoiceManager(std::shared_ptr<media::AudioHost> audio_host = {});

  const std::shared_ptr<media::AudioHost>& audio_host() const { return audio_host_; }

  template <class T>
  struct Locked {
    AsyncMutex::Guard guard;
    T* value;
    T& operator*() const { return *value; }
    T* operator->() const { return value; }
  };

  // Queues a command into the running session, whichever instance it belongs to. Without a
  // session, or once its queue is closed: no_voice_session; a queue at its limit: voice_failed.
  boost::asio::awaitable<std::expected<void, UiError>> send(VoiceCommand command);
  // Queues a command only if the running session belongs to `instance`; otherwise, and for a
  // closed queue, it is dropped without a word. A full queue is emptied for an Overflow, which
  // ends the session with an error: a lost event would leave it outside its room's group.
  boost::asio::awaitable<void> forward(std::uint32_t instance, VoiceCommand command);
  // For the instance session task: each voice event in arrival order, the end of a gateway
  // connection, and each new gateway connection (the first and every reconnection).
  boost::asio::awaitable<void> voice_event(std::uint32_t instance, VoiceEvent event);
  boost::asio::awaitable<void> gateway_lost(std::uint32_t instance);
  boost::asio::awaitable<void> set_gateway(std::uint32_t instance, sdk::GatewaySender sender);
  // For `disconnect`: GatewayLost to the instance's session, then its sender is released.
  boost::asio::awaitable<void> remove_instance(std::uint32_t instance);
  // A clone of the instance's gateway sender.
  boost::asio::awaitable<std::optional<sdk::GatewaySender>> gateway(std::uint32_t instance);

  // The session slot under its lock (a join holds it while it replaces the session).
  boost::asio::awaitable<Locked<std::optional<SessionSlot>>> lock_session();
  // Reads and increments the generation counter in one step: the new session's generation.
  std::uint64_t next_generation() { return generation_.fetch_add(1); }
  // The end of a session: clears the slot only while it still holds this generation, so a
  // session replaced by a later join never clears its successor. True when it cleared.
  boost::asio::awaitable<bool> end_session(std::uint64_t generation);

  // The microphone-test slot under its lock.
  boost::asio::awaitable<Locked<std::optional<MicTestHandle>>> lock_mic_test();

  // Replaces the UI's video channel (the old one is released).
  void set_video_channel(std::shared_ptr<ByteChannel> channel);
  // The video tap: one downward record per frame on the UI's channel; dropped without a
  // channel, when the send fails, or for a user id the page could not hold exactly.
  void forward_video_to_ui(UserId user, VideoSource source, const media::VideoFrame& frame);

  // The running native screen share and the preview flag.
  ScreenShareSlot& screen() { return screen_; }

 private:
  AsyncMutex session_mutex_;
  std::optional<SessionSlot> session_;
  AsyncMutex gateways_mutex_;
  std::unordered_map<std::uint32_t, sdk::GatewaySender> gateways_;
  std::atomic<std::uint64_t> generation_{0};
  AsyncMutex mic_test_mutex_;
  std::optional<MicTestHandle> mic_test_;
  std::mutex video_channel_mutex_;
  std::shared_ptr<ByteChannel> video_channel_;
  std::shared_ptr<media::AudioHost> audio_host_;
  ScreenShareSlot screen_;
};

// The program's one voice state.
std::shared_ptr<VoiceManager> make_voice_manager();

}  // namespace korvane::desktop

namespace korvane::wire {

template <>
struct EnumInfo<desktop::VoiceMode> {
  static constexpr std::array<std::string_view, 2> names = {"voice_activity", "push_to_talk"};
  static constexpr std::array<std::string_view, 2> debug_names = {"VoiceActivity", "PushToTalk"};
};

}  // namespace korvane::wire
