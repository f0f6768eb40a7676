/*
 * Turns signed MLS content into public or private wire messages and back. Sending starts with
 * sign_content, followed by protect_public, which adds a membership tag, or protect_private, which
 * encrypts with a key from the secret tree. The unprotect functions undo that second step but
 * leave the signature unchecked, so the caller must pass their result to verify_content before
 * acting on it.
 */
#include "korvane/e2ee/framing.hpp"

#include <algorithm>

namespace korvane::e2ee::mls {

namespace {

constexpr std::size_t reuse_guard_size = 4;

// Proposals and commits share the handshake ratchet, so their keys advance separately from those
// of application data.
RatchetKind kind_of(ContentType t) {
  return t == ContentType::application ? RatchetKind::application : RatchetKind::handshake;
}

// The MAC covers the signed bytes and the authentication data after them, so `content.auth` must
// be complete before this is called.
Bytes membership_tag(const AuthenticatedContent& content, ByteView membership_key, const GroupContext& context) {
  Writer w;
  w.raw(framed_content_tbs(WireFormat::public_message, content.content, &context));
  content.auth.encode(w, content.content.content_type());
  return mac(membership_key, w.bytes());
}

Bytes sender_data_aad(ByteView group_id, std::uint64_t epoch, ContentType type) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<std::uint8_t>(type));
  return w.take();
}

// Sender and receiver must build the same bytes. Including authenticated_data, which travels
// unencrypted, makes decryption fail if it was changed on the way.
Bytes content_aad(ByteView group_id, std::uint64_t epoch, ContentType type, ByteView authenticated_data) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<std::uint8_t>(type));
  w.opaque(authenticated_data);
  return w.take();
}

// XORs the random guard into the first four nonce bytes. If a sender's state is rolled back and a
// generation is used twice, the nonces will still most likely differ.
void apply_reuse_guard(Bytes& nonce, ByteView guard) {
  for (std::size_t i = 0; i < reuse_guard_size; ++i) nonce[i] ^= guard[i];
}

}  // namespace

AuthenticatedContent sign_content(WireFormat wire_format, FramedContent content, ByteView signature_private,
                                  const GroupContext& context, Bytes confirmation_tag) {
  AuthenticatedContent out;
  out.wire_format = wire_format;
  out.auth.signature =
      sign_with_label(signature_private, "FramedContentTBS", framed_content_tbs(wire_format, content, &context));
  if (content.content_type() == ContentType::commit) {
    // The signature does not cover this tag, so Group::commit can sign with a zero tag and set the
    // real one afterwards.
    if (confirmation_tag.empty()) throw MlsError("a commit needs a confirmation tag");
    out.auth.confirmation_tag = std::move(confirmation_tag);
  }
  // Moved last, because the signature and the type test above still read `content`.
  out.content = std::move(content);
  return out;
}

bool verify_content(const AuthenticatedContent& content, ByteView signature_public, const GroupContext& context) {
  return verify_with_label(signature_public, "FramedContentTBS",
                           framed_content_tbs(content.wire_format, content.content, &context), content.auth.signature);
}

PublicMessage protect_public(const AuthenticatedContent& content, ByteView membership_key,
                             const GroupContext& context) {
  if (content.content.content_type() == ContentType::application)
    throw MlsError("application data must not be sent as a public message");
  // The signature covers the wire format, so content signed for a private message would not verify
  // here.
  if (content.wire_format != WireFormat::public_message) throw MlsError("content was signed for another wire format");
  PublicMessage m;
  m.content = content.content;
  m.auth = content.auth;
  if (content.content.sender.type == SenderType::member) m.membership_tag = membership_tag(content, membership_key, context);
  return m;
}

AuthenticatedContent unprotect_public(const PublicMessage& message, ByteView membership_key,
                                      const GroupContext& context) {
  if (message.content.content_type() == ContentType::application)
    throw MlsError("application data in a public message");
  AuthenticatedContent out{WireFormat::public_message, message.content, message.auth};
  if (message.content.sender.type == SenderType::member &&
      !equal_constant_time(membership_tag(out, membership_key, context), message.membership_tag))
    throw MlsError("membership tag does not verify");
  return out;
}

PrivateMessage protect_private(const AuthenticatedContent& content, SecretTree& secrets, ByteView sender_data_secret,
                               std::size_t padding) {
  const FramedContent& c = content.content;
  if (content.wire_format != WireFormat::private_message) throw MlsError("content was signed for another wire format");
  if (c.sender.type != SenderType::member) throw MlsError("only members send private messages");
  const ContentType type = c.content_type();

  // Body, signature data and zero padding are encrypted together, which hides the signature and
  // blurs the true length.
  Writer plain;
  c.encode_body(plain);
  content.auth.encode(plain, type);
  plain.raw(Bytes(padding, 0));

  // This advances the sender's ratchet in `secrets`; a caller that must keep its state has to pass
  // a copy.
  KeyAndNonce key = secrets.next(c.sender.index, kind_of(type));
  const Bytes guard = crypto::random_bytes(reuse_guard_size);
  apply_reuse_guard(key.nonce, guard);

  PrivateMessage m;
  m.group_id = c.group_id;
  m.epoch = c.epoch;
  m.content_type = type;
  m.authenticated_data = c.authenticated_data;
  m.ciphertext = crypto::aead_seal(key.key, key.nonce, content_aad(c.group_id, c.epoch, type, c.authenticated_data),
                                   plain.bytes());

  // The sender data key and nonce are derived from the ciphertext, so the content has to be
  // encrypted first. The guard travels here because the receiver needs it to rebuild the nonce.
  Writer sender_data;
  sender_data.u32(c.sender.index);
  sender_data.u32(key.generation);
  sender_data.raw(guard);
  m.encrypted_sender_data = crypto::aead_seal(sender_data_key(sender_data_secret, m.ciphertext),
                                              sender_data_nonce(sender_data_secret, m.ciphertext),
                                              sender_data_aad(m.group_id, m.epoch, type), sender_data.bytes());
  return m;
}

// Opens the sender data first, since its leaf and generation select the key for the content.
// Members share the sender data secret, so the leaf is only a claim until the caller has verified
// the signature.
AuthenticatedContent unprotect_private(const PrivateMessage& m, SecretTree& secrets, ByteView sender_data_secret) {
  auto sender_data = crypto::aead_open(sender_data_key(sender_data_secret, m.ciphertext),
                                       sender_data_nonce(sender_data_secret, m.ciphertext),
                                       sender_data_aad(m.group_id, m.epoch, m.content_type), m.encrypted_sender_data);
  if (!sender_data) throw MlsError("sender data does not decrypt");
  Reader sr(*sender_data);
  const tree::LeafIndex leaf = sr.u32();
  const std::uint32_t generation = sr.u32();
  const Bytes guard = sr.raw(reuse_guard_size);
  sr.finish();

  KeyAndNonce key = secrets.take(leaf, kind_of(m.content_type), generation);
  // The guard is applied to a copy, so put_back below returns the key with its original nonce.
  Bytes nonce = key.nonce;
  apply_reuse_guard(nonce, guard);
  auto plain = crypto::aead_open(key.key, nonce, content_aad(m.group_id, m.epoch, m.content_type, m.authenticated_data),
                                 m.ciphertext);
  if (!plain) {
    // Without this, a damaged message naming a valid generation would use up the key that the
    // genuine message needs.
    secrets.put_back(leaf, kind_of(m.content_type), std::move(key));
    throw MlsError("message content does not decrypt");
  }

  Reader r(*plain);
  AuthenticatedContent out;
  out.wire_format = WireFormat::private_message;
  out.content.group_id = m.group_id;
  out.content.epoch = m.epoch;
  out.content.sender = Sender{SenderType::member, leaf};
  out.content.authenticated_data = m.authenticated_data;
  out.content.content = FramedContent::decode_body(r, m.content_type);
  out.auth = FramedContentAuthData::decode(r, m.content_type);
  // Everything after the authentication data is padding, possibly none; a nonzero byte rejects the
  // message.
  const Bytes padding = r.raw(r.remaining());
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; }))
    throw MlsError("message padding is not zero");
  return out;
}

}  // namespace korvane::e2ee::mls
