/*
 * Builds, signs and checks MLS key packages, the bundles of public keys with which others can add
 * a member to a group. Creation makes two new X25519 key pairs, signs their public halves with the
 * identity's Ed25519 key and hands the private halves to the identity before the encoded bytes are
 * returned. Validation decodes such bytes and refuses a package at the first broken rule, leaving
 * the two signature checks to the end. Times are Unix seconds, and overloads without a time read
 * the system clock.
 */
#include "korvane/e2ee/key_package.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "korvane/e2ee/crypto.hpp"

namespace korvane::e2ee {

namespace mls {

namespace {
template <typename T>
bool has(const std::vector<T>& v, T x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}
[[noreturn]] void refuse(const std::string& why) { throw MlsError("invalid key package: " + why); }
}  // namespace

Capabilities own_capabilities() {
  // check_key_package wants a leaf to list its own version, cipher suite and credential type, so
  // without these entries the packages made here would be refused.
  Capabilities c;
  c.versions = {protocol_mls10};
  // Only the one suite this client implements is advertised.
  c.cipher_suites = {suite_x25519_aes128gcm_sha256_ed25519};
  c.credentials = {credential_basic};
  return c;
}

void check_key_package(const KeyPackage& kp, std::uint64_t now) {
  const LeafNode& leaf = kp.leaf_node;
  if (kp.version != protocol_mls10) refuse("protocol version " + std::to_string(kp.version));
  if (kp.cipher_suite != suite_x25519_aes128gcm_sha256_ed25519)
    refuse("cipher suite " + std::to_string(kp.cipher_suite));
  // The key sizes are settled before the signature key is used for verification further down.
  if (leaf.signature_key.size() != crypto::ed25519_public_size) refuse("signature key is not an Ed25519 key");
  if (kp.init_key.size() != crypto::x25519_size || leaf.encryption_key.size() != crypto::x25519_size)
    refuse("HPKE key has the wrong size");
  // The two keys have separate jobs: init_key is for opening a Welcome, while the leaf key goes on
  // being used in the ratchet tree.
  if (kp.init_key == leaf.encryption_key) refuse("init key equals the leaf encryption key");
  if (leaf.source != LeafNodeSource::key_package) refuse("leaf node is not from a key package");
  if (leaf.credential.type != credential_basic) refuse("credential is not a basic credential");
  if (!has(leaf.capabilities.credentials, credential_basic)) refuse("capabilities lack the basic credential");
  if (!has(leaf.capabilities.versions, protocol_mls10)) refuse("capabilities lack MLS 1.0");
  if (!has(leaf.capabilities.cipher_suites, kp.cipher_suite)) refuse("capabilities lack its own cipher suite");
  for (const auto& ext : leaf.extensions)
    if (!has(leaf.capabilities.extensions, ext.type)) refuse("leaf extension missing from the capabilities");
  // Both ends are inclusive: a lifetime from 100 to 200 accepts 100 and 200 and refuses 99 and
  // 201.
  if (now < leaf.lifetime.not_before || now > leaf.lifetime.not_after) refuse("outside its lifetime");
  // A leaf in a key package belongs to no group yet, so it is verified with an empty group id and
  // leaf index 0, the same values create_key_package signs with.
  if (!leaf.verify({}, 0)) refuse("leaf node signature is invalid");
  if (!verify_with_label(leaf.signature_key, "KeyPackageTBS", kp.to_be_signed(), kp.signature))
    refuse("signature is invalid");
}

}  // namespace mls

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<Bytes, E2eeError> create_key_package(MlsIdentity& identity) {
  return create_key_package(identity, unix_now());
}

std::expected<Bytes, E2eeError> create_key_package(MlsIdentity& identity, std::uint64_t now) {
  return guard_mls([&] {
    const auto& signer = identity.key_pair();
    if (signer.scheme != mls::signature_scheme_ed25519)
      throw MlsError("signature scheme " + std::to_string(signer.scheme) + " does not match the cipher suite");
    auto init = crypto::x25519_generate();
    auto leaf_keys = crypto::x25519_generate();

    mls::KeyPackage kp;
    kp.init_key = init.public_key;
    kp.leaf_node.encryption_key = leaf_keys.public_key;
    kp.leaf_node.signature_key = signer.public_key;
    kp.leaf_node.credential = identity.credential();
    kp.leaf_node.capabilities = mls::own_capabilities();
    kp.leaf_node.source = mls::LeafNodeSource::key_package;
    // The start lies in the past, so a peer whose clock runs up to key_package_backdate_seconds
    // behind does not refuse the package as not yet valid.
    kp.leaf_node.lifetime = {now - key_package_backdate_seconds, now + key_package_lifetime_seconds};
    // The leaf has to be complete and signed first, because the package signature on the next line
    // covers the leaf together with its signature.
    kp.leaf_node.sign(signer.private_key, {}, 0);
    kp.signature = mls::sign_with_label(signer.private_key, "KeyPackageTBS", kp.to_be_signed());

    Bytes encoded = tls::encode(kp);
    // The private keys are handed over before the bytes are returned, since a Welcome made for
    // this package can be opened only with them.
    identity.store_key_package(kp, KeyPackageSecrets{std::move(init.private_key), std::move(leaf_keys.private_key)});
    return encoded;
  });
}

std::expected<std::vector<Bytes>, E2eeError> generate_key_packages(MlsIdentity& identity) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < key_package_batch_size; ++i) {
    auto kp = create_key_package(identity);
    if (!kp) return std::unexpected(std::move(kp.error()));
    out.push_back(std::move(*kp));
  }
  return out;
}

std::expected<mls::KeyPackage, E2eeError> validate_key_package(ByteView encoded, std::uint64_t now) {
  return guard_mls([&] {
    auto kp = tls::decode<mls::KeyPackage>(encoded);
    mls::check_key_package(kp, now);
    return kp;
  });
}

std::expected<std::vector<mls::KeyPackage>, E2eeError> validate_key_packages(std::span<const ByteView> encoded) {
  return validate_key_packages(encoded, unix_now());
}

std::expected<std::vector<mls::KeyPackage>, E2eeError> validate_key_packages(std::span<const ByteView> encoded,
                                                                              std::uint64_t now) {
  std::vector<mls::KeyPackage> out;
  for (ByteView one : encoded) {
    // The first bad package ends the loop and the whole list is refused. On success the output
    // keeps the order of the input.
    auto kp = validate_key_package(one, now);
    if (!kp) return std::unexpected(std::move(kp.error()));
    out.push_back(std::move(*kp));
  }
  return out;
}

}  // namespace korvane::e2ee
