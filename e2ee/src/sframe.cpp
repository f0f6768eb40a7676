/*
 * Implements the SFrame frame format: a compact header with key id and counter, key and salt
 * derivation per key id, AEAD sealing with a nonce built from the counter, and a sliding window
 * that spots repeated counters. A receiver parses the header, picks the KeyContext for its key id,
 * checks the window, opens the frame and only then records the counter. KeyContext does not track
 * counters, so the caller must give each sealed frame a new one.
 */
#include "korvane/e2ee/sframe.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace korvane::e2ee::sframe {

namespace {

// Bytes needed for a value above 7 in the extended form (1..8).
std::size_t value_length(std::uint64_t v) {
  // Finds the smallest n whose n bytes hold v: 300 gives 2. Stopping at 8 also avoids a shift by
  // 64 bits, which is undefined.
  std::size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

std::size_t put_be(std::uint64_t v, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  return n;
}

std::uint64_t get_be(const std::uint8_t* in, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in[i];
  return v;
}

// The label of RFC 9605 section 4.4.2: text, KID as 8 bytes, suite as 2 bytes.
Bytes label(std::string_view text, std::uint64_t kid) {
  Bytes out = to_bytes(text);
  std::array<std::uint8_t, 10> tail{};
  put_be(kid, 8, tail.data());
  put_be(cipher_suite, 2, tail.data() + 8);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace

// Writes the config byte last, once both fields are known. Values below 8 sit inside it; larger
// ones set a flag, store their length minus one and follow as big-endian bytes. Key id 300 with
// counter 5 gives 95 01 2C and returns 3. The buffer must have room for up to 17 bytes.
std::size_t write_header(const Header& h, std::uint8_t* out) {
  std::size_t pos = 1;
  std::uint8_t config = 0;
  if (h.kid < 8) {
    config |= static_cast<std::uint8_t>(h.kid << 4);
  } else {
    const std::size_t n = value_length(h.kid);
    config |= static_cast<std::uint8_t>(0x80 | ((n - 1) << 4));
    pos += put_be(h.kid, n, out + pos);
  }
  if (h.ctr < 8) {
    config |= static_cast<std::uint8_t>(h.ctr);
  } else {
    const std::size_t n = value_length(h.ctr);
    config |= static_cast<std::uint8_t>(0x08 | (n - 1));
    pos += put_be(h.ctr, n, out + pos);
  }
  out[0] = config;
  return pos;
}

std::expected<ParsedHeader, std::string_view> parse_header(ByteView frame) {
  if (frame.empty()) return std::unexpected("empty frame");
  const std::uint8_t config = frame[0];
  const bool kid_extended = (config & 0x80) != 0;
  const bool ctr_extended = (config & 0x08) != 0;
  const std::size_t kid_len = kid_extended ? ((config >> 4) & 0x07) + 1 : 0;
  const std::size_t ctr_len = ctr_extended ? (config & 0x07) + 1 : 0;
  ParsedHeader out;
  out.size = 1 + kid_len + ctr_len;
  // Both lengths come from the config byte alone, so this check has to precede the reads of the
  // extended fields.
  if (frame.size() < out.size) return std::unexpected("frame is shorter than its header");
  out.header.kid = kid_extended ? get_be(frame.data() + 1, kid_len) : (config >> 4) & 0x07;
  out.header.ctr = ctr_extended ? get_be(frame.data() + 1 + kid_len, ctr_len) : config & 0x07;
  return out;
}

Bytes extract_secret(ByteView base_key) { return crypto::hkdf_extract({}, base_key); }

KeyContext::KeyContext(ByteView base_key, std::uint64_t kid) : KeyContext(from_secret(extract_secret(base_key), kid)) {}

// Takes the already extracted secret, so a caller with many key ids can run the extract step once
// and only expand per id.
KeyContext KeyContext::from_secret(ByteView secret, std::uint64_t kid) {
  return KeyContext(crypto::hkdf_expand(secret, label("SFrame 1.0 Secret key ", kid), key_size),
                    crypto::hkdf_expand(secret, label("SFrame 1.0 Secret salt ", kid), salt_size));
}

// XORs the big-endian counter into the last 8 bytes of the salt. Different counters therefore give
// different nonces under one key, while a repeated counter repeats the nonce.
void KeyContext::nonce(std::uint64_t ctr, std::uint8_t* out) const {
  std::memcpy(out, salt_.data(), salt_size);
  std::uint64_t tail = 0;
  std::memcpy(&tail, out + salt_size - 8, 8);
  const std::uint64_t be = std::endian::native == std::endian::little ? std::byteswap(ctr) : ctr;
  tail ^= be;
  std::memcpy(out + salt_size - 8, &tail, 8);
}

void KeyContext::seal(std::uint64_t ctr, std::initializer_list<ByteView> aad, ByteView plaintext, std::uint8_t* out) {
  std::array<std::uint8_t, salt_size> n{};
  nonce(ctr, n.data());
  aead_.seal(n, aad, plaintext, out);
}

bool KeyContext::open(std::uint64_t ctr, std::initializer_list<ByteView> aad, ByteView ciphertext, std::uint8_t* out) {
  std::array<std::uint8_t, salt_size> n{};
  nonce(ctr, n.data());
  return aead_.open(n, aad, ciphertext, out);
}

// Bit i of seen_ stands for counter highest_ - i. With highest_ at 100, counter 98 tests bit 2.
// Nothing is changed here; record() does that separately.
ReplayWindow::Verdict ReplayWindow::check(std::uint64_t ctr) const {
  if (ctr > highest_) return Verdict::fresh;
  const std::uint64_t behind = highest_ - ctr;
  if (behind >= length) return Verdict::too_old;
  return seen_.test(behind) ? Verdict::duplicate : Verdict::fresh;
}

void ReplayWindow::record(std::uint64_t ctr) {
  if (ctr > highest_) {
    // Moving from 100 to 103 shifts by 3, so the mark for 100 goes from bit 0 to bit 3 and bit 0
    // becomes 103. A jump of the window length or more leaves no old mark in range.
    const std::uint64_t shift = ctr - highest_;
    if (shift >= length) {
      seen_.reset();
    } else {
      seen_ <<= shift;
    }
    seen_.set(0);
    highest_ = ctr;
  } else if (highest_ - ctr < length) {
    seen_.set(highest_ - ctr);
  }
}

}  // namespace korvane::e2ee::sframe
