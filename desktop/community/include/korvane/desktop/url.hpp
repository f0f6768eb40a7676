#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::desktop {

// Parses an absolute URL as web browsers do (the WHATWG URL Standard, without a base URL)
// and gives its serialisation: the scheme in lower case; for the special schemes (http,
// https, ws, wss, ftp, file) the host lower-cased and converted to ASCII (IDNA), IPv4 and
// IPv6 hosts in canonical form and a default port dropped; dot segments resolved; characters
// outside each part's set percent-encoded. Nothing for a text that is no valid URL.
std::optional<std::string> serialize_url(std::string_view text);

}  // namespace korvane::desktop
