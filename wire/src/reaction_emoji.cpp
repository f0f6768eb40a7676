/*
 * Parses and prints reaction emoji in two forms: a `custom:` prefix with a decimal id, or literal
 * Unicode text. Text with the prefix never falls back to the Unicode form, so a bad id fails the
 * parse.
 */
#include "korvane/wire/reaction_emoji.hpp"

#include "korvane/wire/unicode.hpp"

namespace korvane {

namespace {

constexpr std::string_view kCustomPrefix = "custom:";
constexpr std::size_t kMaxCodePoints = 16;

std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n = 1844674407370955161, a next digit of 5
    // reaches the 64-bit maximum and is accepted, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::optional<ReactionEmoji> ReactionEmoji::parse(std::string_view text) {
  if (text.starts_with(kCustomPrefix)) {
    auto id = parse_decimal_u64(text.substr(kCustomPrefix.size()));
    if (!id) return std::nullopt;
    return ReactionEmoji(Custom{EmojiId(*id)});
  }
  if (text.empty()) return std::nullopt;
  // Digits, `*` and `#` are the only ASCII allowed, and only when the enclosing keycap mark occurs
  // somewhere in the text.
  const bool keycap = text.find("\xE2\x83\xA3") != std::string_view::npos;  // U+20E3
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = wire::unicode::next_code_point(text, i);
    if (!cp) return std::nullopt;
    if (++count > kMaxCodePoints) return std::nullopt;
    char32_t c = *cp;
    if (c < 0x80) {
      bool keycap_char = (c >= '0' && c <= '9') || c == '*' || c == '#';
      if (!keycap || !keycap_char) return std::nullopt;
    } else if (c <= 0x9F || wire::unicode::is_non_ascii_white_space(c)) {
      return std::nullopt;
    }
  }
  return ReactionEmoji(Unicode{std::string(text)});
}

std::string ReactionEmoji::text() const {
  // The id is printed from its number, so `custom:007` comes back as `custom:7`.
  if (const auto* c = custom()) return std::string(kCustomPrefix) + std::to_string(c->id.value);
  return unicode()->text;
}

}  // namespace korvane
