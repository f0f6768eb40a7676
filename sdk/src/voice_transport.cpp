/*
 * Registers a participant with a voice server over UDP and hands back the connected socket.
 * register_voice resolves the address, connects a socket, sends one datagram with the ticket and
 * waits for one reply. System errors come back as transport with their message; an empty resolver
 * result, a timeout or a wrong reply come back as unexpected_reply. Nothing is sent again, so a
 * lost datagram ends in the timeout.
 */
#include "korvane/sdk/voice_transport.hpp"

#include <fcntl.h>

#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvane/sdk/address.hpp"
#include "tuple_awaitable.hpp"

namespace korvane::sdk {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr std::uint8_t kRegisterHead = 0x41;
constexpr std::uint8_t kRegisteredHead = 0x42;
constexpr std::size_t kReplyBuffer = 64;

std::unexpected<VoiceTransportError> transport(const error_code& ec) {
  return std::unexpected(VoiceTransportError{VoiceTransportError::Kind::transport, ec.message()});
}
std::unexpected<VoiceTransportError> unexpected_reply() {
  return std::unexpected(VoiceTransportError{VoiceTransportError::Kind::unexpected_reply, {}});
}

// Whether the reply is "B" naming the participant (the version and type in the head byte, then
// the number big-endian); anything else, including a shorter datagram, is not.
bool confirms(std::span<const std::uint8_t> reply, std::uint32_t participant) {
  // The size check must come first, since five bytes are read below; extra bytes are ignored. The
  // bytes 42 00 01 02 03 name participant 0x00010203, which is 66051.
  if (reply.size() < 5 || reply[0] != kRegisteredHead) return false;
  const std::uint32_t named = std::uint32_t{reply[1]} << 24 | std::uint32_t{reply[2]} << 16 |
                              std::uint32_t{reply[3]} << 8 | reply[4];
  return named == participant;
}

}  // namespace

asio::awaitable<std::expected<udp::socket, VoiceTransportError>> register_voice(
    std::string address, std::array<std::uint8_t, kVoiceTicketSize> ticket, std::uint32_t participant,
    std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  const HostPort parts = split_host_port(address);
  udp::resolver resolver(executor);
  // No address-configuration filter: a loopback-only family must still resolve.
  auto [resolve_error, results] = co_await resolver.async_resolve(
      std::string(parts.host), std::string(parts.port.value_or("")), udp::resolver::flags(), tuple_awaitable);
  if (resolve_error) co_return transport(resolve_error);
  if (results.empty()) co_return unexpected_reply();
  // Only the first endpoint is tried; the others are no fallback.
  const udp::endpoint server = results.begin()->endpoint();

  udp::socket socket(executor);
  error_code ec;
  socket.open(server.protocol(), ec);
  // Not passed on to a program this one starts.
  if (!ec) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  // Port 0 lets the system choose a free local port.
  if (!ec) socket.bind(udp::endpoint(server.protocol(), 0), ec);
  if (ec) co_return transport(ec);
  // The buffer sizes are a wish: if the system refuses them, registration goes on.
  error_code ignored;
  socket.set_option(udp::socket::receive_buffer_size(kSocketBuffer), ignored);
  socket.set_option(udp::socket::send_buffer_size(kSocketBuffer), ignored);
  // For UDP this sends nothing. It fixes the peer, so sends need no address and datagrams from
  // other senders are not delivered.
  socket.connect(server, ec);
  if (ec) co_return transport(ec);

  std::array<std::uint8_t, 1 + kVoiceTicketSize> hello{};
  hello[0] = kRegisterHead;
  std::copy(ticket.begin(), ticket.end(), hello.begin() + 1);
  auto [send_error, sent] = co_await socket.async_send(asio::buffer(hello), tuple_awaitable);
  if (send_error) co_return transport(send_error);

  std::array<std::uint8_t, kReplyBuffer> reply{};
  // The limit starts here and covers only the wait for the reply, not resolving or sending.
  asio::steady_timer deadline(executor, limit);
  // The first to finish cancels the other, and the group completes only when both have ended, so
  // nothing uses reply or socket afterwards.
  auto [order, receive_error, received, timer_error] =
      co_await asio::experimental::make_parallel_group(socket.async_receive(asio::buffer(reply), asio::deferred),
                                                       deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // order[0] is the index of the operation that finished first, 1 being the timer. Checked before
  // receive_error, which would then only show the cancelled receive.
  if (order[0] == 1) co_return unexpected_reply();
  if (receive_error) co_return transport(receive_error);
  // Only the received bytes are checked, not the zeros behind them. The first datagram decides: a
  // wrong one is not skipped to wait for another.
  if (!confirms(std::span(reply).first(received), participant)) co_return unexpected_reply();
  co_return std::move(socket);
}

}  // namespace korvane::sdk
