#pragma once

// Small asynchronous primitives for coroutines on any executor: a one-permit wake-up and a
// bounded multi-producer single-consumer queue whose ends notice each other's release.
// Pushing never waits: a full queue refuses the item.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace korvane::media {

namespace detail {
// The executor of a handler that has none of its own and was given no fallback: not one at all.
struct NoExecutor {};
}  // namespace detail

// A wake-up signal with at most one stored permit, for one waiter at a time. notify() wakes the
// waiter, or stores the permit that the next wait consumes at once; several notifications
// before a wait collapse into one. Waits can be cancelled (per-operation cancellation), which
// completes them with operation_aborted.
//
// A wait completes on its handler's executor, or on the fallback executor given to it when the
// handler has none (as a parallel group's handler for an operation made with `deferred`). A
// handler with neither does not compile: Asio's default would run it on a pool thread of the
// system executor, beside the waiter's own thread.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify() {
    std::unique_lock lock(mutex_);
    if (!waiter_) {
      permit_ = true;
      return;
    }
    auto resume = std::move(waiter_);
    waiter_ = nullptr;
    lock.unlock();
    resume({});
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return initiate_wait(detail::NoExecutor{}, std::forward<Token>(token));
  }
  template <class Executor, class Token>
  auto async_wait(const Executor& fallback, Token&& token) {
    return initiate_wait(fallback, std::forward<Token>(token));
  }

 private:
  // Completes the wait on the waiter's executor, never inline, and clears the cancellation slot
  // there first (where cancellations are emitted), so that no handler of a finished wait stays
  // behind in it; a cancellation that comes between the wake-up and the completion finds no
  // waiter and does nothing.
  using Resume = std::move_only_function<void(boost::system::error_code)>;

  template <class Fallback, class Token>
  auto initiate_wait(Fallback fallback, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, fallback](auto handler) { start(std::move(handler), fallback); }, token);
  }

  template <class Handler, class Fallback>
  void start(Handler handler, const Fallback& fallback) {
    using Associated = boost::asio::associated_executor<Handler, Fallback>;
    static_assert(!std::is_same_v<typename Associated::type, detail::NoExecutor>,
                  "the wait's handler has no executor: give the waiter's executor as the fallback");
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto ex = Associated::get(handler, fallback);
    Resume resume = [h = std::move(handler), ex, slot](boost::system::error_code ec) mutable {
      boost::asio::post(ex, [h = std::move(h), slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    };
    std::unique_lock lock(mutex_);
    if (permit_) {
      permit_ = false;
      lock.unlock();
      resume({});
      return;
    }
    waiter_ = std::move(resume);
    if (slot.is_connected()) {
      slot.assign([this](boost::asio::cancellation_type) {
        std::unique_lock l(mutex_);
        if (!waiter_) return;
        auto w = std::move(waiter_);
        waiter_ = nullptr;
        l.unlock();
        w(boost::asio::error::operation_aborted);
      });
    }
  }

  std::mutex mutex_;
  bool permit_ = false;
  Resume waiter_;
};

struct QueueLimits {
  std::size_t items = std::numeric_limits<std::size_t>::max();
  // Summed weights of the waiting items (for example the bytes of video frames).
  std::size_t weight = std::numeric_limits<std::size_t>::max();
};

enum class PushResult : std::uint8_t { ok, full, closed };

template <class T>
struct NoWeight {
  std::size_t operator()(const T&) const { return 0; }
};

template <class T, class Weigh>
class QueueSender;
template <class T, class Weigh>
class QueueReceiver;

namespace detail {

template <class T, class Weigh>
struct QueueState {
  explicit QueueState(QueueLimits l) : limits(l) {}

  // A full queue refuses the item, or with `evict` drops its oldest items to make room (and
  // still answers full).
  PushResult push(T&& item, bool evict = false) {
    const std::size_t w = Weigh{}(item);
    PushResult result = PushResult::ok;
    {
      std::lock_guard lock(mutex);
      if (receiver_closed) return PushResult::closed;
      if (w > limits.weight) return PushResult::full;
      while (items.size() >= limits.items || w > limits.weight - weight) {
        if (!evict || items.empty()) return PushResult::full;
        weight -= Weigh{}(items.front());
        items.pop_front();
        result = PushResult::full;
      }
      weight += w;
      items.push_back(std::move(item));
    }
    ready.notify();
    return result;
  }

  // Drops whatever waits and queues the item alone (an item heavier than the limit is refused).
  PushResult replace_all(T item) {
    const std::size_t w = Weigh{}(item);
    {
      std::lock_guard lock(mutex);
      if (receiver_closed) return PushResult::closed;
      if (w > limits.weight || limits.items == 0) return PushResult::full;
      items.clear();
      weight = w;
      items.push_back(std::move(item));
    }
    ready.notify();
    return PushResult::ok;
  }

  void senders_gone() {
    {
      std::lock_guard lock(mutex);
      senders_closed = true;
    }
    ready.notify();
  }

  void close_receiver() {
    std::deque<T> dropped;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      if (receiver_closed) return;
      receiver_closed = true;
      dropped.swap(items);
      weight = 0;
      hook = std::move(on_receiver_closed);
    }
    ready.notify();
    if (hook) hook();
  }

  // An item, or nothing once the queue is empty and every sender is gone (or the receiving
  // end was closed); `wait` is false while items may still come.
  std::optional<T> take(bool& wait) {
    std::lock_guard lock(mutex);
    wait = false;
    if (!items.empty() && !receiver_closed) {
      T item = std::move(items.front());
      items.pop_front();
      weight -= Weigh{}(item);
      return item;
    }
    wait = !senders_closed && !receiver_closed;
    return std::nullopt;
  }

  std::mutex mutex;
  std::deque<T> items;
  std::size_t weight = 0;
  QueueLimits limits;
  bool senders_closed = false;
  bool receiver_closed = false;
  std::function<void()> on_receiver_closed;
  Notify ready;
};

template <class T, class Weigh>
struct SenderLife {
  explicit SenderLife(std::shared_ptr<QueueState<T, Weigh>> s) : state(std::move(s)) {}
  ~SenderLife() { state->senders_gone(); }
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  std::shared_ptr<QueueState<T, Weigh>> state;
};

}  // namespace detail

// The producing end; copies are equal producers. The queue ends for the receiver once every
// copy is gone and the waiting items are taken.
template <class T, class Weigh = NoWeight<T>>
class QueueSender {
 public:
  QueueSender() = default;

  PushResult push(T item) const {
    if (!life_) return PushResult::closed;
    return life_->state->push(std::move(item));
  }
  // Never refuses for lack of room: a full queue drops its oldest items for this one and
  // answers full (something was lost); closed once the receiving end is gone.
  PushResult push_evicting(T item) const {
    if (!life_) return PushResult::closed;
    return life_->state->push(std::move(item), true);
  }
  // Drops every waiting item and queues this one alone: for a message that must overtake what
  // waits (the end of the consumer's work); closed once the receiving end is gone.
  PushResult replace_all(T item) const {
    if (!life_) return PushResult::closed;
    return life_->state->replace_all(std::move(item));
  }
  // True once the receiving end was released or closed.
  bool closed() const {
    if (!life_) return true;
    std::lock_guard lock(life_->state->mutex);
    return life_->state->receiver_closed;
  }
  // Runs `hook` once when the receiving end closes (at once if it already has). The hook runs
  // on the thread that closes the receiving end.
  void on_receiver_closed(std::function<void()> hook) const {
    if (!life_) return;
    auto& s = *life_->state;
    {
      std::lock_guard lock(s.mutex);
      if (!s.receiver_closed) {
        s.on_receiver_closed = std::move(hook);
        return;
      }
    }
    hook();
  }
  explicit operator bool() const { return static_cast<bool>(life_); }

 private:
  template <class U, class W>
  friend std::pair<QueueSender<U, W>, QueueReceiver<U, W>> make_queue(QueueLimits);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T, Weigh>> s)
      : life_(std::make_shared<detail::SenderLife<T, Weigh>>(std::move(s))) {}
  std::shared_ptr<detail::SenderLife<T, Weigh>> life_;
};

// Closes the receiving end of a queue from any thread: what waits is dropped, pushes are
// refused, and a pending receive ends with nothing. The way to stop a consumer task at its next
// wait.
template <class T, class Weigh = NoWeight<T>>
class QueueCloser {
 public:
  QueueCloser() = default;
  void close() const {
    if (auto s = state_.lock()) s->close_receiver();
  }

 private:
  friend class QueueReceiver<T, Weigh>;
  explicit QueueCloser(std::weak_ptr<detail::QueueState<T, Weigh>> s) : state_(std::move(s)) {}
  std::weak_ptr<detail::QueueState<T, Weigh>> state_;
};

// The consuming end, for one task. Releasing it closes the queue for the producers.
template <class T, class Weigh = NoWeight<T>>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The next item; nothing once every sender is gone and the queue is empty, or once the
  // receiving end was closed.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!state_) co_return std::nullopt;
    for (;;) {
      bool wait = false;
      auto item = state_->take(wait);
      if (item || !wait) co_return item;
      boost::system::error_code ec;
      co_await state_->ready.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;
    }
  }
  // Completes when an item may be waiting or the queue may have ended: a wake-up for a consumer
  // that waits on several sources at once and then looks with try_receive and ended. Several
  // pushes before the wait give one wake-up. Cancellable, and completing on the handler's
  // executor or else on `fallback`, like Notify's wait.
  template <class Token>
  auto async_wait(Token&& token) {
    return state_->ready.async_wait(std::forward<Token>(token));
  }
  template <class Executor, class Token>
  auto async_wait(const Executor& fallback, Token&& token) {
    return state_->ready.async_wait(fallback, std::forward<Token>(token));
  }
  // True once nothing waits and nothing can come: every sender is gone, or this end was closed.
  bool ended() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed || (state_->senders_closed && state_->items.empty());
  }
  // An item if one waits now.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    bool wait = false;
    return state_->take(wait);
  }
  void close() {
    if (state_) state_->close_receiver();
  }
  QueueCloser<T, Weigh> closer() const { return QueueCloser<T, Weigh>(state_); }
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  template <class U, class W>
  friend std::pair<QueueSender<U, W>, QueueReceiver<U, W>> make_queue(QueueLimits);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T, Weigh>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T, Weigh>> state_;
};

template <class T, class Weigh = NoWeight<T>>
std::pair<QueueSender<T, Weigh>, QueueReceiver<T, Weigh>> make_queue(QueueLimits limits) {
  auto state = std::make_shared<detail::QueueState<T, Weigh>>(limits);
  return {QueueSender<T, Weigh>(state), QueueReceiver<T, Weigh>(state)};
}

}  // namespace korvane::media
