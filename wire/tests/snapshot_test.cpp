/*
 * Reads community snapshots along two paths, straight from text through TextReader and from the
 * value that parse() builds, and compares the outcomes. One test takes a large well-formed
 * snapshot; the other damages a small one 3000 times and expects both paths to accept or reject it
 * together.
 */
#include <gtest/gtest.h>

#include <random>

#include "generate_snapshot.hpp"
#include "korvane/wire/debug.hpp"
#include "korvane/wire/records.hpp"
#include "read_helpers.hpp"

namespace korvane::wire {
namespace {

using testing::generate_snapshot;

TEST(Snapshot, LargeCommunityReadsAlikeOnBothPaths) {
  const std::string text = generate_snapshot({});
  TextReader r(text);
  auto from_text = read_snapshot(r);
  ASSERT_TRUE(from_text) << from_text.error().text();
  auto parsed = parse(text);
  ASSERT_TRUE(parsed);
  auto from_value = read_snapshot(*parsed);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_TRUE(*from_text == *from_value);
  EXPECT_EQ(from_text->members.size(), 5000u);
  EXPECT_EQ(from_text->channels.size(), 300u);
  EXPECT_EQ(from_text->files.size(), 2000u);
  // The largest 64-bit value: a detour through double would round it up to 2^64.
  EXPECT_EQ(from_text->conversations[0].epoch, 18446744073709551615u);
  EXPECT_EQ(debug_string(from_text->settings.sounds), "{VoiceJoin: FileId(3), Mention: FileId(7)}");
}

// Random damage to a valid snapshot: reading never crashes, and both paths agree on the value
// or, outside the path differences, on the message.
TEST(Snapshot, MutatedFramesAreReadSafelyAndAlike) {
  const std::string base = generate_snapshot({.members = 20, .channels = 6, .roles = 5, .files = 5, .invites = 5, .emojis = 3});
  std::mt19937 rng(42);
  const std::string alphabet = "{}[],:\"\\ 0123456789-.eEtrufalsn\x01\xff";
  int agreed_errors = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = base;
    testing::mutate(text, rng, alphabet);
    TextReader r(text);
    auto a = read_snapshot(r);
    if (a) {
      // Folding the finish() error into a makes the text path answer for the whole input, as
      // parse() does.
      if (auto end = r.finish(); !end) a = std::unexpected(end.error());
    }
    auto parsed = parse(text);
    if (!parsed) {
      // Unparsable text fails on the text path too.
      EXPECT_FALSE(a) << text;
      continue;
    }
    auto b = read_snapshot(*parsed);
    ASSERT_EQ(a.has_value(), b.has_value()) << text << "\n" << (a ? b.error().text() : a.error().text());
    if (a) {
      EXPECT_TRUE(*a == *b);
    } else {
      // Positions are left out of the comparison, since they belong to the text path alone.
      std::string message = a.error().message;
      if (message != "trailing characters" && message != "trailing comma" && message != "expected value") {
        EXPECT_EQ(message, b.error().message) << text;
        ++agreed_errors;
      }
    }
  }
  // Keeps the test from passing without having compared a fair number of messages.
  EXPECT_GT(agreed_errors, 100);
}

}  // namespace
}  // namespace korvane::wire
