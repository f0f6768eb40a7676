#pragma once

// The UDP link of a voice session to its room's media server: name resolution, the socket, and
// the registration with the admission ticket ("A") and its confirmation ("B").

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

namespace korvane::sdk {

struct VoiceTransportError {
  enum class Kind : std::uint8_t {
    // The socket or the name resolution failed; `text` is the system's description.
    transport,
    // The media server answered with something else than the expected confirmation, or not in
    // time, or the address resolved to nothing.
    unexpected_reply,
  };
  Kind kind = Kind::transport;
  std::string text;
  friend bool operator==(const VoiceTransportError&, const VoiceTransportError&) = default;
};

inline constexpr std::size_t kVoiceTicketSize = 16;
inline constexpr auto kVoiceRegistrationLimit = std::chrono::seconds(5);

// Registers with the media server at `address` (a literal socket address, or a host name and a
// port joined by a colon). The name is resolved by the system resolver on Asio's own resolver
// thread, never on the caller's workers; only the first address is used. The socket is bound to
// the unspecified address of that address's family, given 4 MiB buffers where the system allows,
// and connected. The first datagram to arrive within `limit` after the "A" was sent decides: a
// "B" naming `participant` is success, anything else an unexpected reply. The connected socket
// on success.
boost::asio::awaitable<std::expected<boost::asio::ip::udp::socket, VoiceTransportError>> register_voice(
    std::string address, std::array<std::uint8_t, kVoiceTicketSize> ticket, std::uint32_t participant,
    std::chrono::milliseconds limit = kVoiceRegistrationLimit);

}  // namespace korvane::sdk
