#pragma once

// One member's working identity: a signature key pair, a basic credential and the in-memory key
// store that holds its private keys and, for a conversation device, the state of its groups.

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
// A write that fails half-way leaves the map in an unknown state: the store then refuses every
// later use with "Speicher gesperrt" instead of handing out a torn state.
class KeyStore {
 public:
  using Entry = std::pair<Bytes, Bytes>;

  // These throw MlsError("Speicher gesperrt") once the store is unusable.
  std::optional<Bytes> read(ByteView key) const;
  void write(ByteView key, Bytes value);
  // Removes and returns an entry; empty when there was none.
  std::optional<Bytes> take(ByteView key);

  // Every entry, in ascending key order, under one read lock.
  std::expected<std::vector<Entry>, E2eeError> entries() const;
  // Inserts entries under one write lock; a repeated key replaces the value.
  std::expected<void, E2eeError> insert(std::vector<Entry> entries);
  bool usable() const;

 private:
  void check_usable() const;

  mutable std::shared_mutex mutex_;
  std::map<Bytes, Bytes, BytesLess> map_;
  bool broken_ = false;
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

// A key package this member published, with its private keys.
struct OwnKeyPackage {
  mls::KeyPackage key_package;
  KeyPackageSecrets secrets;
};

class MlsIdentity {
 public:
  // A new Ed25519 key pair from random bytes, written into a new key store, and a basic
  // credential with `identity` (a user id in decimal digits).
  static std::expected<MlsIdentity, E2eeError> generate(std::string_view identity);
  // An identity around a given key pair (tests with other schemes).
  MlsIdentity(SignatureKeyPair key_pair, ByteView identity);
  // An identity over a key store filled from saved entries: the signature key pair is the one the
  // store holds under `signature_public`. Fails with "ungültiger Gerätezustand" when it holds none.
  static std::expected<MlsIdentity, E2eeError> restore(std::unique_ptr<KeyStore> store, ByteView signature_public,
                                                        ByteView identity);

  MlsIdentity(MlsIdentity&&) = default;
  MlsIdentity& operator=(MlsIdentity&&) = default;

  const SignatureKeyPair& key_pair() const { return key_pair_; }
  const mls::Credential& credential() const { return credential_; }
  KeyStore& key_store() { return *store_; }
  const KeyStore& key_store() const { return *store_; }

  // Looks up a signature key pair in the key store by its public key.
  std::optional<SignatureKeyPair> signature_key_pair(ByteView public_key) const;

  void store_key_package(const mls::KeyPackage& key_package, const KeyPackageSecrets& secrets);
  // A published key package and its private keys, found by its KeyPackageRef.
  std::optional<OwnKeyPackage> key_package(ByteView ref) const;
  // Deletes a key package's private keys (after a Welcome used them).
  void forget_key_package(ByteView ref);

 private:
  MlsIdentity(SignatureKeyPair key_pair, ByteView identity, std::unique_ptr<KeyStore> store);

  SignatureKeyPair key_pair_;
  mls::Credential credential_;
  std::unique_ptr<KeyStore> store_;
};

}  // namespace korvane::e2ee
