#pragma once

// Runs one coroutine to its end on a context that nothing else runs, and gives its result; the
// context can run the next one afterwards.

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace korvane::testing {

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

}  // namespace korvane::testing
