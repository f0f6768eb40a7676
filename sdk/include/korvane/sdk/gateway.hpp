#pragma once

// The live gateway connection of one instance: a WebSocket (over TLS for https servers) at
// base URL + "/gateway". `Gateway::connect` makes the handshake; a task on the connection's
// strand then keeps the heartbeat, watches liveness, writes queued messages and turns the
// server's messages into events. The WebSocket library stays inside gateway.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "korvane/sdk/api_client.hpp"
#include "korvane/sdk/gateway_messages.hpp"
#include "korvane/sdk/sdk_error.hpp"

namespace korvane::sdk {

// What the gateway task hands to the session. `Closed` is the last event of a connection that
// ended by itself.
struct GatewayEvent {
  struct Event {
    DomainEvent event;
  };
  struct Resync {
    Snapshot snapshot;
  };
  struct Voice {
    VoiceEvent event;
  };
  struct Closed {
    std::optional<std::uint16_t> code;
    std::string reason;
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  std::variant<Event, Resync, Voice, Closed> v;
};

struct GatewayOptions {
  // One limit over name resolution, TCP, TLS, the WebSocket handshake, hello and ready.
  std::chrono::milliseconds handshake_limit{15'000};
  // The largest message the server may send; a larger one ends the connection (close code
  // 1009). Ready snapshots of large communities are several MB.
  std::uint64_t message_limit = std::uint64_t{64} << 20;
};

inline constexpr std::uint16_t gateway_protocol_version = 1;
inline constexpr std::size_t gateway_incoming_capacity = 256;
inline constexpr std::size_t gateway_outgoing_capacity = 64;

// "https://h" -> "wss://h/gateway", "http://h/p" -> "ws://h/p/gateway"; any other text is
// kept and "/gateway" appended.
std::string gateway_url(std::string_view base_url);

struct GatewayChannels;

// A producer on the connection's outgoing queue (64 messages, waiting producers served in
// order). Copies are equal producers.
class GatewaySender {
 public:
  GatewaySender() = default;
  explicit GatewaySender(std::shared_ptr<GatewayChannels> channels) : channels_(std::move(channels)) {}

  // Waits for room and queues the message; fails with "Verbindung geschlossen" once the task
  // is gone.
  boost::asio::awaitable<SdkResult<void>> send(ClientMessage message) const;

 private:
  std::shared_ptr<GatewayChannels> channels_;
};

// The far end of a gateway queue that no connection drains: what code under test sent through
// its GatewaySender, in order. Closing it is what a lost connection does to the senders.
class GatewayOutbox {
 public:
  // A queue of the connection's capacity (64) on `executor`, and its sender.
  static std::pair<GatewaySender, GatewayOutbox> make(boost::asio::any_io_executor executor);

  // The next message, waiting for one; none once closed and empty.
  boost::asio::awaitable<std::optional<ClientMessage>> next();
  // A message if one waits now.
  std::optional<ClientMessage> try_next();
  // Later and waiting sends fail with "Verbindung geschlossen".
  void close();

 private:
  explicit GatewayOutbox(std::shared_ptr<GatewayChannels> channels) : channels_(std::move(channels)) {}
  std::shared_ptr<GatewayChannels> channels_;
};

class Gateway {
 public:
  Gateway() = default;
  Gateway(Gateway&&) noexcept = default;
  Gateway& operator=(Gateway&& other) noexcept;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  // Cancels the task: the connection is closed normally (1000), waiting a second at
  // most for the server's answer, and no Closed is made.
  ~Gateway();

  // Waits until the tasks of every gateway of the process have ended (those dropped close
  // their connections first), at most `limit`; true when they have. For the program's end,
  // before the runtime that runs them stops.
  static bool wait_all_ended(std::chrono::milliseconds limit);

  // Connects with the client's token and base URL (the client is copied: it may go away meanwhile). The token is checked before anything else
  // and appears in no error text.
  static boost::asio::awaitable<SdkResult<Gateway>> connect(ApiClient client, std::uint32_t intents,
                                                            GatewayOptions options = {});

  // The next event in arrival order; none once the queue has ended (after Closed).
  boost::asio::awaitable<std::optional<GatewayEvent>> next_event();

  GatewaySender sender() const { return GatewaySender(channels_); }
  UserId user() const { return user_; }
  // The snapshot of ready, once.
  std::optional<Snapshot> take_snapshot() { return std::exchange(snapshot_, std::nullopt); }

  Gateway(std::shared_ptr<GatewayChannels> channels, UserId user, Snapshot snapshot)
      : channels_(std::move(channels)), user_(user), snapshot_(std::move(snapshot)) {}

 private:
  void cancel();

  std::shared_ptr<GatewayChannels> channels_;
  UserId user_;
  std::optional<Snapshot> snapshot_;
  bool ended_ = false;
};

}  // namespace korvane::sdk
