// The MLS working group's vectors for the secret tree, the key schedule and transcript hashes,
// plus the limits of the sender ratchets.

#include <gtest/gtest.h>

#include "korvane/e2ee/key_schedule.hpp"
#include "korvane/e2ee/secret_tree.hpp"
#include "korvane/e2ee/welcome.hpp"
#include "test_util.hpp"
#include "vectors.hpp"

namespace korvane::e2ee::mls {
namespace {

using test::hex_field;
using test::str_field;
using test::u64_field;

// One tree serves a whole vector entry, so its ratchets keep their state from one generation to
// the next. take() hands out each key once, so a generation listed twice for the same leaf would
// throw here.
TEST(MlsVectors, SecretTree) {
  for (const auto& v : test::load_vectors("secret-tree.json")) {
    const auto& sd = test::field(v, "sender_data");
    EXPECT_EQ(sender_data_key(hex_field(sd, "sender_data_secret"), hex_field(sd, "ciphertext")), hex_field(sd, "key"));
    EXPECT_EQ(sender_data_nonce(hex_field(sd, "sender_data_secret"), hex_field(sd, "ciphertext")),
              hex_field(sd, "nonce"));

    const auto& leaves = test::field(v, "leaves").as_array();
    // The tree is sized by the number of leaf lists, and the position in that list is the leaf
    // index given to take().
    SecretTree st(hex_field(v, "encryption_secret"), static_cast<std::uint32_t>(leaves.size()));
    for (tree::LeafIndex i = 0; i < leaves.size(); ++i) {
      for (const auto& g : leaves[i].as_array()) {
        const auto gen = static_cast<std::uint32_t>(u64_field(g, "generation"));
        // Taking the handshake key leaves the application key of the same generation available,
        // because each kind has its own ratchet.
        auto hs = st.take(i, RatchetKind::handshake, gen);
        auto app = st.take(i, RatchetKind::application, gen);
        EXPECT_EQ(hs.key, hex_field(g, "handshake_key")) << i << " " << gen;
        EXPECT_EQ(hs.nonce, hex_field(g, "handshake_nonce")) << i << " " << gen;
        EXPECT_EQ(app.key, hex_field(g, "application_key")) << i << " " << gen;
        EXPECT_EQ(app.nonce, hex_field(g, "application_nonce")) << i << " " << gen;
      }
    }
  }
}

// Two trees built from one secret derive the same keys, so what next() yields on the sending side
// can be compared with take() on the receiving side. All checks share one receiver and depend on
// their order, as each successful take changes what the following ones may ask for.
TEST(SecretTree, ReceiverLimits) {
  const Bytes secret(32, 7);
  SecretTree sender(secret, 4);
  SecretTree receiver(secret, 4);
  std::vector<KeyAndNonce> sent;
  // next() counts up from generation 0, so sent[n] holds the key of generation n.
  for (int i = 0; i < 10; ++i) sent.push_back(sender.next(2, RatchetKind::application));

  // Out of order within the tolerance of 5, each key once.
  EXPECT_EQ(receiver.take(2, RatchetKind::application, 9).key, sent[9].key);
  // The distance is measured from the highest generation taken, here 9: 9 - 4 = 5 is the last one
  // inside the tolerance, and 9 - 3 = 6 falls outside.
  EXPECT_EQ(receiver.take(2, RatchetKind::application, 5).key, sent[5].key);
  EXPECT_EQ(receiver.take(2, RatchetKind::application, 4).key, sent[4].key);
  EXPECT_THROW(receiver.take(2, RatchetKind::application, 5), MlsError);  // consumed
  EXPECT_THROW(receiver.take(2, RatchetKind::application, 9), MlsError);  // consumed
  EXPECT_THROW(receiver.take(2, RatchetKind::application, 3), MlsError);  // beyond the tolerance
  // The handshake ratchet is separate from the application ratchet.
  EXPECT_NO_THROW(receiver.take(2, RatchetKind::handshake, 0));

  // A jump of more than 1000 generations is refused; exactly 1000 is allowed.
  EXPECT_THROW(receiver.take(2, RatchetKind::application, 10 + 1001), MlsError);
  // The jump counts from the next unused generation, which is 10 once 9 is taken: 1011 - 10 = 1001
  // is refused and 1010 - 10 = 1000 passes. The refusal is tried first, since after a successful
  // take of 1010 generation 1011 would simply be the next one.
  EXPECT_NO_THROW(receiver.take(2, RatchetKind::application, 10 + 1000));
  // Four leaves have indices 0 to 3, so 4 is the first index out of range.
  EXPECT_THROW(receiver.take(4, RatchetKind::application, 0), MlsError);  // no such leaf
}

// The epochs of one entry form a chain: each takes the init secret derived by the one before. They
// have to run in list order, and a wrong init secret in one epoch also spoils those after it.
TEST(MlsVectors, KeySchedule) {
  for (const auto& v : test::load_vectors("key-schedule.json")) {
    Bytes init = hex_field(v, "initial_init_secret");
    // The epoch number is the position in the list, counted from 0. It is encoded into the group
    // context and so affects the derived secrets.
    std::uint64_t epoch = 0;
    for (const auto& e : test::field(v, "epochs").as_array()) {
      GroupContext ctx;
      ctx.group_id = hex_field(v, "group_id");
      ctx.epoch = epoch++;
      ctx.tree_hash = hex_field(e, "tree_hash");
      ctx.confirmed_transcript_hash = hex_field(e, "confirmed_transcript_hash");
      // A fatal check, because the secrets below depend on these exact bytes; a wrong encoding
      // would otherwise show up as a long row of misleading mismatches.
      ASSERT_EQ(tls::encode(ctx), hex_field(e, "group_context"));
      auto s = derive_epoch_secrets(init, hex_field(e, "commit_secret"), hex_field(e, "psk_secret"), ctx);
      EXPECT_EQ(s.joiner_secret, hex_field(e, "joiner_secret"));
      EXPECT_EQ(s.welcome_secret, hex_field(e, "welcome_secret"));
      EXPECT_EQ(s.init_secret, hex_field(e, "init_secret"));
      EXPECT_EQ(s.sender_data_secret, hex_field(e, "sender_data_secret"));
      EXPECT_EQ(s.encryption_secret, hex_field(e, "encryption_secret"));
      EXPECT_EQ(s.exporter_secret, hex_field(e, "exporter_secret"));
      EXPECT_EQ(s.epoch_authenticator, hex_field(e, "epoch_authenticator"));
      EXPECT_EQ(s.external_secret, hex_field(e, "external_secret"));
      EXPECT_EQ(s.confirmation_key, hex_field(e, "confirmation_key"));
      EXPECT_EQ(s.membership_key, hex_field(e, "membership_key"));
      EXPECT_EQ(s.resumption_psk, hex_field(e, "resumption_psk"));
      // The external key pair is derived deterministically from the external secret, so its public
      // half can be compared with a fixed value.
      EXPECT_EQ(external_public_key(s.external_secret), hex_field(e, "external_pub"));
      const auto& ex = test::field(e, "exporter");
      EXPECT_EQ(mls_exporter(s.exporter_secret, str_field(ex, "label"), hex_field(ex, "context"),
                             u64_field(ex, "length")),
                hex_field(ex, "secret"));
      // Joining from the joiner secret reaches the same epoch.
      auto joined = derive_epoch_secrets_from_joiner(s.joiner_secret, hex_field(e, "psk_secret"), ctx);
      // The joiner path needs neither the init secret nor the commit secret. The authenticator is
      // derived from the epoch secret, so comparing it is enough to show that both paths met.
      EXPECT_EQ(joined.epoch_authenticator, s.epoch_authenticator);
      init = s.init_secret;
    }
  }
}

// Follows one link of the transcript chain: the old interim hash and the commit give the confirmed
// hash, that gives the confirmation tag, and the two together give the new interim hash.
TEST(MlsVectors, TranscriptHashes) {
  for (const auto& v : test::load_vectors("transcript-hashes.json")) {
    const auto content = tls::decode<AuthenticatedContent>(hex_field(v, "authenticated_content"));
    // Only commits enter the transcript, and only they carry the confirmation tag used below, so
    // another content type ends the test here.
    ASSERT_EQ(content.content.content_type(), ContentType::commit);
    const auto confirmed = confirmed_transcript_hash(hex_field(v, "interim_transcript_hash_before"), content);
    EXPECT_EQ(confirmed, hex_field(v, "confirmed_transcript_hash_after"));
    EXPECT_EQ(confirmation_tag(hex_field(v, "confirmation_key"), confirmed), content.auth.confirmation_tag);
    EXPECT_EQ(interim_transcript_hash(confirmed, content.auth.confirmation_tag),
              hex_field(v, "interim_transcript_hash_after"));
  }
}

}  // namespace
}  // namespace korvane::e2ee::mls

namespace korvane::e2ee::mls {
namespace {

// Walks through a join as a new member does it: the package reference selects the encrypted group
// secrets, the init key opens them, and the joiner secret in them opens the group info and leads
// to the epoch secrets.
TEST(MlsVectors, Welcome) {
  for (const auto& v : test::load_vectors("welcome.json")) {
    // std::get throws if the decoded message holds another type, so a mismatched vector fails at
    // once.
    const auto kp = std::get<KeyPackage>(tls::decode<MlsMessage>(hex_field(v, "key_package")).body);
    const auto welcome = std::get<Welcome>(tls::decode<MlsMessage>(hex_field(v, "welcome")).body);
    const auto secrets = open_group_secrets(welcome, kp.ref(), hex_field(v, "init_priv"));
    // Without pre-shared keys the PSK input of the key schedule is the zero secret, which the
    // derivation below passes in.
    EXPECT_TRUE(secrets.psks.empty());
    const auto info = open_group_info(welcome, secrets.joiner_secret);
    EXPECT_TRUE(verify_group_info(info, hex_field(v, "signer_pub")));
    const auto epoch = derive_epoch_secrets_from_joiner(secrets.joiner_secret, zero_secret(), info.group_context);
    // Recomputing the tag ties the steps together: it matches only if the joiner secret, the group
    // context and the derived confirmation key all belong to the same epoch.
    EXPECT_EQ(confirmation_tag(epoch.confirmation_key, info.group_context.confirmed_transcript_hash),
              info.confirmation_tag);

    // Another key package's reference finds nothing; a wrong init key does not decrypt.
    EXPECT_THROW(open_group_secrets(welcome, Bytes(32, 0), hex_field(v, "init_priv")), MlsError);
    EXPECT_THROW(open_group_secrets(welcome, kp.ref(), crypto::x25519_generate().private_key), MlsError);
  }
}

TEST(Welcome, SealedWelcomeOpensForEachNewMember) {
  auto a = crypto::x25519_generate();
  auto b = crypto::x25519_generate();
  KeyPackage ka, kb;
  ka.init_key = a.public_key;
  kb.init_key = b.public_key;
  kb.signature = Bytes{1};  // a different package, so a different reference
  auto signer = crypto::ed25519_generate();
  GroupInfo info;
  info.group_context.group_id = test::unhex("abcd");
  info.confirmation_tag = Bytes(32, 5);
  // Signing comes after the context and the tag are filled in, because the signature covers them,
  // and before sealing, which encrypts the info with its signature.
  sign_group_info(info, signer.private_key);
  const Bytes joiner(32, 9);
  auto w = seal_welcome(info, joiner, {{&ka, GroupSecrets{joiner, std::nullopt, {}}},
                                       {&kb, GroupSecrets{joiner, Bytes(32, 3), {}}}});
  // Each member's secrets are sealed separately: only the second entry has a path secret, and it
  // comes back under that member's reference and private key.
  EXPECT_EQ(open_group_secrets(w, kb.ref(), b.private_key).path_secret, Bytes(32, 3));
  auto secrets = open_group_secrets(w, ka.ref(), a.private_key);
  auto opened = open_group_info(w, secrets.joiner_secret);
  EXPECT_TRUE(verify_group_info(opened, signer.public_key));
  EXPECT_EQ(tls::encode(opened), tls::encode(info));
  // The group info key is derived from the joiner secret, so a different one fails to decrypt.
  EXPECT_THROW(open_group_info(w, Bytes(32, 8)), MlsError);
}

}  // namespace
}  // namespace korvane::e2ee::mls
