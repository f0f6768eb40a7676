/*
 * Turns a typed server address into the ordered list of base URLs a client should try.
 * resolve_candidates does the work in stages: an explicit http or https scheme settles the matter
 * at once, otherwise the authority is checked and normalised, SRV targets are looked up for plain
 * domain names, and the typed address itself follows them. The parsing functions rest on one rule:
 * an IPv6 address inside an authority stands in brackets, as a bare one would be split at its
 * first colon. No state is kept between calls.
 */
#include "korvane/sdk/address.hpp"

#include <arpa/inet.h>

#include "korvane/sdk/log.hpp"
#include "text.hpp"

namespace korvane::sdk {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = detail::ascii_lower(c);
  return out;
}

// Characters that would move the request elsewhere (user credentials, query, fragment) or
// that no host may contain.
bool forbidden_in_authority(unsigned char c) {
  // Takes an unsigned char so that UTF-8 bytes from 0x80 up are not taken for control characters.
  // Refusing '%' also rules out percent-encoded hosts and IPv6 zones such as "fe80::1%eth0".
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '@': case '?': case '#': case '\\': case '<': case '>': case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

// A valid port: an optional "+", then digits, 0 to 65535. Returns the digits.
std::optional<std::string_view> check_port(std::string_view port) {
  // Only one "+" is dropped, so "++1" fails at the digit test. A colon with nothing after it gives
  // an empty port, which is invalid rather than absent.
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value never exceeds 655359 and a long run of digits cannot
    // overflow.
    if (value > 65535) return std::nullopt;
  }
  return port;
}

bool is_ip(std::string_view host) { return parse_ipv4(host) || parse_ipv6(host); }

// "[canonical]" for an IPv6 address in text form, else the text unchanged.
std::string bracket_ipv6(std::string_view host) {
  // Appended, not `"[" + …`: g++ 12 at -O3 wrongly reports -Wrestrict for the prepend.
  if (auto v6 = parse_ipv6(host)) return std::string("[").append(format_ipv6(*v6)).append("]");
  return std::string(host);
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  std::array<std::uint8_t, 4> out{};
  if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
  // 45 characters hold the longest text form: six full groups with their colons (30) and a dotted
  // IPv4 tail (15).
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, s.c_str(), bytes) != 1) return std::nullopt;
  std::array<std::uint16_t, 8> groups{};
  // inet_pton writes network byte order, so the high byte comes first: 0x20, 0x01 becomes 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  return groups;
}

// Writes the short lower-case form. For 2001:db8:0:0:0:0:0:1 the scan finds best = 2 and best_len
// = 5, and the result is "2001:db8::1"; eight zero groups give "::".
std::string format_ipv6(const std::array<std::uint16_t, 8>& groups) {
  // The longest run of two or more zero groups, the first of equal runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // best_len starts at 1, so a single zero group is never shortened, and the strict comparison
    // keeps the first of equal runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so no further colon is added.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (groups[i] >> shift) & 15;
      // Skips leading zeros (0x0db8 gives "db8") but always writes the last digit, so a zero group
      // outside the run becomes "0".
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
  }
  return out;
}

HostPort split_host_port(std::string_view text) {
  if (!text.starts_with('[')) {
    // Splits at the first colon: "a:b:c" gives the port "b:c", which check_port then refuses.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return {text, std::nullopt};
    return {text.substr(0, colon), text.substr(colon + 1)};
  }
  std::string_view inner = text.substr(1);
  auto close = inner.find(']');
  if (close == std::string_view::npos) return {inner, std::nullopt};
  std::string_view host = inner.substr(0, close);
  std::string_view rest = inner.substr(close + 1);
  if (rest.starts_with(':')) return {host, rest.substr(1)};
  return {host, std::nullopt};
}

// Decides whether the SRV lookup is skipped: hosts on this machine or a private network have no
// use for it. The wider test of the two; is_loopback_host alone decides about plain http.
bool is_local_host(std::string_view authority) {
  std::string host = lower(split_host_port(authority).host);
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
  if (auto v4 = parse_ipv4(host)) {
    auto [a, b, c, d] = *v4;
    (void)c, (void)d;
    return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
           (a == 192 && b == 168);
  }
  if (auto v6 = parse_ipv6(host)) {
    const auto& g = *v6;
    bool loopback = g[7] == 1 && g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0 && g[6] == 0;
    // The masks cover whole ranges: fc00 to fdff for unique local addresses, fe80 to febf for
    // link-local ones.
    return loopback || (g[0] & 0xfe00) == 0xfc00 || (g[0] & 0xffc0) == 0xfe80;
  }
  return false;
}

bool is_loopback_host(std::string_view authority) {
  std::string host = lower(split_host_port(authority).host);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (auto v4 = parse_ipv4(host)) return (*v4)[0] == 127;
  if (auto v6 = parse_ipv6(host)) return *v6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

// The address is taken by value because text and the views cut from it must stay valid while the
// coroutine waits for the SRV lookup.
awaitable<SdkResult<std::vector<std::string>>> resolve_candidates(std::string address, SrvLookup srv) {
  auto invalid = [&] { return std::unexpected(SdkError::invalid_address(address)); };
  std::string_view text = detail::trim_trailing_slashes(detail::trim_white_space(address));
  if (text.empty() || detail::contains_white_space(text)) co_return invalid();

  for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
    if (text.size() > prefix.size() && detail::iequals_ascii(text.substr(0, prefix.size()), prefix)) {
      co_return std::vector<std::string>{std::string(prefix) + std::string(text.substr(prefix.size()))};
    }
  }
  if (text.find("://") != std::string_view::npos) co_return invalid();

  auto slash = text.find('/');
  // Without a slash, substr gets npos and takes the whole text. Only this part is checked for
  // forbidden characters; a "?" or "#" in the path is refused later, when ApiClient builds a
  // request URL.
  std::string_view typed = text.substr(0, slash);
  std::string path = slash == std::string_view::npos ? std::string() : std::string(text.substr(slash));
  for (unsigned char c : typed) {
    if (forbidden_in_authority(c)) co_return invalid();
  }
  std::string authority = parse_ipv6(typed) ? bracket_ipv6(typed) : std::string(typed);

  HostPort hp = split_host_port(authority);
  if (hp.host.empty()) co_return invalid();
  if (hp.port) {
    auto digits = check_port(*hp.port);
    if (!digits) co_return invalid();
    // libcurl and the URL standard refuse a "+" before the port, so it is dropped here.
    if (digits->size() != hp.port->size()) {
      authority = authority.substr(0, authority.size() - hp.port->size()) + std::string(*digits);
      // hp holds views into authority, which has just been replaced, so it must be split again
      // before its host is used.
      hp = split_host_port(authority);
    }
  }

  bool local = is_local_host(authority);
  std::optional<std::string> srv_name;
  if (!hp.port && !local && !is_ip(hp.host)) {
    // Lower case without trailing dots is the form SrvTarget hosts have, so the comparison below
    // works for a typed "Example.org." too.
    std::string name = lower(hp.host);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty()) srv_name = std::move(name);
  }

  std::vector<std::string> candidates;
  if (srv_name && srv) {
    for (const SrvTarget& target : co_await srv(*srv_name)) {
      // Only targets within the typed domain: TLS checks the target's name, so an outside
      // target would let an unsigned DNS answer choose the server.
      if (target.host != *srv_name && !target.host.ends_with("." + *srv_name)) {
        // The dot in the test matters: for "example.org" the target "chat.example.org" passes,
        // while "notexample.org" ends up here.
        log_debug("korvane_sdk::address", "SRV-Ziel " + target.host + " liegt nicht unter " + *srv_name + ", übergangen");
        continue;
      }
      std::string host = bracket_ipv6(target.host);
      // Leaving out 443 makes a target equal to the typed address produce the same text, so the
      // duplicate is dropped below.
      std::string auth = target.port == 443 ? host : host + ":" + std::to_string(target.port);
      candidates.push_back("https://" + auth + path);
    }
  }
  // Always present, after the SRV targets, so a failed or empty lookup still leaves the typed
  // address to try.
  candidates.push_back("https://" + authority + path);
  // Plain http only on this machine, where nobody can sit between client and server.
  if (is_loopback_host(authority)) candidates.push_back("http://" + authority + path);

  std::vector<std::string> unique;
  std::vector<std::string> seen;
  for (auto& c : candidates) {
    // Lowering the path along with the host loses nothing, since all candidates carry the same
    // path. The first of equal entries stays, which keeps the order of preference.
    std::string key = lower(c);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    unique.push_back(std::move(c));
  }
  co_return unique;
}

}  // namespace korvane::sdk
