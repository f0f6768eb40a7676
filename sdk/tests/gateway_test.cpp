#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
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

// A generous limit for what should take milliseconds: only a broken client reaches it.
constexpr auto kWait = 10s;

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
                                                              bool ack_heartbeats = true, GatewayOptions options = {}) {
    server.set_script({.hello = Server::hello(interval_ms),
                       .ready = Server::ready(4, Server::snapshot()),
                       .ack_heartbeats = ack_heartbeats});
    auto f = connect(client(server), options);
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
  // Short only where the limit is what the row is about.
  std::chrono::milliseconds limit = GatewayOptions{}.handshake_limit;
};

TEST_P(GatewayTest, HandshakeFailures) {
  const std::string ready = Server::ready(4, Server::snapshot());
  const std::vector<HandshakeCase> cases = {
      {"no hello", [](GatewayConnection&) {}, SdkError::gateway("Server antwortet nicht"), 1s},
      {"no ready",
       [](GatewayConnection& c) { c.send_text(Server::hello(1000)); },
       SdkError::gateway("Server antwortet nicht"), 1s},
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
    auto f = connect(client(server), {.handshake_limit = tc.limit});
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
  // Long enough that a loaded machine's stall never ends the connection (its deadline is two
  // intervals), short enough for a quick test.
  auto [g, conn] = open(server, 200);
  auto first = conn->next(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, heartbeat_text(std::nullopt));
  // The first heartbeat leaves one interval after the start, not at once.
  EXPECT_GE(first->at - before, 200ms);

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
  // Frames every 20 ms against a deadline of 600 ms: only a stall of more than half a second
  // would end the connection early.
  auto [g, conn] = open(server, 300, false);
  // Pings and pongs alone, then binary frames and unreadable texts alone, keep it alive for
  // longer than the deadline.
  auto keep_alive = [&](std::function<void(int)> send) {
    const auto until = Clock::now() + 800ms;
    for (int i = 0; Clock::now() < until; ++i) {
      send(i);
      std::this_thread::sleep_for(20ms);
    }
  };
  keep_alive([&](int i) { i % 2 ? conn->send_ping() : conn->send_pong(); });
  keep_alive([&](int i) { i % 2 ? conn->send_binary("x") : conn->send_text("kaputt"); });
  // A frame the client cannot use is logged by kind, size and position, never by its text.
  const std::string unexpected_ready = Server::ready(4, Server::snapshot());
  conn->send_text(Server::hello(300));
  conn->send_text(unexpected_ready);
  conn->send_text(R"({"op":"dispatch","d":{"seq":"geheim"}})");
  conn->send_text(R"({"op":"voice","d":{"kind":"keyframe_request","channel":11,"source":"camera"}})");
  auto e = next(g);
  ASSERT_TRUE(e && std::holds_alternative<GatewayEvent::Voice>(e->v));
  EXPECT_EQ(next_closed(g), (GatewayEvent::Closed{std::nullopt, "Server antwortet nicht"}));
  EXPECT_FALSE(next(g));
  auto lines = log.lines();
  const auto logged = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(logged("korvane_sdk::gateway: Gateway: unerwartete Nachricht hello (" +
                     std::to_string(Server::hello(300).size()) + " Bytes)"));
  EXPECT_TRUE(logged("korvane_sdk::gateway: Gateway: unerwartete Nachricht ready (" +
                     std::to_string(unexpected_ready.size()) + " Bytes)"));
  EXPECT_TRUE(logged("korvane_sdk::gateway: Gateway: unlesbare Nachricht (6 Bytes), Fehler in Zeile 1 Spalte 1"));
  EXPECT_TRUE(logged("korvane_sdk::gateway: Gateway: unlesbare Nachricht (38 Bytes), Fehler in Zeile 1 Spalte 36"));
  for (const auto& line : lines) {
    for (const char* text : {"kaputt", "Hafen", "plaudern", "geheim"}) EXPECT_EQ(line.find(text), std::string::npos) << line;
  }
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
  // The server accepts the WebSocket and never says hello; the caller gives up once the
  // server has the connection.
  std::atomic<bool> server_has_it{false};
  auto give_up = [&]() -> asio::awaitable<void> {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (!server_has_it) {
      poll.expires_after(5ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
  };
  auto attempt = [&](ApiClient c) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto out = co_await (Gateway::connect(std::move(c), 511) || give_up());
    co_return out.index() == 1;
  };
  auto f = start(attempt(client(server)));
  auto conn = server.next_connection(kWait);
  ASSERT_TRUE(conn);
  server_has_it = true;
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

// A server may close TCP right after its close frame; the client's close reply then fails,
// which must not hide the code and reason it read. Repeated, since the race is in the kernel;
// it lies below TLS, so the slower TLS connections repeat it less.
TEST_P(GatewayTest, CloseFrameThenDroppedConnectionKeepsCodeAndReason) {
  Server server(GetParam());
  const int rounds = GetParam() == Tls::none ? 50 : 10;
  const std::pair<std::uint16_t, std::string> closes[] = {
      {4001, "abgemeldet"}, {4007, "gesperrt"}, {4008, ""}, {1000, "tschüss"}};
  for (const auto& [code, reason] : closes) {
    for (int i = 0; i < rounds; ++i) {
      SCOPED_TRACE(std::to_string(code) + " #" + std::to_string(i));
      auto [g, conn] = open(server, 60000);
      conn->send_close_and_drop(code, reason);
      ASSERT_EQ(next_closed(g), (GatewayEvent::Closed{code, reason}));
    }
  }
  // During the handshake the close stays a rejection of the session.
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE("handshake #" + std::to_string(i));
    server.set_script({});
    auto f = connect(client(server));
    auto conn = server.next_connection(kWait);
    ASSERT_TRUE(conn);
    conn->send_close_and_drop(4001, "Token abgelaufen");
    auto g = finish(f);
    ASSERT_FALSE(g);
    ASSERT_EQ(g.error(), SdkError::session_rejected("Token abgelaufen"));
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

// The last sequence number a heartbeat carries (0 for null), or none for another message.
std::optional<std::uint64_t> heartbeat_seq(const testing::ClientFrame& f) {
  const std::string prefix = R"({"op":"heartbeat","d":{"last_seq":)";
  if (f.opcode != 1 || !f.payload.starts_with(prefix)) return std::nullopt;
  const std::string rest = f.payload.substr(prefix.size());
  return rest.starts_with("null") ? 0 : std::stoull(rest);
}

TEST_P(GatewayTest, FullIncomingQueueStopsTheTaskUntilAnEventIsTaken) {
  Server server(GetParam());
  // Long enough that taking the events stays well within the two intervals of silence the
  // client allows the server.
  constexpr auto kInterval = 500ms;
  auto [g, conn] = open(server, kInterval.count());
  // The queue holds 256 events: the task stops while it queues the 257th, its last sequence
  // number then 257. So a heartbeat carrying 257 can only leave once an event was taken,
  // whatever the machine's speed. No frame follows the 257th: once it is queued the task has
  // only the missed heartbeats left to do, so how fast the events are taken does not space
  // them out.
  constexpr std::uint64_t kBlockedAt = gateway_incoming_capacity + 1;
  for (std::uint64_t seq = 1; seq <= kBlockedAt; ++seq) conn->send_text(Server::dispatch(seq, member_left(seq)));
  // Several intervals pass with the task stopped: waited for until three go by without a
  // heartbeat. One that still comes (the task had not reached the 257th yet) starts the wait
  // again; it must carry less than 257.
  for (;;) {
    auto f = conn->next(3 * kInterval);
    if (!f) break;
    auto seq = heartbeat_seq(*f);
    ASSERT_FALSE(seq && *seq >= kBlockedAt) << "a heartbeat left while the queue was full";
  }
  const auto taking = Clock::now();

  // Taking the events lets the task go on: every event arrives in order, the missed
  // heartbeats leave back to back, and the long stall is not taken for the server's silence.
  for (std::uint64_t seq = 1; seq <= kBlockedAt; ++seq) {
    auto e = next(g);
    ASSERT_TRUE(e && std::holds_alternative<GatewayEvent::Event>(e->v)) << seq;
    EXPECT_EQ(wire::debug_string(std::get<GatewayEvent::Event>(e->v).event),
              "MemberLeft { user: UserId(" + std::to_string(seq) + ") }");
  }
  std::vector<Clock::time_point> after;  // arrivals of the heartbeats that left after the stop
  while (after.size() < 2) {
    auto f = conn->next(kWait);
    ASSERT_TRUE(f) << "too few heartbeats after the stall";
    auto seq = heartbeat_seq(*f);
    if (!seq) continue;
    if (*seq < kBlockedAt) continue;
    EXPECT_GE(f->at, taking) << "a heartbeat left while the queue was full";
    after.push_back(f->at);
  }
  // Back to back, not one interval apart.
  EXPECT_LT(after[1] - after[0], kInterval / 2) << "the missed heartbeats did not leave back to back";
  conn->send_close(1000, "");
  EXPECT_EQ(next_closed(g), (GatewayEvent::Closed{1000, ""}));
}

TEST_P(GatewayTest, MessageAboveTheLimitEndsTheConnection) {
  Server server(GetParam());
  test::LogCapture log;
  constexpr std::uint64_t kLimit = 4096;
  ASSERT_LT(Server::ready(4, Server::snapshot()).size(), kLimit);
  auto [g, conn] = open(server, 60000, true, {.message_limit = kLimit});
  // A message of the limit's size is read (and skipped as unreadable); the connection goes on.
  conn->send_text(std::string(kLimit, ' '));
  conn->send_text(Server::dispatch(7, member_left(4)));
  auto e = next(g);
  ASSERT_TRUE(e && std::holds_alternative<GatewayEvent::Event>(e->v));
  // One byte more ends it: the client closes with 1009 (message too big).
  conn->send_text(std::string(kLimit + 1, ' '));
  // The reason is the stream's own error text (over TLS, what tearing it down met first).
  const auto closed = next_closed(g);
  EXPECT_EQ(closed.code, std::nullopt);
  EXPECT_FALSE(closed.reason.empty());
  if (GetParam() == Tls::none) {
    EXPECT_EQ(closed.reason, "The WebSocket message exceeded the locally configured limit");
  }
  std::optional<testing::ClientFrame> close;
  while (auto f = conn->next(kWait)) {
    if (f->opcode == 8) {
      close = f;
      break;
    }
  }
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload.substr(0, 2), std::string("\x03\xf1", 2));
}

TEST_P(GatewayTest, FullOutgoingQueueMakesSendersWaitAndServesThemInOrder) {
  Server server(GetParam());
  auto [g, conn] = open(server, 60000);
  // A sender that queues messages until told to stop.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> queued{0};
  auto send_all = [&](GatewaySender sender) -> asio::awaitable<bool> {
    while (!stop) {
      ClientMessage m{ClientMessage::JoinVoice{ChannelId(queued + 1), true, false}};
      if (!co_await sender.send(std::move(m))) co_return false;
      ++queued;
    }
    co_return true;
  };
  auto joined = [](std::size_t i) {
    return R"({"op":"join_voice","d":{"channel":)" + std::to_string(i) + R"(,"self_muted":true,"self_deafened":false}})";
  };
  std::size_t received = 0;
  auto take_sent = [&](std::chrono::milliseconds quiet) {
    while (auto text = conn->next_text(quiet)) EXPECT_EQ(*text, joined(++received));
  };
  auto f = start(send_all(g.sender()));
  // Events nobody takes stop the task (see above), so it takes nothing more from the outgoing
  // queue: the sender then waits with the queue's 64 messages queued (and perhaps one the task
  // took before it stopped), and nothing more reaches the server.
  for (std::uint64_t seq = 1; seq <= 300; ++seq) conn->send_text(Server::dispatch(seq, member_left(seq)));
  for (const auto until = Clock::now() + kWait;;) {
    take_sent(50ms);
    const std::size_t waiting = queued - received;
    if (waiting == gateway_outgoing_capacity || waiting == gateway_outgoing_capacity + 1) break;
    ASSERT_LT(Clock::now(), until) << "the sender never waited: " << queued << " queued, " << received << " sent";
  }
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);

  // Taking the events lets the task go on: every message leaves, in the order it was sent.
  for (std::uint64_t seq = 1; seq <= 300; ++seq) ASSERT_TRUE(next(g));
  stop = true;
  EXPECT_TRUE(finish(f));
  while (received < queued) {
    auto text = conn->next_text(kWait);
    ASSERT_TRUE(text) << received << " of " << queued;
    EXPECT_EQ(*text, joined(++received));
  }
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

TEST_P(GatewayTest, DroppingTheGatewayClosesTheConnectionNormallyWithoutClosed) {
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
  EXPECT_TRUE(Gateway::wait_all_ended(kWait));
  auto sent = await(sender.send(ClientMessage{ClientMessage::LeaveVoice{}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), SdkError::unexpected_response("Verbindung geschlossen"));
  // A close frame of our own, 1000, and nothing after it.
  std::optional<testing::ClientFrame> last;
  while (auto f = conn->next(0ms)) last = f;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->opcode, 8);
  EXPECT_EQ(last->payload, std::string("\x03\xe8", 2));
}

}  // namespace
}  // namespace korvane::sdk
