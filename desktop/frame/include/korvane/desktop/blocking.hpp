#pragma once

// Blocking work for asynchronous commands: a job that may block for a long time (a D-Bus round
// trip, the desktop portal's picker) runs on a thread of its own, and the command awaits its
// result without holding a worker of the runtime meanwhile.

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::desktop {

template <class Job>
using BlockingResult = std::expected<std::invoke_result_t<Job&>, std::string>;

// Runs `job` on a new thread and completes on the awaiting coroutine's executor with its
// result, or with the text of why the job failed (no thread could be started, or it threw).
// The runtime must outlive the job.
template <class Job>
boost::asio::awaitable<BlockingResult<Job>> run_blocking(Job job) {
  using Result = BlockingResult<Job>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
      [](auto handler, Job work) {
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto finish = [](auto h, auto g, Result r) {
          auto ex = g.get_executor();
          boost::asio::post(ex, [h = std::move(h), g = std::move(g), r = std::move(r)]() mutable {
            std::move(h)(std::move(r));
          });
        };
        // The handler and the guard move into the thread only once it exists.
        struct Pending {
          decltype(handler) h;
          decltype(guard) g;
          Job work;
        };
        auto pending = std::make_unique<Pending>(Pending{std::move(handler), std::move(guard), std::move(work)});
        try {
          std::thread([p = pending.get(), finish] {
            std::unique_ptr<Pending> owned(p);
            Result r = [&]() -> Result {
              try {
                if constexpr (std::is_void_v<std::invoke_result_t<Job&>>) {
                  owned->work();
                  return {};
                } else {
                  return owned->work();
                }
              } catch (const std::exception& e) {
                return std::unexpected(std::string(e.what()));
              }
            }();
            finish(std::move(owned->h), std::move(owned->g), std::move(r));
          }).detach();
          (void)pending.release();
        } catch (const std::system_error& e) {
          finish(std::move(pending->h), std::move(pending->g), Result(std::unexpected(e.code().message())));
        }
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace korvane::desktop
