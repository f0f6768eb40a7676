#pragma once

// A local instance server on loopback: the gateway WebSocket at "/gateway" (plain or TLS)
// and, on the same port, plain HTTP requests answered by a handler. The WebSocket framing is
// written here by hand so tests can send exactly the frames they need (close frames with and
// without payload, pings, a cut connection) and see exactly the frames the client sent.
// Every JSON text the server sends is a literal of this file or of the test.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/testing/http_server.hpp"

namespace korvane::testing {

// One message the client sent, as it arrived.
struct ClientFrame {
  std::uint8_t opcode = 0;      // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;          // the whole message
  std::size_t frames = 0;       // frames that carried it
  std::chrono::steady_clock::time_point at;
};

// One accepted gateway connection, driven from the test's thread.
class GatewayConnection {
 public:
  virtual ~GatewayConnection() = default;

  // The next message the client sent (text, binary, close; pings and pongs are counted only).
  virtual std::optional<ClientFrame> next(std::chrono::milliseconds timeout) = 0;
  // The next text message, skipping others.
  std::optional<std::string> next_text(std::chrono::milliseconds timeout);

  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  virtual void send_ping(std::string data = {}) = 0;
  virtual void send_pong(std::string data = {}) = 0;
  virtual void send_close(std::uint16_t code, std::string reason) = 0;
  virtual void send_close_without_payload() = 0;
  // Sends a close frame and closes the TCP connection as soon as it is written, without
  // waiting for the client's reply (as servers may do).
  virtual void send_close_and_drop(std::uint16_t code, std::string reason) = 0;
  // Ends the TCP stream after the queued writes (no close frame).
  virtual void end_stream() = 0;
  // Resets the TCP connection at once.
  virtual void reset() = 0;

  // True once the client closed its side (or the connection broke).
  virtual bool wait_gone(std::chrono::milliseconds timeout) = 0;
  virtual std::size_t pongs() const = 0;
  // The opening handshake's request headers, in arrival order.
  virtual HeaderList request_headers() const = 0;
};

// What the server does on its own on each new connection.
struct GatewayScript {
  // Sent right after the opening handshake; none: nothing.
  std::optional<std::string> hello;
  // Sent after the first text message (the identify); none: nothing.
  std::optional<std::string> ready;
  // Each heartbeat the client sends is answered with {"op":"heartbeat_ack"}.
  bool ack_heartbeats = false;
  // When set, answers the identify in place of `ready` (none: nothing is sent).
  std::function<std::optional<std::string>(const std::string& identify)> on_identify{};
  // Sent right after the answer to the identify, in order.
  std::vector<std::string> after_ready{};
};

class LocalInstanceServer {
 public:
  // Port 0 takes a free port; a fixed one is only for trying the program by hand.
  explicit LocalInstanceServer(Tls tls = Tls::none, std::uint16_t port = 0);
  ~LocalInstanceServer();
  LocalInstanceServer(const LocalInstanceServer&) = delete;
  LocalInstanceServer& operator=(const LocalInstanceServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT": the base URL of the instance.
  std::string origin() const;
  std::uint16_t port() const;

  void set_script(GatewayScript script);
  // Answers requests other than the gateway's upgrade; without one they get 404.
  void set_rest_handler(TestHttpServer::Handler handler);

  // The next accepted gateway connection (after its opening handshake).
  std::shared_ptr<GatewayConnection> next_connection(std::chrono::milliseconds timeout);
  // Drops every open connection at once, without a close frame, as a restarting server
  // does; the listening socket stays, so the next connection is the restarted server's.
  void restart();
  // Sends `text` to every open connection whose identify was answered with a ready.
  void broadcast(const std::string& text);
  // The same, to those of them whose identify message `reaches` accepts.
  void broadcast(const std::string& text, const std::function<bool(const std::string& identify)>& reaches);
  // TCP connections accepted so far.
  std::size_t tcp_connections() const;
  std::vector<RecordedRequest> rest_requests() const;

  // Wire texts of the server's messages.
  static std::string hello(std::uint64_t heartbeat_interval_ms, std::uint64_t protocol_version = 1);
  static std::string ready(std::uint64_t user, const std::string& snapshot);
  static std::string dispatch(std::uint64_t seq, const std::string& event);
  static std::string resync(const std::string& snapshot);
  static std::string invalid_session(const std::string& reason_json);
  // The token of an identify message; empty when it has none.
  static std::string identify_token(const std::string& identify);
  // A small community: owner 1, one role, one category, a text channel and a voice room, and
  // members 1 and 4.
  static std::string snapshot();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::testing
