#pragma once

// The primitives of cipher suite 0x0001 (X25519, AES-128-GCM, SHA-256, Ed25519), over raw byte
// keys. Failures throw MlsError. Private keys are raw 32-byte strings (RFC 7748 / RFC 8032 form).

#include <cstddef>
#include <initializer_list>
#include <optional>

#include "korvane/e2ee/bytes.hpp"

namespace korvane::e2ee::crypto {

inline constexpr std::size_t hash_size = 32;       // SHA-256
inline constexpr std::size_t aead_key_size = 16;   // AES-128-GCM
inline constexpr std::size_t aead_nonce_size = 12;
inline constexpr std::size_t aead_tag_size = 16;
inline constexpr std::size_t x25519_size = 32;
inline constexpr std::size_t ed25519_public_size = 32;
inline constexpr std::size_t ed25519_private_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;

Bytes random_bytes(std::size_t n);

Bytes sha256(ByteView data);
Bytes hmac_sha256(ByteView key, ByteView data);
Bytes hkdf_extract(ByteView salt, ByteView ikm);
Bytes hkdf_expand(ByteView prk, ByteView info, std::size_t length);

// AES-128-GCM with its key schedule prepared once, for many messages under one key (media
// frames). The associated data is the concatenation of the `aad` pieces; the ciphertext carries the
// 16-byte tag at its end. The key schedule is wiped when the object goes.
class AesGcm {
 public:
  explicit AesGcm(ByteView key);
  ~AesGcm();
  AesGcm(AesGcm&& other) noexcept;
  AesGcm& operator=(AesGcm&& other) noexcept;
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // Writes plaintext.size() + 16 bytes to `out`.
  void seal(ByteView nonce, std::initializer_list<ByteView> aad, ByteView plaintext, std::uint8_t* out);
  // Writes ciphertext.size() - 16 bytes to `out`; false when the ciphertext is shorter than the
  // tag or the tag does not verify.
  bool open(ByteView nonce, std::initializer_list<ByteView> aad, ByteView ciphertext, std::uint8_t* out);

 private:
  struct Contexts;
  Contexts* ctx_ = nullptr;
};

// One-shot AES-128-GCM.
Bytes aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
std::optional<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

struct KeyPair {
  Bytes private_key;
  Bytes public_key;
};

KeyPair x25519_generate();
Bytes x25519_public(ByteView private_key);
// Refuses an all-zero shared secret (a small-order peer key).
Bytes x25519_dh(ByteView private_key, ByteView public_key);
// The own public key and the shared secret from one loading of the private key (HPKE needs both).
struct Agreement {
  Bytes own_public;
  Bytes shared;
};
Agreement x25519_agree(ByteView private_key, ByteView peer_public);

KeyPair ed25519_generate();
Bytes ed25519_public(ByteView private_key);
Bytes ed25519_sign(ByteView private_key, ByteView message);
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace korvane::e2ee::crypto
