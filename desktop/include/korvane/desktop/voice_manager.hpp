#pragma once

// The application-wide voice state as the instance sessions see it: which gateway connection
// carries each instance's voice messages, and the running voice session (at most one), into
// which the sessions forward their instance's voice events.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "korvane/sdk/gateway.hpp"

namespace korvane::desktop {

using InstanceId = std::uint32_t;

// A message into the running voice session.
struct VoiceCommand {
  // A voice event of the session's instance.
  struct Event {
    VoiceEvent event;
  };
  // The instance's gateway connection is gone; the voice session ends.
  struct GatewayLost {};
  std::variant<Event, GatewayLost> v;
};

class VoiceManager {
 public:
  // The voice session's queue of commands; unbounded, so pushing never waits.
  using CommandSink = std::function<void(VoiceCommand)>;

  // Gateway map: the sender of each instance's current connection. A session task sets its
  // instance's entry at every connection start, replacing the previous one.
  void set_gateway(InstanceId instance, sdk::GatewaySender sender);
  void remove_gateway(InstanceId instance);
  std::optional<sdk::GatewaySender> gateway(InstanceId instance) const;

  // The running voice session and the instance it belongs to; replaces the previous one.
  void attach_session(InstanceId instance, CommandSink sink);
  void detach_session();
  std::optional<InstanceId> session_instance() const;

  // Hands the command to the running voice session when it belongs to `instance`; otherwise
  // the command is dropped.
  void forward(InstanceId instance, VoiceCommand command);
  // forward with GatewayLost.
  void gateway_lost(InstanceId instance);

 private:
  mutable std::mutex gateways_mutex_;
  std::unordered_map<InstanceId, sdk::GatewaySender> gateways_;
  mutable std::mutex session_mutex_;
  std::optional<InstanceId> session_instance_;
  CommandSink sink_;
};

}  // namespace korvane::desktop
