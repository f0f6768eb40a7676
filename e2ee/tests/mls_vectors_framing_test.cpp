// The MLS working group's message-protection vectors.

#include <gtest/gtest.h>

#include "korvane/e2ee/framing.hpp"
#include "test_util.hpp"
#include "vectors.hpp"

namespace korvane::e2ee::mls {
namespace {

using test::hex_field;
using test::u64_field;

// Holds the group state of one vector. Sender and receiver both draw on it, so whatever is signed
// and protected with these values must open with them again.
struct Fixture {
  GroupContext context;
  Bytes signature_priv, signature_pub, encryption_secret, sender_data_secret, membership_key;

  // Any context field not set here keeps its default. The context enters the signatures, so those
  // defaults have to fit the vectors too.
  explicit Fixture(const test::Json& v) {
    context.group_id = hex_field(v, "group_id");
    context.epoch = u64_field(v, "epoch");
    context.tree_hash = hex_field(v, "tree_hash");
    context.confirmed_transcript_hash = hex_field(v, "confirmed_transcript_hash");
    signature_priv = hex_field(v, "signature_priv");
    signature_pub = hex_field(v, "signature_pub");
    encryption_secret = hex_field(v, "encryption_secret");
    sender_data_secret = hex_field(v, "sender_data_secret");
    membership_key = hex_field(v, "membership_key");
  }

  // Builds a new tree on each call, because opening a message uses up its key. The tree has two
  // leaves, which makes index 1, the sender used below, the last valid one.
  SecretTree tree() const { return SecretTree(encryption_secret, 2); }

  // The type held in the body decides whether this is a proposal, a commit or application data;
  // group, epoch and sender are the same for all three.
  FramedContent framed(decltype(FramedContent::content) body) const {
    FramedContent c;
    c.group_id = context.group_id;
    c.epoch = context.epoch;
    c.sender = Sender{SenderType::member, 1};
    c.content = std::move(body);
    return c;
  }

  // Unprotects a private MLSMessage with a fresh secret tree and checks the signature.
  FramedContent open_private(const PrivateMessage& m) const {
    SecretTree st = tree();
    auto content = unprotect_private(m, st, sender_data_secret);
    EXPECT_TRUE(verify_content(content, signature_pub, context));
    EXPECT_EQ(content.content.sender.index, 1u);
    return content.content;
  }

  // Two separate checks: the membership key is applied while unprotecting, the sender's signature
  // only afterwards.
  FramedContent open_public(const PublicMessage& m) const {
    auto content = unprotect_public(m, membership_key, context);
    EXPECT_TRUE(verify_content(content, signature_pub, context));
    return content.content;
  }
};

// Encodes the body alone, without group, epoch or sender, so that an opened message can be
// compared with the vector's raw bytes.
Bytes body_bytes(const FramedContent& c) {
  Writer w;
  c.encode_body(w);
  return w.take();
}

// If the message holds another kind of body, std::get throws and the test fails there.
PrivateMessage private_of(const Bytes& mls_message) {
  return std::get<PrivateMessage>(tls::decode<MlsMessage>(mls_message).body);
}
PublicMessage public_of(const Bytes& mls_message) {
  return std::get<PublicMessage>(tls::decode<MlsMessage>(mls_message).body);
}

TEST(MlsVectors, MessageProtection) {
  for (const auto& v : test::load_vectors("message-protection.json")) {
    const Fixture f(v);
    struct Case {
      const char* name;
      decltype(FramedContent::content) body;
      Bytes raw;
    };
    const Bytes proposal = hex_field(v, "proposal");
    const Bytes commit = hex_field(v, "commit");
    Bytes app_raw;
    {
      // The vector gives application data bare, but the encoded body has a length in front: three
      // bytes become 03 followed by those three. Proposals and commits are already in encoded
      // form.
      Writer w;
      w.opaque(hex_field(v, "application"));
      app_raw = w.take();
    }
    const Case cases[] = {
        {"proposal", tls::decode<Proposal>(proposal), proposal},
        {"commit", tls::decode<Commit>(commit), commit},
        {"application", hex_field(v, "application"), app_raw},
    };
    for (const auto& c : cases) {
      // The name doubles as the key prefix in the vector, so "commit" leads to "commit_priv" and
      // "commit_pub".
      const std::string name = c.name;
      // The vector's own messages.
      EXPECT_EQ(body_bytes(f.open_private(private_of(hex_field(v, name + "_priv")))), c.raw) << name;
      // Application data may not be sent as a public message, so no such field is read, and
      // protecting it that way must throw further down.
      if (name != "application") {
        EXPECT_EQ(body_bytes(f.open_public(public_of(hex_field(v, name + "_pub")))), c.raw) << name;
      }

      // Our own protection opens again.
      const Bytes tag = name == "commit" ? Bytes(32, 0xAB) : Bytes{};
      auto signed_private = sign_content(WireFormat::private_message, f.framed(c.body), f.signature_priv, f.context, tag);
      // The sender gets a tree of its own; open_private starts another from the same secret, so
      // both derive the same first key.
      SecretTree sender = f.tree();
      auto priv = protect_private(signed_private, sender, f.sender_data_secret);
      EXPECT_EQ(body_bytes(f.open_private(priv)), c.raw) << name;

      auto signed_public = sign_content(WireFormat::public_message, f.framed(c.body), f.signature_priv, f.context, tag);
      if (name == "application") {
        EXPECT_THROW(protect_public(signed_public, f.membership_key, f.context), MlsError);
      } else {
        auto pub = protect_public(signed_public, f.membership_key, f.context);
        EXPECT_EQ(body_bytes(f.open_public(pub)), c.raw) << name;
        // Content and signature stay intact, so it is the membership tag alone that causes the
        // refusal.
        pub.membership_tag[0] ^= 1;
        EXPECT_THROW(unprotect_public(pub, f.membership_key, f.context), MlsError);
      }
    }
  }
}

TEST(Framing, PrivateMessageRefusesTamperingAndReplay) {
  for (const auto& v : test::load_vectors("message-protection.json")) {
    const Fixture f(v);
    auto content = sign_content(WireFormat::private_message, f.framed(to_bytes(std::string_view("hallo"))),
                                f.signature_priv, f.context);
    SecretTree sender = f.tree();
    auto m = protect_private(content, sender, f.sender_data_secret, 7);

    // One tree serves all the attempts below, unlike in open_private, because the test is about
    // what a failed or successful opening leaves behind in it.
    SecretTree receiver = f.tree();
    auto flipped = m;
    flipped.ciphertext[0] ^= 1;
    EXPECT_THROW(unprotect_private(flipped, receiver, f.sender_data_secret), MlsError);
    auto other_ad = m;
    // This field travels in readable form but is bound to the ciphertext, so changing it alone
    // must make opening fail.
    other_ad.authenticated_data = test::unhex("01");
    EXPECT_THROW(unprotect_private(other_ad, receiver, f.sender_data_secret), MlsError);
    // The failed attempts did not burn the key: the genuine message still opens, once.
    auto opened = unprotect_private(m, receiver, f.sender_data_secret);
    EXPECT_EQ(std::get<Bytes>(opened.content.content), to_bytes(std::string_view("hallo")));
    EXPECT_THROW(unprotect_private(m, receiver, f.sender_data_secret), MlsError);

    // A signature by another key does not verify.
    auto stranger = crypto::ed25519_generate();
    auto forged = sign_content(WireFormat::private_message, f.framed(Bytes{1}), stranger.private_key, f.context);
    // A wrong signature is reported by the return value, not by an exception, so callers have to
    // look at the result.
    EXPECT_FALSE(verify_content(forged, f.signature_pub, f.context));
  }
}

}  // namespace
}  // namespace korvane::e2ee::mls
