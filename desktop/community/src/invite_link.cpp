/*
 * Takes invite links apart, checks them and builds them. A text passes through trimming, a split
 * into host and code, code normalisation, the authority check and, for http, the local-host check.
 * Both public readers share that one path: one returns the link, the other only the reason for a
 * plain-http refusal. share_links applies the same http rule in the opposite direction, so a
 * browser link the reader would refuse for its host is not offered.
 */
#include "korvane/desktop/invite_link.hpp"

#include <expected>

#include "korvane/sdk/address.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop::join {

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Plain ASCII ranges keep the locale out of it; a byte of a non-ASCII UTF-8 character is refused.
bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool valid_port(std::string_view port) {
  // The length limit also keeps the sum below small: at most 99999, which cannot overflow. "65536"
  // passes here and fails the final comparison, while "00080" is accepted.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// The host and the code of either link form, before any check of either.
std::optional<std::pair<std::string_view, std::string_view>> split_link(std::string_view text, bool& http) {
  http = false;
  if (text.starts_with(kClientLinkPrefix)) {
    std::string_view rest = without_trailing_slashes(text.substr(kClientLinkPrefix.size()));
    auto slash = rest.find('/');
    // A slash at position 0 would mean an empty host.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    std::string_view code = rest.substr(slash + 1);
    if (code.find('/') != std::string_view::npos) return std::nullopt;
    return std::pair{rest.substr(0, slash), code};
  }
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
    http = true;
  } else {
    return std::nullopt;
  }
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = without_trailing_slashes(rest.substr(slash + 1));
  constexpr std::string_view invite = "invite/";
  if (!path.starts_with(invite)) return std::nullopt;
  std::string_view code = path.substr(invite.size());
  if (slash == 0 || code.find('/') != std::string_view::npos) return std::nullopt;
  return std::pair{rest.substr(0, slash), code};
}

}  // namespace

bool is_plain_authority(std::string_view authority) {
  std::string_view host = authority;
  // Kept apart from an empty text: "host" has no port and passes, "host:" has an empty one and is
  // refused.
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || !sdk::parse_ipv6(authority.substr(1, close - 1))) return false;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // Splitting at the first colon refuses an IPv6 address without brackets: "::1" leaves an empty
    // host, and "fe80::1" leaves ":1" as the port.
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!host_name_char(c)) return false;
    }
  }
  return !port || valid_port(*port);
}

namespace {

enum class Refusal { not_a_link, plain_http_abroad };

// The http check comes last, so plain_http_abroad is reported only for a text whose code and
// authority are already valid; any other fault gives not_a_link.
std::expected<InviteLink, Refusal> read_invite_link(std::string_view text) {
  bool http = false;
  auto parts = split_link(wire::unicode::trim_white_space(text), http);
  if (!parts) return std::unexpected(Refusal::not_a_link);
  auto code = normalize_invite_code(parts->second);
  if (!code) return std::unexpected(Refusal::not_a_link);
  const std::string_view host = parts->first;
  if (!is_plain_authority(host)) return std::unexpected(Refusal::not_a_link);
  // Plain http carries the sign-in in the clear: only where no stranger's network lies between.
  if (http && !sdk::is_local_host(host)) return std::unexpected(Refusal::plain_http_abroad);
  return InviteLink{std::string(host), std::move(*code)};
}

// A plain-http base URL of a server outside this machine and the local network.
bool plain_http_abroad(std::string_view base_url, std::string_view authority) {
  return base_url.starts_with("http://") && !sdk::is_local_host(authority);
}

}  // namespace

std::optional<InviteLink> parse_invite_link(std::string_view text) {
  auto link = read_invite_link(text);
  if (!link) return std::nullopt;
  return std::move(*link);
}

std::optional<std::string> invite_link_refusal(std::string_view text) {
  auto link = read_invite_link(text);
  if (link || link.error() != Refusal::plain_http_abroad) return std::nullopt;
  return std::string(kPlainHttpRefusal);
}

std::optional<std::string> normalize_invite_code(std::string_view text) {
  std::string out;
  // There is no increment here because next_code_point moves i itself. For example, "oil1 2345-6a"
  // becomes "011123456A".
  for (std::size_t i = 0; i < text.size();) {
    auto c = wire::unicode::next_code_point(text, i);
    if (!c) return std::nullopt;
    if (*c == ' ' || *c == '-') continue;
    char32_t u = (*c >= 'a' && *c <= 'z') ? *c - ('a' - 'A') : *c;
    if (u == 'I' || u == 'L') u = '1';
    else if (u == 'O') u = '0';
    // The range test must precede the cast: U+0141 cut down to one byte would otherwise pass as
    // "A". "U" has no replacement and is refused here.
    if (u >= 0x80 || kInviteAlphabet.find(static_cast<char>(u)) == std::string_view::npos) return std::nullopt;
    out += static_cast<char>(u);
    if (out.size() > kInviteCodeLength) return std::nullopt;
  }
  if (out.size() != kInviteCodeLength) return std::nullopt;
  return out;
}

ShareLinks share_links(std::string_view base_url, std::string_view code) {
  std::string_view authority = base_url;
  if (auto scheme = base_url.find("://"); scheme != std::string_view::npos) authority = base_url.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  ShareLinks links;
  links.client_link = std::string(kClientLinkPrefix) + std::string(authority) + "/" + std::string(code);
  if (!plain_http_abroad(base_url, authority)) {
    links.browser_link = std::string(without_trailing_slashes(base_url)) + "/invite/" + std::string(code);
  }
  return links;
}

}  // namespace korvane::desktop::join
