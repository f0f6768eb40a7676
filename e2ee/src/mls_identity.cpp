/*
 * Keeps an identity's signature key and key package secrets in a mutex-guarded byte map and gives
 * them back on request. MlsIdentity serialises each secret with tls::Writer into its KeyStore
 * under a prefixed key, and the lookups parse the same fields in the same order. generate() fills
 * a new store, while restore() adopts an existing one and must find the signature key there. Once
 * a guarded write has failed by an exception, reads and writes throw.
 */
#include "korvane/e2ee/mls_identity.hpp"

#include <mutex>

#include "korvane/e2ee/crypto.hpp"

namespace korvane::e2ee {

namespace {

// Key-store keys are a kind prefix followed by the binary id.
Bytes store_key(std::string_view kind, ByteView id) { return concat(view(kind), id); }

constexpr std::string_view signature_prefix = "signature_key/";
constexpr std::string_view key_package_prefix = "key_package/";
constexpr std::string_view unusable_text = "Speicher gesperrt";

// Marks the store unusable when a write leaves its scope by an exception.
class WriteGuard {
 public:
  // Counting exceptions on entry lets a guard built during another unwinding tell its own failure
  // from the one already in flight.
  explicit WriteGuard(bool& broken) : broken_(broken), count_(std::uncaught_exceptions()) {}
  ~WriteGuard() {
    if (std::uncaught_exceptions() > count_) broken_ = true;
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  bool& broken_;
  int count_;
};

}  // namespace

// Reads broken_ without locking, so the caller must already hold mutex_, shared or exclusive.
void KeyStore::check_usable() const {
  if (broken_) throw MlsError(std::string(unusable_text));
}

bool KeyStore::usable() const {
  std::shared_lock lock(mutex_);
  return !broken_;
}

std::optional<Bytes> KeyStore::read(ByteView key) const {
  std::shared_lock lock(mutex_);
  check_usable();
  auto it = map_.find(to_bytes(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void KeyStore::write(ByteView key, Bytes value) {
  std::unique_lock lock(mutex_);
  check_usable();
  // Declared after the lock, so it is destroyed first and broken_ changes while the exclusive lock
  // is still held.
  WriteGuard guard(broken_);
  map_.insert_or_assign(to_bytes(key), std::move(value));
}

std::optional<Bytes> KeyStore::take(ByteView key) {
  std::unique_lock lock(mutex_);
  check_usable();
  // extract() unlinks the node, so the value can be moved out, and a second take of the same key
  // yields nullopt.
  auto node = map_.extract(to_bytes(key));
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::expected<std::vector<KeyStore::Entry>, E2eeError> KeyStore::entries() const {
  return guard_mls([&] {
    std::shared_lock lock(mutex_);
    check_usable();
    return std::vector<Entry>(map_.begin(), map_.end());
  });
}

std::expected<void, E2eeError> KeyStore::insert(std::vector<Entry> entries) {
  return guard_mls([&] {
    std::unique_lock lock(mutex_);
    check_usable();
    WriteGuard guard(broken_);
    // Existing keys are overwritten. An exception midway leaves the earlier entries in place,
    // which is why the guard then blocks the store.
    for (auto& [k, v] : entries) map_.insert_or_assign(std::move(k), std::move(v));
  });
}

MlsIdentity::MlsIdentity(SignatureKeyPair key_pair, ByteView identity, std::unique_ptr<KeyStore> store)
    : key_pair_(std::move(key_pair)), credential_(mls::Credential::basic(identity)), store_(std::move(store)) {}

MlsIdentity::MlsIdentity(SignatureKeyPair key_pair, ByteView identity)
    : MlsIdentity(std::move(key_pair), identity, std::make_unique<KeyStore>()) {
  // The delegated constructor has already moved key_pair into key_pair_, so the member is read
  // here. The public key is not in the record because it is the lookup key.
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

std::expected<MlsIdentity, E2eeError> MlsIdentity::restore(std::unique_ptr<KeyStore> store, ByteView signature_public,
                                                            ByteView identity) {
  // The key pair starts empty because the lookup below needs an object that already owns the
  // store.
  MlsIdentity out(SignatureKeyPair{}, identity, std::move(store));
  std::optional<SignatureKeyPair> kp;
  try {
    kp = out.signature_key_pair(signature_public);
  } catch (const MlsError&) {
    // An unusable store ends like a missing key: both return invalid_device_state.
    kp.reset();
  }
  if (!kp) return std::unexpected(E2eeError::invalid_device_state());
  out.key_pair_ = std::move(*kp);
  return out;
}

std::optional<SignatureKeyPair> MlsIdentity::signature_key_pair(ByteView public_key) const {
  auto stored = store_->read(store_key(signature_prefix, public_key));
  if (!stored) return std::nullopt;
  tls::Reader r(*stored);
  SignatureKeyPair kp;
  kp.scheme = r.u16();
  kp.private_key = r.opaque();
  r.finish();
  kp.public_key = to_bytes(public_key);
  return kp;
}

// The entry is filed under a hash of the whole package, signature included, so the package must be
// final before it is stored.
void MlsIdentity::store_key_package(const mls::KeyPackage& key_package, const KeyPackageSecrets& secrets) {
  tls::Writer w;
  w.opaque(secrets.init_private);
  w.opaque(secrets.encryption_private);
  w.opaque(tls::encode(key_package));
  store_->write(store_key(key_package_prefix, key_package.ref()), w.take());
}

std::optional<OwnKeyPackage> MlsIdentity::key_package(ByteView ref) const {
  auto stored = store_->read(store_key(key_package_prefix, ref));
  if (!stored) return std::nullopt;
  tls::Reader r(*stored);
  OwnKeyPackage out;
  out.secrets.init_private = r.opaque();
  out.secrets.encryption_private = r.opaque();
  out.key_package = tls::decode<mls::KeyPackage>(r.opaque());
  r.finish();
  return out;
}

// An unknown ref is a no-op, but an unusable store still throws.
void MlsIdentity::forget_key_package(ByteView ref) { store_->take(store_key(key_package_prefix, ref)); }

}  // namespace korvane::e2ee
