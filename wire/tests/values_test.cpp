/*
 * Pins down how the wire value types read and print text: Base64, colours, reaction emoji,
 * permission sets and the Unicode tables. Hand-written tables fix exact results and error strings,
 * seeded random input checks the Base64 round trip in both directions, and a system data file and
 * ICU serve as independent references for emoji and character classes. The tests share no state
 * and can run in any order. Loops that could pass without checking much end with a minimum count.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <unicode/uchar.h>

#include "korvane/wire/base64.hpp"
#include "korvane/wire/color.hpp"
#include "korvane/wire/permissions.hpp"
#include "korvane/wire/reaction_emoji.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::wire {
namespace {

// Folds success and failure into one string, so a single table column can hold either the decoded
// bytes or the exact error text.
std::string decode_result(std::string_view text) {
  auto b = base64_decode(text);
  if (!b) return b.error();
  return std::string(b->begin(), b->end());
}

TEST(Base64, DecodesCanonicalTextAndNamesTheFirstFault) {
  // The faults also fix which error wins. "AAAA\n" has a bad length too, yet the symbol is
  // reported, and "A-AA\n" reports the trailing newline at offset 4, not the earlier '-' at offset
  // 1. In "AAF=", F is 5 (binary 000101); the third symbol of a padded group carries only four
  // data bits, so its low two bits must be zero. In "AB==", the low four bits of B must be zero.
  const std::pair<std::string, std::string> cases[] = {
      // RFC 4648 section 10
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      // faults
      {"AAE", "Invalid padding"},
      {"AA=", "Invalid padding"},
      {"AA E=", "Invalid symbol 32, offset 2."},
      {"AAF=", "Invalid last symbol 70, offset 2."},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"A", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      {"AAAA\n", "Invalid symbol 10, offset 4."},
      {"A-AA\n", "Invalid symbol 10, offset 4."},
      {"AAAA-AAA", "Invalid symbol 45, offset 4."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"=AAA", "Invalid symbol 61, offset 0."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"AA==AAAA", "Invalid symbol 61, offset 2."},
      {"Zm9v\r\n", "Invalid symbol 13, offset 4."},
      {"Zm9vYg-=", "Invalid symbol 45, offset 6."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_result(text), expected) << text;
}

TEST(Base64, AcceptsExactlyTheCanonicalEncodings) {
  // The fixed seed gives the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(20261217);
  // Every byte string round-trips.
  for (int i = 0; i < 2000; ++i) {
    // Lengths 0 to 39 cover empty input and all three padding remainders.
    Bytes b(rng() % 40);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    auto d = base64_decode(base64_encode(b));
    ASSERT_TRUE(d) << base64_encode(b);
    EXPECT_EQ(*d, b);
  }
  // A text decodes only when it is the encoding of what it decodes to.
  const std::string symbols = "AQgw/+=Zz9 -";
  // Counts successful decodes; without the floor below, a decoder that rejected everything would
  // pass this loop.
  int accepted = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string s(rng() % 9, 'A');
    for (auto& c : s) c = symbols[rng() % symbols.size()];
    // Rejection is fine here, but an accepted text must re-encode to itself. Accepting "AB==" as a
    // zero byte would fail, because that byte encodes as "AA==".
    if (auto d = base64_decode(s)) {
      ++accepted;
      EXPECT_EQ(base64_encode(*d), s);
    }
  }
  EXPECT_GT(accepted, 100);
}

TEST(Color, ParsesExactlySevenByteHexTexts) {
  // Hex digits of either case are read, but output is lower case: A1, b2 and C3 give 161, 178 and
  // 195.
  auto c = Color::parse("#A1b2C3");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Color{161, 178, 195}));
  EXPECT_EQ(c->to_hex(), "#a1b2c3");
  EXPECT_EQ(Color::parse("#000000")->to_hex(), "#000000");
  EXPECT_EQ(Color::parse("#ff0010")->to_hex(), "#ff0010");
  // "#-12345" and "#12 456" have the right length and prefix, so they check that each position
  // must be a hex digit, with no sign or space let through.
  for (std::string bad : {"#12345", "#1234567", "123456", "#12345g", "", " #123456", "#123456 ", "#fff", "+123456",
                          "#-12345", "#12 456"}) {
    auto r = Color::parse(bad);
    ASSERT_FALSE(r) << bad;
    // The error value is the rejected text itself.
    EXPECT_EQ(r.error(), bad);
  }
}

TEST(ReactionEmoji, CustomAndUnicodeForms) {
  // A custom id is a decimal 64-bit number: leading zeros vanish when it is printed, and one past
  // 18446744073709551615 is refused, not wrapped. Digits and '#' fail alone but pass when U+20E3,
  // the combining keycap, follows, while "a" with the same mark fails. Spaces, including U+00A0
  // and U+3000, line separators and malformed UTF-8 are refused.
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // the text form when accepted
  } cases[] = {
      {"custom:0", "custom:0"},
      {"custom:007", "custom:7"},
      {"custom:18446744073709551615", "custom:18446744073709551615"},
      {"custom:", std::nullopt},
      {"custom:+5", std::nullopt},
      {"custom:-5", std::nullopt},
      {"custom: 5", std::nullopt},
      {"custom:5a", std::nullopt},
      {"custom:18446744073709551616", std::nullopt},
      {"Custom:5", std::nullopt},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                                  // grinning face
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"},  // thumbs up, skin tone
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"},  // flag
      {"1\xef\xb8\x8f\xe2\x83\xa3", "1\xef\xb8\x8f\xe2\x83\xa3"},                // keycap one
      {"12\xe2\x83\xa3", "12\xe2\x83\xa3"},
      {"#*\xe2\x83\xa3", "#*\xe2\x83\xa3"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"1", std::nullopt},
      {"a\xe2\x83\xa3", std::nullopt},
      {" \xf0\x9f\x98\x80", std::nullopt},
      {"\xf0\x9f\x98\x80 ", std::nullopt},
      {"\xf0\x9f\x98\x80\xc2\xa0", std::nullopt},
      {"\xc2\x85", std::nullopt},
      {"\xe3\x80\x80", std::nullopt},
      {"\xe2\x80\xa8", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = ReactionEmoji::parse(c.text);
    // Must be fatal: the block below dereferences the expected text whenever parsing succeeded.
    ASSERT_EQ(e.has_value(), c.canonical.has_value()) << c.text;
    if (e) {
      EXPECT_EQ(e->text(), *c.canonical);
    }
  }
  // Sixteen faces take 64 bytes of UTF-8 and are the longest run accepted here; a seventeenth is
  // refused.
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "\xf0\x9f\x98\x80";
  EXPECT_TRUE(ReactionEmoji::parse(sixteen));
  EXPECT_FALSE(ReactionEmoji::parse(sixteen + "\xf0\x9f\x98\x80"));
  EXPECT_EQ(ReactionEmoji::parse("custom:7")->custom()->id, EmojiId(7));
}

TEST(ReactionEmoji, AcceptsEveryEmojiOfTheUnicodeTestFile) {
  // A missing data file fails the test instead of skipping it.
  std::ifstream in("/usr/share/unicode/emoji/emoji-test.txt");
  ASSERT_TRUE(in) << "unicode-data is not installed";
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Code points are space-separated hex before the ';', so "1F44D 1F3FD ; ..." becomes one
    // two-character emoji.
    std::istringstream points(line.substr(0, line.find(';')));
    std::string emoji;
    std::string hex;
    while (points >> hex) unicode::append_utf8(emoji, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
    ++count;
    EXPECT_TRUE(ReactionEmoji::parse(emoji)) << line;
  }
  // Guards against a truncated file, which would otherwise pass with few or no emoji checked.
  EXPECT_GT(count, 4000);
}

TEST(Permissions, FlagTextAndReading) {
  EXPECT_EQ(Permissions::none().flag_text(), "0x0");
  EXPECT_EQ(Permissions::from_bits_truncate(0x7).flag_text(), "VIEW_CHANNEL | READ_HISTORY | SEND_MESSAGES");
  // Bits without a name are kept and printed as one hex remainder after the names.
  EXPECT_EQ(Permissions::from_bits_retain(Permissions::SPEAK | 0x400000).flag_text(), "SPEAK | 0x400000");
  EXPECT_EQ(Permissions::from_bits_retain(0x400000).flag_text(), "0x400000");
  // Joining kNames in order requires the full set to print every name in that order, with no hex
  // remainder.
  std::string all;
  for (auto name : Permissions::kNames) all += (all.empty() ? "" : " | ") + std::string(name);
  EXPECT_EQ(Permissions::all().flag_text(), all);
  // Reading from decimal text drops unknown bits: 4194336 is 0x400000 + 0x20, and only SPEAK,
  // 0x20, survives.
  EXPECT_EQ(read_text<Permissions>("18446744073709551615")->bits(), Permissions::ALL);
  EXPECT_EQ(read_text<Permissions>("4194336")->bits(), Permissions::SPEAK);
}

TEST(Unicode, TablesAgreeWithIcu) {
  // Walks every code point, surrogates included. Unassigned ones count as hidden, so the tables
  // and the installed ICU must agree on which characters exist.
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const auto type = static_cast<UCharCategory>(u_charType(c));
    // U+0020 is the only space separator treated as printable.
    const bool hidden = type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                        type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_LINE_SEPARATOR ||
                        type == U_PARAGRAPH_SEPARATOR || (type == U_SPACE_SEPARATOR && c != 0x20);
    // Stops at the first mismatch, so one table error does not produce a flood of failures.
    ASSERT_EQ(unicode::is_printable(static_cast<char32_t>(c)), !hidden) << std::hex << c;
    ASSERT_EQ(unicode::is_grapheme_extend(static_cast<char32_t>(c)),
              static_cast<bool>(u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)))
        << std::hex << c;
  }
}

}  // namespace
}  // namespace korvane::wire
