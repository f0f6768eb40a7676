#pragma once

// Set-up shared by the loopback servers: the TLS context with the test certificate of a kind,
// and a listening acceptor on a loopback port (ephemeral unless one is given).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "korvane/testing/http_server.hpp"
#include "korvane/testing/test_certs.hpp"

namespace korvane::testing::detail {

inline void load_server_tls(std::optional<boost::asio::ssl::context>& ssl, Tls tls) {
  if (tls == Tls::none) return;
  const TestCerts& certs = test_certs();
  const KeyPair& pair = tls == Tls::good ? certs.good : tls == Tls::wrong_name ? certs.wrong_name : certs.self_signed;
  ssl.emplace(boost::asio::ssl::context::tls_server);
  ssl->use_certificate_chain(boost::asio::buffer(pair.cert_pem));
  ssl->use_private_key(boost::asio::buffer(pair.key_pem), boost::asio::ssl::context::pem);
}

inline void listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, Family family, std::uint16_t port = 0) {
  namespace ip = boost::asio::ip;
  ip::tcp::endpoint ep(family == Family::v4 ? ip::address(ip::address_v4::loopback())
                                            : ip::address(ip::address_v6::loopback()),
                       port);
  acceptor.open(ep.protocol());
  acceptor.set_option(ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
}

// The answer of a reply as written on the wire: its raw text, or status line, headers (with a
// Content-Length) and body.
std::string format_reply(const Reply& r);

// Writes a reply's answer as it asks: at once, in paced pieces, or only its first bytes and
// then nothing more for as long as the server runs (true: it stalled).
template <class Stream>
boost::asio::awaitable<bool> write_reply(Stream& stream, const Reply& reply) {
  namespace asio = boost::asio;
  std::string out = format_reply(reply);
  const bool stalls = reply.stall_after && *reply.stall_after < out.size();
  if (stalls) out.resize(*reply.stall_after);
  const std::size_t piece = reply.piece == 0 ? out.size() : reply.piece;
  for (std::size_t at = 0; at < out.size(); at += piece) {
    co_await asio::async_write(stream, asio::buffer(out.data() + at, std::min(piece, out.size() - at)),
                               asio::use_awaitable);
    if (reply.pace.count() > 0 && at + piece < out.size()) {
      asio::steady_timer timer(stream.get_executor(), reply.pace);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  if (stalls) {
    asio::steady_timer timer(stream.get_executor(), std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return stalls;
}

}  // namespace korvane::testing::detail
