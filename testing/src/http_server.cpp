/*
 * Runs a small HTTP/1.1 server, plain or with TLS, that records requests and sends replies chosen
 * by a test. One private thread runs an accept loop and a coroutine for each connection, which
 * reads a request, asks next_reply for the answer and then writes it, holds it back or closes.
 * Queued replies come first, then the handler, then a 404. The queue, handler, records and
 * connection count are shared with the test under Impl's mutex, while the TLS settings and the
 * acceptor are prepared before the thread starts.
 */
#include "korvane/testing/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <mutex>
#include <thread>

#include "korvane/testing/test_certs.hpp"
#include "server_setup.hpp"

namespace korvane::testing {
namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// Folds ASCII letters alone, without regard to the locale, as header names need.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the head of a request; false for a malformed one.
bool parse_head(std::string_view head, RecordedRequest& req) {
  // The head comes without its closing blank line, so a request without headers has no line break
  // at all.
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The first and last spaces bound the target: in "GET /x HTTP/1.1" they are at 3 and 6, which
  // leaves "/x". A line with a single space is refused.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    // After the last line this lies past the end of the head, which stops the loop.
    pos = end + 2;
    if (h.empty()) continue;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return true;
}

}  // namespace

// Gives the first match, whatever its case, or null. The pointer leads into this request and is
// valid as long as its headers are unchanged.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

namespace detail {

std::string format_reply(const Reply& r) {
  // Raw bytes go out untouched; status, headers and body are ignored.
  if (r.raw) return *r.raw;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Test\r\n";
  bool has_length = false;
  for (const auto& [name, value] : r.headers) {
    out += name + ": " + value + "\r\n";
    if (iequals(name, "content-length")) has_length = true;
  }
  // A length set by the test is kept even if it differs from the body. 204 and 304 replies have no
  // body, so none is added for them.
  if (!has_length && r.status != 204 && r.status != 304) {
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += r.body;
  return out;
}

}  // namespace detail

Reply Reply::json(std::uint16_t status, std::string body) {
  return text(status, "application/json", std::move(body));
}

Reply Reply::text(std::uint16_t status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply Reply::empty(std::uint16_t status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::redirect(std::uint16_t status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Ends the connection without sending a byte.
Reply Reply::close_connection() {
  Reply r;
  r.action = Action::close;
  return r;
}

// Sends nothing but keeps the connection open, so that a client runs into its own timeout.
Reply Reply::never() {
  Reply r;
  r.action = Action::silent;
  return r;
}

struct TestHttpServer::Impl {
  Tls tls;
  Family family;
  // Declared before io so that connections still held by io are torn down first.
  std::optional<asio::ssl::context> ssl;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  std::deque<Reply> queue;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;

  // The request is recorded before a reply is chosen, so a test sees it even if it then gets no
  // answer.
  Reply next_reply(const RecordedRequest& req) {
    std::unique_lock lock(mutex);
    requests.push_back(req);
    if (!queue.empty()) {
      Reply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    // The handler is copied and called without the lock, so it may use the server's own methods,
    // such as push. It runs on the server's thread, and other connections wait until it returns.
    Handler h = handler;
    lock.unlock();
    if (h) return h(req);
    return Reply::empty(404);
  }

  // Serves requests on one connection until either side ends it; works alike for a plain socket
  // and a TLS stream. Bytes beyond the current request stay in the buffer and begin the next one.
  template <class Stream>
  awaitable<void> serve(Stream& stream, std::size_t connection) {
    std::string buffer;
    for (;;) {
      std::size_t head_len;
      while ((head_len = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Anything but a request line (a TLS handshake, say) ends the connection at once.
        if (!buffer.empty() && (buffer[0] < 'A' || buffer[0] > 'Z')) co_return;
        char chunk[4096];
        // A peer that closes makes this throw, and connection catches it.
        std::size_t n = co_await stream.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        buffer.append(chunk, n);
      }
      // Now counts the blank line too, so that the erase below removes it; the parser gets the
      // head without these four bytes.
      head_len += 4;
      RecordedRequest req;
      req.connection = connection;
      if (!parse_head(std::string_view(buffer).substr(0, head_len - 4), req)) co_return;
      buffer.erase(0, head_len);
      std::size_t length = 0;
      // Without this header the body is taken as empty. A value that is not a number throws and so
      // ends the connection.
      if (const auto* cl = req.header("content-length")) length = std::stoul(*cl);
      // Part of the body may have arrived with the head: with a length of 10 and 4 bytes buffered,
      // exactly 6 more are read.
      if (buffer.size() < length) {
        co_await asio::async_read(stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()),
                                  asio::use_awaitable);
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
      bool close_after = false;
      if (const auto* c = req.header("connection")) close_after = iequals(*c, "close");

      Reply reply = next_reply(req);
      // The delay comes before the action is looked at, so closing can be delayed as well. Waiting
      // on a timer leaves the thread free for other connections.
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(stream.get_executor(), reply.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (reply.action == Reply::Action::close) co_return;
      if (reply.action == Reply::Action::silent) {
        // Hold the connection until the server stops.
        asio::steady_timer timer(stream.get_executor(), std::chrono::hours(24));
        co_await timer.async_wait(asio::use_awaitable);
        co_return;
      }
      if (co_await detail::write_reply(stream, reply)) co_return;
      // A raw reply may not show the client where it ends, so closing marks the end.
      if (close_after || reply.raw) co_return;
    }
  }

  awaitable<void> connection(tcp::socket socket, std::size_t index) {
    try {
      if (tls == Tls::none) {
        co_await serve(socket, index);
      } else {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve(stream, index);
      }
    } catch (const std::exception&) {
      // The peer went away or the handshake failed; the connection just ends.
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        // Numbers start at 1 and are given at accept, so a connection whose handshake fails counts
        // too.
        index = ++connections;
      }
      // Runs on its own, so a slow or silent connection does not hold up the next accept.
      asio::co_spawn(io, connection(std::move(socket), index), asio::detached);
    }
  }
};

TestHttpServer::TestHttpServer(Tls tls, Family family) : impl_(std::make_shared<Impl>()) {
  impl_->tls = tls;
  impl_->family = family;
  // TLS and the listener are set up before the thread starts, as it reads them without the lock;
  // when the constructor returns, port is known and clients can connect.
  detail::load_server_tls(impl_->ssl, tls);
  detail::listen_on_loopback(impl_->acceptor, family);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  // Ends run even with connections still held open; without it the accept loop would keep the join
  // waiting.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestHttpServer::origin() const {
  // An IPv6 address needs brackets in a URL to set it apart from the port.
  std::string host = impl_->family == Family::v4 ? "127.0.0.1" : "[::1]";
  return std::string(impl_->tls == Tls::none ? "http://" : "https://") + host + ":" + std::to_string(port());
}

// Used for requests that find the queue empty.
void TestHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// One queued reply answers one request, in the order pushed, whichever connection it comes from.
void TestHttpServer::push(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(reply));
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t TestHttpServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace korvane::testing
