/*
 * Keeps what the voice commands, the gateway side and the running session share: the session slot,
 * one gateway sender per instance, the microphone test and the page's video channel, with a
 * separate mutex for each of these. Commands and events reach the session through the sender in
 * the slot, under the session lock. The generation number in the slot ties it to one session task,
 * so only that task's end clears it through end_session.
 */
#include "korvane/desktop/voice_manager.hpp"

#include "korvane/desktop/channels.hpp"
#include "korvane/media/alsa_host.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;

std::shared_ptr<VoiceManager> make_voice_manager() { return std::make_shared<VoiceManager>(); }

VoiceManager::VoiceManager(std::shared_ptr<media::AudioHost> audio_host)
    : audio_host_(audio_host ? std::move(audio_host) : media::make_alsa_host()) {}

std::pair<CommandSender, CommandReceiver> make_command_queue() {
  return media::make_queue<VoiceCommand, VoiceCommandWeight>(kCommandQueueLimits);
}

// For commands whose caller wants an answer. A closed queue means that the session has ended but
// not yet cleared its slot, so it is reported like an empty slot.
asio::awaitable<std::expected<void, UiError>> VoiceManager::send(VoiceCommand command) {
  auto guard = co_await session_mutex_.lock();
  if (!session_) co_return std::unexpected(UiError(ErrorCode::no_voice_session));
  switch (session_->commands.push(std::move(command))) {
    case media::PushResult::ok: co_return std::expected<void, UiError>();
    case media::PushResult::full: co_return std::unexpected(UiError(ErrorCode::voice_failed));
    case media::PushResult::closed: break;
  }
  co_return std::unexpected(UiError(ErrorCode::no_voice_session));
}

// For events that nobody waits on: one for another instance is dropped silently. When the queue is
// full its contents give way to a single Overflow, which ends the session, since going on with a
// lost event could leave its group state wrong.
asio::awaitable<void> VoiceManager::forward(std::uint32_t instance, VoiceCommand command) {
  auto guard = co_await session_mutex_.lock();
  if (!session_ || session_->instance != instance) co_return;
  if (session_->commands.push(std::move(command)) == media::PushResult::full) {
    (void)session_->commands.replace_all(VoiceCommand{VoiceCommand::Overflow{}});
  }
}

asio::awaitable<void> VoiceManager::voice_event(std::uint32_t instance, VoiceEvent event) {
  VoiceCommand command{VoiceCommand::Event{std::move(event)}};
  co_await forward(instance, std::move(command));
}

asio::awaitable<void> VoiceManager::gateway_lost(std::uint32_t instance) {
  VoiceCommand command{VoiceCommand::GatewayLost{}};
  co_await forward(instance, std::move(command));
}

// The old sender is declared before the guard and so destroyed after it, outside the lock.
// try_emplace does not move from sender when the key exists, which is why it can still be used in
// the next line.
asio::awaitable<void> VoiceManager::set_gateway(std::uint32_t instance, sdk::GatewaySender sender) {
  sdk::GatewaySender old;
  auto guard = co_await gateways_mutex_.lock();
  auto [it, inserted] = gateways_.try_emplace(instance, std::move(sender));
  if (!inserted) old = std::exchange(it->second, std::move(sender));
}

// The session is told first: it holds its own sender, so erasing the entry alone would not reach
// it.
asio::awaitable<void> VoiceManager::remove_instance(std::uint32_t instance) {
  co_await gateway_lost(instance);
  auto guard = co_await gateways_mutex_.lock();
  gateways_.erase(instance);
}

asio::awaitable<std::optional<sdk::GatewaySender>> VoiceManager::gateway(std::uint32_t instance) {
  auto guard = co_await gateways_mutex_.lock();
  auto it = gateways_.find(instance);
  if (it == gateways_.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<VoiceManager::Locked<std::optional<SessionSlot>>> VoiceManager::lock_session() {
  auto guard = co_await session_mutex_.lock();
  co_return Locked<std::optional<SessionSlot>>{std::move(guard), &session_};
}

// False means that the slot is empty or already belongs to a newer session, which is left alone.
asio::awaitable<bool> VoiceManager::end_session(std::uint64_t generation) {
  auto guard = co_await session_mutex_.lock();
  if (!session_ || session_->generation != generation) co_return false;
  session_.reset();
  co_return true;
}

asio::awaitable<VoiceManager::Locked<std::optional<MicTestHandle>>> VoiceManager::lock_mic_test() {
  auto guard = co_await mic_test_mutex_.lock();
  co_return Locked<std::optional<MicTestHandle>>{std::move(guard), &mic_test_};
}

// As in set_gateway, the declaration order lets the old channel be released after the mutex.
void VoiceManager::set_video_channel(std::shared_ptr<ByteChannel> channel) {
  std::shared_ptr<ByteChannel> old;
  std::lock_guard lock(video_channel_mutex_);
  old = std::exchange(video_channel_, std::move(channel));
}

// Without a channel the frame is dropped before the cost of encoding it.
void VoiceManager::forward_video_to_ui(UserId user, VideoSource source, const media::VideoFrame& frame) {
  std::lock_guard lock(video_channel_mutex_);
  if (video_channel_) (void)video_channel_->send(media::encode_ui_video_frame(user, source, frame));
}

}  // namespace korvane::desktop
