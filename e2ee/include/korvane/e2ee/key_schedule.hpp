#pragma once

// The key schedule of RFC 9420 section 8 (an all-zero PSK secret when no PSKs are used) and the
// transcript hashes of section 8.2.

#include <string_view>

#include "korvane/e2ee/bytes.hpp"
#include "korvane/e2ee/mls_messages.hpp"

namespace korvane::e2ee::mls {

struct EpochSecrets {
  Bytes joiner_secret;
  Bytes welcome_secret;
  Bytes epoch_secret;
  Bytes sender_data_secret;
  Bytes encryption_secret;
  Bytes exporter_secret;
  Bytes external_secret;
  Bytes confirmation_key;
  Bytes membership_key;
  Bytes resumption_psk;
  Bytes epoch_authenticator;
  Bytes init_secret;  // of the next epoch
};

// The all-zero secret used for a missing commit secret and for "no PSKs".
Bytes zero_secret();

// From the previous epoch's init secret, the commit secret and the new epoch's GroupContext.
EpochSecrets derive_epoch_secrets(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                  const GroupContext& context);
// From a joiner secret delivered in a Welcome.
EpochSecrets derive_epoch_secrets_from_joiner(ByteView joiner_secret, ByteView psk_secret,
                                              const GroupContext& context);
// The welcome_secret's key and nonce for the encrypted GroupInfo.
Bytes welcome_key(ByteView welcome_secret);
Bytes welcome_nonce(ByteView welcome_secret);

Bytes mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context, std::size_t length);
// The public key of the epoch's external HPKE key pair.
Bytes external_public_key(ByteView external_secret);

// confirmed_transcript_hash = Hash(interim_before || ConfirmedTranscriptHashInput)
Bytes confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit);
// interim_transcript_hash = Hash(confirmed || InterimTranscriptHashInput)
Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);
Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);

}  // namespace korvane::e2ee::mls
