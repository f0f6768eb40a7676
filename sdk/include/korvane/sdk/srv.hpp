#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvane::sdk {

// One usable answer of an SRV lookup.
struct SrvTarget {
  std::string host;  // without trailing dots, ASCII letters in lower case
  std::uint16_t port = 0;

  // Debug form: SrvTarget { host: "a.example", port: 443 }
  std::string fmt() const;
  friend bool operator==(const SrvTarget&, const SrvTarget&) = default;
};

// Debug form of a list: [SrvTarget { ... }, SrvTarget { ... }]
std::string fmt(const std::vector<SrvTarget>& targets);

// Where the resolver takes its configuration from. The defaults are the system's; tests
// aim the resolver at a loopback responder.
struct DnsConfig {
  std::string resolv_conf = "/etc/resolv.conf";
  // Name servers that replace the configured ones, "127.0.0.1:PORT" (tests only).
  std::string servers;
  std::chrono::milliseconds deadline{3000};
};

// Looks up the SRV records _korvane._tcp.<srv_name>. and returns the targets in the order
// to try them: priority ascending, weight descending, answer order for ties. Never fails:
// every problem gives an empty list and one DEBUG line (target korvane_sdk::address).
boost::asio::awaitable<std::vector<SrvTarget>> lookup_srv_targets(std::string srv_name, DnsConfig config = {});

// A source of SRV targets for address resolution.
using SrvLookup = std::function<boost::asio::awaitable<std::vector<SrvTarget>>(std::string srv_name)>;

// lookup_srv_targets with this configuration.
SrvLookup srv_lookup(DnsConfig config = {});

}  // namespace korvane::sdk
