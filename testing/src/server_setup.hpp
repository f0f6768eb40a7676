#pragma once

// Set-up shared by the loopback servers: the TLS context with the test certificate of a kind,
// and a listening acceptor on a loopback port (ephemeral unless one is given).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <optional>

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

}  // namespace korvane::testing::detail
