#pragma once

// Message framing (RFC 9420 section 6): signing FramedContent, PublicMessage membership tags, and
// PrivateMessage protection with sender-data encryption and the secret tree.

#include <cstddef>

#include "korvane/e2ee/mls_messages.hpp"
#include "korvane/e2ee/secret_tree.hpp"

namespace korvane::e2ee::mls {

// Signs `content` for `wire_format` ("FramedContentTBS"). A commit must bring its confirmation tag.
AuthenticatedContent sign_content(WireFormat wire_format, FramedContent content, ByteView signature_private,
                                  const GroupContext& context, Bytes confirmation_tag = {});
bool verify_content(const AuthenticatedContent& content, ByteView signature_public, const GroupContext& context);

// PublicMessage with a membership tag. Application data is refused: it must travel encrypted.
PublicMessage protect_public(const AuthenticatedContent& content, ByteView membership_key,
                             const GroupContext& context);
// Checks the membership tag and returns the content (the signature is checked by the caller).
AuthenticatedContent unprotect_public(const PublicMessage& message, ByteView membership_key,
                                      const GroupContext& context);

// Encrypts with the sender's next ratchet key; `padding` zero bytes are appended to the content.
PrivateMessage protect_private(const AuthenticatedContent& content, SecretTree& secrets, ByteView sender_data_secret,
                               std::size_t padding = 0);
// Decrypts sender data and content. A key is consumed only when the content opens. The signature
// is checked by the caller, who knows the sender's leaf.
AuthenticatedContent unprotect_private(const PrivateMessage& message, SecretTree& secrets,
                                       ByteView sender_data_secret);

}  // namespace korvane::e2ee::mls
