/*
 * Reads and writes the TLS presentation encoding used by the MLS structures: big-endian integers
 * and variable-length integers that serve as vector lengths. Writer builds wider integers from
 * narrower ones down to single bytes, and Reader mirrors this on top of take_view(), which holds
 * the bounds check. Malformed input is reported by throwing CodecError.
 */
#include "korvane/e2ee/tls_codec.hpp"

namespace korvane::e2ee::tls {

void Writer::u16(std::uint16_t v) {
  u8(static_cast<std::uint8_t>(v >> 8));
  u8(static_cast<std::uint8_t>(v));
}

void Writer::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  u16(static_cast<std::uint16_t>(v));
}

void Writer::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

void Writer::varint(std::uint64_t v) {
  // The top two bits give the size, 00, 01 or 10 for 1, 2 or 4 bytes, and the shortest form is
  // chosen. 100 does not fit in 6 bits and becomes 0x4064.
  if (v < (1u << 6)) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 14)) {
    u16(static_cast<std::uint16_t>(0x4000 | v));
  } else if (v <= max_varint) {
    u32(static_cast<std::uint32_t>(0x80000000u | v));
  } else {
    throw CodecError("value too large for a variable-length integer");
  }
}

ByteView Reader::take_view(std::size_t n) {
  // Comparing with the remaining count instead of adding n to pos_ avoids overflow for huge
  // lengths. On failure the position is unchanged.
  if (n > remaining()) throw CodecError("data ends before the declared length");
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::uint8_t Reader::u8() { return take_view(1)[0]; }

std::uint16_t Reader::u16() {
  auto b = take_view(2);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t Reader::u32() {
  // The high half is read in its own statement because the operands of | have no fixed evaluation
  // order.
  std::uint32_t hi = u16();
  return (hi << 16) | u16();
}

std::uint64_t Reader::u64() {
  std::uint64_t hi = u32();
  return (hi << 32) | u32();
}

std::uint64_t Reader::varint() {
  if (empty()) throw CodecError("data ends before a variable-length integer");
  // Only peeks at the byte; the read chosen below consumes it again together with the value bits.
  const std::uint8_t prefix = data_[pos_] >> 6;
  std::uint64_t v = 0;
  switch (prefix) {
    case 0:
      return u8();
    case 1:
      v = u16() & 0x3FFF;
      // Each value has one accepted encoding: 0x4005 decodes to 5, which fits in one byte, and is
      // refused.
      if (v < (1u << 6)) throw CodecError("variable-length integer is not minimally encoded");
      return v;
    case 2:
      v = u32() & 0x3FFFFFFF;
      if (v < (1u << 14)) throw CodecError("variable-length integer is not minimally encoded");
      return v;
    default:
      throw CodecError("variable-length integer has the reserved prefix 0b11");
  }
}

std::size_t Reader::length_prefix() {
  auto n = varint();
  if (n > remaining()) throw CodecError("vector length exceeds the remaining data");
  return static_cast<std::size_t>(n);
}

Bytes Reader::raw(std::size_t n) { return to_bytes(take_view(n)); }

void Reader::finish() const {
  if (!empty()) throw CodecError("unexpected bytes after the end of the value");
}

}  // namespace korvane::e2ee::tls
