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
    auto own = id.key_package(kp.ref());
    EXPECT_TRUE(own);
    return Group::join(std::get<Welcome>(welcome.body), kp, own->secrets, id.key_pair().private_key);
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

// Each passive-client entry starts with a join: from the tree in the GroupInfo's extension, or
// from one handed over beside the Welcome. Entries whose Welcome carries an external PSK are
// skipped: this client uses no pre-shared keys, and without them the joiner secret cannot be
// turned into the epoch secret. Returns nothing for those.
std::optional<Group> join_vector(const test::Json& v) {
  if (!test::field(v, "external_psks").as_array().empty()) return std::nullopt;
  const auto kp = std::get<KeyPackage>(tls::decode<MlsMessage>(test::hex_field(v, "key_package")).body);
  const auto welcome = std::get<Welcome>(tls::decode<MlsMessage>(test::hex_field(v, "welcome")).body);
  KeyPackageSecrets secrets{test::hex_field(v, "init_priv"), test::hex_field(v, "encryption_priv")};
  std::optional<RatchetTree> tree;
  if (!test::field(v, "ratchet_tree").is_null()) tree = tls::decode<RatchetTree>(test::hex_field(v, "ratchet_tree"));
  Group g = Group::join(welcome, kp, secrets, test::hex_field(v, "signature_priv"), {}, tree ? &*tree : nullptr);
  EXPECT_EQ(g.epoch_authenticator(), test::hex_field(v, "initial_epoch_authenticator"));
  return g;
}

// A time inside the lifetime of every key package an epoch adds (the vectors' packages may have
// expired since they were made).
std::uint64_t now_for(const std::vector<const KeyPackage*>& adds) {
  std::uint64_t now = unix_now();
  if (!adds.empty()) now = 0;
  for (const KeyPackage* kp : adds) now = std::max(now, kp->leaf_node.lifetime.not_before);
  return now;
}

void collect_adds(const Proposal& p, std::vector<const KeyPackage*>& adds) {
  if (const auto* add = std::get_if<Add>(&p.content)) adds.push_back(&add->key_package);
}

TEST(MlsVectors, PassiveClientWelcome) {
  int joined = 0, skipped = 0;
  for (const auto& v : test::load_vectors("passive-client-welcome.json")) {
    if (join_vector(v)) ++joined; else ++skipped;
  }
  // Of the 8 suite-1 entries, 4 carry an external PSK.
  EXPECT_EQ(joined, 4);
  EXPECT_EQ(skipped, 4);
}

// Following another implementation's group through every epoch: proposals sent on their own
// (kept and then referred to by the commit) and commits, all as public messages there.
TEST(MlsVectors, PassiveClientFollowsEveryCommit) {
  struct File {
    const char* name;
    int entries_expected;
    int skipped_expected;
  };
  // handling-commit: every one of its 13 suite-1 entries joins with an external PSK in the
  // Welcome, so none can be followed here. random: its one suite-1 entry has 200 epochs.
  int epochs = 0;
  for (const File& f : {File{"passive-client-handling-commit.json", 0, 13}, File{"passive-client-random.json", 1, 0}}) {
    int entries = 0, skipped = 0;
    for (const auto& v : test::load_vectors(f.name)) {
      auto g = join_vector(v);
      if (!g) {
        ++skipped;
        continue;
      }
      ++entries;
      for (const auto& e : test::field(v, "epochs").as_array()) {
        std::vector<MlsMessage> proposals;
        std::vector<const KeyPackage*> adds;
        for (const auto& p : test::field(e, "proposals").as_array())
          proposals.push_back(tls::decode<MlsMessage>(from_hex(p.as_string())));
        for (const auto& p : proposals)  // pointers into `proposals`, taken once it is complete
          collect_adds(std::get<Proposal>(std::get<PublicMessage>(p.body).content.content), adds);
        const auto commit_message = tls::decode<MlsMessage>(test::hex_field(e, "commit"));
        const auto& pm = std::get<PublicMessage>(commit_message.body);
        for (const auto& p : std::get<Commit>(pm.content.content).proposals)
          if (const auto* value = std::get_if<Proposal>(&p.content)) collect_adds(*value, adds);
        const std::uint64_t now = now_for(adds);
        for (const auto& p : proposals)
          ASSERT_TRUE(std::holds_alternative<Group::ProposalReceived>(g->handle_public(std::get<PublicMessage>(p.body), now)));
        auto handled = g->handle_public(pm, now);
        ASSERT_TRUE(std::holds_alternative<Group>(handled)) << f.name << " epoch " << g->epoch();
        g = std::get<Group>(std::move(handled));
        ASSERT_EQ(g->epoch_authenticator(), test::hex_field(e, "epoch_authenticator")) << f.name << " epoch " << g->epoch();
        ++epochs;
      }
    }
    EXPECT_EQ(entries, f.entries_expected) << f.name;
    EXPECT_EQ(skipped, f.skipped_expected) << f.name;
  }
  EXPECT_EQ(epochs, 200);
}

}  // namespace
}  // namespace korvane::e2ee::mls
