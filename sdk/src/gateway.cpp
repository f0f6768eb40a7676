#include "korvane/sdk/gateway.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "korvane/sdk/log.hpp"
#include "tuple_awaitable.hpp"

namespace korvane::sdk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "korvane_sdk::gateway";

using IncomingChannel = asio::experimental::concurrent_channel<void(error_code, GatewayEvent)>;
using OutgoingChannel = asio::experimental::concurrent_channel<void(error_code, ClientMessage)>;

// The queues of one connection and the switch that cancels its task.
struct GatewayChannels {
  explicit GatewayChannels(asio::strand<asio::any_io_executor> s)
      : strand(s), incoming(s, gateway_incoming_capacity), outgoing(s, gateway_outgoing_capacity) {}
  asio::strand<asio::any_io_executor> strand;
  IncomingChannel incoming;
  OutgoingChannel outgoing;
  asio::cancellation_signal cancel;
};

std::string gateway_url(std::string_view base_url) {
  std::string url;
  if (base_url.starts_with("https://")) url = "wss://" + std::string(base_url.substr(8));
  else if (base_url.starts_with("http://")) url = "ws://" + std::string(base_url.substr(7));
  else url = std::string(base_url);
  return url + "/gateway";
}

namespace {

const std::string connection_closed = "Verbindung geschlossen";
const std::string no_answer = "Server antwortet nicht";

struct ParsedUrl {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;
  std::string authority;  // as written, for the Host header
  std::string target;
};

std::optional<ParsedUrl> parse_ws_url(std::string_view url) {
  ParsedUrl p;
  if (url.starts_with("wss://")) {
    p.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  auto slash = url.find('/');
  p.authority = std::string(url.substr(0, slash));
  p.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view a = p.authority;
  if (a.empty() || a.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  if (a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(a.substr(1, close - 1));
    auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    auto colon = a.rfind(':');
    p.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  p.port = port.empty() ? (p.tls ? "443" : "80") : std::string(port);
  return p;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// One item the reader took from the connection.
struct Frame {
  enum class Kind : std::uint8_t { other, text, closed, end, error };
  Kind kind = Kind::other;
  std::string text;  // the text frame, the close reason or the error text
  std::optional<std::uint16_t> code;
};

// `reason` is the close frame the stream received, if any. A server may close its TCP
// connection right after its close frame; the stream's automatic close reply then fails and
// the read reports that failure, but the frame it read still decides how the connection ended.
Frame frame_from_error(error_code ec, const websocket::close_reason& reason) {
  if (reason.code != websocket::close_code::none) {
    return {Frame::Kind::closed, std::string(reason.reason.data(), reason.reason.size()), static_cast<std::uint16_t>(reason.code)};
  }
  if (ec == websocket::error::closed) return {Frame::Kind::closed, "", std::nullopt};
  if (ec == asio::error::eof) return {Frame::Kind::end, "", std::nullopt};
  return {Frame::Kind::error, ec.message(), std::nullopt};
}

using FrameChannel = asio::experimental::channel<void(error_code, Frame)>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Up to `capacity` non-empty buffers of a longer sequence. A read or write of some bytes may
// move fewer than the whole sequence holds, so the rest is left for the caller's next call.
template <class Buffer>
class BufferList {
 public:
  static constexpr std::size_t capacity = 16;

  template <class Sequence>
  explicit BufferList(const Sequence& sequence) {
    for (auto it = asio::buffer_sequence_begin(sequence), end = asio::buffer_sequence_end(sequence);
         it != end && count_ < capacity; ++it) {
      Buffer b(*it);
      if (b.size() > 0) items_[count_++] = b;
    }
  }

  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, capacity> items_{};
  std::size_t count_ = 0;
};

using MutableBuffers = BufferList<asio::mutable_buffer>;
using ConstBuffers = BufferList<asio::const_buffer>;

// A handler of any type in one type: the handler, and the executor it runs on. The executor
// travels apart because the stream layers post to it, which the erased handler's own
// executor does not allow.
template <class Signature>
using ErasedHandler = asio::executor_binder<asio::any_completion_handler<Signature>, asio::any_io_executor>;
using IoHandler = ErasedHandler<void(error_code, std::size_t)>;
using TeardownHandler = ErasedHandler<void(error_code)>;

template <class Signature, class Handler>
ErasedHandler<Signature> erase(Handler handler, const asio::any_io_executor& fallback) {
  asio::any_io_executor executor = asio::get_associated_executor(handler, fallback);
  return asio::bind_executor(std::move(executor), asio::any_completion_handler<Signature>(std::move(handler)));
}

// The byte stream under the WebSocket: plain TCP for ws://, TLS over TCP for wss://. The
// WebSocket layer sees one type whichever it is, so its code exists once; the reads and
// writes reach the chosen stream with their handlers and buffers in a fixed form.
class Transport {
 public:
  using executor_type = asio::any_io_executor;

  // With a TLS context, TLS over TCP; without, plain TCP.
  Transport(asio::any_io_executor executor, asio::ssl::context* tls) : stream_(open(std::move(executor), tls)) {}

  executor_type get_executor() noexcept {
    return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, stream_);
  }

  // The socket, for the connect and for dropping the connection.
  beast::tcp_stream& tcp() noexcept {
    if (auto* t = tls()) return t->next_layer();
    return std::get<beast::tcp_stream>(stream_);
  }
  // The TLS layer of a wss:// connection, for its settings and its handshake.
  TlsStream* tls() noexcept { return std::get_if<TlsStream>(&stream_); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          read_some(b, erase<void(error_code, std::size_t)>(std::move(handler), get_executor()));
        },
        token, MutableBuffers(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          write_some(b, erase<void(error_code, std::size_t)>(std::move(handler), get_executor()));
        },
        token, ConstBuffers(buffers));
  }

  // The end of the connection after the closing handshake, as the chosen stream does it.
  friend void teardown(beast::role_type role, Transport& t, error_code& ec) {
    std::visit(
        [&](auto& s) {
          using beast::websocket::teardown;
          teardown(role, s, ec);
        },
        t.stream_);
  }

  template <class Handler>
  friend void async_teardown(beast::role_type role, Transport& t, Handler&& handler) {
    t.async_tear_down(role, erase<void(error_code)>(std::forward<Handler>(handler), t.get_executor()));
  }

  // The WebSocket's own hard close, after a time-out or a cancelled close.
  friend void beast_close_socket(Transport& t) {
    error_code ignored;
    t.tcp().socket().close(ignored);
  }

 private:
  using Stream = std::variant<beast::tcp_stream, TlsStream>;

  static Stream open(asio::any_io_executor executor, asio::ssl::context* tls) {
    if (tls) return Stream(std::in_place_type<TlsStream>, std::move(executor), *tls);
    return Stream(std::in_place_type<beast::tcp_stream>, std::move(executor));
  }

  void read_some(const MutableBuffers& buffers, IoHandler handler) {
    std::visit([&](auto& s) { s.async_read_some(buffers, std::move(handler)); }, stream_);
  }
  void write_some(const ConstBuffers& buffers, IoHandler handler) {
    std::visit([&](auto& s) { s.async_write_some(buffers, std::move(handler)); }, stream_);
  }
  void async_tear_down(beast::role_type role, TeardownHandler handler) {
    std::visit(
        [&](auto& s) {
          using beast::websocket::async_teardown;
          async_teardown(role, s, std::move(handler));
        },
        stream_);
  }

  Stream stream_;
};

using Ws = websocket::stream<Transport>;

struct Connection {
  Connection(asio::strand<asio::any_io_executor> s, std::shared_ptr<asio::ssl::context> ctx)
      : strand(s), ssl(std::move(ctx)), ws(s, ssl.get()), frames(s, 1) {}

  void drop() { beast_close_socket(ws.next_layer()); }

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::ssl::context> ssl;  // outlives the stream; none for ws://
  Ws ws;
  FrameChannel frames;  // from the reader to the task, one item ahead at most
};

asio::awaitable<SdkResult<void>> send_client_message(Ws& ws, const ClientMessage& message) {
  std::string text = message.to_json();
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), tuple_awaitable);
  if (ec) co_return std::unexpected(SdkError::gateway(ec.message()));
  co_return SdkResult<void>{};
}

// A close frame during the handshake rejects the session only for the codes of a refused
// session (4001), a kick (4007) and a ban (4008); any other close, a normal one (1000) or a
// server error (1011) included, is worth another attempt.
SdkError handshake_close(const Frame& f) {
  if (!f.code || (*f.code != 4001 && *f.code != 4007 && *f.code != 4008)) {
    std::string what = "Server hat die Verbindung geschlossen";
    if (f.code) what += " (" + std::to_string(*f.code) + ")";
    if (!f.text.empty()) what += ": " + f.text;
    return SdkError::gateway(std::move(what));
  }
  return SdkError::session_rejected(f.text);
}

asio::awaitable<SdkResult<ServerMessage>> next_server_message(Ws& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    if (ec) {
      Frame f = frame_from_error(ec, ws.reason());
      if (f.kind == Frame::Kind::closed) co_return std::unexpected(handshake_close(f));
      if (f.kind == Frame::Kind::end) co_return std::unexpected(SdkError::unexpected_response(connection_closed));
      co_return std::unexpected(SdkError::gateway(f.text));
    }
    if (!ws.got_text()) continue;
    auto m = ServerMessage::from_json(beast::buffers_to_string(buffer.data()));
    if (!m) co_return std::unexpected(SdkError::unexpected_response(std::move(m.error())));
    co_return std::move(*m);
  }
}

// Reads every item of the connection into the frame channel until the connection ends.
asio::awaitable<void> read_frames(std::shared_ptr<Connection> c) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await c->ws.async_read(buffer, tuple_awaitable);
    Frame f;
    if (ec) f = frame_from_error(ec, c->ws.reason());
    else if (c->ws.got_text()) f = {Frame::Kind::text, beast::buffers_to_string(buffer.data()), std::nullopt};
    const bool last = f.kind == Frame::Kind::closed || f.kind == Frame::Kind::end || f.kind == Frame::Kind::error;
    auto [sent] = co_await c->frames.async_send(error_code{}, std::move(f), tuple_awaitable);
    if (sent || last) co_return;
  }
}

struct TaskState {
  std::optional<std::uint64_t> last_seq;
  std::optional<GatewayEvent::Closed> end;
  bool stop = false;  // cancelled, or the Gateway is gone: end without Closed
};

// Queues one event, waiting for room; nothing else happens meanwhile.
asio::awaitable<void> queue_event(GatewayChannels& ch, GatewayEvent event, TaskState& st) {
  auto [ec] = co_await ch.incoming.async_send(error_code{}, std::move(event), tuple_awaitable);
  if (ec) st.stop = true;
}

asio::awaitable<void> handle_frame(GatewayChannels& ch, Frame f, TaskState& st) {
  switch (f.kind) {
    case Frame::Kind::other:
      co_return;
    case Frame::Kind::end:
      st.end = GatewayEvent::Closed{std::nullopt, "Verbindung getrennt"};
      co_return;
    case Frame::Kind::error:
      st.end = GatewayEvent::Closed{std::nullopt, std::move(f.text)};
      co_return;
    case Frame::Kind::closed:
      st.end = GatewayEvent::Closed{f.code, std::move(f.text)};
      co_return;
    case Frame::Kind::text:
      break;
  }
  // The debug log names a frame it cannot use by its kind, size and the reader's position:
  // its text may hold message contents and member data.
  auto m = ServerMessage::read(f.text);
  if (!m) {
    log_debug(log_target, fmt::format("Gateway: unlesbare Nachricht ({} Bytes), Fehler in Zeile {} Spalte {}",
                                      f.text.size(), m.error().line, m.error().column));
    co_return;
  }
  if (auto* d = std::get_if<ServerMessage::Dispatch>(&m->v)) {
    st.last_seq = d->seq;
    GatewayEvent event{GatewayEvent::Event{std::move(d->event)}};
    co_await queue_event(ch, std::move(event), st);
  } else if (auto* r = std::get_if<ServerMessage::Resync>(&m->v)) {
    GatewayEvent event{GatewayEvent::Resync{std::move(r->snapshot)}};
    co_await queue_event(ch, std::move(event), st);
  } else if (auto* v = std::get_if<ServerMessage::Voice>(&m->v)) {
    GatewayEvent event{GatewayEvent::Voice{std::move(v->value)}};
    co_await queue_event(ch, std::move(event), st);
  } else if (auto* i = std::get_if<ServerMessage::InvalidSession>(&m->v)) {
    log_debug(log_target, "Gateway: Sitzung beendet: " + i->reason);
  } else if (!std::holds_alternative<ServerMessage::HeartbeatAck>(m->v)) {
    log_debug(log_target, fmt::format("Gateway: unerwartete Nachricht {} ({} Bytes)", m->op(), f.text.size()));
  }
}

bool cancelled(const asio::cancellation_state& s) { return s.cancelled() != asio::cancellation_type::none; }

// Gateway tasks still running in this process, for wait_all_ended.
struct RunningTasks {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
};

RunningTasks& running_tasks() {
  static RunningTasks* tasks = new RunningTasks;  // outlives every task, also at exit
  return *tasks;
}

struct RunningTask {
  RunningTask() {
    std::lock_guard lock(running_tasks().mutex);
    ++running_tasks().count;
  }
  ~RunningTask() {
    std::lock_guard lock(running_tasks().mutex);
    --running_tasks().count;
    running_tasks().changed.notify_all();
  }
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;
};

// The client's end of a connection it gives up: a close frame with 1000 (normal closure),
// and the server's answer awaited for a second at most, so that the server sees the session
// end at once rather than when its liveness check gives up on it.
asio::awaitable<void> close_normally(Connection& c) {
  asio::steady_timer limit(c.strand, std::chrono::seconds(1));
  auto group = asio::experimental::make_parallel_group(
      c.ws.async_close(websocket::close_reason(websocket::close_code::normal), asio::deferred),
      limit.async_wait(asio::deferred));
  co_await group.async_wait(asio::experimental::wait_for_one(),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
}

// The task of one connection: heartbeat, liveness, outgoing messages and incoming frames,
// examined from a random starting branch each time.
asio::awaitable<void> run_task(std::shared_ptr<Connection> c, std::chrono::milliseconds interval,
                               std::shared_ptr<GatewayChannels> ch) {
  RunningTask running;
  // Pings and pongs never end a read; they reach the task as items of their own, so that they
  // push the deadline too. When an item is already waiting, that one does it.
  c->ws.control_callback([raw = c.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) raw->frames.try_send(error_code{}, Frame{});
  });
  asio::co_spawn(c->strand, read_frames(c), asio::detached);
  const auto start = Clock::now();
  // Tick 0 is due at once and swallowed: the first heartbeat leaves one interval later.
  auto next_tick = start + interval;
  const auto limit = 2 * interval;
  auto deadline = start + limit;
  TaskState st;
  std::optional<ClientMessage> pending_out;
  std::optional<Frame> pending_frame;
  asio::steady_timer deadline_timer(c->strand);
  asio::steady_timer tick_timer(c->strand);
  std::minstd_rand random(std::random_device{}());

  auto write = [&](ClientMessage m) -> asio::awaitable<void> {
    auto sent = co_await send_client_message(c->ws, m);
    if (!sent) st.end = GatewayEvent::Closed{std::nullopt, sent.error().text()};
  };

  while (!st.end && !st.stop) {
    bool taken = false;
    const unsigned first = static_cast<unsigned>(random() % 4);
    for (unsigned k = 0; k < 4 && !taken; ++k) {
      switch ((first + k) % 4) {
        case 0:
          if (Clock::now() >= deadline) {
            st.end = GatewayEvent::Closed{std::nullopt, no_answer};
            taken = true;
          }
          break;
        case 1:
          if (!pending_out) {
            ch->outgoing.try_receive([&](error_code ec, ClientMessage m) {
              if (!ec) pending_out = std::move(m);
            });
          }
          if (pending_out) {
            taken = true;
            ClientMessage m = std::move(*pending_out);
            pending_out.reset();
            co_await write(std::move(m));
          }
          break;
        case 2:
          if (Clock::now() >= next_tick) {
            taken = true;
            next_tick += interval;
            ClientMessage heartbeat{ClientMessage::Heartbeat{st.last_seq}};
            co_await write(std::move(heartbeat));
          }
          break;
        default:
          if (!pending_frame) {
            c->frames.try_receive([&](error_code ec, Frame f) {
              if (!ec) pending_frame = std::move(f);
            });
          }
          if (pending_frame) {
            taken = true;
            deadline = Clock::now() + limit;
            const bool queues = pending_frame->kind == Frame::Kind::text;
            Frame f = std::move(*pending_frame);
            pending_frame.reset();
            co_await handle_frame(*ch, std::move(f), st);
            // Time spent waiting for room in the incoming queue is our stall, not the server's
            // silence.
            if (queues) deadline = std::max(deadline, Clock::now() + limit);
          }
          break;
      }
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) st.stop = true;
    if (taken || st.end || st.stop) continue;

    deadline_timer.expires_at(deadline);
    tick_timer.expires_at(next_tick);
    auto group = asio::experimental::make_parallel_group(
        deadline_timer.async_wait(asio::deferred), ch->outgoing.async_receive(asio::deferred),
        tick_timer.async_wait(asio::deferred), c->frames.async_receive(asio::deferred));
    auto [order, e1, e2, message, e3, e4, frame] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)e1;
    (void)e3;
    if (!e2) pending_out = std::move(message);
    else if (e2 == asio::experimental::error::channel_closed) st.stop = true;  // the Gateway is gone
    if (!e4) pending_frame = std::move(frame);
    if (cancelled(co_await asio::this_coro::cancellation_state)) st.stop = true;
  }

  if (st.end && !st.stop) {
    GatewayEvent closed{std::move(*st.end)};
    co_await queue_event(*ch, std::move(closed), st);
  }
  ch->outgoing.close();
  if (st.stop && !st.end) {
    // The task's cancellation, which follows the dropped Gateway, does not cut the close short.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state();
    co_await close_normally(*c);
  }
  c->frames.close();
  c->drop();
}

struct HandshakeLimit {
  bool expired = false;
  bool finished = false;  // the handshake's own result came first
};

asio::awaitable<SdkResult<Gateway>> handshake(std::shared_ptr<Connection> c, ParsedUrl url, std::string token,
                                              std::uint32_t intents, std::uint64_t message_limit,
                                              std::shared_ptr<tcp::resolver> resolver) {
  auto [rec, results] = co_await resolver->async_resolve(url.host, url.port, tuple_awaitable);
  if (rec) co_return std::unexpected(SdkError::gateway(rec.message()));
  auto [cec, endpoint] = co_await c->ws.next_layer().tcp().async_connect(results, tuple_awaitable);
  (void)endpoint;
  if (cec) co_return std::unexpected(SdkError::gateway(cec.message()));
  // Not passed on to a program this one starts.
  ::fcntl(c->ws.next_layer().tcp().socket().native_handle(), F_SETFD, FD_CLOEXEC);
  if (auto* tls = c->ws.next_layer().tls()) {
    if (!is_ip_literal(url.host)) SSL_set_tlsext_host_name(tls->native_handle(), url.host.c_str());
    tls->set_verify_mode(asio::ssl::verify_peer);
    tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (hec) co_return std::unexpected(SdkError::gateway(hec.message()));
  }
  c->ws.auto_fragment(false);
  c->ws.read_message_max(message_limit);
  // Only the headers the opening handshake requires.
  c->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  auto [wec] = co_await c->ws.async_handshake(url.authority, url.target, tuple_awaitable);
  if (wec) co_return std::unexpected(SdkError::gateway(wec.message()));

  auto hello = co_await next_server_message(c->ws);
  if (!hello) co_return std::unexpected(hello.error());
  const auto* h = std::get_if<ServerMessage::Hello>(&hello->v);
  if (!h) co_return std::unexpected(SdkError::unexpected_response("statt Hello: " + debug_form(*hello)));
  if (h->protocol_version != gateway_protocol_version) {
    co_return std::unexpected(SdkError::unexpected_response("Server spricht Protokoll v" +
                                                            std::to_string(h->protocol_version) + ", Client v" +
                                                            std::to_string(gateway_protocol_version)));
  }
  if (h->heartbeat_interval_ms == 0) {
    co_return std::unexpected(SdkError::unexpected_response("Hello mit Heartbeat-Intervall 0 ms"));
  }
  const std::chrono::milliseconds interval(h->heartbeat_interval_ms);

  const ClientMessage identify{ClientMessage::Identify{gateway_protocol_version, std::move(token), intents}};
  auto identified = co_await send_client_message(c->ws, identify);
  if (!identified) co_return std::unexpected(identified.error());

  auto ready = co_await next_server_message(c->ws);
  if (!ready) co_return std::unexpected(ready.error());
  if (auto* inv = std::get_if<ServerMessage::InvalidSession>(&ready->v)) {
    co_return std::unexpected(SdkError::session_rejected(inv->reason));
  }
  auto* r = std::get_if<ServerMessage::Ready>(&ready->v);
  if (!r) co_return std::unexpected(SdkError::unexpected_response("statt Ready: " + debug_form(*ready)));

  auto channels = std::make_shared<GatewayChannels>(c->strand);
  asio::co_spawn(c->strand, run_task(c, interval, channels),
                 asio::bind_cancellation_slot(channels->cancel.slot(), asio::detached));
  co_return Gateway(channels, r->user, std::move(r->snapshot));
}

// The whole handshake under one time limit, on the connection's strand.
asio::awaitable<SdkResult<Gateway>> connect_on_strand(asio::strand<asio::any_io_executor> strand, ParsedUrl url,
                                                      std::string token, std::uint32_t intents,
                                                      GatewayOptions options, HttpConfig config) {
  std::shared_ptr<asio::ssl::context> ssl;
  if (url.tls) {
    ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (auto trust = configure_trust(ssl->native_handle(), config); !trust) {
      co_return std::unexpected(SdkError::gateway(trust.error()));
    }
  }
  auto c = std::make_shared<Connection>(strand, std::move(ssl));
  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto state = std::make_shared<HandshakeLimit>();
  asio::steady_timer limit(strand);
  limit.expires_after(options.handshake_limit);
  limit.async_wait([state, resolver, weak = std::weak_ptr<Connection>(c)](error_code ec) {
    if (ec || state->finished) return;
    state->expired = true;
    resolver->cancel();
    if (auto conn = weak.lock()) conn->drop();
  });
  auto out = co_await handshake(c, std::move(url), std::move(token), intents, options.message_limit, resolver);
  state->finished = true;
  limit.cancel();
  if (!out && state->expired) co_return std::unexpected(SdkError::gateway(no_answer));
  if (!out) c->drop();
  co_return out;
}

// Runs the handshake on the connection's strand. A cancellation of the awaiting task reaches
// it there through a signal that lives as long as anyone may still emit it: the forwarding
// that co_spawn does itself can emit on a signal that is already gone when the handshake ends
// just as the task is cancelled.
asio::awaitable<SdkResult<Gateway>> run_on_strand(asio::strand<asio::any_io_executor> strand,
                                                  asio::awaitable<SdkResult<Gateway>> op) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_slot awaiting = (co_await asio::this_coro::cancellation_state).slot();
  if (awaiting.is_connected()) {
    awaiting.assign([signal, strand](asio::cancellation_type type) {
      asio::post(strand, [signal, type] { signal->emit(type); });
    });
  }
  auto out = co_await asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  if (awaiting.is_connected()) awaiting.clear();
  co_return out;
}

}  // namespace

asio::awaitable<SdkResult<Gateway>> Gateway::connect(ApiClient client, std::uint32_t intents,
                                                     GatewayOptions options) {
  if (!client.token) co_return std::unexpected(SdkError::not_logged_in());
  std::string token = *client.token;
  auto url = parse_ws_url(gateway_url(client.base_url));
  if (!url) co_return std::unexpected(SdkError::gateway("URL-Schema nicht unterstützt, erwartet ws:// oder wss://"));
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  HttpConfig config = client.http.config();
  auto op = connect_on_strand(strand, std::move(*url), std::move(token), intents, options, std::move(config));
  co_return co_await run_on_strand(strand, std::move(op));
}

Gateway& Gateway::operator=(Gateway&& other) noexcept {
  if (this != &other) {
    cancel();
    channels_ = std::move(other.channels_);
    user_ = other.user_;
    snapshot_ = std::move(other.snapshot_);
    ended_ = other.ended_;
  }
  return *this;
}

Gateway::~Gateway() { cancel(); }

bool Gateway::wait_all_ended(std::chrono::milliseconds limit) {
  auto& tasks = running_tasks();
  std::unique_lock lock(tasks.mutex);
  return tasks.changed.wait_for(lock, limit, [&] { return tasks.count == 0; });
}

void Gateway::cancel() {
  if (!channels_) return;
  auto ch = std::move(channels_);
  ch->incoming.close();
  ch->outgoing.close();
  asio::post(ch->strand, [ch] { ch->cancel.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<std::optional<GatewayEvent>> Gateway::next_event() {
  if (!channels_ || ended_) co_return std::nullopt;
  auto [ec, event] = co_await channels_->incoming.async_receive(tuple_awaitable);
  if (ec) {
    ended_ = true;
    co_return std::nullopt;
  }
  if (std::holds_alternative<GatewayEvent::Closed>(event.v)) ended_ = true;
  co_return std::move(event);
}

std::pair<GatewaySender, GatewayOutbox> GatewayOutbox::make(asio::any_io_executor executor) {
  auto channels = std::make_shared<GatewayChannels>(asio::make_strand(executor));
  return {GatewaySender(channels), GatewayOutbox(channels)};
}

asio::awaitable<std::optional<ClientMessage>> GatewayOutbox::next() {
  if (auto waiting = try_next()) co_return waiting;
  auto [ec, message] = co_await channels_->outgoing.async_receive(tuple_awaitable);
  if (ec) co_return std::nullopt;
  co_return std::move(message);
}

std::optional<ClientMessage> GatewayOutbox::try_next() {
  std::optional<ClientMessage> out;
  channels_->outgoing.try_receive([&](error_code ec, ClientMessage m) {
    if (!ec) out = std::move(m);
  });
  return out;
}

void GatewayOutbox::close() { channels_->outgoing.close(); }

asio::awaitable<SdkResult<void>> GatewaySender::send(ClientMessage message) const {
  if (!channels_) co_return std::unexpected(SdkError::unexpected_response(connection_closed));
  auto [ec] = co_await channels_->outgoing.async_send(error_code{}, std::move(message), tuple_awaitable);
  if (ec) co_return std::unexpected(SdkError::unexpected_response(connection_closed));
  co_return SdkResult<void>{};
}

}  // namespace korvane::sdk
