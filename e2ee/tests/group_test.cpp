// Three members follow one group through adds, a removal and application messages.

#include "korvane/e2ee/group.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "korvane/e2ee/key_package.hpp"
#include "test_util.hpp"
#include "vectors.hpp"

namespace korvane::e2ee::mls {
namespace {

struct Member {
  MlsIdentity id;
  explicit Member(std::string_view user) : id(MlsIdentity::generate(user).value()) {}

  Group::Signer signer() const {
    return {id.key_pair().private_key, id.key_pair().public_key, id.credential()};
  }
  KeyPackage key_package(std::uint64_t now) {
    auto bytes = create_key_package(id, now).value();
    return validate_key_package(bytes, now).value();
  }
  Group join(const MlsMessage& welcome, const KeyPackage& kp) {
    auto secrets = id.consume_key_package(kp.ref());
    EXPECT_TRUE(secrets);
    return Group::join(std::get<Welcome>(welcome.body), kp, *secrets, id.key_pair().private_key);
  }
};

Group next_of(Group::Handled h) {
  EXPECT_TRUE(std::holds_alternative<Group>(h));
  return std::get<Group>(std::move(h));
}

MlsMessage wire(const MlsMessage& m) { return tls::decode<MlsMessage>(tls::encode(m)); }

TEST(Group, ThreeMembersAddRemoveAndTalk) {
  const std::uint64_t now = unix_now();
  Member alice("1"), bob("2"), carol("3");
  Group a = Group::create(view("korvane-voice:7"), alice.signer(), now);
  EXPECT_EQ(a.epoch(), 0u);

  // Alice adds Bob.
  auto kp_bob = bob.key_package(now);
  auto c1 = a.commit({kp_bob}, {});
  ASSERT_TRUE(c1.welcome);
  EXPECT_EQ(a.epoch(), 0u);  // the current state is untouched until the caller adopts `next`
  a = std::move(c1.next);
  Group b = bob.join(wire(*c1.welcome), kp_bob);
  EXPECT_EQ(b.epoch(), 1u);
  EXPECT_EQ(b.own_leaf(), 1u);
  EXPECT_EQ(a.epoch_authenticator(), b.epoch_authenticator());
  EXPECT_EQ(a.exporter("SFrame 1.0 Base Key", {}, 16), b.exporter("SFrame 1.0 Base Key", {}, 16));
  // The key package's private keys were consumed by the join.
  EXPECT_FALSE(bob.id.consume_key_package(kp_bob.ref()));

  // Application data both ways.
  auto hello = a.protect(view("hallo"));
  auto got = std::get<Group::Application>(b.handle(wire(hello), now));
  EXPECT_EQ(got.sender, 0u);
  EXPECT_EQ(got.identity, to_bytes(std::string_view("1")));
  EXPECT_EQ(got.plaintext, to_bytes(std::string_view("hallo")));
  EXPECT_THROW(b.handle(wire(hello), now), MlsError);  // replay: the key is gone
  // A stored and restored state goes on where it was, consumed keys included.
  b = Group::deserialize(b.serialize());
  EXPECT_THROW(b.handle(wire(hello), now), MlsError);
  const Bytes state = b.serialize();
  EXPECT_THROW(Group::deserialize(ByteView(state).first(state.size() - 1)), MlsError);
  EXPECT_EQ(std::get<Group::Application>(a.handle(wire(b.protect(view("ja"))), now)).plaintext,
            to_bytes(std::string_view("ja")));

  // Bob adds Carol; Alice follows the commit.
  auto kp_carol = carol.key_package(now);
  auto c2 = b.commit({kp_carol}, {});
  a = Group::deserialize(a.serialize());
  a = next_of(a.handle(wire(c2.commit), now));
  b = std::move(c2.next);
  Group c = carol.join(wire(*c2.welcome), kp_carol);
  EXPECT_EQ(c.epoch(), 2u);
  EXPECT_EQ(a.epoch_authenticator(), b.epoch_authenticator());
  EXPECT_EQ(a.epoch_authenticator(), c.epoch_authenticator());
  EXPECT_EQ(c.members().size(), 3u);

  // Alice removes Bob.
  Group old_b = b;
  auto c3 = a.commit({}, {1});
  EXPECT_FALSE(c3.welcome);
  c = next_of(c.handle(wire(c3.commit), now));
  EXPECT_TRUE(std::holds_alternative<Group::Removed>(b.handle(wire(c3.commit), now)));
  a = std::move(c3.next);
  EXPECT_EQ(a.epoch(), 3u);
  EXPECT_EQ(a.epoch_authenticator(), c.epoch_authenticator());
  auto members = a.members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].leaf, 0u);
  EXPECT_EQ(members[1].leaf, 2u);
  EXPECT_EQ(members[1].identity, to_bytes(std::string_view("3")));

  // Carol talks in the new epoch; Bob's old state cannot read it.
  auto after = c.protect(view("ohne bob"));
  EXPECT_EQ(std::get<Group::Application>(a.handle(wire(after), now)).sender, 2u);
  EXPECT_THROW(old_b.handle(wire(after), now), MlsError);
}

TEST(Group, RefusesForeignAndTamperedCommits) {
  const std::uint64_t now = unix_now();
  Member alice("1"), bob("2"), carol("3");
  Group a = Group::create(view("g"), alice.signer(), now);
  auto kp_bob = bob.key_package(now);
  auto c1 = a.commit({kp_bob}, {});
  a = std::move(c1.next);
  Group b = bob.join(*c1.welcome, kp_bob);

  // The same key package twice, or a member's own again, is not committed.
  auto kp_carol_twice = carol.key_package(now);
  EXPECT_THROW(a.commit({kp_carol_twice, kp_carol_twice}, {}), MlsError);
  EXPECT_THROW(a.commit({kp_bob}, {}), MlsError);

  // A commit that adds an expired key package is refused by the receiver.
  auto old_kp = carol.key_package(now - 2 * key_package_lifetime_seconds);
  auto bad = a.commit({old_kp}, {});
  EXPECT_THROW(b.handle(bad.commit, now), MlsError);

  // A message for another group, or a Welcome, is not processed.
  Group other = Group::create(view("h"), carol.signer(), now);
  EXPECT_THROW(b.handle(other.protect(view("x")), now), MlsError);
  EXPECT_THROW(b.handle(*c1.welcome, now), MlsError);

  // A Welcome opened with the wrong key package secrets fails.
  auto kp_carol = carol.key_package(now);
  auto c2 = a.commit({kp_carol}, {});
  KeyPackageSecrets wrong{crypto::x25519_generate().private_key, crypto::x25519_generate().private_key};
  EXPECT_THROW(Group::join(std::get<Welcome>(c2.welcome->body), kp_carol, wrong, carol.id.key_pair().private_key),
               MlsError);
}

}  // namespace
}  // namespace korvane::e2ee::mls

namespace korvane::e2ee::mls {
namespace {

// The passive-client join vectors that need neither PSKs nor a separately supplied tree, the
// only kind of Welcome this client meets.
TEST(MlsVectors, PassiveClientWelcomeWithoutPsks) {
  int joined = 0;
  for (const auto& v : test::load_vectors("passive-client-welcome.json")) {
    if (!test::field(v, "external_psks").as_array().empty() || !test::field(v, "ratchet_tree").is_null()) continue;
    const Bytes kp_bytes = test::hex_field(v, "key_package");
    const auto kp = std::get<KeyPackage>(tls::decode<MlsMessage>(kp_bytes).body);
    const auto welcome = std::get<Welcome>(tls::decode<MlsMessage>(test::hex_field(v, "welcome")).body);
    KeyPackageSecrets secrets{test::hex_field(v, "init_priv"), test::hex_field(v, "encryption_priv")};
    Group g = Group::join(welcome, kp, secrets, test::hex_field(v, "signature_priv"));
    EXPECT_EQ(g.epoch_authenticator(), test::hex_field(v, "initial_epoch_authenticator"));
    ++joined;
  }
  EXPECT_EQ(joined, 2);
}

}  // namespace
}  // namespace korvane::e2ee::mls

namespace korvane::e2ee::mls {
namespace {

// Following another implementation's group (the passive-client vectors): joins without PSKs or
// a separately supplied tree, then every commit that holds only an UpdatePath and Add or Remove
// proposals by value. Those commits travel as public messages there. An entry stops at the first
// epoch with PSKs, Update or GroupContextExtensions proposals or proposal references, which this
// client does not use.
TEST(MlsVectors, PassiveClientFollowsCommitsWithPaths) {
  int epochs = 0;
  for (const char* file : {"passive-client-handling-commit.json", "passive-client-random.json"}) {
    for (const auto& v : test::load_vectors(file)) {
      if (!test::field(v, "external_psks").as_array().empty() || !test::field(v, "ratchet_tree").is_null()) continue;
      const auto kp = std::get<KeyPackage>(tls::decode<MlsMessage>(test::hex_field(v, "key_package")).body);
      const auto welcome = std::get<Welcome>(tls::decode<MlsMessage>(test::hex_field(v, "welcome")).body);
      KeyPackageSecrets secrets{test::hex_field(v, "init_priv"), test::hex_field(v, "encryption_priv")};
      Group g = Group::join(welcome, kp, secrets, test::hex_field(v, "signature_priv"));
      ASSERT_EQ(g.epoch_authenticator(), test::hex_field(v, "initial_epoch_authenticator"));
      for (const auto& e : test::field(v, "epochs").as_array()) {
        if (!test::field(e, "proposals").as_array().empty()) break;
        const auto message = tls::decode<MlsMessage>(test::hex_field(e, "commit"));
        const auto& pm = std::get<PublicMessage>(message.body);
        const auto& commit = std::get<Commit>(pm.content.content);
        std::uint64_t now = unix_now();
        bool supported = true;
        for (const auto& p : commit.proposals) {
          const auto* proposal = std::get_if<Proposal>(&p.content);
          supported = supported && proposal != nullptr &&
                      (proposal->type() == ProposalType::add || proposal->type() == ProposalType::remove);
          if (const auto* add = proposal ? std::get_if<Add>(&proposal->content) : nullptr)
            now = add->key_package.leaf_node.lifetime.not_before;  // the vectors' packages may have expired
        }
        if (!supported) break;
        auto handled = g.handle_public(pm, now);
        ASSERT_TRUE(std::holds_alternative<Group>(handled));
        g = std::get<Group>(std::move(handled));
        EXPECT_EQ(g.epoch_authenticator(), test::hex_field(e, "epoch_authenticator"));
        ++epochs;
      }
    }
  }
  EXPECT_GE(epochs, 1);
}

}  // namespace
}  // namespace korvane::e2ee::mls
