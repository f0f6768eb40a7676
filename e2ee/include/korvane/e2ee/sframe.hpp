#pragma once

// The SFrame pieces of RFC 9605 with cipher suite AES_128_GCM_SHA256_128 (0x0004): the header
// codec (section 4.3), key and salt derivation per key id (section 4.4.2), nonce formation, and a
// replay window. Which keys, key ids and associated data a frame uses is decided by MediaKeys
// (voice_group.hpp).

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string_view>

#include "korvane/e2ee/bytes.hpp"
#include "korvane/e2ee/crypto.hpp"

namespace korvane::e2ee::sframe {

inline constexpr std::uint16_t cipher_suite = 0x0004;
inline constexpr std::size_t key_size = 16;
inline constexpr std::size_t salt_size = 12;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t max_header_size = 1 + 8 + 8;

struct Header {
  std::uint64_t kid = 0;
  std::uint64_t ctr = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

// Writes the header (config byte, then the extended KID and counter bytes, each in the fewest
// big-endian bytes) to `out`, which holds max_header_size bytes; returns its length.
std::size_t write_header(const Header& header, std::uint8_t* out);

struct ParsedHeader {
  Header header;
  std::size_t size = 0;
};
// Reads the header at the start of a frame. An empty frame, or one shorter than its header
// announces, is refused with a description (a static text).
std::expected<ParsedHeader, std::string_view> parse_header(ByteView frame);

// The key and salt of one key id (RFC 9605 section 4.4.2), and the AES-GCM key schedule of that
// key. All of it is wiped when the object goes.
class KeyContext {
 public:
  KeyContext(ByteView base_key, std::uint64_t kid);
  // The same from the extracted secret HKDF-Extract("", base_key), which one epoch computes once.
  static KeyContext from_secret(ByteView secret, std::uint64_t kid);

  const Bytes& key() const { return key_; }
  const Bytes& salt() const { return salt_; }

  // Writes plaintext.size() + 16 bytes to `out`; the AEAD's associated data is `aad` in order.
  void seal(std::uint64_t ctr, std::initializer_list<ByteView> aad, ByteView plaintext, std::uint8_t* out);
  // Writes the plaintext (ciphertext.size() - 16 bytes) to `out`; false when the tag fails.
  bool open(std::uint64_t ctr, std::initializer_list<ByteView> aad, ByteView ciphertext, std::uint8_t* out);

 private:
  KeyContext(Bytes key, Bytes salt) : key_(std::move(key)), salt_(std::move(salt)), aead_(key_) {}
  // salt XOR the counter as 12 big-endian bytes.
  void nonce(std::uint64_t ctr, std::uint8_t* out) const;

  Bytes key_;
  Bytes salt_;
  crypto::AesGcm aead_;
};

// HKDF-Extract with an empty salt over the base key.
Bytes extract_secret(ByteView base_key);

// Which of the 100 counters up to the highest accepted one were accepted. Made on the first
// successful opening of a key id; checked before the AEAD, recorded only after it.
class ReplayWindow {
 public:
  static constexpr std::uint64_t length = 100;
  enum class Verdict : std::uint8_t { fresh, duplicate, too_old };

  explicit ReplayWindow(std::uint64_t first) : highest_(first) { seen_.set(0); }
  Verdict check(std::uint64_t ctr) const;
  void record(std::uint64_t ctr);
  std::uint64_t highest() const { return highest_; }

 private:
  std::uint64_t highest_;
  std::bitset<length> seen_;  // bit i: counter highest_ - i
};

}  // namespace korvane::e2ee::sframe
