#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/desktop/args.hpp"

namespace korvane::desktop {

// Bytes a channel keeps waiting for the page; messages beyond it are dropped, not queued.
inline constexpr std::size_t kChannelQueueLimit = 8 * 1024 * 1024;
// Channels one page may hold open at once.
inline constexpr std::size_t kMaxChannels = 16;

// One byte channel from the backend to the page (encoded video frames): the backend sends
// messages from any thread, the shell takes them in the order they were sent.
class ByteChannel {
 public:
  explicit ByteChannel(std::uint64_t id) : id_(id) {}
  ByteChannel(const ByteChannel&) = delete;
  ByteChannel& operator=(const ByteChannel&) = delete;

  std::uint64_t id() const { return id_; }

  // Queues one message; false when it was dropped (channel closed, or the waiting bytes would
  // pass kChannelQueueLimit).
  bool send(std::string message);
  // Every waiting message, oldest first.
  std::vector<std::string> take();
  // Runs on the sending thread, outside the channel's lock, whenever a message lands in an
  // empty queue: the reader's signal to come and take.
  void set_wake(std::function<void()> wake);
  // Drops what waits and every later message.
  void close();
  bool closed() const;
  std::uint64_t dropped() const;

 private:
  const std::uint64_t id_;
  mutable std::mutex mutex_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  std::function<void()> wake_;
};

// The page's open channels by the id the page gave each. A channel opens on first use, from
// whichever side comes first: the page's reader or a command that received its id.
class ByteChannels {
 public:
  // The open channel `id`; null for id 0 or when kMaxChannels others are open.
  std::shared_ptr<ByteChannel> attach(std::uint64_t id);
  // Closes and forgets every channel: the page that held them is gone.
  void close_all();

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<ByteChannel>> channels_;
};

// Reads a command's channel argument `key`, written by the page as {"id": <channel id>}, and
// attaches that channel. The error is the bridge's rejection text.
std::expected<std::shared_ptr<ByteChannel>, std::string> channel_arg(const Args& args, std::string_view key,
                                                                     ByteChannels& channels);

}  // namespace korvane::desktop
