#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korvane::desktop {

// A lock for tasks: a task that waits for it is suspended, not its thread, and waiting tasks
// get it in the order they asked. A wait ends early when the waiting task is cancelled.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor executor);
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Holds the lock until it is destroyed or released.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  boost::asio::awaitable<Guard> lock();

 private:
  void unlock();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::desktop
