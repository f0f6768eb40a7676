/*
 * Implements HPKE base mode, in which a sender encrypts to a recipient's X25519 public key. Both
 * sides run a key agreement, derive a shared secret from its result and the two public keys, and
 * feed that with the caller's info into a key schedule that yields a Context. The Context seals or
 * opens messages under a running sequence number, so both ends have to handle them in the same
 * order. For a single message, seal_base and open_base set up a new Context and use it once.
 */
#include "korvane/e2ee/hpke.hpp"

#include <string_view>

#include "korvane/e2ee/mls_error.hpp"

namespace korvane::e2ee::hpke {

namespace {

constexpr std::uint16_t kem_id = 0x0020;
constexpr std::uint16_t kdf_id = 0x0001;
constexpr std::uint16_t aead_id = 0x0001;

// Writes the high byte first, so kem_id 0x0020 becomes the bytes 00 20.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void put(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

// Goes into the derivations around the key agreement, while the key schedule uses hpke_suite.
// Exchanging the two would change the derived keys, and peers could no longer decrypt.
Bytes kem_suite() {
  Bytes s;
  put(s, "KEM");
  put_u16(s, kem_id);
  return s;
}

Bytes hpke_suite() {
  Bytes s;
  put(s, "HPKE");
  put_u16(s, kem_id);
  put_u16(s, kdf_id);
  put_u16(s, aead_id);
  return s;
}

Bytes labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes input;
  put(input, "HPKE-v1");
  put(input, suite);
  put(input, label);
  put(input, ikm);
  return crypto::hkdf_extract(salt, input);
}

Bytes labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info, std::size_t length) {
  Bytes input;
  // The wanted length is part of the input, so another length gives unrelated bytes and not a
  // longer or shorter cut of the same ones.
  put_u16(input, static_cast<std::uint16_t>(length));
  put(input, "HPKE-v1");
  put(input, suite);
  put(input, label);
  put(input, info);
  return crypto::hkdf_expand(prk, input, length);
}

Bytes extract_and_expand(ByteView dh, ByteView kem_context) {
  const Bytes suite = kem_suite();
  Bytes prk = labeled_extract(suite, {}, "eae_prk", dh);
  return labeled_expand(suite, prk, "shared_secret", kem_context, crypto::hash_size);
}

Context key_schedule(ByteView shared_secret, ByteView info) {
  const Bytes suite = hpke_suite();
  Bytes context;
  context.push_back(0);  // mode_base
  put(context, labeled_extract(suite, {}, "psk_id_hash", {}));
  put(context, labeled_extract(suite, {}, "info_hash", info));
  // The shared secret goes in as the salt, and the input keying material stays empty.
  Bytes secret = labeled_extract(suite, shared_secret, "secret", {});
  return Context(labeled_expand(suite, secret, "key", context, crypto::aead_key_size),
                 labeled_expand(suite, secret, "base_nonce", context, crypto::aead_nonce_size),
                 labeled_expand(suite, secret, "exp", context, crypto::hash_size));
}

}  // namespace

Bytes Context::nonce() const {
  Bytes n = base_nonce_;
  // XORs the sequence number into the last eight bytes, lowest byte at the very end. For 258
  // (0x0102) the last byte is XORed with 02 and the one before it with 01; for 0 the base nonce is
  // used unchanged.
  for (std::size_t i = 0; i < 8; ++i)
    n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  return n;
}

void Context::advance() {
  // Stops before the counter wraps to 0, which would repeat a nonce under the same key.
  if (seq_ == UINT64_MAX) throw MlsError("HPKE sequence number overflow");
  ++seq_;
}

Bytes Context::seal(ByteView aad, ByteView plaintext) {
  Bytes ct = crypto::aead_seal(key_, nonce(), aad, plaintext);
  advance();
  return ct;
}

Bytes Context::open(ByteView aad, ByteView ciphertext) {
  auto pt = crypto::aead_open(key_, nonce(), aad, ciphertext);
  // Thrown before advance, so a ciphertext that fails does not use up the sequence number and the
  // right one can still be opened.
  if (!pt) throw MlsError("HPKE decryption failed");
  advance();
  return std::move(*pt);
}

Bytes Context::export_secret(ByteView exporter_context, std::size_t length) const {
  return labeled_expand(hpke_suite(), exporter_secret_, "sec", exporter_context, length);
}

crypto::KeyPair derive_key_pair(ByteView ikm) {
  const Bytes suite = kem_suite();
  Bytes prk = labeled_extract(suite, {}, "dkp_prk", ikm);
  crypto::KeyPair kp;
  kp.private_key = labeled_expand(suite, prk, "sk", {}, crypto::x25519_size);
  kp.public_key = crypto::x25519_public(kp.private_key);
  return kp;
}

SenderSetup setup_base_sender(ByteView recipient_public, ByteView info) {
  return setup_base_sender(recipient_public, info, crypto::random_bytes(crypto::x25519_size));
}

SenderSetup setup_base_sender(ByteView recipient_public, ByteView info, ByteView ephemeral_private) {
  auto agreed = crypto::x25519_agree(ephemeral_private, recipient_public);
  // The encapsulated key comes first and the recipient key second. setup_base_receiver keeps this
  // order with its own public key last; otherwise the two shared secrets would differ.
  Bytes shared = extract_and_expand(agreed.shared, concat(agreed.own_public, recipient_public));
  Context ctx = key_schedule(shared, info);
  return SenderSetup{std::move(agreed.own_public), std::move(shared), std::move(ctx)};
}

Context setup_base_receiver(ByteView enc, ByteView recipient_private, ByteView info) {
  auto agreed = crypto::x25519_agree(recipient_private, enc);
  return key_schedule(extract_and_expand(agreed.shared, concat(enc, agreed.own_public)), info);
}

Sealed seal_base(ByteView recipient_public, ByteView info, ByteView aad, ByteView plaintext) {
  auto setup = setup_base_sender(recipient_public, info);
  Bytes ct = setup.context.seal(aad, plaintext);
  return Sealed{std::move(setup.enc), std::move(ct)};
}

Bytes open_base(ByteView enc, ByteView recipient_private, ByteView info, ByteView aad, ByteView ciphertext) {
  return setup_base_receiver(enc, recipient_private, info).open(aad, ciphertext);
}

}  // namespace korvane::e2ee::hpke
