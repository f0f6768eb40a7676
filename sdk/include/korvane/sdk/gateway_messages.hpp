#pragma once

// The two envelopes of the gateway connection: what the server sends (read from one text
// frame) and what the client sends (written as one compact JSON text).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvane/wire/debug.hpp"
#include "korvane/wire/enums.hpp"
#include "korvane/wire/events.hpp"
#include "korvane/wire/ids.hpp"
#include "korvane/wire/reader.hpp"
#include "korvane/wire/records.hpp"

namespace korvane::sdk {

// One message of the server: {"op": name, "d": payload}, or the array [name, payload].
struct ServerMessage {
  struct Hello {
    std::uint16_t protocol_version = 0;
    std::uint32_t heartbeat_interval_ms = 0;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Ready {
    UserId user;
    Snapshot snapshot;
  };
  struct HeartbeatAck {
    static constexpr bool unit = true;
    friend bool operator==(const HeartbeatAck&, const HeartbeatAck&) = default;
  };
  struct Dispatch {
    std::uint64_t seq = 0;
    DomainEvent event;
  };
  struct Resync {
    Snapshot snapshot;
  };
  struct InvalidSession {
    std::string reason;
    friend bool operator==(const InvalidSession&, const InvalidSession&) = default;
  };
  struct Voice {
    using Content = VoiceEvent;
    VoiceEvent value;
  };
  using Variant = std::variant<Hello, Ready, HeartbeatAck, Dispatch, Resync, InvalidSession, Voice>;
  Variant v;

  // Reads the whole text of one frame. The error is the reader's message with its
  // " at line L column C" suffix.
  static std::expected<ServerMessage, std::string> from_json(std::string_view text);
  // The same with the reader's error record, whose position a log can give without the text.
  static wire::Read<ServerMessage> read(std::string_view text);
  // The message's name on the wire: "hello", "ready", "heartbeat_ack", ...
  std::string_view op() const;
};

// The debug form: "Hello { protocol_version: 1, heartbeat_interval_ms: 15000 }", "HeartbeatAck",
// "Voice(Ready { ... })".
std::string debug_form(const ServerMessage& message);

// One message of the client.
struct ClientMessage {
  struct Identify {
    std::uint16_t protocol_version;
    std::string token;
    std::uint32_t intents;
  };
  struct Heartbeat {
    std::optional<std::uint64_t> last_seq;
  };
  struct JoinVoice {
    ChannelId channel;
    bool self_muted = false;
    bool self_deafened = false;
  };
  struct LeaveVoice {};
  struct UpdateVoiceState {
    bool self_muted = false;
    bool self_deafened = false;
    bool self_stream = false;
    bool self_video = false;
  };
  struct WatchVideo {
    UserId user;
    VideoSource source = VideoSource::screen;
    bool watching = false;
  };
  struct VoiceKeyPackage {
    ChannelId channel;
    wire::Bytes key_package;
  };
  struct Welcome {
    UserId user;
    wire::Bytes welcome;
  };
  struct VoiceCommit {
    ChannelId channel;
    wire::Bytes commit;
    std::optional<Welcome> welcome;
  };
  using Variant = std::variant<Identify, Heartbeat, JoinVoice, LeaveVoice, UpdateVoiceState, WatchVideo,
                               VoiceKeyPackage, VoiceCommit>;
  Variant v;

  // The exact compact JSON text.
  std::string to_json() const;
};

}  // namespace korvane::sdk

namespace korvane::wire {

template <>
struct RecordInfo<sdk::ServerMessage::Hello> {
  static constexpr std::string_view name = "ServerMessage::Hello";
  static constexpr bool variant = true;
  static constexpr auto fields = std::tuple{field("protocol_version", &sdk::ServerMessage::Hello::protocol_version),
                                            field("heartbeat_interval_ms",
                                                  &sdk::ServerMessage::Hello::heartbeat_interval_ms)};
};

template <>
struct RecordInfo<sdk::ServerMessage::Ready> {
  static constexpr std::string_view name = "ServerMessage::Ready";
  static constexpr bool variant = true;
  static constexpr auto fields = std::tuple{field("user", &sdk::ServerMessage::Ready::user),
                                            field("snapshot", &sdk::ServerMessage::Ready::snapshot)};
};

template <>
struct RecordInfo<sdk::ServerMessage::Dispatch> {
  static constexpr std::string_view name = "ServerMessage::Dispatch";
  static constexpr bool variant = true;
  static constexpr auto fields = std::tuple{field("seq", &sdk::ServerMessage::Dispatch::seq),
                                            field("event", &sdk::ServerMessage::Dispatch::event)};
};

template <>
struct RecordInfo<sdk::ServerMessage::Resync> {
  static constexpr std::string_view name = "ServerMessage::Resync";
  static constexpr bool variant = true;
  static constexpr auto fields = std::tuple{field("snapshot", &sdk::ServerMessage::Resync::snapshot)};
};

template <>
struct RecordInfo<sdk::ServerMessage::InvalidSession> {
  static constexpr std::string_view name = "ServerMessage::InvalidSession";
  static constexpr bool variant = true;
  static constexpr auto fields = std::tuple{field("reason", &sdk::ServerMessage::InvalidSession::reason)};
};

template <>
struct UnionInfo<sdk::ServerMessage> {
  static constexpr std::string_view name = "ServerMessage";
  static constexpr std::string_view tag = "op";
  static constexpr std::string_view content = "d";
  static constexpr std::array<std::string_view, 7> tags = {"hello",  "ready",           "heartbeat_ack", "dispatch",
                                                           "resync", "invalid_session", "voice"};
  using Variant = sdk::ServerMessage::Variant;
};

}  // namespace korvane::wire
