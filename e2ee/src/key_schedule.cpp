/*
 * Derives the secrets of an MLS epoch and the transcript hashes that tie it to earlier commits.
 * The previous init secret and the commit secret give the joiner secret, from which the other
 * secrets follow; a caller that already has the joiner secret enters there and reaches the same
 * values.
 */
#include "korvane/e2ee/key_schedule.hpp"

#include "korvane/e2ee/hpke.hpp"

namespace korvane::e2ee::mls {

Bytes zero_secret() { return Bytes(hash_size, 0); }

namespace {

EpochSecrets from_joiner(Bytes joiner, ByteView psk_secret, const Bytes& context) {
  EpochSecrets s;
  s.joiner_secret = std::move(joiner);
  Bytes member = extract(s.joiner_secret, psk_secret);
  // Needs just the joiner and PSK secrets, whereas the epoch secret on the next line also takes
  // the group context.
  s.welcome_secret = derive_secret(member, "welcome");
  s.epoch_secret = expand_with_label(member, "epoch", context, hash_size);
  s.sender_data_secret = derive_secret(s.epoch_secret, "sender data");
  s.encryption_secret = derive_secret(s.epoch_secret, "encryption");
  s.exporter_secret = derive_secret(s.epoch_secret, "exporter");
  s.external_secret = derive_secret(s.epoch_secret, "external");
  s.confirmation_key = derive_secret(s.epoch_secret, "confirm");
  s.membership_key = derive_secret(s.epoch_secret, "membership");
  s.resumption_psk = derive_secret(s.epoch_secret, "resumption");
  s.epoch_authenticator = derive_secret(s.epoch_secret, "authentication");
  // Meant as the init_secret argument of derive_epoch_secrets for the next epoch, which chains the
  // epochs together.
  s.init_secret = derive_secret(s.epoch_secret, "init");
  return s;
}

}  // namespace

EpochSecrets derive_epoch_secrets(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                  const GroupContext& context) {
  const Bytes ctx = tls::encode(context);
  Bytes joiner = expand_with_label(extract(init_secret, commit_secret), "joiner", ctx, hash_size);
  return from_joiner(std::move(joiner), psk_secret, ctx);
}

EpochSecrets derive_epoch_secrets_from_joiner(ByteView joiner_secret, ByteView psk_secret,
                                              const GroupContext& context) {
  return from_joiner(to_bytes(joiner_secret), psk_secret, tls::encode(context));
}

Bytes welcome_key(ByteView welcome_secret) { return expand_with_label(welcome_secret, "key", {}, key_size); }
Bytes welcome_nonce(ByteView welcome_secret) { return expand_with_label(welcome_secret, "nonce", {}, nonce_size); }

Bytes mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context, std::size_t length) {
  // The label selects a secret of its own, and hashing the context brings it to a fixed size
  // whatever its length.
  return expand_with_label(derive_secret(exporter_secret, label), "exported", hash(context), length);
}

Bytes external_public_key(ByteView external_secret) { return hpke::derive_key_pair(external_secret).public_key; }

Bytes confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit) {
  Writer w;
  w.raw(interim_before);
  w.u16(static_cast<std::uint16_t>(commit.wire_format));
  commit.content.encode(w);
  // The confirmation tag is left out because it is computed from this very hash. It enters
  // afterwards, through interim_transcript_hash, and so reaches the next commit's confirmed hash.
  w.opaque(commit.auth.signature);
  return hash(w.bytes());
}

Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return hash(w.bytes());
}

Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  return mac(confirmation_key, confirmed_transcript_hash);
}

}  // namespace korvane::e2ee::mls
