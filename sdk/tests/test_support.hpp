#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "korvane/sdk/http.hpp"
#include "korvane/sdk/sdk_error.hpp"
#include "korvane/sdk/log.hpp"
#include "korvane/testing/test_certs.hpp"

namespace korvane::sdk {

inline void PrintTo(const SdkError& e, std::ostream* os) {
  *os << "SdkError(" << static_cast<int>(e.kind) << ", \"" << e.text() << "\")";
}

}  // namespace korvane::sdk

namespace korvane::sdk::test {

// The client configuration of the tests: the test CA trusted, no proxy from the environment.
inline HttpConfig test_config() {
  HttpConfig c;
  c.extra_ca_pem = testing::test_certs().ca.cert_pem;
  c.proxy_from_environment = false;
  // Many TLS handshakes at once on a loaded machine may take longer than a real client waits;
  // only a broken server reaches this.
  c.connect_timeout = std::chrono::minutes(2);
  return c;
}

// A loopback port on which nothing listens.
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Collects the sdk's DEBUG lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    set_debug_sink([this](std::string_view target, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(target) + ": " + std::string(text));
    });
  }
  ~LogCapture() { set_debug_sink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A test with one io_context that runs coroutines to completion.
class AsyncTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr error;
    boost::asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T v) {
      error = e;
      out.emplace(std::move(v));
    });
    io_.restart();
    while (!out && io_.run_one() > 0) {
    }
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  boost::asio::io_context io_;
};

}  // namespace korvane::sdk::test
