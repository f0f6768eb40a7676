/*
 * Converts bytes to base64 text and back, strictly: input must be padded to a multiple of four
 * characters, and bits left over in the last symbol must be zero. Decoding runs complete groups
 * through a lookup table and treats the final group apart, as only that one may hold padding.
 * Failures come back as text, not as exceptions.
 */
#include "korvane/wire/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace korvane::wire {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Cannot clash with a real entry, as symbol values run from 0 to 63. '=' also maps to it, so
// padding inside the body is rejected like any foreign byte.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

std::unexpected<std::string> invalid_symbol(std::size_t offset, std::uint8_t byte) {
  // fmt prints the byte as a number, so a misplaced '=' appears as 61.
  return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Exact size with padding: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size - i == 1) {
    // The byte 0x41 becomes n = 0x410000, whose top two groups are both 16, giving "QQ==".
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;

  // A stray last byte (a line break, say) is reported before anything else.
  if (rem == 1 && in[len - 1] != kPad && kTable[in[len - 1]] == kInvalid) return invalid_symbol(len - 1, in[len - 1]);

  // Every complete group but the last; the final group may hold padding.
  const std::size_t body = rem == 0 ? (len >= 4 ? len - 4 : 0) : len - rem;
  Bytes out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = kTable[in[i + k]];
      if (v == kInvalid) return invalid_symbol(i + k, in[i + k]);
      n = (n << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }

  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    const std::uint8_t b = in[body + k];
    if (b == kPad) {
      // One symbol holds 6 bits, less than a byte, so padding cannot start before the third place.
      if (k < 2) return invalid_symbol(body + k, b);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // Blames the first '=' and not the symbol after it: "QQ=Q" reports offset 2.
    if (pads > 0) return invalid_symbol(body + first_pad, kPad);
    const std::uint8_t v = kTable[b];
    if (v == kInvalid) return invalid_symbol(body + k, b);
    last_symbol = b;
    morsels[symbols++] = v;
  }
  if (len != 0 && symbols < 2) return std::unexpected(fmt::format("Invalid input length: {}", body + symbols));
  // Rejects missing padding too: "QQ" has two symbols and no pads.
  if ((symbols + pads) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  // Only empty input gets here without symbols.
  if (symbols == 0) return out;

  const std::size_t tail_bytes = symbols * 6 / 8;
  // Packs the symbols from the top bit down, so the output bytes start at bit 24.
  const std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                          (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Covers the bits below the output bytes. "QQ==" gives n = 0x41000000 and passes; "QR==" gives
  // 0x41100000, and 0x00100000 remains under the mask, so it is refused.
  const std::uint32_t unused = ~std::uint32_t{0} >> (tail_bytes * 8);
  if ((n & unused) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1));
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * k)));
  return out;
}

}  // namespace korvane::wire
