#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korvane::desktop {

// The handle of a task that runs on a strand of its own: its owner can abort it.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Stops the task at its current wait: the wait ends, the task unwinds and its state is
  // dropped, releasing what it holds; operations it awaits that support cancellation (timers,
  // queues, sockets, HTTP requests) end at once. Callable from any thread; a task that has
  // ended already is not affected.
  void abort() const;
  // Whether the task has ended, by itself or by an abort.
  bool finished() const;
  // Waits until the task has ended, at most `limit`; true when it has. Never call it on a
  // thread of the task's executor: the task may need that thread to end.
  bool wait_finished(std::chrono::milliseconds limit) const;

  struct State;

 private:
  friend TaskHandle spawn_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);
  std::shared_ptr<State> state_;
};

// Starts the task on a new strand of the executor. An exception that ends it other than by
// an abort is logged at ERROR.
TaskHandle spawn_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

}  // namespace korvane::desktop
