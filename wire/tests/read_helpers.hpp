#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "korvane/wire/reader.hpp"

namespace korvane::wire::testing {

// The result of reading `json` as T from the text: "ok" or the positioned error.
template <class T>
std::string from_text(std::string_view json) {
  auto r = read_text<T>(json);
  return r ? std::string("ok") : r.error().text();
}

// The same from a parsed value: "ok" or the message (the value path has no positions).
template <class T>
std::string from_value(std::string_view json) {
  auto v = parse(json);
  if (!v) return "parse: " + v.error().text();
  auto r = read_value<T>(*v);
  return r ? std::string("ok") : r.error().text();
}

inline std::string without_position(const std::string& text) {
  auto at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

struct Case {
  std::string json;
  std::string text;        // expected on the text path, with position
  std::string value = {};  // expected on the value path; empty when it is the text path's message
};

// Reads the case on both paths and compares with the expected outcomes.
template <class T>
void check_both(const Case& c) {
  EXPECT_EQ(from_text<T>(c.json), c.text) << c.json;
  EXPECT_EQ(from_value<T>(c.json), c.value.empty() ? without_position(c.text) : c.value) << c.json;
}

// Reads on both paths and checks that both give the same value.
template <class T>
T read_both(std::string_view json) {
  auto t = read_text<T>(json);
  EXPECT_TRUE(t) << json << ": " << (t ? "" : t.error().text());
  auto v = parse(json);
  EXPECT_TRUE(v);
  auto x = read_value<T>(*v);
  EXPECT_TRUE(x) << json << ": " << (x ? "" : x.error().text());
  if (t && x) {
    EXPECT_TRUE(*t == *x) << json;
  }
  return t ? *t : T{};
}

// Damages `text` at one to three random places: a byte replaced, a few bytes removed, or a
// byte inserted, the new bytes taken from `alphabet`.
inline void mutate(std::string& text, std::mt19937& rng, std::string_view alphabet) {
  for (int m = 1 + static_cast<int>(rng() % 3); m > 0 && !text.empty(); --m) {
    std::size_t at = rng() % text.size();
    switch (rng() % 3) {
      case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
      case 1: text.erase(at, 1 + rng() % 8); break;
      default: text.insert(at, 1, alphabet[rng() % alphabet.size()]);
    }
  }
}

}  // namespace korvane::wire::testing
