#pragma once

// HPKE base mode (RFC 9180) for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM.

#include <cstdint>

#include "korvane/e2ee/bytes.hpp"
#include "korvane/e2ee/crypto.hpp"

namespace korvane::e2ee::hpke {

// Encryption context of one setup; the sequence number advances with every seal or open.
class Context {
 public:
  Context(Bytes key, Bytes base_nonce, Bytes exporter_secret)
      : key_(std::move(key)), base_nonce_(std::move(base_nonce)), exporter_secret_(std::move(exporter_secret)) {}
  Bytes seal(ByteView aad, ByteView plaintext);
  Bytes open(ByteView aad, ByteView ciphertext);  // throws MlsError when the tag does not verify
  Bytes export_secret(ByteView exporter_context, std::size_t length) const;

  const Bytes& key() const { return key_; }
  const Bytes& base_nonce() const { return base_nonce_; }
  const Bytes& exporter_secret() const { return exporter_secret_; }
  void set_sequence(std::uint64_t seq) { seq_ = seq; }

 private:
  Bytes nonce() const;
  void advance();

  Bytes key_;
  Bytes base_nonce_;
  Bytes exporter_secret_;
  std::uint64_t seq_ = 0;
};

// DeriveKeyPair of RFC 9180 section 7.1.3.
crypto::KeyPair derive_key_pair(ByteView ikm);

struct SenderSetup {
  Bytes enc;
  Bytes shared_secret;
  Context context;
};

SenderSetup setup_base_sender(ByteView recipient_public, ByteView info);
// The same with a given ephemeral private key (for known-answer tests).
SenderSetup setup_base_sender(ByteView recipient_public, ByteView info, ByteView ephemeral_private);
Context setup_base_receiver(ByteView enc, ByteView recipient_private, ByteView info);

struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};
Sealed seal_base(ByteView recipient_public, ByteView info, ByteView aad, ByteView plaintext);
Bytes open_base(ByteView enc, ByteView recipient_private, ByteView info, ByteView aad, ByteView ciphertext);

}  // namespace korvane::e2ee::hpke
