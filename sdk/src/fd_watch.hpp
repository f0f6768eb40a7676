#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>

namespace korvane::sdk::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Watches a descriptor owned by a C library (libcurl, c-ares) on a strand. Readiness is
// reported level-triggered: a descriptor still readable after the callback is reported
// again, since Asio's edge-triggered reactor would otherwise miss data the library left.
// The descriptor is never closed here.
class FdWatch {
 public:
  using Callback = std::function<void(bool readable, bool writable, bool error)>;

  FdWatch(Strand strand, int fd, Callback callback);
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  void want(bool read, bool write);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvane::sdk::detail
