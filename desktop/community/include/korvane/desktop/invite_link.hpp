#pragma once

// Invite codes and the two link forms that carry them:
//   korvane://join/{host}/{code}        opens this program
//   https://{host}/invite/{code}        the server's own page (http:// only for this machine
//                                       and the local network)
// Pure text processing: no network, no state.

#include <optional>
#include <string>
#include <string_view>

namespace korvane::desktop::join {

// Ten characters of this alphabet: digits and capitals without I, L, O and U.
inline constexpr std::string_view kInviteAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kInviteCodeLength = 10;
inline constexpr std::string_view kClientLinkPrefix = "korvane://join/";

struct InviteLink {
  // The authority as written in the link: a host name of letters, digits, dots and hyphens,
  // an IPv4 address or a bracketed IPv6 address, each with an optional ":port".
  std::string host;
  // The canonical code.
  std::string code;
  friend bool operator==(const InviteLink&, const InviteLink&) = default;
};

// Either link form with white space around it; nothing for every other text. A host with
// anything beyond the characters above (user info, '#', '%', ...) is refused, so the host a
// user reads is the host that is asked; so is an http:// link to a host outside this machine
// and the local network (a sign-in there would cross the internet in the clear).
std::optional<InviteLink> parse_invite_link(std::string_view text);

// Why a text in the form of an invite link is refused all the same, for the user: an http://
// link to a host outside this machine and the local network. Nothing for any other text.
// The web UI knows this reason by its beginning, "http://-Einladungslinks ".
std::optional<std::string> invite_link_refusal(std::string_view text);
inline constexpr std::string_view kPlainHttpRefusal =
    "http://-Einladungslinks gelten nur für Server auf diesem Rechner oder im lokalen Netz: "
    "Anmeldedaten gingen sonst unverschlüsselt über fremde Netze";

// A typed code: any ASCII case, spaces and hyphens anywhere, I and L for one, O for zero.
// Nothing unless exactly ten alphabet characters remain.
std::optional<std::string> normalize_invite_code(std::string_view text);

// Whether an authority is a host name of letters, digits, dots and hyphens, an IPv4 address
// or a bracketed IPv6 address, with an optional port of 1 to 5 digits up to 65535.
bool is_plain_authority(std::string_view authority);

// The two links a new invite is shared with, built from the server's base URL and the code
// as the server gave it. No browser link for a plain-http server outside this machine and the
// local network: the parser would refuse it.
struct ShareLinks {
  std::string client_link;                  // korvane://join/{authority of the base URL}/{code}
  std::optional<std::string> browser_link;  // {base URL}/invite/{code}
};
ShareLinks share_links(std::string_view base_url, std::string_view code);

}  // namespace korvane::desktop::join
