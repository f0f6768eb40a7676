/*
 * Pins down the JSON layer below the records: parse, the wording of describe and quote_text, and
 * the output of JsonWriter. Most tests walk a table of inputs and compare complete strings, so a
 * changed word, column or escape fails a test. The parser tests cover refused text, accepted text
 * and the class of each number; the writer tests check exact bytes and then feed the output back
 * through parse and to_json.
 */
#include <gtest/gtest.h>

#include <string>

#include "korvane/wire/describe.hpp"
#include "korvane/wire/json_value.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::wire {
namespace {

struct SyntaxCase {
  std::string text;
  std::string error;  // with position
};

// nested(2) is "[[]]", so depth counts the innermost empty array too.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Parse, RefusesMalformedTextWithExactMessageAndPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+a", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru ", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // Stops the test at the first text that parses, because error() below needs a failed result.
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

TEST(Parse, AcceptsWhatIsWellFormed) {
  // Marks the near side of the limits tested above: 127 levels pass, and 1e-400 underflows to zero
  // where 1e400 is out of range.
  const std::string ok[] = {"0", " [1, -2, 3.5, \"x\", true, false, null, {}] ", "\t{\"a\":{\"b\":[]}}\r\n",
                            "\"\\u00e4\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\"", "1e-400", "-0", nested(127),
                            "\"\\u0000\""};
  for (const auto& text : ok) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text << ": " << v.error().text();
  }
  // The escapes d83d and de00 are a surrogate pair and must join into one four-byte character,
  // U+1F600, instead of being encoded one by one.
  EXPECT_EQ(parse("\"\\u00e4\\ud83d\\ude00\"")->as_string(), "\xc3\xa4\xf0\x9f\x98\x80");
  EXPECT_EQ(parse("\"a\\u0000b\"")->as_string(), std::string("a\0b", 3));
}

// A number is an integer when it has no fraction or exponent and fits 64 bits, unsigned or, if
// negative, signed; one step beyond either limit it becomes floating point. "-0" is floating point
// too, as an integer would lose the sign. The description depends on the value and not its
// spelling: 0.00001 and 1e15 are written out, while 1e-6 and 1e16 take an exponent.
TEST(Parse, ClassesNumbers) {
  struct Case {
    std::string text;
    std::string description;
  } cases[] = {
      {"0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-1", "integer `-1`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {"-0", "floating point `-0.0`"},
      {"5.0", "floating point `5.0`"},
      {"1e2", "floating point `100.0`"},
      {"1e-7", "floating point `1e-7`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"1e16", "floating point `1e16`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"12.25", "floating point `12.25`"},
      {"1.5e300", "floating point `1.5e300`"},
      {"1e-400", "floating point `0.0`"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(describe(*v), c.description) << c.text;
  }
}

TEST(Parse, KeepsDuplicateKeysInOrder) {
  auto v = parse(R"({"b":1,"a":1,"a":2})");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->as_object().size(), 3u);
  EXPECT_EQ(v->as_object()[2].first, "a");
  EXPECT_EQ(v->as_object()[2].second.as_u64(), 2u);
  // find gives the first of two equal keys, so a caller that must notice duplicates has to walk
  // as_object().
  EXPECT_EQ(v->find("a")->as_u64(), 1u);
}

// Characters that are invisible or attach to their neighbour, such as U+0301 or U+200D, are
// escaped in hex without leading zeros, while a skin tone modifier and the apostrophe stay as they
// are.
TEST(Describe, QuotesTextsWithDebugEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {std::string("\t\r\0", 3), R"("\t\r\0")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"e\xcc\x81", R"("e\u{301}")"},
      {"\xe2\x9d\xa4\xef\xb8\x8f", "\"\xe2\x9d\xa4\\u{fe0f}\""},
      {"\xe2\x80\x8d", R"("\u{200d}")"},
      {"\xc3\xa4 'x' \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\"\xc3\xa4 'x' \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\""},
      {"\xc2\xa0\xe2\x80\xa8", R"("\u{a0}\u{2028}")"},
      {"\xf3\xb0\x80\x80", R"("\u{f0000}")"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quote_text(text), quoted);
}

TEST(Writer, WritesCompactJsonWithExactEscapes) {
  JsonWriter w;
  w.begin_object()
      .field("s", std::string_view("q\"b\\\n\x01\x7f\xc3\xa4"))
      .field("n", -5)
      .field("u", std::uint64_t{18446744073709551615u})
      .field("f", 1.0)
      .field("g", 1e16)
      .key("list")
      .begin_array()
      .value(true)
      .null()
      .begin_object()
      .end_object()
      .end_array()
      .end_object();
  EXPECT_EQ(w.str(),
            "{\"s\":\"q\\\"b\\\\\\n\\u0001\x7f\xc3\xa4\",\"n\":-5,\"u\":18446744073709551615,\"f\":1.0,"
            "\"g\":1e16,\"list\":[true,null,{}]}");
  auto round = parse(w.str());
  ASSERT_TRUE(round);
  // Holds because 1.0 is written with its ".0" and is therefore read back as floating point.
  EXPECT_EQ(to_json(*round), w.str());
}

// Long texts are checked eight bytes at a time: a character that needs an escape is found in
// every byte of a word and in the tail, and the bytes next to those characters are not.
TEST(Writer, FindsEveryEscapeInLongTexts) {
  // The bytes sit next to the escaped ones: 0x20 after 0x1f, ! and # around the quote, [ and ]
  // around the backslash. The literal is split because \xff would otherwise take in the letters a
  // to f as hex digits.
  const std::string plain = "\x20!#[]\x7f\x80\xff" "abcdefghij";  // 18 bytes, none escaped
  EXPECT_EQ(JsonWriter().value(plain).str(), '"' + plain + '"');
  const std::pair<char, std::string_view> escapes[] = {{'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'"', "\\\""}, {'\\', "\\\\"}};
  for (const auto& [c, escaped] : escapes) {
    // Positions 0 to 7 and 8 to 15 fill two words, and 16 and 17 are the tail.
    for (std::size_t at = 0; at < plain.size(); ++at) {
      std::string text = plain;
      text[at] = c;
      const std::string expected = '"' + plain.substr(0, at) + std::string(escaped) + plain.substr(at + 1) + '"';
      EXPECT_EQ(JsonWriter().value(text).str(), expected) << "byte " << int(c) << " at " << at;
      JsonWriter keyed;
      keyed.begin_object().key(text).value(1).end_object();
      EXPECT_EQ(keyed.str(), '{' + expected + ":1}");
    }
  }
}

}  // namespace
}  // namespace korvane::wire
