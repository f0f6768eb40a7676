#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/sdk/sdk_error.hpp"
#include "korvane/sdk/srv.hpp"

namespace korvane::sdk {

// Turns a typed server address into candidate base URLs, most preferred first: SRV targets
// of a bare domain name, then the address over https, then over plain http for loopback
// hosts. A text that begins with http:// or https:// is taken literally. The only error
// is InvalidAddress carrying the address as passed.
boost::asio::awaitable<SdkResult<std::vector<std::string>>> resolve_candidates(std::string address,
                                                                               SrvLookup srv = srv_lookup());

struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
};

// Splits an authority into host and port; an IPv6 host stands in brackets.
HostPort split_host_port(std::string_view text);

// Whether the host of an authority is on this machine or the local network.
bool is_local_host(std::string_view authority);

// Whether the host of an authority is this machine: localhost, *.localhost, 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view authority);

// Strict text forms: dotted decimal without leading zeros; RFC 4291 forms without zone.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text);
// RFC 5952 canonical form: lower-case hex, the longest run of two or more zero groups as "::".
std::string format_ipv6(const std::array<std::uint16_t, 8>& groups);

}  // namespace korvane::sdk
