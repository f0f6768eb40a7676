/*
 * Wraps the raw HKDF, Ed25519 and HPKE calls so that each use is bound to a label, which keeps
 * output made for one purpose from being valid for another. Both sides must build the labelled
 * bytes identically, or keys and signatures will not match.
 */
#include "korvane/e2ee/mls_crypto.hpp"

#include <string>

#include "korvane/e2ee/hpke.hpp"

namespace korvane::e2ee::mls {

namespace {

Bytes mls_label(std::string_view label) {
  // The prefix ends in a space, so the label "key" becomes the 11 bytes "MLS 1.0 key".
  Bytes out = to_bytes(std::string_view("MLS 1.0 "));
  out.insert(out.end(), label.begin(), label.end());
  return out;
}

// The {opaque label<V>; opaque content<V>} pairs used by signing, encryption and RefHash.
Bytes label_pair(ByteView label, ByteView content) {
  // The length prefixes keep the two parts apart: "ab" with "c" encodes differently from "a" with
  // "bc".
  tls::Writer w;
  w.opaque(label);
  w.opaque(content);
  return w.take();
}

}  // namespace

Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  tls::Writer w;
  w.u16(static_cast<std::uint16_t>(length));
  w.opaque(mls_label(label));
  w.opaque(context);
  return crypto::hkdf_expand(secret, w.bytes(), length);
}

Bytes derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, hash_size);
}

Bytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation, std::size_t length) {
  tls::Writer w;
  // The generation becomes the context as four bytes, so generation 5 is passed as 00 00 00 05.
  w.u32(generation);
  return expand_with_label(secret, label, w.bytes(), length);
}

Bytes ref_hash(std::string_view label, ByteView value) {
  // Takes the label as given, without the prefix that mls_label adds elsewhere.
  return hash(label_pair(view(label), value));
}

Bytes sign_with_label(ByteView private_key, std::string_view label, ByteView content) {
  return crypto::ed25519_sign(private_key, label_pair(mls_label(label), content));
}

bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature) {
  return crypto::ed25519_verify(public_key, label_pair(mls_label(label), content), signature);
}

HpkeCiphertext encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                  ByteView plaintext) {
  auto sealed = hpke::seal_base(public_key, label_pair(mls_label(label), context), {}, plaintext);
  return HpkeCiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

Bytes decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                         ByteView kem_output, ByteView ciphertext) {
  return hpke::open_base(kem_output, private_key, label_pair(mls_label(label), context), {}, ciphertext);
}

}  // namespace korvane::e2ee::mls
