// Registration with a room's media server against the loopback relay, in every fault mode, and
// the gateway queue without a connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "korvane/sdk/gateway.hpp"
#include "korvane/sdk/voice_transport.hpp"
#include "korvane/testing/media_relay.hpp"
#include "korvane/testing/run_task.hpp"

namespace korvane::sdk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::MediaRelay;
using Result = std::expected<asio::ip::udp::socket, VoiceTransportError>;

// The tests admit this ticket at the relay together with 42, and register_at presents the same
// pair, so a change to either value must be made on both sides.
constexpr std::array<std::uint8_t, 16> kTicket = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

using korvane::testing::run;

// Result has no default constructor, because a UDP socket needs an executor; the optional gives
// the coroutine a result type that has one. The address and limit are taken by value so that the
// coroutine frame owns them.
Result register_at(asio::io_context& io, const std::string& address, std::chrono::milliseconds limit = 5s) {
  auto wrapped = [](std::string a, std::chrono::milliseconds l) -> asio::awaitable<std::optional<Result>> {
    co_return co_await register_voice(std::move(a), kTicket, 42, l);
  };
  // The optional is always filled, by the co_return above. The socket is moved out and stays tied
  // to `io`, so the caller's io_context must outlive the returned Result.
  return std::move(*run(io, wrapped(address, limit)));
}

const VoiceTransportError kUnexpected{VoiceTransportError::Kind::unexpected_reply, ""};

TEST(VoiceRegistration, ConfirmedOnBothFamilies) {
  for (auto family : {MediaRelay::Family::ipv4, MediaRelay::Family::ipv6}) {
    MediaRelay relay(family);
    relay.admit(kTicket, 42);
    // Declared before the socket, so it is destroyed after it; each family gets a fresh relay and
    // context.
    asio::io_context io;
    auto socket = register_at(io, relay.address());
    ASSERT_TRUE(socket) << socket.error().text;
    // Bound to the unspecified address of the server's family and connected to it.
    EXPECT_EQ(socket->local_endpoint().address().is_v6(), family == MediaRelay::Family::ipv6);
    EXPECT_EQ(socket->remote_endpoint().port(), relay.port());
    // Linux reports double the size that was set, to cover its own bookkeeping, so the value read
    // here is not the requested number itself.
    asio::ip::udp::socket::receive_buffer_size size;
    socket->get_option(size);
    EXPECT_GT(size.value(), 200'000);
    EXPECT_EQ(relay.counts().registrations, 1u);

    // The registered socket reaches the relay: a ping comes back as a pong.
    const std::vector<std::uint8_t> ping = {0x44, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
    // No destination is given because the socket is connected. This send and the receive below are
    // blocking calls outside the io_context, and the receive has no time limit.
    socket->send(asio::buffer(ping));
    std::array<std::uint8_t, 64> back{};
    const std::size_t n = socket->receive(asio::buffer(back));
    // Only the n received bytes are compared, so a reply of another length fails too. The pong
    // differs from the ping in its first byte alone: 0x44 goes out, 0x45 comes back.
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n)),
              (std::vector<std::uint8_t>{0x45, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
  }
}

TEST(VoiceRegistration, AnyOtherFirstReplyIsUnexpected) {
  for (auto reply : {MediaRelay::Reply::wrong_participant, MediaRelay::Reply::garbage}) {
    MediaRelay relay;
    relay.admit(kTicket, 42);
    relay.set_reply(reply);
    asio::io_context io;
    EXPECT_EQ(register_at(io, relay.address()).error(), kUnexpected);
  }
}

TEST(VoiceRegistration, NoReplyInTimeIsUnexpectedEvenIfItComesLater) {
  MediaRelay relay;
  relay.admit(kTicket, 42);
  relay.set_reply(MediaRelay::Reply::held);
  asio::io_context io;
  // The relay holds its reply back, so the 200 ms limit ends the wait, with the same error as a
  // wrong reply.
  EXPECT_EQ(register_at(io, relay.address(), 200ms).error(), kUnexpected);
  relay.release_held();  // the right reply, too late: nobody listens any more
  // The relay counts the registration although the client was told that it failed.
  EXPECT_EQ(relay.counts().registrations, 1u);
}

TEST(VoiceRegistration, TransportFailuresCarryTheSystemsText) {
  MediaRelay relay;
  relay.admit(kTicket, 42);
  relay.close();
  asio::io_context io;
  // The closed port answers with ICMP: the connected socket's receive fails.
  const auto refused = register_at(io, relay.address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, VoiceTransportError::Kind::transport);
  // The whole text is compared, so a prefix added to the system's message would break this.
  EXPECT_EQ(refused.error().text, "Connection refused");

  // A service name no system knows fails in the resolver (the host is a literal: no lookup).
  const auto unresolved = register_at(io, "127.0.0.1:no-such-service-here");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().kind, VoiceTransportError::Kind::transport);
  // Resolver messages differ between systems, so only the presence of a text is checked.
  EXPECT_FALSE(unresolved.error().text.empty());
}

TEST(GatewayOutbox, KeepsTheOrderAndClosesLikeALostConnection) {
  asio::io_context io;
  auto [sender, outbox] = GatewayOutbox::make(io.get_executor());
  // The sender is passed as a copy that the coroutine frame owns, which leaves the original for
  // the second run below. Both sends finish before anything is taken from the outbox.
  auto sent = run(io, [](GatewaySender s) -> asio::awaitable<bool> {
    ClientMessage join{ClientMessage::JoinVoice{ChannelId{5}, true, false}};
    auto a = co_await s.send(std::move(join));
    ClientMessage leave{ClientMessage::LeaveVoice{}};
    auto b = co_await s.send(std::move(leave));
    co_return a && b;
  }(sender));
  EXPECT_TRUE(sent);
  EXPECT_EQ(outbox.try_next()->to_json(), R"({"op":"join_voice","d":{"channel":5,"self_muted":true,"self_deafened":false}})");
  // The second message is taken through the awaitable next(), the first through try_next(): both
  // draw from the same queue, in sending order.
  EXPECT_EQ(run(io, outbox.next())->to_json(), R"({"op":"leave_voice"})");
  EXPECT_FALSE(outbox.try_next());
  outbox.close();
  auto failed = run(io, [](GatewaySender s) -> asio::awaitable<std::string> {
    ClientMessage leave{ClientMessage::LeaveVoice{}};
    auto r = co_await s.send(std::move(leave));
    co_return r ? std::string("sent") : r.error().text();
  }(sender));
  // A send after close() reports an error to its caller instead of queueing the message.
  EXPECT_EQ(failed, "unerwartete Antwort vom Server: Verbindung geschlossen");
}

}  // namespace
}  // namespace korvane::sdk
