/*
 * Replaces the keys on a committer's path to the root and shares the new secrets with the other
 * members. The committer calls create_update_path(), which derives a chain of path secrets,
 * installs the public keys and encrypts each secret to the subtree beside the path. A receiver
 * first applies the public part with merge_update_path(), then calls decrypt_update_path() on the
 * resulting tree, because the encryption context contains the hash of the updated tree. Both sides
 * end with the same commit secret.
 */
#include "korvane/e2ee/treekem.hpp"

#include <algorithm>
#include <string>

#include "korvane/e2ee/hpke.hpp"

namespace korvane::e2ee::mls {

namespace {

constexpr std::string_view path_label = "UpdatePathNode";

std::vector<NodeIndex> recipients(const RatchetTree& tree, NodeIndex copath_child,
                                  const std::vector<LeafIndex>& excluded) {
  // The order of the resolution must be kept: ciphertexts are matched to recipients by position
  // alone. Sender and receiver therefore need the same exclusion list.
  auto res = tree.resolution(copath_child);
  std::erase_if(res, [&](NodeIndex n) {
    return tree::is_leaf(n) && std::find(excluded.begin(), excluded.end(), tree::leaf_of(n)) != excluded.end();
  });
  return res;
}

// Writes the path's public keys into the tree and fills in parent hashes from the root down;
// returns the parent hash the sender's leaf must carry.
Bytes install_path(RatchetTree& tree, LeafIndex sender, const std::vector<NodeIndex>& fdp,
                   const std::vector<Bytes>& public_keys) {
  // Blanks the whole direct path, so nodes left out of the filtered path do not keep their old
  // keys.
  tree.blank_direct_path(sender);
  Bytes below;  // parent hash for the next node down
  // Runs from the root end down because each node stores the parent hash computed from the node
  // above it. The topmost node gets an empty one, and an empty path returns an empty hash.
  for (std::size_t k = fdp.size(); k-- > 0;) {
    ParentNode node;
    node.encryption_key = public_keys[k];
    node.parent_hash = below;
    tree.set_parent(fdp[k], std::move(node));
    below = tree.parent_hash(fdp[k], RatchetTree::copath_child(fdp[k], sender));
  }
  return below;
}

}  // namespace

// The key pair comes from a "node" derivation of the path secret, while the chain to the next node
// uses "path".
crypto::KeyPair TreeKemPrivate::node_key_pair(ByteView path_secret) {
  return hpke::derive_key_pair(derive_secret(path_secret, "node"));
}

// Checks only the keys that are held: each must belong to an existing, non-blank node and match
// its public key. An empty key map passes.
bool TreeKemPrivate::consistent_with(const RatchetTree& tree) const {
  for (const auto& [node, key] : keys) {
    if (node >= tree.node_count() || tree.blank(node)) return false;
    if (crypto::x25519_public(key) != tree.encryption_key(node)) return false;
  }
  return true;
}

CreatedPath create_update_path(RatchetTree& tree, LeafIndex sender, const LeafNode& leaf,
                               ByteView signature_private, GroupContext context,
                               const std::vector<LeafIndex>& excluded) {
  if (tree.leaf(sender) == nullptr) throw MlsError("the committer's leaf is blank");
  // All work happens on a copy that replaces the caller's tree in the last step, so an exception
  // leaves that tree as it was.
  RatchetTree next = tree;
  const auto fdp = next.filtered_direct_path(sender);

  CreatedPath out;
  out.private_state.leaf = sender;
  const Bytes leaf_secret = crypto::random_bytes(hash_size);
  const auto leaf_keys = TreeKemPrivate::node_key_pair(leaf_secret);
  out.private_state.keys[tree::node_of(sender)] = leaf_keys.private_key;

  std::vector<Bytes> publics;
  Bytes secret = leaf_secret;
  for (NodeIndex n : fdp) {
    // The leaf uses the random secret itself, and each filtered node one more "path" step. For two
    // nodes the chain is leaf, first node, second node, commit secret.
    secret = derive_secret(secret, "path");
    auto kp = TreeKemPrivate::node_key_pair(secret);
    out.private_state.keys[n] = kp.private_key;
    publics.push_back(kp.public_key);
    out.path_secrets.push_back(secret);
  }
  out.commit_secret = derive_secret(secret, "path");

  LeafNode new_leaf = leaf;
  new_leaf.encryption_key = leaf_keys.public_key;
  new_leaf.source = LeafNodeSource::commit;
  new_leaf.lifetime = {};
  new_leaf.parent_hash = install_path(next, sender, fdp, publics);
  // The signature must follow every change to the leaf, including the parent hash, which is known
  // only once the path is installed.
  new_leaf.sign(signature_private, context.group_id, sender);
  next.set_leaf(sender, new_leaf);

  // Computed after the new leaf is in place, so the ciphertexts are bound to the finished tree.
  // The context is a by-value copy, so the caller's stays unchanged.
  context.tree_hash = next.tree_hash();
  const Bytes ctx = tls::encode(context);
  out.path.leaf_node = new_leaf;
  for (std::size_t k = 0; k < fdp.size(); ++k) {
    UpdatePathNode node;
    node.encryption_key = publics[k];
    for (NodeIndex r : recipients(next, RatchetTree::copath_child(fdp[k], sender), excluded))
      node.encrypted_path_secret.push_back(
          encrypt_with_label(next.encryption_key(r), path_label, ctx, out.path_secrets[k]));
    out.path.nodes.push_back(std::move(node));
  }
  tree = std::move(next);
  return out;
}

void merge_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path, ByteView group_id) {
  if (tree.leaf(sender) == nullptr) throw MlsError("UpdatePath from a blank leaf");
  const LeafNode& leaf = path.leaf_node;
  if (leaf.source != LeafNodeSource::commit) throw MlsError("UpdatePath leaf node is not from a commit");
  if (!leaf.verify(group_id, sender)) throw MlsError("UpdatePath leaf node signature is invalid");
  RatchetTree next = tree;
  const auto fdp = next.filtered_direct_path(sender);
  if (path.nodes.size() != fdp.size())
    throw MlsError("UpdatePath has " + std::to_string(path.nodes.size()) + " nodes, expected " +
                   std::to_string(fdp.size()));
  std::vector<Bytes> publics;
  for (const auto& n : path.nodes) publics.push_back(n.encryption_key);
  // Recomputes the parent hashes from the received public keys; the signed leaf must carry the
  // same result, which ties the path to the signature.
  if (install_path(next, sender, fdp, publics) != leaf.parent_hash)
    throw MlsError("UpdatePath leaf node has an invalid parent hash");
  next.set_leaf(sender, leaf);
  // Keys must stay unique across the tree (RFC 9420 section 7.3).
  next.check_unique_keys();
  tree = std::move(next);
}

DecryptedPath decrypt_update_path(const RatchetTree& tree, TreeKemPrivate& own, LeafIndex sender,
                                  const UpdatePath& path, GroupContext context,
                                  const std::vector<LeafIndex>& excluded) {
  if (own.leaf == sender) throw MlsError("cannot decrypt an own UpdatePath");
  const auto fdp = tree.filtered_direct_path(sender);
  if (path.nodes.size() != fdp.size()) throw MlsError("UpdatePath length does not match the tree");
  const NodeIndex own_node = tree::node_of(own.leaf);
  // The path runs upwards, so the first node covering the own leaf is the lowest one shared with
  // the sender. Its secret is the one encrypted towards this member.
  std::size_t k = 0;
  while (k < fdp.size() && !tree::in_subtree(own_node, fdp[k])) ++k;
  if (k == fdp.size()) throw MlsError("UpdatePath does not cover the own leaf");

  const auto res = recipients(tree, RatchetTree::copath_child(fdp[k], sender), excluded);
  if (path.nodes[k].encrypted_path_secret.size() != res.size())
    throw MlsError("UpdatePath node has the wrong number of ciphertexts");
  // Looks for the first resolution node whose private key is held, either the own leaf or a parent
  // above it. Its position also selects the ciphertext.
  std::size_t slot = 0;
  while (slot < res.size() && !own.keys.contains(res[slot])) ++slot;
  if (slot == res.size()) throw MlsError("no private key for the UpdatePath");

  context.tree_hash = tree.tree_hash();
  const auto& ct = path.nodes[k].encrypted_path_secret[slot];
  DecryptedPath out;
  out.path_secret = decrypt_with_label(own.keys.at(res[slot]), path_label, tls::encode(context), ct.kem_output,
                                       ct.ciphertext);

  std::map<NodeIndex, Bytes> fresh;
  Bytes secret = out.path_secret;
  for (std::size_t i = k; i < fdp.size(); ++i) {
    // The decrypted secret already belongs to node k, so derivation starts with the node after it.
    if (i > k) secret = derive_secret(secret, "path");
    auto kp = TreeKemPrivate::node_key_pair(secret);
    // Each derived key must equal the published one, otherwise members could hold different keys
    // for a node.
    if (kp.public_key != path.nodes[i].encryption_key)
      throw MlsError("UpdatePath public key does not match its path secret");
    fresh[fdp[i]] = std::move(kp.private_key);
  }
  out.commit_secret = derive_secret(secret, "path");
  // Old keys go first, since merge() does not overwrite existing entries. The full direct path is
  // cleared, which also drops keys of nodes that the update left blank. This happens after all
  // checks, so a rejected path leaves the own keys alone.
  for (NodeIndex n : tree::direct_path(tree::node_of(sender), tree.leaf_count())) own.keys.erase(n);
  own.keys.merge(fresh);
  return out;
}

}  // namespace korvane::e2ee::mls
