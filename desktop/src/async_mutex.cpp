#include "korvane/desktop/async_mutex.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::desktop {

namespace asio = boost::asio;

// A channel with room for one item: holding the lock is having put the item in; waiting
// senders are served in order as the item is taken out again.
struct AsyncMutex::Impl {
  explicit Impl(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

AsyncMutex::AsyncMutex(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(std::move(executor))) {}

AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await impl_->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  impl_->channel.try_receive([](boost::system::error_code) {});
}

}  // namespace korvane::desktop
