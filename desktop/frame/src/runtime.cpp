/*
 * Runs coroutines on a thread pool that it owns; destroying it stops the pool and waits for its
 * threads.
 */
#include "korvane/desktop/runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

namespace korvane::desktop {

struct Runtime::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

Runtime::Runtime(std::size_t threads) {
  // hardware_concurrency may return 0 when the count is unknown; the floor of 2 covers that.
  if (threads == 0) threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(threads);
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // Stopping first abandons queued work, so the join waits only for handlers already running.
  impl_->pool.stop();
  impl_->pool.join();
}

boost::asio::any_io_executor Runtime::executor() { return impl_->pool.get_executor(); }

void Runtime::spawn(boost::asio::awaitable<void> task) {
  // Detached: an exception that leaves the task is dropped.
  boost::asio::co_spawn(impl_->pool.get_executor(), std::move(task), boost::asio::detached);
}

}  // namespace korvane::desktop
