#include "korvane/testing/instance_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "korvane/testing/test_certs.hpp"
#include "server_setup.hpp"

namespace korvane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Takes frames from next() and drops those that are not text. The deadline is fixed once, so a
// skipped frame does not restart the wait: with 500 ms and a binary frame after 200 ms, about 300
// ms are left for the text.
std::optional<std::string> GatewayConnection::next_text(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    // The cast truncates toward zero, so a timeout of 0 still gives one look at the queue instead
    // of failing at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() < 0) return std::nullopt;
    auto f = next(left);
    if (!f) return std::nullopt;
    if (f->opcode == 1) return std::move(f->payload);
  }
}

namespace {

// Computes the Sec-WebSocket-Accept value: the SHA-1 of the client's key joined with the fixed
// GUID of the WebSocket standard, in Base64. A client refuses the upgrade when it differs.
std::string websocket_accept(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // Base64 turns the 20 digest bytes into 4 * 7 = 28 characters; the extra byte is for the
  // terminating null that EVP_EncodeBlock writes but does not count in n.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A server frame: never masked.
std::string frame(std::uint8_t opcode, const std::string& payload) {
  std::string out;
  // The top bit marks the final fragment, so whatever is sent here is a whole message in one
  // frame; a text starts with 0x81.
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  // The length takes the shortest of three forms: 125 fits in the second byte, 300 becomes 126
  // followed by 01 2C, and 65536 becomes 127 followed by eight bytes, highest first.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  return out + payload;
}

// The status code goes first in network byte order, then the reason: 1000 gives the bytes 03 E8.
std::string close_payload(std::uint16_t code, const std::string& reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  return p + reason;
}

// What the test threads and the server thread both touch; hold the mutex for every field. The
// server and its sessions own it together.
struct Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  GatewayScript script;
  TestHttpServer::Handler rest;
  std::vector<RecordedRequest> rest_requests;
  // Upgraded connections that next_connection() has not handed out yet. The strong pointer keeps a
  // session whose coroutine has already ended, so a test can still read the frames it received.
  std::deque<std::shared_ptr<GatewayConnection>> fresh;
  // Weak, so the list keeps no session alive; restart() skips the dead entries and empties it.
  std::vector<std::weak_ptr<GatewayConnection>> open;
  // The connections that were answered with a ready, each with its identify: what broadcast()
  // reaches.
  struct Ready {
    std::weak_ptr<GatewayConnection> connection;
    std::string identify;
  };
  std::vector<Ready> ready;
  std::size_t tcp = 0;
};

// The connection over a plain or TLS stream; all I/O runs on the server's thread.
template <class Stream>
class Session final : public GatewayConnection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, std::shared_ptr<Shared> shared) : stream_(std::move(stream)), shared_(std::move(shared)) {}

  // The TCP socket itself, also below TLS. The constexpr branch is needed because a plain socket
  // has no next_layer().
  tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) return stream_;
    else return stream_.next_layer();
  }

  asio::awaitable<void> run() {
    // The accept loop drops its pointer right after spawning, so this one keeps the session alive
    // while the coroutine is suspended.
    auto self = this->shared_from_this();
    error_code ec;
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return mark_gone();
    }
    // One round for each request on a kept-alive connection. The parser is new each time, but
    // buffer_ stays, because it may already hold the start of what follows.
    for (;;) {
      // Uploads of tens of megabytes, as a server takes them.
      http::request_parser<http::string_body> parser;
      // 256 << 20 is 268435456 bytes; Beast's default limit for a request body is far lower and
      // would fail large uploads.
      parser.body_limit(std::uint64_t{256} << 20);
      co_await http::async_read(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return mark_gone();
      http::request<http::string_body> req = parser.release();
      // Both must match. The target is compared whole, so /gateway with a query string is answered
      // as an ordinary request.
      const bool upgrade = req.target() == "/gateway" &&
                           boost::beast::iequals(req[http::field::upgrade], "websocket");
      if (upgrade) {
        co_await gateway(req);
        co_return;
      }
      co_await answer_rest(req, ec);
      // answer_rest() also sets ec on purpose when the reply asks for the connection to end, so
      // this is not only the path for network errors.
      if (ec) co_return mark_gone();
    }
  }

  // Pings and pongs never show up here, as gateway() deals with them itself; a close does, with
  // opcode 8. A connection that has ended does not cut the wait short, but frames queued before
  // its end can still be taken.
  std::optional<ClientFrame> next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->changed.wait_for(lock, timeout, [&] { return !received_.empty(); })) return std::nullopt;
    ClientFrame f = std::move(received_.front());
    received_.pop_front();
    return f;
  }
  // The send methods only hand a finished frame to write() and return before it is on the wire, so
  // they can be called from a test thread.
  void send_text(std::string text) override { write(frame(1, text)); }
  void send_binary(std::string data) override { write(frame(2, data)); }
  void send_ping(std::string data) override { write(frame(9, data)); }
  void send_pong(std::string data) override { write(frame(10, data)); }
  void send_close(std::uint16_t code, std::string reason) override {
    // Set before the frame is queued, so that gateway() does not echo a second close when the
    // client's answer arrives.
    sent_close_ = true;
    write(frame(8, close_payload(code, reason)));
  }
  void send_close_without_payload() override {
    sent_close_ = true;
    write(frame(8, ""));
  }
  void send_close_and_drop(std::uint16_t code, std::string reason) override {
    send_close(code, std::move(reason));
    // Posted after the close frame's own post, so the frame is already queued or written when the
    // flag is looked at. With a write under way, write_next() closes the socket once the queue is
    // empty.
    asio::post(socket().get_executor(), [self = this->shared_from_this()] {
      self->drop_after_writes_ = true;
      if (!self->writing_) self->drop_now();
    });
  }
  // Ends only the sending direction, after all queued frames; the client can still send and
  // gateway() goes on reading.
  void end_stream() override {
    asio::post(socket().get_executor(), [self = this->shared_from_this()] {
      self->shutdown_after_writes_ = true;
      if (!self->writing_) self->shutdown_now();
    });
  }
  void reset() override {
    asio::post(socket().get_executor(), [self = this->shared_from_this()] {
      error_code ignored;
      // A linger time of zero makes close() send a TCP reset and discard unsent data instead of
      // ending the stream in order.
      self->socket().set_option(asio::socket_base::linger(true, 0), ignored);
      self->socket().close(ignored);
    });
  }
  // Gone means the coroutine stopped reading, be it for a failed read or a finished close. Returns
  // true at once if that has already happened, false when the time runs out.
  bool wait_gone(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] { return gone_; });
  }
  std::size_t pongs() const override {
    std::lock_guard lock(shared_->mutex);
    return pongs_;
  }
  HeaderList request_headers() const override {
    std::lock_guard lock(shared_->mutex);
    return headers_;
  }

 private:
  void mark_gone() {
    std::lock_guard lock(shared_->mutex);
    gone_ = true;
    shared_->changed.notify_all();
  }

  void shutdown_now() {
    error_code ignored;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      // A TLS stream ends cleanly with its close_notify.
      stream_.async_shutdown([self = this->shared_from_this()](error_code) {
        error_code e;
        self->socket().shutdown(tcp::socket::shutdown_send, e);
      });
    }
  }

  void drop_now() {
    error_code ignored;
    socket().close(ignored);
  }

  // Moves the work to the server thread, so out_ and the flags beside it need no lock. The
  // captured pointer keeps the session alive until the post has run.
  void write(std::string bytes) {
    asio::post(socket().get_executor(), [self = this->shared_from_this(), bytes = std::move(bytes)]() mutable {
      self->out_.push_back(std::move(bytes));
      // Only one async_write may be under way on a stream; if one is, its handler picks up the new
      // entry.
      if (!self->writing_) self->write_next();
    });
  }

  // Writes the front entry and calls itself from the handler until the queue is empty, then
  // carries out a close or shutdown that was waiting.
  void write_next() {
    if (out_.empty()) {
      writing_ = false;
      if (drop_after_writes_) drop_now();
      else if (shutdown_after_writes_) shutdown_now();
      return;
    }
    writing_ = true;
    // The buffer points into the front string, which therefore stays in the deque until the
    // handler runs; push_back on a deque does not move existing elements.
    asio::async_write(stream_, asio::buffer(out_.front()), [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->out_.pop_front();
      if (ec) {
        self->out_.clear();
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  // Records the request, asks the handler for a reply and acts it out. On return ec decides the
  // connection's fate: clear means that run() reads the next request, set means that it ends.
  asio::awaitable<void> answer_rest(const http::request<http::string_body>& req, error_code& ec) {
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& h : req) rec.headers.emplace_back(std::string(h.name_string()), std::string(h.value()));
    rec.body = req.body();
    TestHttpServer::Handler handler;
    {
      // The handler is copied and called after the lock is released, so it may itself call server
      // methods that lock the mutex. It runs on the server thread, so a handler that blocks holds
      // up every connection.
      std::lock_guard lock(shared_->mutex);
      shared_->rest_requests.push_back(rec);
      handler = shared_->rest;
    }
    Reply reply = handler ? handler(rec) : Reply::empty(404);
    if (reply.delay.count() > 0) {
      // A timer rather than a sleep, so other connections go on during the delay.
      asio::steady_timer timer(socket().get_executor(), reply.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reply.action == Reply::Action::close) {
      ec = asio::error::eof;
      co_return;
    }
    if (reply.action == Reply::Action::silent) {
      // Holds the request until the server ends.
      asio::steady_timer never(socket().get_executor(), asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      ec = asio::error::eof;
      co_return;
    }
    // Raw, paced and stalling answers as the plain test server writes them; a raw one ends the
    // connection.
    if (reply.raw || reply.piece != 0 || reply.stall_after) {
      // write_reply() reports errors by exception, while run() expects them in ec. A paced answer
      // that was written in full leaves ec clear and the connection open.
      try {
        const bool stalled = co_await detail::write_reply(stream_, reply);
        if (stalled || reply.raw) ec = asio::error::eof;
      } catch (const boost::system::system_error& e) {
        ec = e.code();
      }
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    // set() replaces a field of the same name, so of repeated headers only the last one is sent.
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.body() = reply.body;
    // Sets Content-Length from the body, which tells the client where this response ends on a
    // connection that stays open.
    res.prepare_payload();
    // Goes past the out_ queue. Nothing else writes at this stage, because test threads get hold
    // of a session only after its upgrade.
    co_await http::async_write(stream_, res, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Reads exactly n bytes, first from what the HTTP reader buffered.
  asio::awaitable<bool> read_exact(std::string& out, std::size_t n) {
    out.resize(n);
    // With n = 4 and 3 bytes buffered, 3 are copied and 1 is read from the stream. An n of 0
    // succeeds without reading, as for an empty payload.
    std::size_t have = std::min(n, buffer_.size());
    asio::buffer_copy(asio::buffer(out.data(), have), buffer_.data());
    buffer_.consume(have);
    if (have == n) co_return true;
    error_code ec;
    co_await asio::async_read(stream_, asio::buffer(out.data() + have, n - have),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  asio::awaitable<void> gateway(const http::request<http::string_body>& req) {
    {
      // Stored before the connection enters fresh, so a test that takes it finds the headers
      // complete.
      std::lock_guard lock(shared_->mutex);
      for (const auto& h : req) headers_.emplace_back(std::string(h.name_string()), std::string(h.value()));
    }
    // Sent through the same queue as the frames and queued before the connection is published, so
    // no frame can overtake the 101 response.
    write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
          websocket_accept(std::string(req[http::field::sec_websocket_key])) + "\r\n\r\n");
    GatewayScript script;
    {
      std::lock_guard lock(shared_->mutex);
      // This connection keeps its copy; a later set_script() affects only later upgrades.
      script = shared_->script;
      shared_->fresh.push_back(this->shared_from_this());
      shared_->open.push_back(this->shared_from_this());
      shared_->changed.notify_all();
    }
    if (script.hello) send_text(*script.hello);
    bool identified = false;
    std::string message;
    std::size_t frames = 0;
    std::uint8_t message_op = 0;
    for (;;) {
      std::string head;
      if (!co_await read_exact(head, 2)) break;
      const bool fin = (head[0] & 0x80) != 0;
      const std::uint8_t op = head[0] & 0x0F;
      // The top bit, which marks a masked frame, is cut off; the values 126 and 127 announce a
      // longer length field.
      std::uint64_t len = static_cast<std::uint8_t>(head[1]) & 0x7F;
      std::string ext;
      if (len == 126 || len == 127) {
        if (!co_await read_exact(ext, len == 126 ? 2 : 8)) break;
        len = 0;
        // Builds the number from the highest byte down: 01 2C gives 1 * 256 + 44 = 300.
        for (char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
      }
      std::string mask, payload;
      // Four mask bytes are read for each frame, even an empty one, since WebSocket clients must
      // mask what they send.
      if (!co_await read_exact(mask, 4) || !co_await read_exact(payload, len)) break;
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      // A ping may arrive between the fragments of a message; answering it here leaves the
      // collected part untouched.
      if (op == 9) {
        send_pong(payload);
        continue;
      }
      // Only counted. Nobody is notified, so a test has to poll pongs().
      if (op == 10) {
        std::lock_guard lock(shared_->mutex);
        ++pongs_;
        continue;
      }
      // Continuation frames carry opcode 0, so the message keeps the type of its first frame.
      if (op != 0) message_op = op;
      message += payload;
      ++frames;
      if (!fin && op != 8) continue;
      // A text sent in three fragments becomes one entry with the joined payload and a frame count
      // of 3.
      ClientFrame f{message_op, std::move(message), frames, Clock::now()};
      message.clear();
      frames = 0;
      // Compares the raw text, so the client must write op first and without spaces for the
      // heartbeat to be noticed.
      const bool heartbeat = f.opcode == 1 && f.payload.starts_with(R"({"op":"heartbeat")");
      // The first text message counts as the identify, whatever it contains.
      const bool first_text = f.opcode == 1 && !identified;
      if (first_text) identified = true;
      const bool close = f.opcode == 8;
      // Copied out before f is moved into the queue. Only the two code bytes are echoed, not the
      // reason; a close without a code gives an empty string.
      const std::string close_echo = close ? f.payload.substr(0, 2) : std::string();
      const std::string identify = first_text ? f.payload : std::string();
      {
        std::lock_guard lock(shared_->mutex);
        received_.push_back(std::move(f));
        shared_->changed.notify_all();
      }
      if (first_text) {
        std::optional<std::string> answer = script.ready;
        // The callback takes precedence over the fixed ready text, and by returning nothing it
        // leaves the identify unanswered.
        if (script.on_identify) answer = script.on_identify(identify);
        if (answer) send_text(*answer);
        // Sent whatever the answer was, even if there was none.
        for (const auto& m : script.after_ready) send_text(m);
        // Only a connection that got a ready is entered for broadcast(), and only after the frames
        // above are queued, so a broadcast comes behind them.
        if (answer && answer->starts_with(R"({"op":"ready")")) {
          std::lock_guard lock(shared_->mutex);
          shared_->ready.push_back({this->shared_from_this(), identify});
        }
      }
      if (heartbeat && script.ack_heartbeats) send_text(R"({"op":"heartbeat_ack"})");
      if (close) {
        // The server ends the TCP connection once the closing handshake is done.
        if (!sent_close_) write(frame(8, close_echo));
        // Posted after the echo, so the close frame leaves before the stream ends.
        end_stream();
        break;
      }
    }
    mark_gone();
  }

  Stream stream_;
  std::shared_ptr<Shared> shared_;
  boost::beast::flat_buffer buffer_;
  // This queue and the three flags below it belong to the server thread alone.
  std::deque<std::string> out_;
  bool writing_ = false;
  bool shutdown_after_writes_ = false;
  bool drop_after_writes_ = false;
  // Atomic because test threads set it through the send methods while gateway() reads it on the
  // server thread.
  std::atomic<bool> sent_close_{false};
  // Guarded by shared_->mutex.
  std::deque<ClientFrame> received_;
  std::size_t pongs_ = 0;
  bool gone_ = false;
  HeaderList headers_;
};

}  // namespace

struct LocalInstanceServer::Impl {
  Tls tls = Tls::none;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // Its presence makes accept_loop() choose the TLS session.
  std::optional<asio::ssl::context> ssl;
  // Declared after ssl and shared and therefore destroyed before them: that frees suspended
  // coroutines, whose sessions still use both.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(shared->mutex);
        // Counted before any handshake, so a connection that fails in TLS is included.
        ++shared->tcp;
      }
      if (ssl) {
        auto session = std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(
            asio::ssl::stream<tcp::socket>(std::move(s), *ssl), shared);
        asio::co_spawn(io, session->run(), asio::detached);
      } else {
        auto session = std::make_shared<Session<tcp::socket>>(std::move(s), shared);
        asio::co_spawn(io, session->run(), asio::detached);
      }
    }
  }
};

// The socket listens before the thread starts, so port() and origin() can be used as soon as the
// constructor returns.
LocalInstanceServer::LocalInstanceServer(Tls tls, std::uint16_t port) : impl_(std::make_shared<Impl>()) {
  impl_->tls = tls;
  detail::load_server_tls(impl_->ssl, tls);
  detail::listen_on_loopback(impl_->acceptor, Family::v4, port);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

LocalInstanceServer::~LocalInstanceServer() {
  // Makes run() return without finishing the coroutines; after the join no other thread works on
  // the sessions.
  impl_->io.stop();
  impl_->thread.join();
  // Connections nobody took hold the shared state that holds them.
  std::deque<std::shared_ptr<GatewayConnection>> untaken;
  {
    std::lock_guard lock(impl_->shared->mutex);
    // Taken out under the lock but released after it, while the io_context still exists.
    untaken.swap(impl_->shared->fresh);
  }
}

std::uint16_t LocalInstanceServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LocalInstanceServer::origin() const {
  return std::string(impl_->tls == Tls::none ? "http://" : "https://") + "127.0.0.1:" + std::to_string(port());
}

void LocalInstanceServer::set_script(GatewayScript script) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->script = std::move(script);
}

void LocalInstanceServer::set_rest_handler(TestHttpServer::Handler handler) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->rest = std::move(handler);
}

// Hands out connections in the order of their upgrades, each one once; null when the time runs
// out.
std::shared_ptr<GatewayConnection> LocalInstanceServer::next_connection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->shared->mutex);
  if (!impl_->shared->changed.wait_for(lock, timeout, [&] { return !impl_->shared->fresh.empty(); })) return nullptr;
  auto c = std::move(impl_->shared->fresh.front());
  impl_->shared->fresh.pop_front();
  return c;
}

// Cuts all gateway connections the way a crashed server would, while the listener, the script and
// the recorded requests stay.
void LocalInstanceServer::restart() {
  std::vector<std::shared_ptr<GatewayConnection>> open;
  {
    std::lock_guard lock(impl_->shared->mutex);
    for (auto& weak : impl_->shared->open) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    impl_->shared->open.clear();
    impl_->shared->ready.clear();
    // Untaken connections are from before the restart, so next_connection() must not return them.
    // The local list already holds the living ones, so this destroys none of them under the lock.
    impl_->shared->fresh.clear();
  }
  for (auto& c : open) c->reset();
}

void LocalInstanceServer::broadcast(const std::string& text) { broadcast(text, {}); }

void LocalInstanceServer::broadcast(const std::string& text, const std::function<bool(const std::string&)>& reaches) {
  std::vector<std::shared_ptr<GatewayConnection>> ready;
  {
    std::lock_guard lock(impl_->shared->mutex);
    auto& list = impl_->shared->ready;
    std::erase_if(list, [](const auto& r) { return r.connection.expired(); });
    for (auto& r : list) {
      // An empty function lets everyone through. The filter runs under the mutex, so it must not
      // call server methods that lock it.
      if (reaches && !reaches(r.identify)) continue;
      if (auto c = r.connection.lock()) ready.push_back(std::move(c));
    }
  }
  for (auto& c : ready) c->send_text(text);
}

std::size_t LocalInstanceServer::tcp_connections() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->tcp;
}

std::vector<RecordedRequest> LocalInstanceServer::rest_requests() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->rest_requests;
}

std::string LocalInstanceServer::hello(std::uint64_t heartbeat_interval_ms, std::uint64_t protocol_version) {
  return R"({"op":"hello","d":{"protocol_version":)" + std::to_string(protocol_version) +
         R"(,"heartbeat_interval_ms":)" + std::to_string(heartbeat_interval_ms) + "}}";
}

// The snapshot goes in unescaped and must already be valid JSON; the same holds for the event,
// snapshot and reason in the functions below.
std::string LocalInstanceServer::ready(std::uint64_t user, const std::string& snapshot) {
  return R"({"op":"ready","d":{"user":)" + std::to_string(user) + R"(,"snapshot":)" + snapshot + "}}";
}

std::string LocalInstanceServer::dispatch(std::uint64_t seq, const std::string& event) {
  return R"({"op":"dispatch","d":{"seq":)" + std::to_string(seq) + R"(,"event":)" + event + "}}";
}

std::string LocalInstanceServer::resync(const std::string& snapshot) {
  return R"({"op":"resync","d":{"snapshot":)" + snapshot + "}}";
}

std::string LocalInstanceServer::invalid_session(const std::string& reason_json) {
  return R"({"op":"invalid_session","d":{"reason":)" + reason_json + "}}";
}

// A plain text search, not a JSON parser: {"token":"abc"} gives abc, while a space after the colon
// or a missing closing quote gives an empty string. Escapes are not decoded.
std::string LocalInstanceServer::identify_token(const std::string& identify) {
  const std::string key = R"("token":")";
  const auto at = identify.find(key);
  if (at == std::string::npos) return {};
  const auto begin = at + key.size();
  const auto end = identify.find('"', begin);
  return end == std::string::npos ? std::string() : identify.substr(begin, end - begin);
}

// A fixed community for ready() and resync(): role 1, text channel 10 and voice channel 11 in
// category 1, and users 1 and 4, of whom only user 1 has a role. Events built for it must use
// these ids.
std::string LocalInstanceServer::snapshot() {
  return R"({"name":"Hafen","owner":1,"default_role":1,)"
         R"("roles":[{"id":1,"name":"Alle","color":null,"position":0,"permissions":1}],)"
         R"("categories":[{"id":1,"name":"Allgemein","position":0}],)"
         R"("channels":[{"id":10,"name":"plaudern","category":1,"overrides":[],"kind":"text","position":0},)"
         R"({"id":11,"name":"Sprechraum","category":1,"overrides":[],"kind":"voice","position":1}],)"
         R"("members":[{"user":1,"assignments":[{"role":1,"scope":{"type":"server"}}],"profile":{"username":"anna","bot":false}},)"
         R"({"user":4,"assignments":[],"profile":{"username":"ben","bot":false}}],)"
         R"("voice_states":[]})";
}

}  // namespace korvane::testing
