#pragma once

// The session task of an instance: the single writer of its community state. It reads the
// gateway's events in order, keeps the community, the view and the conversation device in
// step, forwards voice signalling, and tells the UI through korvane://state, message,
// reaction, sound and connection. A lost connection is reconnected with a growing delay; the
// task ends only when the server refuses the session for good or when it is aborted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/view.hpp"

namespace korvane::desktop {

class Dispatcher;
class DmDevices;
class Events;
class VoiceManager;
struct Dirs;

// What the sessions and the instance commands use of the program: the registry, the UI's
// events, the profile's folders (where the conversation stores lie), the voice rooms that
// each connection's sender and voice signalling go to, and the conversation devices (none:
// the sessions run without one).
struct Sessions {
  Instances& instances;
  Events& events;
  const Dirs& dirs;
  VoiceManager& voice;
  DmDevices* const& dm_devices;
};

inline constexpr std::string_view kEventState = "korvane://state";
inline constexpr std::string_view kEventMessage = "korvane://message";
inline constexpr std::string_view kEventReaction = "korvane://reaction";
inline constexpr std::string_view kEventSound = "korvane://sound";
inline constexpr std::string_view kEventConnection = "korvane://connection";

// The gateway intents of every connection.
inline constexpr std::uint32_t kIntents = 0x1FF;

// What korvane://connection carries.
struct ConnectionStatus {
  enum class State : std::uint8_t { connected, reconnecting, disconnected };
  State state = State::connected;
  std::optional<UiError> reason;  // reconnecting and disconnected only

  // {"instance": n, "status": {"state": "...", "reason": {...}}}
  std::string payload(InstanceId instance) const;
};

// Starts the session task of an instance. With a live connection (from connect) it starts
// reading at once; without one it connects first, at once.
TaskHandle spawn_session(const Sessions& sessions, InstanceId instance, sdk::ApiClient client, std::shared_ptr<CommunitySlot> community,
                         std::shared_ptr<DeviceSlot> device, std::optional<sdk::Gateway> connection);

// Sends korvane://state, then keeps the community's name in the registry (and in the saved
// sign-ins when the instance is remembered). An instance that is gone is skipped.
void emit_state(const Sessions& sessions, InstanceId instance, const View& view);
// The same for the view the builder built last, with the text written into `buffer`'s memory
// (kept for the next state).
void emit_state(const Sessions& sessions, InstanceId instance, const ViewBuilder& views, std::string& buffer);
void emit_connection(const Sessions& sessions, InstanceId instance, const ConnectionStatus& status);

// connect, restore, disconnect, get_state, reconnect_instance and the account commands.
void register_session_commands(Dispatcher& dispatcher, const Sessions& sessions);

// The sound cue of a domain event, decided on the community before the event is applied.
std::optional<SoundEvent> sound_cue(const core::Community& community, UserId me, const DomainEvent& event);

// The reason a closed connection gives the UI; `kick_reason` is the reason of the own kick
// the session saw last (close code 4007).
UiError close_reason(std::optional<std::uint16_t> code, const std::string& reason,
                     const std::optional<std::string>& kick_reason);
// Close codes after which the server will not take the session again: 4001, 4007, 4008.
bool ends_session(std::optional<std::uint16_t> code);
// The wait after `delay`: doubled, at least 1 s and at most 30 s.
std::chrono::milliseconds next_delay(std::chrono::milliseconds delay);

}  // namespace korvane::desktop
