/*
 * Answers DNS queries over UDP on the IPv4 loopback with records chosen by a test. A coroutine on
 * a private thread receives a datagram, parses its first question, logs name and type, and sends
 * what respond builds for the current mode. Mode, records and logs are shared with the test's
 * thread under Impl's mutex. The socket is bound while Impl is constructed, so the port is known
 * before the thread starts.
 */
#include "korvane/testing/dns_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <mutex>
#include <optional>
#include <thread>

namespace korvane::testing {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// What respond needs from a query; question_end is the offset just past the first question,
// counted from the start of the datagram.
struct Query {
  std::uint16_t id = 0;
  std::string name;  // with final dot
  std::uint16_t type = 0;
  std::size_t question_end = 0;
};

std::optional<Query> parse_query(const std::uint8_t* p, std::size_t n) {
  // A DNS header is 12 bytes long, and the question starts right after it.
  if (n < 12) return std::nullopt;
  Query q;
  q.id = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  std::size_t pos = 12;
  // Each label is a length byte followed by its characters: 3 "foo" 2 "de" 0 becomes "foo.de.".
  for (;;) {
    if (pos >= n) return std::nullopt;
    std::size_t len = p[pos++];
    if (len == 0) break;
    // A label holds at most 63 bytes; larger values, compression pointers among them, are refused.
    if (len > 63 || pos + len > n) return std::nullopt;
    q.name.append(reinterpret_cast<const char*>(p + pos), len);
    q.name += '.';
    pos += len;
  }
  if (q.name.empty()) q.name = ".";
  // Type and class take two bytes each; the class is not examined.
  if (pos + 4 > n) return std::nullopt;
  q.type = static_cast<std::uint16_t>(p[pos] << 8 | p[pos + 1]);
  q.question_end = pos + 4;
  return q;
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// Writes the labels and the closing zero byte. "foo.de" and "foo.de." give the same bytes, and "."
// gives the zero byte alone.
void put_name(std::string& out, std::string_view name) {
  while (!name.empty() && name != ".") {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out += static_cast<char>(label.size());
    out += label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out += '\0';
}

}  // namespace

struct TestDnsServer::Impl {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;

  mutable std::mutex mutex;
  Mode mode = Mode::answer;
  std::vector<DnsRecord> records;
  std::vector<std::string> names;
  std::vector<std::uint16_t> types;

  std::string respond(const std::uint8_t* p, const Query& q) {
    std::lock_guard lock(mutex);
    names.push_back(q.name);
    types.push_back(q.type);
    // The query is logged by now, so a silent server still shows what it was asked; the empty
    // string tells loop to send nothing.
    if (mode == Mode::silent) return {};
    std::string out;
    put16(out, q.id);
    std::uint8_t rd = p[2] & 0x01;
    out += static_cast<char>(0x84 | rd);                                 // QR, AA, RD copied
    out += static_cast<char>(0x80 | (mode == Mode::nxdomain ? 3 : 0));  // RA, RCODE
    // The four counts: one question, the answers, then no authority and no additional records.
    put16(out, 1);
    put16(out, mode == Mode::answer ? static_cast<std::uint16_t>(records.size()) : 0);
    put16(out, 0);
    put16(out, 0);
    // The question is echoed byte for byte, so its name sits at offset 12, where the pointers
    // below refer.
    out.append(reinterpret_cast<const char*>(p + 12), q.question_end - 12);
    if (mode != Mode::answer) return out;
    for (const auto& r : records) {
      out += static_cast<char>(0xC0);  // pointer to the question name
      out += static_cast<char>(12);
      // 33 is SRV and 16 is TXT; then come class IN and a TTL of 60 seconds, written as two 16-bit
      // halves.
      put16(out, r.type == DnsRecord::Type::srv ? 33 : 16);
      put16(out, 1);
      put16(out, 0);
      put16(out, 60);
      // Built apart because its length must be written before it.
      std::string rdata;
      if (r.type == DnsRecord::Type::srv) {
        put16(rdata, r.priority);
        put16(rdata, r.weight);
        put16(rdata, r.port);
        put_name(rdata, r.target);
      } else {
        rdata += static_cast<char>(r.target.size());
        rdata += r.target;
      }
      put16(out, static_cast<std::uint16_t>(rdata.size()));
      out += rdata;
    }
    return out;
  }

  asio::awaitable<void> loop() {
    std::array<std::uint8_t, 1500> buf{};
    for (;;) {
      udp::endpoint from;
      std::size_t n = co_await socket.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      auto q = parse_query(buf.data(), n);
      if (!q) continue;
      std::string out = respond(buf.data(), *q);
      if (out.empty()) continue;
      // With an error code a failed send loses one reply; without it the exception would end the
      // loop.
      boost::system::error_code ec;
      socket.send_to(asio::buffer(out), from, 0, ec);
    }
  }
};

TestDnsServer::TestDnsServer() : impl_(std::make_shared<Impl>()) {
  asio::co_spawn(impl_->io, impl_->loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TestDnsServer::~TestDnsServer() {
  // The receive loop would otherwise keep run going and the join waiting.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestDnsServer::port() const { return impl_->socket.local_endpoint().port(); }

std::string TestDnsServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

void TestDnsServer::answer(std::vector<DnsRecord> records) {
  std::lock_guard lock(impl_->mutex);
  // This also ends a silent or nxdomain mode set earlier.
  impl_->mode = Mode::answer;
  impl_->records = std::move(records);
}

void TestDnsServer::set_mode(Mode mode) {
  std::lock_guard lock(impl_->mutex);
  // The records are kept, so a later return to answer mode serves them again.
  impl_->mode = mode;
}

std::vector<std::string> TestDnsServer::queries() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->names;
}

std::vector<std::uint16_t> TestDnsServer::query_types() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->types;
}

}  // namespace korvane::testing
