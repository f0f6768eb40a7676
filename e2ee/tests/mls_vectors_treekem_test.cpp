// The MLS working group's TreeKEM vectors, and refusal of tampered trees and paths.

#include <gtest/gtest.h>

#include "korvane/e2ee/treekem.hpp"
#include "test_util.hpp"
#include "vectors.hpp"

namespace korvane::e2ee::mls {
namespace {

using test::hex_field;
using test::u64_field;

// What one member knows privately: the keys of its leaf and of some parents above it, stored by
// node index, and the signing key it needs to create a path of its own.
struct TreeMember {
  TreeKemPrivate keys;
  Bytes signature_private;
};

// Each sender's path is tested twice: the recorded one must give the recorded secrets, and a newly
// created one must give the other members the creator's commit secret.
TEST(MlsVectors, TreeKem) {
  for (const auto& v : test::load_vectors("treekem.json")) {
    const auto tree = tls::decode<RatchetTree>(hex_field(v, "ratchet_tree"));
    GroupContext context;
    context.group_id = hex_field(v, "group_id");
    context.epoch = u64_field(v, "epoch");
    context.confirmed_transcript_hash = hex_field(v, "confirmed_transcript_hash");

    std::map<LeafIndex, TreeMember> members;
    for (const auto& lp : test::field(v, "leaves_private").as_array()) {
      TreeMember m;
      m.keys.leaf = static_cast<LeafIndex>(u64_field(lp, "index"));
      // Keys are stored by node index, not leaf index; leaf 3, for example, is node 6.
      m.keys.keys[tree::node_of(m.keys.leaf)] = hex_field(lp, "encryption_priv");
      // The vector lists path secrets rather than private keys, so each node's key pair is derived
      // from its secret first.
      for (const auto& ps : test::field(lp, "path_secrets").as_array())
        m.keys.keys[static_cast<NodeIndex>(u64_field(ps, "node"))] =
            TreeKemPrivate::node_key_pair(hex_field(ps, "path_secret")).private_key;
      m.signature_private = hex_field(lp, "signature_priv");
      // Private keys that don't match the public tree would make the decryptions below fail for an
      // unrelated reason, so the test stops here.
      ASSERT_TRUE(m.keys.consistent_with(tree)) << m.keys.leaf;
      members[m.keys.leaf] = std::move(m);
    }

    for (const auto& up : test::field(v, "update_paths").as_array()) {
      const auto sender = static_cast<LeafIndex>(u64_field(up, "sender"));
      const auto path = tls::decode<UpdatePath>(hex_field(up, "update_path"));
      const auto& secrets = test::field(up, "path_secrets").as_array();

      // Every recorded path applies to the original tree, not to the result of the path before it,
      // so each one starts from a new copy.
      RatchetTree merged = tree;
      ASSERT_NO_THROW(merge_update_path(merged, sender, path, context.group_id)) << sender;
      EXPECT_EQ(merged.tree_hash(), hex_field(up, "tree_hash_after"));
      EXPECT_TRUE(merged.parent_hashes_valid());
      // The list of path secrets is indexed by leaf. The sender is skipped because a path is
      // encrypted to the other members.
      for (auto [j, m] : members) {
        if (j == sender) continue;
        // decrypt_update_path() writes the new path keys into this copy, which then matches the
        // merged tree; the member's own keys stay valid for the original tree that the next path
        // starts from.
        TreeKemPrivate keys = m.keys;
        auto got = decrypt_update_path(merged, keys, sender, path, context, {});
        EXPECT_EQ(got.path_secret, from_hex(secrets[j].as_string())) << sender << "->" << j;
        EXPECT_EQ(got.commit_secret, hex_field(up, "commit_secret")) << sender << "->" << j;
        EXPECT_TRUE(keys.consistent_with(merged));
      }

      // A fresh path from the same sender reaches every other member with one commit secret.
      RatchetTree mine = tree;
      // The leaf is read from the original tree because the call changes `mine`. The sender must
      // have a non-blank leaf and an entry in `members`, or at() throws.
      auto created = create_update_path(mine, sender, *tree.leaf(sender), members.at(sender).signature_private,
                                        context, {});
      EXPECT_TRUE(created.private_state.consistent_with(mine));
      EXPECT_TRUE(mine.parent_hashes_valid());
      for (auto [j, m] : members) {
        if (j == sender) continue;
        RatchetTree theirs = tree;
        merge_update_path(theirs, sender, created.path, context.group_id);
        // A receiver that merges only the public path must arrive at exactly the creator's tree.
        EXPECT_EQ(theirs, mine);
        TreeKemPrivate keys = m.keys;
        EXPECT_EQ(decrypt_update_path(theirs, keys, sender, created.path, context, {}).commit_secret,
                  created.commit_secret);
      }
    }
  }
}

// A small valid tree from the validation vectors, to tamper with.
RatchetTree sample_tree(Bytes& group_id) {
  for (const auto& v : test::load_vectors("tree-validation.json")) {
    auto t = tls::decode<RatchetTree>(hex_field(v, "tree"));
    if (t.leaf_count() == 8) {
      // The group id goes out with the tree because leaf signatures cover it; validate() and
      // sign() need the matching one.
      group_id = hex_field(v, "group_id");
      return t;
    }
  }
  throw std::runtime_error("no 8-leaf tree");
}

TEST(RatchetTree, TamperedParentHashOrLeafSignatureIsRefused) {
  Bytes group_id;
  const RatchetTree good = sample_tree(group_id);
  // The untouched tree has to pass first, or the refusals below would prove nothing.
  ASSERT_NO_THROW(good.validate(group_id, std::nullopt));

  // Flip one bit in a parent node's parent hash.
  bool tampered_parent = false;
  // Parents sit at odd indices, hence the step of 2. Blank parents and those with an empty parent
  // hash have no bit to flip, so the first one that has a hash is used.
  for (NodeIndex n = 1; n < good.node_count() && !tampered_parent; n += 2) {
    const ParentNode* p = good.parent(n);
    if (p == nullptr || p->parent_hash.empty()) continue;
    RatchetTree bad = good;
    ParentNode copy = *p;
    copy.parent_hash[0] ^= 1;
    bad.set_parent(n, copy);
    EXPECT_FALSE(bad.parent_hashes_valid());
    EXPECT_THROW(bad.validate(group_id, std::nullopt), MlsError);
    tampered_parent = true;
  }
  // Guards against a sample without a usable parent, where the loop would end without having
  // checked anything.
  EXPECT_TRUE(tampered_parent);

  // Flip one bit in a leaf signature.
  RatchetTree bad = good;
  LeafNode leaf = *good.leaf(1);
  leaf.signature[3] ^= 0x10;
  bad.set_leaf(1, leaf);
  EXPECT_THROW(bad.validate(group_id, std::nullopt), MlsError);

  // A forged UpdatePath leaf is refused before anything is merged.
  const RatchetTree before = good;
  RatchetTree target = good;
  Bytes sig_priv = crypto::ed25519_generate().private_key;
  LeafNode template_leaf = *good.leaf(0);
  // The leaf must carry the public half of the key that signs the path, so the template gets the
  // newly generated one.
  template_leaf.signature_key = crypto::ed25519_public(sig_priv);
  // Creating a path changes the tree it is given; `target` must stay as it was to receive the path
  // as another member would.
  RatchetTree scratch = good;
  GroupContext ctx;
  ctx.group_id = group_id;
  auto created = create_update_path(scratch, 0, template_leaf, sig_priv, ctx, {});
  UpdatePath forged = created.path;
  forged.leaf_node.parent_hash[0] ^= 1;
  forged.leaf_node.sign(sig_priv, group_id, 0);  // validly signed, wrong parent hash
  EXPECT_THROW(merge_update_path(target, 0, forged, group_id), MlsError);
  EXPECT_EQ(target, before);
  forged = created.path;
  // A path must have one node for each parent it updates, so dropping the last one makes the count
  // wrong.
  forged.nodes.pop_back();
  EXPECT_THROW(merge_update_path(target, 0, forged, group_id), MlsError);
  // A new leaf that reuses another member's encryption key is refused.
  forged = created.path;
  forged.leaf_node.encryption_key = good.leaf(3)->encryption_key;
  // Signing again after the change keeps the signature valid, so the reused key is what gets
  // refused.
  forged.leaf_node.sign(sig_priv, group_id, 0);
  EXPECT_THROW(merge_update_path(target, 0, forged, group_id), MlsError);
  EXPECT_EQ(target, before);
  // The unaltered path still merges, which shows that the refusals came from the changes made to
  // it.
  EXPECT_NO_THROW(merge_update_path(target, 0, created.path, group_id));
}

}  // namespace
}  // namespace korvane::e2ee::mls
