/*
 * Seals and opens MLS Welcome messages and signs and checks the GroupInfo inside. The GroupInfo is
 * encrypted once for all new members, under a key and nonce derived from the joiner secret, while
 * each member's GroupSecrets are encrypted to their own init key. A joiner calls
 * open_group_secrets first, then open_group_info with the joiner secret; opening does not check
 * the signature, so verify_group_info is a separate step.
 */
#include "korvane/e2ee/welcome.hpp"

namespace korvane::e2ee::mls {

namespace {
// The zero secret fills the place of a pre-shared key; sealing and opening must both use it to
// reach the same key.
Bytes welcome_secret_of(ByteView joiner_secret) {
  return derive_secret(extract(joiner_secret, zero_secret()), "welcome");
}
}  // namespace

Welcome seal_welcome(const GroupInfo& info, ByteView joiner_secret, const std::vector<NewMember>& members) {
  const Bytes ws = welcome_secret_of(joiner_secret);
  Welcome w;
  // Must precede the loop: this ciphertext is the context of each encryption below, so a member's
  // secrets do not decrypt beside another GroupInfo.
  w.encrypted_group_info = crypto::aead_seal(welcome_key(ws), welcome_nonce(ws), {}, tls::encode(info));
  for (const auto& m : members) {
    EncryptedGroupSecrets e;
    e.new_member = m.key_package->ref();
    e.encrypted_group_secrets =
        encrypt_with_label(m.key_package->init_key, "Welcome", w.encrypted_group_info, tls::encode(m.secrets));
    w.secrets.push_back(std::move(e));
  }
  return w;
}

GroupSecrets open_group_secrets(const Welcome& welcome, ByteView key_package_ref, ByteView init_private) {
  if (welcome.cipher_suite != suite_x25519_aes128gcm_sha256_ed25519) throw MlsError("Welcome uses another cipher suite");
  for (const auto& e : welcome.secrets) {
    if (e.new_member != to_bytes(key_package_ref)) continue;
    const auto& ct = e.encrypted_group_secrets;
    return tls::decode<GroupSecrets>(
        decrypt_with_label(init_private, "Welcome", welcome.encrypted_group_info, ct.kem_output, ct.ciphertext));
  }
  throw MlsError("Welcome holds no secrets for this key package");
}

GroupInfo open_group_info(const Welcome& welcome, ByteView joiner_secret) {
  const Bytes ws = welcome_secret_of(joiner_secret);
  auto plain = crypto::aead_open(welcome_key(ws), welcome_nonce(ws), {}, welcome.encrypted_group_info);
  if (!plain) throw MlsError("GroupInfo in the Welcome does not decrypt");
  return tls::decode<GroupInfo>(*plain);
}

void sign_group_info(GroupInfo& info, ByteView signature_private) {
  info.signature = sign_with_label(signature_private, "GroupInfoTBS", info.to_be_signed());
}

bool verify_group_info(const GroupInfo& info, ByteView signer_public) {
  return verify_with_label(signer_public, "GroupInfoTBS", info.to_be_signed(), info.signature);
}

}  // namespace korvane::e2ee::mls
