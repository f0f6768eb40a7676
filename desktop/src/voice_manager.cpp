/*
 * Keeps a gateway sender for each instance and the single attached session with its command sink.
 * The two groups have separate mutexes, and no method takes both. Lookups return copies, so
 * callers use them after the lock is released.
 */
#include "korvane/desktop/voice_manager.hpp"

namespace korvane::desktop {

void VoiceManager::set_gateway(InstanceId instance, sdk::GatewaySender sender) {
  std::lock_guard lock(gateways_mutex_);
  gateways_.insert_or_assign(instance, std::move(sender));
}

void VoiceManager::remove_gateway(InstanceId instance) {
  std::lock_guard lock(gateways_mutex_);
  gateways_.erase(instance);
}

std::optional<sdk::GatewaySender> VoiceManager::gateway(InstanceId instance) const {
  std::lock_guard lock(gateways_mutex_);
  auto it = gateways_.find(instance);
  if (it == gateways_.end()) return std::nullopt;
  return it->second;
}

void VoiceManager::attach_session(InstanceId instance, CommandSink sink) {
  std::lock_guard lock(session_mutex_);
  session_instance_ = instance;
  sink_ = std::move(sink);
}

void VoiceManager::detach_session() {
  std::lock_guard lock(session_mutex_);
  session_instance_.reset();
  sink_ = nullptr;
}

std::optional<InstanceId> VoiceManager::session_instance() const {
  std::lock_guard lock(session_mutex_);
  return session_instance_;
}

void VoiceManager::forward(InstanceId instance, VoiceCommand command) {
  std::lock_guard lock(session_mutex_);
  // An empty `session_instance_` equals no id, not even 0. The sink runs under the lock, so
  // detach_session cannot finish in the middle of a delivery.
  if (session_instance_ == instance && sink_) sink_(std::move(command));
}

void VoiceManager::gateway_lost(InstanceId instance) { forward(instance, VoiceCommand{VoiceCommand::GatewayLost{}}); }

}  // namespace korvane::desktop
