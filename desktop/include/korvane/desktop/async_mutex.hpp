#pragma once

// An exclusive lock for coroutines: a task waiting for it yields instead of blocking its thread.
// Waiters are served in arrival order; the guard releases the lock.

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          enqueue([h = std::move(handler), ex]() mutable { boost::asio::post(ex, std::move(h)); });
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  // Resumes a waiter on its own executor, never inline.
  using Resume = std::move_only_function<void()>;

  void enqueue(Resume resume) {
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      lock.unlock();
      resume();
      return;
    }
    waiters_.push_back(std::move(resume));
  }

  // Hands the lock to the first waiter, or frees it.
  void unlock() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Resume next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    next();
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Resume> waiters_;
};

}  // namespace korvane::desktop
