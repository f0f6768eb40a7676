// The MLS working group's vectors for the secret tree, the key schedule and transcript hashes,
// plus the limits of the sender ratchets.

#include <gtest/gtest.h>

#include "korvane/e2ee/key_schedule.hpp"
#include "korvane/e2ee/secret_tree.hpp"
#include "test_util.hpp"
#include "vectors.hpp"

namespace korvane::e2ee::mls {
namespace {

using test::hex_field;
using test::str_field;
using test::u64_field;

TEST(MlsVectors, SecretTree) {
  for (const auto& v : test::load_vectors("secret-tree.json")) {
    const auto& sd = test::field(v, "sender_data");
    EXPECT_EQ(sender_data_key(hex_field(sd, "sender_data_secret"), hex_field(sd, "ciphertext")), hex_field(sd, "key"));
    EXPECT_EQ(sender_data_nonce(hex_field(sd, "sender_data_secret"), hex_field(sd, "ciphertext")),
              hex_field(sd, "nonce"));

    const auto& leaves = test::field(v, "leaves").as_array();
    SecretTree st(hex_field(v, "encryption_secret"), static_cast<std::uint32_t>(leaves.size()));
    for (tree::LeafIndex i = 0; i < leaves.size(); ++i) {
      for (const auto& g : leaves[i].as_array()) {
        const auto gen = static_cast<std::uint32_t>(u64_field(g, "generation"));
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

TEST(SecretTree, ReceiverLimits) {
  const Bytes secret(32, 7);
  SecretTree sender(secret, 4);
  SecretTree receiver(secret, 4);
  std::vector<KeyAndNonce> sent;
  for (int i = 0; i < 10; ++i) sent.push_back(sender.next(2, RatchetKind::application));

  // Out of order within the tolerance of 5, each key once.
  EXPECT_EQ(receiver.take(2, RatchetKind::application, 9).key, sent[9].key);
  EXPECT_EQ(receiver.take(2, RatchetKind::application, 5).key, sent[5].key);
  EXPECT_EQ(receiver.take(2, RatchetKind::application, 4).key, sent[4].key);
  EXPECT_THROW(receiver.take(2, RatchetKind::application, 5), MlsError);  // consumed
  EXPECT_THROW(receiver.take(2, RatchetKind::application, 9), MlsError);  // consumed
  EXPECT_THROW(receiver.take(2, RatchetKind::application, 3), MlsError);  // beyond the tolerance
  // The handshake ratchet is separate from the application ratchet.
  EXPECT_NO_THROW(receiver.take(2, RatchetKind::handshake, 0));

  // A jump of more than 1000 generations is refused; exactly 1000 is allowed.
  EXPECT_THROW(receiver.take(2, RatchetKind::application, 10 + 1001), MlsError);
  EXPECT_NO_THROW(receiver.take(2, RatchetKind::application, 10 + 1000));
  EXPECT_THROW(receiver.take(4, RatchetKind::application, 0), MlsError);  // no such leaf
}

TEST(MlsVectors, KeySchedule) {
  for (const auto& v : test::load_vectors("key-schedule.json")) {
    Bytes init = hex_field(v, "initial_init_secret");
    std::uint64_t epoch = 0;
    for (const auto& e : test::field(v, "epochs").as_array()) {
      GroupContext ctx;
      ctx.group_id = hex_field(v, "group_id");
      ctx.epoch = epoch++;
      ctx.tree_hash = hex_field(e, "tree_hash");
      ctx.confirmed_transcript_hash = hex_field(e, "confirmed_transcript_hash");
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
      EXPECT_EQ(external_public_key(s.external_secret), hex_field(e, "external_pub"));
      const auto& ex = test::field(e, "exporter");
      EXPECT_EQ(mls_exporter(s.exporter_secret, str_field(ex, "label"), hex_field(ex, "context"),
                             u64_field(ex, "length")),
                hex_field(ex, "secret"));
      // Joining from the joiner secret reaches the same epoch.
      auto joined = derive_epoch_secrets_from_joiner(s.joiner_secret, hex_field(e, "psk_secret"), ctx);
      EXPECT_EQ(joined.epoch_authenticator, s.epoch_authenticator);
      init = s.init_secret;
    }
  }
}

TEST(MlsVectors, TranscriptHashes) {
  for (const auto& v : test::load_vectors("transcript-hashes.json")) {
    const auto content = tls::decode<AuthenticatedContent>(hex_field(v, "authenticated_content"));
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
