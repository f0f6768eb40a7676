#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korvane::desktop {

// The multi-threaded asynchronous runtime: a pool of worker threads on which the
// asynchronous commands and the long-lived tasks run as coroutines.
class Runtime {
 public:
  // threads 0: one per processor, at least two.
  explicit Runtime(std::size_t threads = 0);
  // Stops the pool and joins its threads; unfinished tasks are dropped.
  ~Runtime();
  // Stops the pool and joins its threads now: no task runs any more. Unfinished tasks are
  // dropped when the runtime ends. Call it before what the tasks use goes away.
  void stop();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();
  // Starts a task; nothing waits for it.
  void spawn(boost::asio::awaitable<void> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::desktop
