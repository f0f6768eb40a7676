#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "korvane/media/async_queue.hpp"
#include "korvane/testing/run_task.hpp"

namespace korvane::media {
namespace {

namespace asio = boost::asio;

using korvane::testing::run;

struct Size {
  std::size_t operator()(const std::string& s) const { return s.size(); }
};

TEST(AsyncQueue, BoundsRefuseWithoutWaitingAndOrderIsKept) {
  auto [tx, rx] = make_queue<std::string, Size>({.items = 3, .weight = 10});
  EXPECT_EQ(tx.push("aaaa"), PushResult::ok);
  EXPECT_EQ(tx.push("bbbbbbb"), PushResult::full);  // 11 bytes would wait
  EXPECT_EQ(tx.push("bbbbbb"), PushResult::ok);
  EXPECT_EQ(tx.push(""), PushResult::ok);
  EXPECT_EQ(tx.push(""), PushResult::full);  // 3 items wait
  EXPECT_EQ(rx.try_receive(), "aaaa");
  EXPECT_EQ(tx.push("cccc"), PushResult::ok);
  EXPECT_EQ(rx.try_receive(), "bbbbbb");
  EXPECT_EQ(rx.try_receive(), "");
  EXPECT_EQ(rx.try_receive(), "cccc");
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(AsyncQueue, EvictingPushDropsTheOldest) {
  auto [tx, rx] = make_queue<std::string, Size>({.items = 2, .weight = 10});
  EXPECT_EQ(tx.push_evicting("a"), PushResult::ok);
  EXPECT_EQ(tx.push_evicting("b"), PushResult::ok);
  EXPECT_EQ(tx.push_evicting("c"), PushResult::full);  // "a" made room
  EXPECT_EQ(tx.push_evicting("dddddddddd"), PushResult::full);  // 10 bytes: "b" and "c" go
  EXPECT_EQ(tx.push_evicting("eleven byte"), PushResult::full);  // can never fit: refused
  EXPECT_EQ(rx.try_receive(), "dddddddddd");
  EXPECT_FALSE(rx.try_receive());
  EXPECT_FALSE(rx.ended());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.ended());
}

TEST(AsyncQueue, EachEndNoticesTheOther) {
  asio::io_context io;
  {
    // The last sender gone: the receiver drains what waits, then gets the end.
    auto [tx, rx] = make_queue<int>({});
    auto copy = tx;
    EXPECT_EQ(copy.push(1), PushResult::ok);
    tx = {};
    copy = {};
    auto got = run(io, [](QueueReceiver<int>& r) -> asio::awaitable<std::vector<int>> {
      std::vector<int> out;
      while (auto v = co_await r.receive()) out.push_back(*v);
      co_return out;
    }(rx));
    EXPECT_EQ(got, std::vector<int>{1});
  }
  {
    // The receiver released: pushes are refused and the hook runs once, at once if set late.
    auto [tx, rx] = make_queue<int>({});
    int hooked = 0;
    tx.on_receiver_closed([&] { ++hooked; });
    EXPECT_FALSE(tx.closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.closed());
    EXPECT_EQ(tx.push(2), PushResult::closed);
    EXPECT_EQ(hooked, 1);
    tx.on_receiver_closed([&] { ++hooked; });
    EXPECT_EQ(hooked, 2);
  }
}

TEST(AsyncQueue, CloserEndsAPendingReceiveFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>({});
  auto closer = rx.closer();
  EXPECT_EQ(tx.push(5), PushResult::ok);
  std::promise<void> waiting;
  std::jthread other([&, f = waiting.get_future()]() mutable {
    f.wait();
    closer.close();
  });
  auto got = run(io, [](QueueReceiver<int>& r, std::promise<void>& w) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    out.push_back(*co_await r.receive());
    w.set_value();
    auto end = co_await r.receive();
    out.push_back(end ? *end : -1);
    co_return out;
  }(rx, waiting));
  EXPECT_EQ(got, (std::vector<int>{5, -1}));
  EXPECT_EQ(tx.push(6), PushResult::closed);
}

// A consumer on a strand of a two-thread context waits on its queue and a timer at once, as the
// voice session does, while another thread pushes: every item arrives once and in order, and the
// group's handling of each wake-up (its condition here) runs on the consumer's strand, never on
// another thread beside it.
TEST(AsyncQueue, WakeUpsRaceTimersOnTheWaitersStrand) {
  constexpr int kItems = 2000;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto [tx, rx] = make_queue<int>({});
  std::atomic<int> off_strand{0};
  const auto on_strand = [&](auto&&...) {
    if (!strand.running_in_this_thread()) ++off_strand;
    return asio::cancellation_type::all;
  };
  std::atomic<int> taken{0};
  auto consumer = [](QueueReceiver<int>& r, std::atomic<int>& took,
                     auto condition) -> asio::awaitable<std::vector<int>> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<int> got;
    for (;;) {
      while (auto v = r.try_receive()) {
        got.push_back(*v);
        ++took;
      }
      if (r.ended()) co_return got;
      asio::steady_timer timer(executor, std::chrono::microseconds(50));
      (void)co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                           r.async_wait(executor, asio::deferred))
          .async_wait(condition, asio::use_awaitable);
    }
  };
  auto done = asio::co_spawn(strand, consumer(rx, taken, on_strand), asio::use_future);
  // One item at a time, each pushed once the one before was taken: every item is a wake-up,
  // racing the consumer's timer.
  std::jthread producer([&, sender = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      while (taken.load() < i) std::this_thread::yield();
      EXPECT_EQ(sender.push(i), PushResult::ok);
    }
    sender = {};
  });
  std::jthread first([&] { io.run(); }), second([&] { io.run(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto got = done.get();
  ASSERT_EQ(got.size(), std::size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(off_strand.load(), 0);
}

TEST(Notify, PermitsCollapseAndWaitsCanBeCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Notify notify;
  for (int i = 0; i < 10; ++i) notify.notify();
  auto outcome = run(io, [](Notify& n) -> asio::awaitable<std::string> {
    co_await n.async_wait(asio::use_awaitable);  // the one stored permit
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // No second permit: the timer wins and the wait is cancelled.
    auto r = co_await (n.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0 ? "woken" : "cancelled";
  }(notify));
  EXPECT_EQ(outcome, "cancelled");
  // The cancelled wait left no waiter behind: a notification is kept as a permit.
  notify.notify();
  EXPECT_EQ(run(io, [](Notify& n) -> asio::awaitable<std::string> {
              co_await n.async_wait(asio::use_awaitable);
              co_return "woken";
            }(notify)),
            "woken");
}

}  // namespace
}  // namespace korvane::media
