// The URL parser of the WHATWG URL Standard for absolute URLs, as a state machine over code
// points, and its serialiser. Validation errors that the standard lets pass are not reported.
#include "korvane/desktop/url.hpp"

#include <unicode/uidna.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "korvane/sdk/address.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace {

using Text = std::u32string;
// Lies above U+10FFFF, so no code point of the input equals it and the ASCII tests below answer
// false for it.
constexpr char32_t kEof = 0xFFFFFFFF;

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

std::string utf8(const Text& text) {
  std::string out;
  for (char32_t c : text) wire::unicode::append_utf8(out, c);
  return out;
}

// ---------------------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet : std::uint8_t { c0_control, fragment, query, special_query, path, userinfo };

// The sets build on each other: path contains query, userinfo contains path. Controls and
// everything beyond "~" are encoded in each set. "%" is in none, so escapes already in the text
// stay as they are: "%20" does not become "%2520".
bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Encodes the UTF-8 bytes of c, not its number: U+00E9 becomes "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string bytes;
  wire::unicode::append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 15];
  }
}

std::string encoded(const Text& text, EncodeSet set) {
  std::string out;
  for (char32_t c : text) append_encoded(out, c, set);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it stays as text, so "%zz" and a final "%4" pass unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// UTF-8 decoding in which every ill-formed byte becomes U+FFFD.
std::string replace_ill_formed(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    if (auto c = wire::unicode::next_code_point(s, i)) {
      out.append(s.substr(at, i - at));
    } else {
      wire::unicode::append_utf8(out, 0xFFFD);
      // Restarts one byte further, whatever next_code_point did to i: the loop moves on by exactly
      // one byte per replacement.
      i = at + 1;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Hosts

bool forbidden_host(char32_t c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(char32_t c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// A number of an IPv4 address: decimal, octal with a leading 0, hex after 0x. Values above
// 2^32 are clamped to it, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // A prefix without digits gives 0: "0x" leaves an empty rest and the loop does not run. A lone
  // "0" is decimal.
  if (s.size() >= 2 && (s.starts_with("0x") || s.starts_with("0X"))) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t n = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // The clamp in each step keeps n * radix below 2^37, so a digit string of any length cannot
    // overflow.
    n = std::min<std::uint64_t>(n * radix + static_cast<unsigned>(d), std::uint64_t{1} << 32);
  }
  return n;
}

// Gives at least one part, and an empty one after a final dot: "a." gives "a" and "". The parts
// are views into s, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all bytes that the earlier ones leave: with 2 parts the limit is 2^24,
  // with 4 it is 256. "127.1" gives 1 + (127 << 24), written as 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Opened at the first call and kept for the rest of the process. A failure is kept too: the null
// is returned from then on.
const UIDNA* idna() {
  static const UIDNA* handle = [] {
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* h = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &error);
    return U_SUCCESS(error) ? h : nullptr;
  }();
  return handle;
}

// UTS #46 ToASCII without hyphen and DNS length checks, as the URL Standard asks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Pure ASCII without an "xn--" label only needs lowercasing. Such a label goes through ICU,
  // which checks what it encodes.
  bool fast = true;
  for (unsigned char c : domain) fast = fast && c < 0x80;
  if (fast) {
    for (auto label : split_dots(domain)) {
      if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' && label[3] == '-')
        fast = false;
    }
  }
  std::string out;
  if (fast) {
    for (char c : domain) out += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  } else {
    const UIDNA* h = idna();
    if (h == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
    out.resize(domain.size() * 2 + 16);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode error = U_ZERO_ERROR;
    auto convert = [&] {
      return uidna_nameToASCII_UTF8(h, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                    static_cast<std::int32_t>(out.size()), &info, &error);
    };
    std::int32_t n = convert();
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      // ICU gives the length it needs.
      out.resize(static_cast<std::size_t>(n));
      // Both are reset before the second attempt: ICU functions return at once when the error code
      // already holds a failure.
      info = UIDNA_INFO_INITIALIZER;
      error = U_ZERO_ERROR;
      n = convert();
    }
    // These errors are about empty labels, lengths and hyphens, the checks left out here. Any
    // other error bit refuses the domain.
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(error) || (info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
  }
  if (out.empty()) return std::nullopt;
  // Checked after decoding and mapping, because these can bring in characters that the parser did
  // not see as delimiters: "a%2Fb" arrives as "a/b" and is refused.
  for (unsigned char c : out) {
    if (forbidden_domain(c)) return std::nullopt;
  }
  return out;
}

// Brackets mean IPv6 for every scheme. Otherwise a special scheme gets a domain or IPv4 address,
// another scheme a text that is only checked and encoded: its case stays and "127.1" is not read
// as an address.
std::optional<std::string> parse_host(const Text& input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto groups = sdk::parse_ipv6(utf8(Text(input.begin() + 1, input.end() - 1)));
    if (!groups) return std::nullopt;
    return "[" + sdk::format_ipv6(*groups) + "]";
  }
  if (!special) {
    for (char32_t c : input) {
      if (forbidden_host(c)) return std::nullopt;
    }
    return encoded(input, EncodeSet::c0_control);
  }
  auto ascii = domain_to_ascii(replace_ill_formed(percent_decode(utf8(input))));
  if (!ascii) return std::nullopt;
  // Tested on the ASCII form, so a number written with escapes counts: "%31.2" is read as "1.2".
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------------------
// The URL record and its parser

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is named separately because it is special but has no default port.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

bool windows_drive_letter(std::string_view s) { return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool double_dot(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool opaque = false;  // the path is one opaque text
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  void shorten() {
    if (scheme == "file" && path.size() == 1 && path[0].size() == 2 && ascii_alpha(path[0][0]) && path[0][1] == ':') return;
    if (!path.empty()) path.pop_back();
  }

  std::string serialize() const {
    std::string out = scheme + ":";
    if (host) {
      out += "//";
      if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
      }
      out += *host;
      if (port) out += ":" + std::to_string(*port);
    } else if (!opaque && path.size() > 1 && path[0].empty()) {
      out += "/.";
    }
    if (opaque) {
      out += opaque_path;
    } else {
      for (const auto& segment : path) out += "/" + segment;
    }
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
};

enum class State : std::uint8_t {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Code points without leading and trailing C0 controls and spaces, and without any tab or
// line break; nothing for ill-formed UTF-8.
std::optional<Text> prepare(std::string_view text) {
  Text all;
  for (std::size_t i = 0; i < text.size();) {
    auto c = wire::unicode::next_code_point(text, i);
    if (!c) return std::nullopt;
    all.push_back(*c);
  }
  std::size_t begin = 0, end = all.size();
  while (begin < end && all[begin] <= 0x20) ++begin;
  while (end > begin && all[end - 1] <= 0x20) --end;
  Text out;
  for (std::size_t i = begin; i < end; ++i) {
    if (all[i] != '\t' && all[i] != '\n' && all[i] != '\r') out.push_back(all[i]);
  }
  return out;
}

// Each round gives one code point to the current state; --p hands the same one on to the next
// state. A last round runs with kEof so that states can finish what they collected. buffer is
// shared between states, so each clears it before another starts collecting.
std::optional<Url> parse(const Text& s) {
  Url url;
  State state = State::scheme_start;
  Text buffer;
  std::string segment;  // the path state's buffer, already encoded
  bool at_seen = false, in_brackets = false, password_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(s.size());
  bool special = false;

  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = p < n ? s[static_cast<std::size_t>(p)] : kEof;
    auto next_is = [&](char32_t x) { return p + 1 < n && s[static_cast<std::size_t>(p + 1)] == x; };
    const bool ends_authority = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');

    switch (state) {
      case State::scheme_start:
        if (ascii_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::scheme;
        } else {
          return std::nullopt;  // no scheme, and there is no base URL
        }
        break;

      case State::scheme:
        if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(c);
        } else if (c == ':') {
          url.scheme = utf8(buffer);
          buffer.clear();
          special = is_special(url.scheme);
          if (url.scheme == "file") {
            state = State::file;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (next_is('/')) {
            state = State::path_or_authority;
            // Skips the slash that next_is has seen, so path_or_authority judges the character
            // after it.
            ++p;
          } else {
            url.opaque = true;
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && next_is('/')) ++p;
        else --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier "@" turns out to belong to the credentials: "a@b@c" gives username "a%40b"
          // and host "c".
          if (at_seen) buffer.insert(0, U"%40");
          at_seen = true;
          for (char32_t b : buffer) {
            // Only the first ":" divides username and password; password_seen outlives this round,
            // so later ones go into the password encoded.
            if (b == ':' && !password_seen) {
              password_seen = true;
              continue;
            }
            append_encoded(password_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_seen && buffer.empty()) return std::nullopt;
          // Goes back to the character before the buffered text, so the host state reads it again
          // from its start: only now is it known that no "@" follows. With "b.c" buffered, p falls
          // by 4 and the loop adds 1.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += c;
        }
        break;

      case State::host:
        // A colon inside brackets belongs to an IPv6 address, as in "[::1]:8080".
        if (c == ':' && !in_brackets) {
          if (buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, special);
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::port;
        } else if (ends_authority) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, special);
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') in_brackets = true;
          if (c == ']') in_brackets = false;
          buffer += c;
        }
        break;

      case State::port:
        if (ascii_digit(c)) {
          buffer += c;
        } else if (ends_authority) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Checked per digit, so port stays far below the 32-bit limit however long the text
              // is. Leading zeros are accepted: "0080" is 80.
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
      case State::file_slash:
        // An empty host, not none, so that the result has "//" even for "file:/a".
        if (state == State::file) url.host = "";
        if (c == '/' || c == '\\') {
          state = state == State::file ? State::file_slash : State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(utf8(buffer))) {
            // The drive letter begins the path.
            segment = encoded(buffer, EncodeSet::path);
            buffer.clear();
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            url.host = parse_host(buffer, true);
            if (!url.host) return std::nullopt;
            if (*url.host == "localhost") url.host = "";
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += c;
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // A dot segment at the end leaves an empty segment, so the trailing slash remains:
          // "/a/b/.." gives "/a/" and not "/a".
          if (double_dot(segment)) {
            url.shorten();
            if (!slash) url.path.emplace_back();
          } else if (single_dot(segment)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Only the first segment can be a drive letter; "C|" becomes "C:" here, the form that
            // shorten looks for.
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(segment)) segment[1] = ':';
            url.path.push_back(segment);
          }
          segment.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(segment, c, EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(url.opaque_path, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          *url.query += encoded(buffer, special ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += c;
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // Tested after the state has run: a state that stepped back at kEof gets p < n here and so one
    // more round with kEof.
    if (p >= n) break;
  }
  return url;
}

}  // namespace

// The result is the normalised form, not the text given; nothing when the UTF-8 is ill-formed or
// the parser refuses it.
std::optional<std::string> serialize_url(std::string_view text) {
  auto input = prepare(text);
  if (!input) return std::nullopt;
  auto url = parse(*input);
  if (!url) return std::nullopt;
  return url->serialize();
}

}  // namespace korvane::desktop
