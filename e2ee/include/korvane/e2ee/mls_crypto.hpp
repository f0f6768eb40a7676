/*
 * Fixes the MLS layer to one cipher suite: identifiers and sizes are constants, and the short
 * helpers forward straight to the primitives in crypto.hpp. The functions that take a label bind
 * their output, signature or ciphertext to one purpose, so both sides must pass the same label,
 * and the same context where there is one, or the results do not match. An HpkeCiphertext holds
 * what encryption returns; its two fields go separately into decryption.
 */
#pragma once

// The labelled functions of RFC 9420 section 5 for cipher suite 0x0001.

#include <cstdint>
#include <string_view>

#include "korvane/e2ee/bytes.hpp"
#include "korvane/e2ee/crypto.hpp"
#include "korvane/e2ee/tls_codec.hpp"

namespace korvane::e2ee::mls {

inline constexpr std::uint16_t protocol_mls10 = 1;
inline constexpr std::uint16_t suite_x25519_aes128gcm_sha256_ed25519 = 0x0001;
inline constexpr std::uint16_t signature_scheme_ed25519 = 0x0807;
inline constexpr std::size_t hash_size = crypto::hash_size;  // Nh
inline constexpr std::size_t key_size = crypto::aead_key_size;  // Nk
inline constexpr std::size_t nonce_size = crypto::aead_nonce_size;  // Nn

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  // Nothing on the wire names the two fields, so decode must read them in this order.
  void encode(tls::Writer& w) const {
    w.opaque(kem_output);
    w.opaque(ciphertext);
  }
  static HpkeCiphertext decode(tls::Reader& r) {
    HpkeCiphertext c;
    c.kem_output = r.opaque();
    c.ciphertext = r.opaque();
    return c;
  }
};

inline Bytes hash(ByteView data) { return crypto::sha256(data); }
inline Bytes mac(ByteView key, ByteView data) { return crypto::hmac_sha256(key, data); }
inline Bytes extract(ByteView salt, ByteView ikm) { return crypto::hkdf_extract(salt, ikm); }

Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length);
Bytes derive_secret(ByteView secret, std::string_view label);
// The generation serves as the context, so one secret and label give different bytes for each
// generation.
Bytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation, std::size_t length);
Bytes ref_hash(std::string_view label, ByteView value);

Bytes sign_with_label(ByteView private_key, std::string_view label, ByteView content);
// Reports a bad signature through its result, so the caller must check it.
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature);

HpkeCiphertext encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                  ByteView plaintext);
// Throws MlsError when the ciphertext does not open.
Bytes decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                         ByteView kem_output, ByteView ciphertext);

}  // namespace korvane::e2ee::mls
