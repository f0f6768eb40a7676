#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "korvane/sdk/gateway.hpp"
#include "korvane/testing/instance_server.hpp"
#include "test_support.hpp"

namespace korvane::sdk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::GatewayConnection;
using testing::GatewayScript;
using testing::LocalInstanceServer;
using testing::Tls;
using Server = LocalInstanceServer;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 5s;

std::string member_left(std::uint64_t user) {
  return R"({"type":"member_left","user":)" + std::to_string(user) + "}";
}

std::string heartbeat_text(std::optional<std::uint64_t> seq) {
  return std::string(R"({"op":"heartbeat","d":{"last_seq":)") + (seq ? std::to_string(*seq) : "null") + "}}";
}

// A runtime on its own thread, so the test's thread can drive the server meanwhile.
class GatewayTest : public ::testing::TestWithParam<Tls> {
 protected:
  GatewayTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~GatewayTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future);
  }
  template <class T>
  T finish(std::future<T>& f) {
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    return f.get();
  }
  template <class T>
  T await(asio::awaitable<T> op) {
    auto f = start(std::move(op));
    return finish(f);
  }

  ApiClient client(const Server& server, std::optional<std::string> token = "tok-en") {
    auto c = ApiClient::create(server.origin(), test::test_config());
    EXPECT_TRUE(c);
    c->token = std::move(token);
    return *c;
  }

  std::future<SdkResult<Gateway>> connect(const ApiClient& c, GatewayOptions options = {}) {
    return start(Gateway::connect(c, 511, options));
  }

  // A connection with the hello of the given interval and a ready for user 4.
  std::pair<Gateway, std::shared_ptr<GatewayConnection>> open(Server& server, std::uint64_t interval_ms,
                                                              bool ack_heartbeats = true) {
    server.set_script({.hello = Server::hello(interval_ms),
                       .ready = Server::ready(4, Server::snapshot()),
                       .ack_heartbeats = ack_heartbeats});
    auto f = connect(client(server));
    auto conn = server.next_connection(kWait);
    EXPECT_TRUE(conn);
    auto g = finish(f);
    EXPECT_TRUE(g) << (g ? "" : g.error().text());
    EXPECT_EQ(conn->next_text(kWait), R"({"op":"identify","d":{"protocol_version":1,"token":"tok-en","intents":511}})");
    return {std::move(*g), conn};
  }

  std::optional<GatewayEvent> next(Gateway& g) { return await(g.next_event()); }

  GatewayEvent::Closed next_closed(Gateway& g) {
    auto e = next(g);
    EXPECT_TRUE(e && std::holds_alternative<GatewayEvent::Closed>(e->v));
    if (!e || !std::holds_alternative<GatewayEvent::Closed>(e->v)) return {std::nullopt, "<kein Closed>"};
    return std::get<GatewayEvent::Closed>(e->v);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

INSTANTIATE_TEST_SUITE_P(Transports, GatewayTest, ::testing::Values(Tls::none, Tls::good),
                         [](const auto& p) { return p.param == Tls::none ? "ws" : "wss"; });

TEST(GatewayUrlTest, SchemesAndPaths) {
  EXPECT_EQ(gateway_url("https://h.example:8443"), "wss://h.example:8443/gateway");
  EXPECT_EQ(gateway_url("http://h.example"), "ws://h.example/gateway");
  EXPECT_EQ(gateway_url("https://h.example/chat"), "wss://h.example/chat/gateway");
  EXPECT_EQ(gateway_url("HTTPS://h.example"), "HTTPS://h.example/gateway");
}

TEST_P(GatewayTest, HandshakeGivesUserAndSnapshotOnce) {
  Server server(GetParam());
  auto [g, conn] = open(server, 15000);
  EXPECT_EQ(g.user(), UserId(4));
  auto snapshot = g.take_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->name, "Hafen");
  EXPECT_EQ(snapshot->members.size(), 2u);
  EXPECT_FALSE(g.take_snapshot());
  // Only what the opening handshake requires.
  for (const auto& [name, value] : conn->request_headers()) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    EXPECT_TRUE(lower == "host" || lower == "upgrade" || lower == "connection" || lower == "sec-websocket-key" ||
                lower == "sec-websocket-version")
        << name << ": " << value;
  }
}

struct HandshakeCase {
  std::string name;
  std::function<void(GatewayConnection&)> server;  // after the opening handshake
  SdkError expected;
};

TEST_P(GatewayTest, HandshakeFailures) {
  const std::string ready = Server::ready(4, Server::snapshot());
  const std::vector<HandshakeCase> cases = {
      {"no hello", [](GatewayConnection&) {}, SdkError::gateway("Server antwortet nicht")},
      {"no ready",
       [](GatewayConnection& c) { c.send_text(Server::hello(1000)); },
       SdkError::gateway("Server antwortet nicht")},
      {"version 2",
       [](GatewayConnection& c) { c.send_text(Server::hello(1000, 2)); },
       SdkError::unexpected_response("Server spricht Protokoll v2, Client v1")},
      {"interval 0",
       [](GatewayConnection& c) { c.send_text(Server::hello(0)); },
       SdkError::unexpected_response("Hello mit Heartbeat-Intervall 0 ms")},
      {"ack before hello",
       [](GatewayConnection& c) { c.send_text(R"({"op":"heartbeat_ack"})"); },
       SdkError::unexpected_response("statt Hello: HeartbeatAck")},
      {"unreadable hello",
       [](GatewayConnection& c) { c.send_text(R"({"op":"hello"})"); },
       SdkError::unexpected_response("missing field `d` at line 1 column 14")},
      {"close with reason",
       [](GatewayConnection& c) { c.send_close(4001, "Token abgelaufen"); },
       SdkError::session_rejected("Token abgelaufen")},
      {"close 4007 without reason",
       [](GatewayConnection& c) { c.send_close(4007, ""); },
       SdkError::session_rejected("")},
      {"close 4008 rejects",
       [](GatewayConnection& c) { c.send_close(4008, "gebannt"); },
       SdkError::session_rejected("gebannt")},
      {"close 1000 is retryable",
       [](GatewayConnection& c) { c.send_close(1000, ""); },
       SdkError::gateway("Server hat die Verbindung geschlossen (1000)")},
      {"close 1011 is retryable",
       [](GatewayConnection& c) { c.send_close(1011, "Fehler"); },
       SdkError::gateway("Server hat die Verbindung geschlossen (1011): Fehler")},
      {"close 4002 is retryable",
       [](GatewayConnection& c) { c.send_close(4002, "alt"); },
       SdkError::gateway("Server hat die Verbindung geschlossen (4002): alt")},
      {"close 1012 is retryable",
       [](GatewayConnection& c) { c.send_close(1012, "Neustart"); },
       SdkError::gateway("Server hat die Verbindung geschlossen (1012): Neustart")},
      {"close 1001 is retryable",
       [](GatewayConnection& c) { c.send_close(1001, ""); },
       SdkError::gateway("Server hat die Verbindung geschlossen (1001)")},
      {"close 1013 is retryable",
       [](GatewayConnection& c) { c.send_close(1013, "voll"); },
       SdkError::gateway("Server hat die Verbindung geschlossen (1013): voll")},
      {"close without payload is retryable",
       [](GatewayConnection& c) { c.send_close_without_payload(); },
       SdkError::gateway("Server hat die Verbindung geschlossen")},
      {"stream ends",
       [](GatewayConnection& c) { c.end_stream(); },
       SdkError::unexpected_response("Verbindung geschlossen")},
      {"invalid session",
       [](GatewayConnection& c) {
         c.send_text(Server::hello(1000));
         c.send_text(Server::invalid_session(R"("gesperrt")"));
       },
       SdkError::session_rejected("gesperrt")},
      {"dispatch instead of ready",
       [](GatewayConnection& c) {
         c.send_text(Server::hello(1000));
         c.send_text(Server::dispatch(7, member_left(4)));
       },
       SdkError::unexpected_response("statt Ready: Dispatch { seq: 7, event: MemberLeft { user: UserId(4) } }")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server server(GetParam());
    auto f = connect(client(server), {.handshake_limit = 500ms});
    auto conn = server.next_connection(kWait);
    ASSERT_TRUE(conn);
    tc.server(*conn);
    auto g = finish(f);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), tc.expected);
    // A failed attempt drops its connection.
    EXPECT_TRUE(conn->wait_gone(kWait));
  }
}

TEST_P(GatewayTest, PingBeforeHelloIsAnsweredAndSkipped) {
  Server server(GetParam());
  server.set_script({.hello = std::nullopt, .ready = Server::ready(4, Server::snapshot())});
  auto f = connect(client(server));
  auto conn = server.next_connection(kWait);
  ASSERT_TRUE(conn);
  conn->send_ping("x");
  conn->send_binary("bin");
  conn->send_text(Server::hello(1));
  auto g = finish(f);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(conn->pongs(), 1u);
}

TEST_P(GatewayTest, NoTokenMakesNoConnection) {
  Server server(GetParam());
  auto f = connect(client(server, std::nullopt));
  auto g = finish(f);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), SdkError::not_logged_in());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.tcp_connections(), 0u);
}

TEST_F(GatewayTest, UntrustedServersAndOtherSchemesAreRefused) {
  for (Tls tls : {Tls::wrong_name, Tls::self_signed}) {
    Server server(tls);
    server.set_script({.hello = Server::hello(1000), .ready = Server::ready(4, Server::snapshot())});
    auto f = connect(client(server));
    auto g = finish(f);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, SdkError::Kind::Gateway);
    EXPECT_NE(g.error().payload.find("certificate verify failed"), std::string::npos) << g.error().payload;
    EXPECT_FALSE(server.next_connection(0ms));
  }
  Server server(Tls::none);
  ApiClient c = client(server);
  c.base_url = "ftp://127.0.0.1:" + std::to_string(server.port());
  auto f = connect(c);
  auto g = finish(f);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, SdkError::Kind::Gateway);
  EXPECT_EQ(server.tcp_connections(), 0u);
}

TEST_P(GatewayTest, HeartbeatsCarryTheLastSequenceNumber) {
  Server server(GetParam());
  const auto before = Clock::now();
  auto [g, conn] = open(server, 40);
  auto first = conn->next(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, heartbeat_text(std::nullopt));
  // The first heartbeat leaves one interval after the start, not at once.
  EXPECT_GE(first->at - before, 40ms);

  conn->send_text(Server::dispatch(7, member_left(4)));
  auto e = next(g);
  ASSERT_TRUE(e && std::holds_alternative<GatewayEvent::Event>(e->v));
  EXPECT_EQ(wire::debug_string(std::get<GatewayEvent::Event>(e->v).event), "MemberLeft { user: UserId(4) }");
  // Heartbeats that left before the dispatch was read may still carry null.
  auto expect_next_heartbeat = [&](const std::string& text) {
    for (int i = 0; i < 50; ++i) {
      auto h = conn->next_text(kWait);
      ASSERT_TRUE(h);
      if (*h == text) return;
    }
    FAIL() << "no " << text;
  };
  expect_next_heartbeat(heartbeat_text(7));
  conn->send_text(Server::resync(Server::snapshot()));
  e = next(g);
  ASSERT_TRUE(e && std::holds_alternative<GatewayEvent::Resync>(e->v));
  EXPECT_EQ(std::get<GatewayEvent::Resync>(e->v).snapshot.name, "Hafen");
  auto h = conn->next_text(kWait);
  auto h2 = conn->next_text(kWait);
  EXPECT_EQ(h2, heartbeat_text(7));
  conn->send_text(Server::dispatch(5, member_left(1)));
  ASSERT_TRUE(next(g));
  expect_next_heartbeat(heartbeat_text(5));
}

TEST_P(GatewayTest, SilenceEndsTheConnectionButAnyFramePushesTheDeadline) {
  Server server(GetParam());
  test::LogCapture log;
  auto [g, conn] = open(server, 200, false);
  // Pings and pongs alone, then binary frames and unreadable texts alone, keep it alive for
  // many intervals.
  auto keep_alive = [&](std::function<void(int)> send) {
    const auto until = Clock::now() + 500ms;
    for (int i = 0; Clock::now() < until; ++i) {
      send(i);
      std::this_thread::sleep_for(20ms);
    }
  };
  keep_alive([&](int i) { i % 2 ? conn->send_ping() : conn->send_pong(); });
  keep_alive([&](int i) { i % 2 ? conn->send_binary("x") : conn->send_text("kaputt"); });
  conn->send_text(Server::hello(200));
  conn->send_text(R"({"op":"voice","d":{"kind":"keyframe_request","channel":11,"source":"camera"}})");
  auto e = next(g);
  ASSERT_TRUE(e && std::holds_alternative<GatewayEvent::Voice>(e->v));
  EXPECT_EQ(next_closed(g), (GatewayEvent::Closed{std::nullopt, "Server antwortet nicht"}));
  EXPECT_FALSE(next(g));
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "korvane_sdk::gateway: Gateway: unerwartet Hello { protocol_version: 1, heartbeat_interval_ms: 200 }"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "korvane_sdk::gateway: Gateway: unlesbare Nachricht: expected value at line 1 column 1"),
            lines.end());
}

TEST_F(GatewayTest, SignInOverRestThenGatewayOnTheSamePort) {
  Server server(Tls::good);
  server.set_rest_handler([](const testing::RecordedRequest& req) {
    if (req.method == "POST" && req.target == "/api/v1/auth/login") {
      return testing::Reply::json(200, R"({"token":"frisch","user":4})");
    }
    return testing::Reply::empty(404);
  });
  server.set_script({.hello = Server::hello(60000), .ready = Server::ready(4, Server::snapshot())});
  ApiClient c = client(server, std::nullopt);
  ASSERT_TRUE(await(c.login("ben", "geheim")));
  auto f = connect(c);
  auto conn = server.next_connection(kWait);
  ASSERT_TRUE(conn);
  auto g = finish(f);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(conn->next_text(kWait), R"({"op":"identify","d":{"protocol_version":1,"token":"frisch","intents":511}})");
  ASSERT_EQ(server.rest_requests().size(), 1u);
}

TEST_P(GatewayTest, AbandonedConnectDropsItsConnection) {
  Server server(GetParam());
  // The server accepts the WebSocket and never says hello; the caller gives up first.
  auto attempt = [](ApiClient c) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer giving_up(co_await asio::this_coro::executor, 200ms);
    auto out = co_await (Gateway::connect(std::move(c), 511) || giving_up.async_wait(asio::use_awaitable));
    co_return out.index() == 1;
  };
  auto f = start(attempt(client(server)));
  auto conn = server.next_connection(kWait);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(finish(f));
  EXPECT_TRUE(conn->wait_gone(kWait));
}

struct EndCase {
  std::string name;
  std::function<void(GatewayConnection&)> server;
  std::optional<std::uint16_t> code;
  std::string reason;  // "*": any non-empty text
};

TEST_P(GatewayTest, HowTheConnectionEnds) {
  const std::vector<EndCase> cases = {
      {"close 4001", [](GatewayConnection& c) { c.send_close(4001, "abgemeldet"); }, 4001, "abgemeldet"},
      {"close 4007", [](GatewayConnection& c) { c.send_close(4007, ""); }, 4007, ""},
      {"close 1000", [](GatewayConnection& c) { c.send_close(1000, "tschüss"); }, 1000, "tschüss"},
      {"close without payload", [](GatewayConnection& c) { c.send_close_without_payload(); }, std::nullopt, ""},
      {"stream ends", [](GatewayConnection& c) { c.end_stream(); }, std::nullopt, "Verbindung getrennt"},
      {"reset", [](GatewayConnection& c) { c.reset(); }, std::nullopt, "*"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server server(GetParam());
    auto [g, conn] = open(server, 60000);
    auto sender = g.sender();
    tc.server(*conn);
    auto closed = next_closed(g);
    EXPECT_EQ(closed.code, tc.code);
    if (tc.reason == "*") EXPECT_FALSE(closed.reason.empty());
    else EXPECT_EQ(closed.reason, tc.reason);
    EXPECT_FALSE(next(g));
    auto sent = await(sender.send(ClientMessage{ClientMessage::LeaveVoice{}}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), SdkError::unexpected_response("Verbindung geschlossen"));
  }
}

TEST_P(GatewayTest, InvalidSessionIsLoggedAndTheCloseEndsIt) {
  Server server(GetParam());
  test::LogCapture log;
  auto [g, conn] = open(server, 60000);
  conn->send_text(Server::invalid_session(R"("Sitzung widerrufen")"));
  conn->send_close(4001, "R");
  EXPECT_EQ(next_closed(g), (GatewayEvent::Closed{4001, "R"}));
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "korvane_sdk::gateway: Gateway: Sitzung beendet: Sitzung widerrufen"),
            lines.end());
}

TEST_P(GatewayTest, FullIncomingQueueStopsTheTaskUntilAnEventIsTaken) {
  Server server(GetParam());
  auto [g, conn] = open(server, 250);
  for (std::uint64_t seq = 1; seq <= 300; ++seq) conn->send_text(Server::dispatch(seq, member_left(seq)));
  // Heartbeats that left before the queue filled up are skipped; then none leaves for three
  // intervals.
  std::this_thread::sleep_for(700ms);
  while (conn->next(0ms)) {
  }
  std::this_thread::sleep_for(750ms);
  EXPECT_FALSE(conn->next(0ms)) << "a heartbeat left while the queue was full";

  // Taking the events lets the task go on: every event arrives in order, the missed
  // heartbeats leave back to back, and the long stall is not taken for the server's silence.
  for (std::uint64_t seq = 1; seq <= 300; ++seq) {
    auto e = next(g);
    ASSERT_TRUE(e && std::holds_alternative<GatewayEvent::Event>(e->v)) << seq;
    EXPECT_EQ(wire::debug_string(std::get<GatewayEvent::Event>(e->v).event),
              "MemberLeft { user: UserId(" + std::to_string(seq) + ") }");
  }
  std::size_t burst = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < 50ms) {
    if (conn->next(10ms)) ++burst;
  }
  EXPECT_GE(burst, 2u);
  conn->send_close(1000, "");
  EXPECT_EQ(next_closed(g), (GatewayEvent::Closed{1000, ""}));
}

TEST_P(GatewayTest, MessagesLeaveInOrderAndWholeInOneFrame) {
  Server server(GetParam());
  auto [g, conn] = open(server, 60000);
  auto sender = g.sender();
  ASSERT_TRUE(await(sender.send(ClientMessage{ClientMessage::JoinVoice{ChannelId(11), true, false}})));
  // 786432 zero bytes are 1 MiB of base64.
  ASSERT_TRUE(await(sender.send(ClientMessage{ClientMessage::VoiceKeyPackage{ChannelId(11), wire::Bytes(786432, 0)}})));
  ASSERT_TRUE(await(sender.send(ClientMessage{ClientMessage::LeaveVoice{}})));
  auto a = conn->next(kWait);
  auto b = conn->next(kWait);
  auto c = conn->next(kWait);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->payload, R"({"op":"join_voice","d":{"channel":11,"self_muted":true,"self_deafened":false}})");
  EXPECT_EQ(b->payload, R"({"op":"voice_key_package","d":{"channel":11,"key_package":")" + std::string(1 << 20, 'A') + "\"}}");
  EXPECT_EQ(b->frames, 1u);
  EXPECT_EQ(b->opcode, 1);
  EXPECT_EQ(c->payload, R"({"op":"leave_voice"})");
}

TEST_P(GatewayTest, DroppingTheGatewayEndsTheTaskWithoutClosed) {
  Server server(GetParam());
  std::optional<Gateway> g;
  std::shared_ptr<GatewayConnection> conn;
  {
    auto opened = open(server, 60000);
    g.emplace(std::move(opened.first));
    conn = opened.second;
  }
  auto sender = g->sender();
  g.reset();
  EXPECT_TRUE(conn->wait_gone(kWait));
  auto sent = await(sender.send(ClientMessage{ClientMessage::LeaveVoice{}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), SdkError::unexpected_response("Verbindung geschlossen"));
  // No close frame of our own.
  while (auto f = conn->next(0ms)) EXPECT_NE(f->opcode, 8);
}

}  // namespace
}  // namespace korvane::sdk
