/*
 * Runs a coroutine on its own strand and gives back a handle to abort it or wait for its end. The
 * handle and the completion callback share one State, so dropping the handle neither cancels the
 * task nor frees what the callback needs. A handle without a State counts as finished.
 */
#include "korvane/desktop/task.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "korvane/desktop/log.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;

// The signal lives on the task's strand: cancellations are emitted only there.
struct TaskHandle::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::condition_variable ended;

  void finish() {
    // Setting done under the mutex keeps a waiter from missing the notification between its check
    // and its sleep; finished() reads the atomic without locking.
    std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  }
};

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    // This is a request that returns before the task ends. The check skips a task that completed
    // while the post was queued.
    if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->done; }

bool TaskHandle::wait_finished(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  // Blocks the calling thread. If that thread is the only one running the executor, the task
  // cannot end and the full limit passes.
  return state_->ended.wait_for(lock, limit, [&] { return state_->done.load(); });
}

TaskHandle spawn_task(asio::any_io_executor executor, asio::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(asio::make_strand(executor));
  auto& state = handle.state_;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                   state->finish();
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     // operation_aborted is the normal outcome of abort(), so it is not logged as
                     // an error.
                     if (e.code() != asio::error::operation_aborted) log_error(kTargetClient, "Aufgabe beendet: {}", e.what());
                   } catch (const std::exception& e) {
                     log_error(kTargetClient, "Aufgabe beendet: {}", e.what());
                   }
                 }));
  return handle;
}

}  // namespace korvane::desktop
