#include "korvane/e2ee/mls_identity.hpp"

#include <mutex>

#include "korvane/e2ee/crypto.hpp"

namespace korvane::e2ee {

namespace {

// Key-store keys are a kind prefix followed by the binary id.
Bytes store_key(std::string_view kind, ByteView id) { return concat(view(kind), id); }

constexpr std::string_view signature_prefix = "signature_key/";
constexpr std::string_view key_package_prefix = "key_package/";

}  // namespace

std::optional<Bytes> KeyStore::read(ByteView key) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(to_bytes(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void KeyStore::write(ByteView key, Bytes value) {
  std::unique_lock lock(mutex_);
  map_[to_bytes(key)] = std::move(value);
}

std::optional<Bytes> KeyStore::take(ByteView key) {
  std::unique_lock lock(mutex_);
  auto node = map_.extract(to_bytes(key));
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<std::pair<Bytes, Bytes>> KeyStore::entries() const {
  std::shared_lock lock(mutex_);
  return {map_.begin(), map_.end()};
}

void KeyStore::insert(std::vector<std::pair<Bytes, Bytes>> entries) {
  std::unique_lock lock(mutex_);
  for (auto& [k, v] : entries) map_[std::move(k)] = std::move(v);
}

MlsIdentity::MlsIdentity(SignatureKeyPair key_pair, ByteView identity)
    : key_pair_(std::move(key_pair)), credential_(mls::Credential::basic(identity)) {
  tls::Writer w;
  w.u16(key_pair_.scheme);
  w.opaque(key_pair_.private_key);
  store_->write(store_key(signature_prefix, key_pair_.public_key), w.take());
}

std::expected<MlsIdentity, E2eeError> MlsIdentity::generate(std::string_view identity) {
  return guard_mls([&] {
    auto kp = crypto::ed25519_generate();
    return MlsIdentity(SignatureKeyPair{mls::signature_scheme_ed25519, std::move(kp.private_key),
                                        std::move(kp.public_key)},
                       view(identity));
  });
}

std::optional<SignatureKeyPair> MlsIdentity::signature_key_pair(ByteView public_key) const {
  auto stored = store_->read(store_key(signature_prefix, public_key));
  if (!stored) return std::nullopt;
  tls::Reader r(*stored);
  SignatureKeyPair kp;
  kp.scheme = r.u16();
  kp.private_key = r.opaque();
  kp.public_key = to_bytes(public_key);
  return kp;
}

void MlsIdentity::store_key_package(ByteView ref, const KeyPackageSecrets& secrets) {
  tls::Writer w;
  w.opaque(secrets.init_private);
  w.opaque(secrets.encryption_private);
  store_->write(store_key(key_package_prefix, ref), w.take());
}

std::optional<KeyPackageSecrets> MlsIdentity::consume_key_package(ByteView ref) {
  auto stored = store_->take(store_key(key_package_prefix, ref));
  if (!stored) return std::nullopt;
  tls::Reader r(*stored);
  KeyPackageSecrets s;
  s.init_private = r.opaque();
  s.encryption_private = r.opaque();
  return s;
}

}  // namespace korvane::e2ee
