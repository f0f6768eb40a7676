#pragma once

// The voice session: the one task that carries a joined voice room. It asks the gateway to join,
// follows the room's voice events (its MLS group and media keys), registers with the room's media
// server over UDP, sends the own audio and video, receives, buffers, mixes and plays the others'
// audio, reassembles their video, and reports its status to the page.
//
// One loop serves, in a fixed order of priority, the 5 ms playout timer, captured frames, audio and
// pong datagrams, commands, the 5 ms video timer, other datagrams, the 2 s ping timer and the 1 s
// statistics timer; each is handled to completion (its sends included) before the next is served,
// and the status is refreshed after each.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "korvane/desktop/ui_error.hpp"
#include "korvane/desktop/voice_manager.hpp"
#include "korvane/e2ee/e2ee_error.hpp"
#include "korvane/media/async_queue.hpp"
#include "korvane/media/audio_engine.hpp"
#include "korvane/media/link_stats.hpp"
#include "korvane/media/video_receiver.hpp"
#include "korvane/sdk/gateway.hpp"
#include "korvane/wire/ids.hpp"

namespace korvane::desktop {

class Events;

inline constexpr std::string_view kEventVoice = "korvane://voice";
inline constexpr std::string_view kVoiceSessionTarget = "korvane_client_lib::voice::session";
inline constexpr std::string_view kVoiceTarget = "korvane_client_lib::voice";

// What the page shows of a running session.
struct VoiceStatus {
  std::uint32_t instance = 0;
  std::uint64_t channel = 0;
  bool connected = false;  // "connected" once the room's group and the transport exist
  VoiceMode mode = VoiceMode::voice_activity;
  bool muted = false;
  bool deafened = false;
  std::vector<std::uint64_t> speaking;  // ascending, without repeats
  bool transmitting = false;
  std::optional<std::string> group_code;
  std::optional<double> rtt_ms;
  media::NetworkStats network;
  friend bool operator==(const VoiceStatus &, const VoiceStatus &) = default;
};

// The korvane://voice payload: {"instance", "status": null or the status, "error": null or {"code",
// "detail"}}.
std::string voice_event_payload(std::uint32_t instance, const VoiceStatus *status, const UiError *error);

// The room's verification code: the first 8 bytes of SHA-256(epoch authenticator) as four
// big-endian 16-bit numbers, each in five digits, joined by spaces.
std::string group_code(std::span<const std::uint8_t> epoch_authenticator);
// The same from the digest's first 8 bytes.
std::string format_group_code(std::span<const std::uint8_t, 8> digest);

// The session's own reasons to end.
struct VoiceSessionError {
  enum class Kind : std::uint8_t { rejected, removed, crypto, transport, unexpected_reply };
  Kind kind = Kind::unexpected_reply;
  std::string text;  // the reason (rejected), the E2EE text (crypto), the I/O
                     // text (transport)

  static VoiceSessionError crypto(const e2ee::E2eeError &e) { return {Kind::crypto, e.text()}; }
  // voice_rejected with the reason, voice_removed, or voice_failed with "Verschlüsselung: {}",
  // "SFU: {}" or "unerwartete Antwort der SFU".
  UiError to_ui_error() const;
};

// How a session ended: left (no error), replaced by a later join, or failed.
struct SessionEnd {
  enum class Kind : std::uint8_t { left, replaced, failed };
  Kind kind = Kind::left;
  std::optional<UiError> error;

  static SessionEnd left() { return {}; }
  static SessionEnd replaced() { return {Kind::replaced, std::nullopt}; }
  static SessionEnd failed(UiError e) { return {Kind::failed, std::move(e)}; }
  friend bool operator==(const SessionEnd &, const SessionEnd &) = default;
};

using Datagram = std::vector<std::uint8_t>;
using DatagramSender = media::QueueSender<Datagram>;
using DatagramReceiver = media::QueueReceiver<Datagram>;

// Received datagrams wait in two bounded queues: audio and pongs (the newest count, the oldest go)
// and everything else (what does not fit is dropped). Drops are counted.
inline constexpr std::size_t kAudioQueueItems = 1000;
inline constexpr std::size_t kOtherQueueItems = 4000;

// Shared by a session and its receive tasks.
struct ReceiveState {
  std::atomic<std::uint64_t> audio_dropped{0};
  std::atomic<std::uint64_t> other_dropped{0};
  // Receive errors gone on from (ICMP reports, resets, interruptions, full buffers).
  std::atomic<std::uint64_t> transient_errors{0};
  // Set when a receive task ended on an error it cannot go on from (not an ICMP report, a reset, an
  // interruption or a full buffer); the session then ends with it.
  std::mutex mutex;
  std::optional<std::string> failure;
};

// Receives the media server's datagrams on a connected socket into the queues until the socket is
// closed or cancelled, a queue's receiving end is gone, or an error it cannot go on from.
boost::asio::awaitable<void> udp_receive_task(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                              DatagramSender audio, DatagramSender other,
                                              std::shared_ptr<ReceiveState> state);

// The session record as a join builds it.
struct VoiceSessionStart {
  std::uint32_t instance = 0;
  ChannelId channel;
  UserId user;
  sdk::GatewaySender gateway;
  VoiceMode mode = VoiceMode::voice_activity;
  float threshold = -45.0f;  // as the page gave it; limited by the session
  bool noise_suppression = false;
  bool auto_gain = false;
  bool muted = false;
  bool deafened = false;
  std::shared_ptr<media::PlaybackHandle> playback;
  media::CaptureReceiver capture;
  CommandReceiver commands;
  std::function<void(const VoiceStatus &)> status_sink;
  media::VideoSink video_sink;
  std::function<void(VideoSource)> keyframe_sink;
};

// Runs the session to its end. Its receive task runs on the same executor, which must not run two
// handlers at once (a strand or a single-threaded context).
boost::asio::awaitable<SessionEnd> run_voice_session(VoiceSessionStart start);

// The task a join spawns: runs the session on a strand of its own, stops the audio engine, frees
// the manager's slot while it still holds `generation`, logs a failure and tells the page with a
// final korvane://voice {status: null}. A replaced session does none of the last three.
boost::asio::awaitable<void> voice_session_task(VoiceSessionStart start, std::shared_ptr<VoiceManager> voice,
                                                Events &events, std::uint64_t generation, media::EngineStop engine);

}  // namespace korvane::desktop
