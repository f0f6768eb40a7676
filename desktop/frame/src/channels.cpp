/*
 * Queues byte messages for a reader, within a limit on the queued bytes, and keeps the channels by
 * id. A sender appends and wakes the reader, which drains the whole queue at once; closing
 * discards what is queued and refuses later messages. Each channel and the registry have a mutex
 * of their own.
 */
#include "korvane/desktop/channels.hpp"

#include <optional>

#include <fmt/core.h>

namespace korvane::desktop {

bool ByteChannel::send(std::string message) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // The queued bytes never exceed the limit, so the subtraction cannot wrap, while adding the
    // sizes could. With a full queue only an empty message still fits.
    if (closed_ || message.size() > kChannelQueueLimit - queued_bytes_) {
      ++dropped_;
      return false;
    }
    // Only the step from empty to non-empty wakes the reader, so it must take everything on each
    // wake.
    if (queue_.empty()) wake = wake_;
    queued_bytes_ += message.size();
    queue_.push_back(std::move(message));
  }
  // Called without the lock, so the callback may call take on this channel.
  if (wake) wake();
  return true;
}

std::vector<std::string> ByteChannel::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  queued_bytes_ = 0;
  return out;
}

void ByteChannel::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void ByteChannel::close() {
  // Declared outside the locked block: the callback is destroyed after the mutex is released, so
  // its destructor may use the channel.
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    // The callback may hold the reader's resources; a closed channel never wakes again.
    wake.swap(wake_);
  }
}

bool ByteChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t ByteChannel::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::shared_ptr<ByteChannel> ByteChannels::attach(std::uint64_t id) {
  if (id == 0) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it != channels_.end()) return it->second;
  if (channels_.size() >= kMaxChannels) return nullptr;
  auto channel = std::make_shared<ByteChannel>(id);
  channels_.emplace(id, channel);
  return channel;
}

// The map is emptied under the lock and the channels are closed after it, so no channel's mutex is
// taken while the registry's is held.
void ByteChannels::close_all() {
  std::map<std::uint64_t, std::shared_ptr<ByteChannel>> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(channels_);
  }
  for (auto& [id, channel] : gone) channel->close();
}

std::expected<std::shared_ptr<ByteChannel>, std::string> channel_arg(const Args& args, std::string_view key,
                                                                     ByteChannels& channels) {
  auto value = args.required<wire::Value>(key);
  if (!value) return std::unexpected(std::move(value.error()));
  const wire::Value* id = value->is_object() ? value->find("id") : nullptr;
  const auto read = id ? std::optional(wire::read_value<std::uint64_t>(*id)) : std::nullopt;
  // The outer optional is empty without an id, the inner result when the id is no unsigned 64-bit
  // number.
  if (!read || !*read) return std::unexpected(args.reject(key, "expected a channel of the shell"));
  auto channel = channels.attach(**read);
  if (!channel) return std::unexpected(args.reject(key, fmt::format("channel {} cannot be opened", **read)));
  return channel;
}

}  // namespace korvane::desktop
