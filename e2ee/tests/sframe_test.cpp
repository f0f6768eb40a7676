// SFrame primitives against RFC 9605's vectors and this program's header examples.

#include "korvane/e2ee/sframe.hpp"

#include <gtest/gtest.h>

#include <korvane/wire/json_value.hpp>

#include "test_util.hpp"

namespace korvane::e2ee::sframe {
namespace {

using test::unhex;

// Throws on unreadable or malformed JSON, so a test cannot run on partial data.
wire::Value sframe_vectors() {
  auto parsed = wire::parse(test::read_file(test::testdata("sframe/test-vectors.json")));
  if (!parsed) throw std::runtime_error(parsed.error().text());
  return *std::move(parsed);
}

// Writes into a buffer of the maximum size, then cuts it to the length write_header() returns.
Bytes header_bytes(Header h) {
  Bytes out(max_header_size);
  out.resize(write_header(h, out.data()));
  return out;
}

TEST(Sframe, HeaderVectors) {
  const auto all = sframe_vectors();
  // Counting the entries makes the test fail if the list is empty or cut short, where the loop
  // alone would pass.
  int checked = 0;
  for (const auto& v : all.find("header")->as_array()) {
    const Header h{v.find("kid")->as_u64(), v.find("ctr")->as_u64()};
    const Bytes encoded = unhex(v.find("encoded")->as_string());
    EXPECT_EQ(header_bytes(h), encoded) << h.kid << "/" << h.ctr;
    auto parsed = parse_header(encoded);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header, h);
    EXPECT_EQ(parsed->size, encoded.size());
    // One byte short of what the config byte announces.
    if (encoded.size() > 1) {
      EXPECT_FALSE(parse_header(ByteView(encoded).first(encoded.size() - 1)));
    }
    ++checked;
  }
  EXPECT_EQ(checked, 289);
  EXPECT_EQ(parse_header({}).error(), "empty frame");
}

TEST(Sframe, ProgramHeaderExamples) {
  struct Case {
    Header h;
    const char* hex;
  };
  // In a9020051012c the config byte a9 is 1010 1001: the upper half announces a key id of 2 + 1
  // bytes (020051), the lower half a counter of 1 + 1 bytes (012c = 300). In 8032 the key id needs
  // one extra byte, while counter 0 fits in the config byte.
  for (const auto& c : {Case{{0, 0}, "00"}, Case{{0x32, 0}, "8032"}, Case{{0x20051, 300}, "a9020051012c"}})
    EXPECT_EQ(test::hex(header_bytes(c.h)), c.hex);
}

// The AES_128_GCM_SHA256_128 entry: key and salt derivation, nonce, and the ciphertext under the
// RFC's associated data (header, then metadata), which KeyContext takes in any order.
TEST(Sframe, AesGcmSuiteVector) {
  const auto all = sframe_vectors();
  int checked = 0;
  for (const auto& v : all.find("sframe")->as_array()) {
    // Entries of other cipher suites are skipped, and the count at the end demands that exactly
    // one matched.
    if (v.find("cipher_suite")->as_u64() != cipher_suite) continue;
    const std::uint64_t kid = v.find("kid")->as_u64(), ctr = v.find("ctr")->as_u64();
    KeyContext keys(unhex(v.find("base_key")->as_string()), kid);
    EXPECT_EQ(extract_secret(unhex(v.find("base_key")->as_string())), unhex(v.find("sframe_secret")->as_string()));
    EXPECT_EQ(keys.key(), unhex(v.find("sframe_key")->as_string()));
    EXPECT_EQ(keys.salt(), unhex(v.find("sframe_salt")->as_string()));

    const Bytes header = header_bytes({kid, ctr});
    const Bytes metadata = unhex(v.find("metadata")->as_string());
    EXPECT_EQ(concat(header, metadata), unhex(v.find("aad")->as_string()));
    const Bytes pt = unhex(v.find("pt")->as_string());
    Bytes frame = header;
    // The header stays in front, and the space behind it holds the ciphertext, as long as the
    // plaintext, plus the tag. The resize comes before data() is taken because it may move the
    // buffer.
    frame.resize(header.size() + pt.size() + tag_size);
    keys.seal(ctr, {header, metadata}, pt, frame.data() + header.size());
    EXPECT_EQ(frame, unhex(v.find("ct")->as_string()));

    Bytes opened(pt.size());
    const ByteView body = ByteView(frame).subspan(header.size());
    EXPECT_TRUE(keys.open(ctr, {header, metadata}, body, opened.data()));
    EXPECT_EQ(opened, pt);
    EXPECT_FALSE(keys.open(ctr, {metadata, header}, body, opened.data()));  // the other order
    // The counter goes into the nonce, so a frame opened under the next counter fails
    // authentication.
    EXPECT_FALSE(keys.open(ctr + 1, {header, metadata}, body, opened.data()));
    ++checked;
  }
  EXPECT_EQ(checked, 1);
}

// The checks share one window and depend on their order. It spans 100 counters, from the highest
// recorded one down to 99 below it; check() only asks, while record() marks a counter and may move
// the top.
TEST(Sframe, ReplayWindowEdges) {
  // The counter passed to the constructor counts as already seen.
  ReplayWindow w(200);
  EXPECT_EQ(w.check(200), ReplayWindow::Verdict::duplicate);
  EXPECT_EQ(w.check(101), ReplayWindow::Verdict::fresh);  // 99 below
  EXPECT_EQ(w.check(100), ReplayWindow::Verdict::too_old);  // 100 below
  w.record(150);
  EXPECT_EQ(w.check(150), ReplayWindow::Verdict::duplicate);
  w.record(249);  // 150 stays inside, 149 would not
  EXPECT_EQ(w.check(150), ReplayWindow::Verdict::duplicate);
  EXPECT_EQ(w.check(149), ReplayWindow::Verdict::too_old);
  // 151 lies inside the moved window, and being passed over does not mark it as seen.
  EXPECT_EQ(w.check(151), ReplayWindow::Verdict::fresh);
  w.record(1000);  // a jump past the whole window forgets it
  EXPECT_EQ(w.check(999), ReplayWindow::Verdict::fresh);
  EXPECT_EQ(w.highest(), 1000u);
  // At the top of the range, adding the window size to a counter would wrap: UINT64_MAX - 99 + 100
  // is 0. The distance has to be taken by subtracting from the highest.
  ReplayWindow top(UINT64_MAX);
  EXPECT_EQ(top.check(UINT64_MAX), ReplayWindow::Verdict::duplicate);
  EXPECT_EQ(top.check(UINT64_MAX - 99), ReplayWindow::Verdict::fresh);
}

}  // namespace
}  // namespace korvane::e2ee::sframe
