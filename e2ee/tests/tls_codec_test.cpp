/*
 * Checks the TLS codec in both directions: values written by Writer must match fixed bytes or come
 * back through Reader, and malformed input must be refused. Pair stands in for a message type, and
 * the generic encode and decode helpers work through its two members. The throwing decoders report
 * bad input as CodecError, while try_decode() returns an empty result.
 */
#include "korvane/e2ee/tls_codec.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace korvane::e2ee::tls {
namespace {

using test::hex;
using test::unhex;

// Encodes as a two-byte number and a length-prefixed byte string, read back in the order written:
// 000101aa is a = 1 and b = aa.
struct Pair {
  std::uint16_t a = 0;
  Bytes b;
  void encode(Writer& w) const {
    w.u16(a);
    w.opaque(b);
  }
  static Pair decode(Reader& r) {
    Pair p;
    p.a = r.u16();
    p.b = r.opaque();
    return p;
  }
};

TEST(TlsCodec, VarintUsesTheShortestForm) {
  struct Case {
    std::uint64_t value;
    const char* encoded;
  };
  // The values sit on both sides of each size limit. The top two bits give the length: 64 no
  // longer fits in six bits and becomes 0x4000 + 0x40 = 4040.
  for (auto c : {Case{0, "00"}, Case{63, "3f"}, Case{64, "4040"}, Case{16383, "7fff"},
                 Case{16384, "80004000"}, Case{max_varint, "bfffffff"}}) {
    Writer w;
    w.varint(c.value);
    EXPECT_EQ(hex(w.bytes()), c.encoded);
    auto data = unhex(c.encoded);
    Reader r(data);
    EXPECT_EQ(r.varint(), c.value);
    EXPECT_TRUE(r.empty());
  }
  Writer w;
  EXPECT_THROW(w.varint(max_varint + 1), CodecError);
}

TEST(TlsCodec, VarintRefusesNonMinimalAndReservedForms) {
  // 403f spends two bytes on 63, which fits in one; c0000000 has the reserved prefix 11; 40 and
  // 80ab end before the length they announce.
  for (const char* bad : {"4000", "403f", "80000000", "80003fff", "c0000000", "ffffffffffffffff", "40", "80ab"}) {
    auto data = unhex(bad);
    Reader r(data);
    EXPECT_THROW(r.varint(), CodecError) << bad;
  }
}

TEST(TlsCodec, VectorsAndOptionalsRoundTrip) {
  // The 70-byte string is longer than 63, so its own length prefix takes two bytes.
  std::vector<Pair> items{{1, unhex("aa")}, {2, {}}, {0xffff, Bytes(70, 7)}};
  Writer w;
  encode_all(w, items);
  w.optional(std::optional<std::uint32_t>(5), [](Writer& ww, std::uint32_t v) { ww.u32(v); });
  w.optional(std::optional<std::uint32_t>(), [](Writer& ww, std::uint32_t v) { ww.u32(v); });
  Bytes data = w.take();
  Reader r(data);
  auto back = decode_all<Pair>(r);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[2].a, 0xffff);
  EXPECT_EQ(back[2].b.size(), 70u);
  EXPECT_EQ(r.optional([](Reader& rr) { return rr.u32(); }), std::optional<std::uint32_t>(5));
  EXPECT_EQ(r.optional([](Reader& rr) { return rr.u32(); }), std::nullopt);
  r.finish();
}

TEST(TlsCodec, RefusesMalformedInput) {
  // Vector length past the end of the data.
  EXPECT_THROW(decode<Pair>(unhex("0001" "05aabb")), CodecError);
  // An element that runs past the end of its vector.
  {
    // The vector holds three bytes: 0001 fills a, then 05 announces five bytes where none are
    // left.
    auto data = unhex("03" "0001" "05");
    Reader r(data);
    EXPECT_THROW(decode_all<Pair>(r), CodecError);
  }
  // Trailing bytes after a complete value.
  EXPECT_THROW(decode<Pair>(unhex("0001" "01aa" "00")), CodecError);
  EXPECT_FALSE(try_decode<Pair>(unhex("0001" "01aa" "00")).has_value());
  EXPECT_EQ(try_decode<Pair>(unhex("0001" "01aa"))->b, unhex("aa"));
  // A presence byte other than 0 or 1.
  auto presence = unhex("02");
  Reader r(presence);
  EXPECT_THROW(r.optional([](Reader& rr) { return rr.u8(); }), CodecError);
}

}  // namespace
}  // namespace korvane::e2ee::tls
