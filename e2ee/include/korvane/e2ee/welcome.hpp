#pragma once

// Welcome messages (RFC 9420 section 12.4.3): sealing the GroupInfo and GroupSecrets for new
// members, and opening them on the joining side.

#include <vector>

#include "korvane/e2ee/key_schedule.hpp"
#include "korvane/e2ee/mls_messages.hpp"

namespace korvane::e2ee::mls {

struct NewMember {
  const KeyPackage* key_package;
  GroupSecrets secrets;
};

// Signs nothing: `info` must already carry its signature.
Welcome seal_welcome(const GroupInfo& info, ByteView joiner_secret, const std::vector<NewMember>& members);

// The group secrets addressed to the key package with reference `key_package_ref`. Throws
// MlsError when the Welcome holds none for it or they do not decrypt.
GroupSecrets open_group_secrets(const Welcome& welcome, ByteView key_package_ref, ByteView init_private);
// Decrypts the GroupInfo with the welcome secret derived from the joiner secret (no PSKs).
GroupInfo open_group_info(const Welcome& welcome, ByteView joiner_secret);

void sign_group_info(GroupInfo& info, ByteView signature_private);
bool verify_group_info(const GroupInfo& info, ByteView signer_public);

}  // namespace korvane::e2ee::mls
