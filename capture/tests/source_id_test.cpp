/*
 * Checks in one table that a source id is the letter m or w, a colon and a decimal number with at
 * most one plus sign.
 */
#include "korvane/capture/screen_capture.hpp"

#include <gtest/gtest.h>

namespace korvane::capture {
namespace {

TEST(SourceId, ParsesTheKindAndANumber) {
  // The largest 64-bit value parses; one more must be refused, not wrapped.
  const std::pair<const char*, std::optional<SourceId>> cases[] = {
      {"m:0", SourceId{0, false}},
      {"w:+12", SourceId{12, true}},
      {"m:18446744073709551615", SourceId{18446744073709551615ull, false}},
      {"m:18446744073709551616", std::nullopt},
      {"m:", std::nullopt},
      {"x:1", std::nullopt},
      {"m:-1", std::nullopt},
      {"mm:1", std::nullopt},
      {"m:1:2", std::nullopt},
      {"m:++1", std::nullopt},
      {"m:+", std::nullopt},
      {"M:1", std::nullopt},
      {"m: 1", std::nullopt},
      {"m1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_source_id(text), expected) << text;
}

}  // namespace
}  // namespace korvane::capture
