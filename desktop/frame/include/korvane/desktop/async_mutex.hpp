#pragma once

// An exclusive lock for coroutines: a task waiting for it yields instead of blocking its thread.
// Waiters are served in arrival order; the guard releases the lock. A wait ends early, with
// operation_aborted, when the waiting task is cancelled; the lock is then not taken.

#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace korvane::desktop {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }
    explicit operator bool() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this](auto handler) { enqueue(std::move(handler)); }, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  // A waiter resumes on its own executor, never inline; `aborted` ends its wait without the lock.
  struct Waiter {
    std::uint64_t ticket = 0;
    std::move_only_function<void(bool aborted)> resume;
  };

  template <class Handler>
  void enqueue(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto ex = boost::asio::get_associated_executor(handler);
    // The slot is cleared on the waiter's own executor, where a cancellation is emitted.
    auto resume = [h = std::move(handler), ex, slot](bool aborted) mutable {
      boost::asio::post(ex, [h = std::move(h), slot, aborted]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(aborted ? boost::system::error_code(boost::asio::error::operation_aborted)
                             : boost::system::error_code());
      });
    };
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      lock.unlock();
      resume(false);
      return;
    }
    const std::uint64_t ticket = ++last_ticket_;
    waiters_.push_back(Waiter{ticket, std::move(resume)});
    if (slot.is_connected()) {
      slot.assign([this, ticket](boost::asio::cancellation_type) { abandon(ticket); });
    }
  }

  // A cancelled waiter leaves the queue; one already handed the lock keeps it.
  void abandon(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->ticket != ticket) continue;
      auto resume = std::move(it->resume);
      waiters_.erase(it);
      lock.unlock();
      resume(true);
      return;
    }
  }

  // Hands the lock to the first waiter, or frees it.
  void unlock() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front().resume);
    waiters_.pop_front();
    lock.unlock();
    next(false);
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::uint64_t last_ticket_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace korvane::desktop
