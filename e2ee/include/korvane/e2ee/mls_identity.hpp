#pragma once

// One member's working identity: a signature key pair, a basic credential and the in-memory key
// store that holds the private parts of its key packages.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/e2ee/bytes.hpp"
#include "korvane/e2ee/e2ee_error.hpp"
#include "korvane/e2ee/mls_messages.hpp"

namespace korvane::e2ee {

// Map of byte strings behind a reader-writer lock; every single read or write takes the lock.
class KeyStore {
 public:
  std::optional<Bytes> read(ByteView key) const;
  void write(ByteView key, Bytes value);
  // Removes and returns an entry; empty when there was none.
  std::optional<Bytes> take(ByteView key);
  std::vector<std::pair<Bytes, Bytes>> entries() const;
  void insert(std::vector<std::pair<Bytes, Bytes>> entries);

 private:
  mutable std::shared_mutex mutex_;
  std::map<Bytes, Bytes, BytesLess> map_;
};

struct SignatureKeyPair {
  std::uint16_t scheme = mls::signature_scheme_ed25519;
  Bytes private_key;
  Bytes public_key;
};

// The private keys of one key package, kept until a Welcome consumes them.
struct KeyPackageSecrets {
  Bytes init_private;
  Bytes encryption_private;
};

class MlsIdentity {
 public:
  // A new Ed25519 key pair, written into a new key store, and a basic credential with `identity`.
  static std::expected<MlsIdentity, E2eeError> generate(std::string_view identity);
  // An identity around a given key pair (restored state, or tests with other schemes).
  MlsIdentity(SignatureKeyPair key_pair, ByteView identity);

  MlsIdentity(MlsIdentity&&) = default;
  MlsIdentity& operator=(MlsIdentity&&) = default;

  const SignatureKeyPair& key_pair() const { return key_pair_; }
  const mls::Credential& credential() const { return credential_; }
  KeyStore& key_store() { return *store_; }
  const KeyStore& key_store() const { return *store_; }

  // Looks up a signature key pair in the key store by its public key.
  std::optional<SignatureKeyPair> signature_key_pair(ByteView public_key) const;

  void store_key_package(ByteView ref, const KeyPackageSecrets& secrets);
  // Takes the private keys of a key package out of the key store: each can be used once.
  std::optional<KeyPackageSecrets> consume_key_package(ByteView ref);

 private:
  SignatureKeyPair key_pair_;
  mls::Credential credential_;
  std::unique_ptr<KeyStore> store_ = std::make_unique<KeyStore>();
};

}  // namespace korvane::e2ee
