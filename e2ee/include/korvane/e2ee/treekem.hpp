#pragma once

// TreeKEM (RFC 9420 sections 7.4-7.6): creating an UpdatePath for the own leaf, and merging and
// decrypting one received from another member.

#include <map>
#include <vector>

#include "korvane/e2ee/ratchet_tree.hpp"

namespace korvane::e2ee::mls {

// The HPKE private keys a member holds for nodes of the tree (its leaf and some ancestors).
struct TreeKemPrivate {
  LeafIndex leaf = 0;
  std::map<NodeIndex, Bytes> keys;

  // The key pair of a node from its path secret.
  static crypto::KeyPair node_key_pair(ByteView path_secret);
  // Holds exactly the public keys the tree shows for the held nodes.
  bool consistent_with(const RatchetTree& tree) const;
};

struct CreatedPath {
  UpdatePath path;
  Bytes commit_secret;
  std::vector<Bytes> path_secrets;  // one per node of the filtered direct path
  TreeKemPrivate private_state;     // the sender's keys after the update
};

// Replaces the sender's leaf and direct path in `tree` with fresh keys and returns the UpdatePath.
// `leaf` supplies the credential, capabilities and extensions of the new leaf node. `context` is
// the provisional GroupContext; its tree hash is set here from the updated tree. Leaves in
// `excluded` (members added by the same commit) get no path secret.
CreatedPath create_update_path(RatchetTree& tree, LeafIndex sender, const LeafNode& leaf,
                               ByteView signature_private, GroupContext context,
                               const std::vector<LeafIndex>& excluded);

// Merges a received UpdatePath into `tree` after checking its leaf node (signature, source,
// parent hash). Throws MlsError when any check fails; `tree` is then unchanged.
void merge_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path, ByteView group_id);

struct DecryptedPath {
  Bytes path_secret;  // the secret of the lowest common ancestor
  Bytes commit_secret;
};

// Decrypts the path secret meant for `own` from an UpdatePath already merged into `tree`, checks
// the derived public keys, and moves `own` to the new keys. Throws MlsError on any mismatch.
DecryptedPath decrypt_update_path(const RatchetTree& tree, TreeKemPrivate& own, LeafIndex sender,
                                  const UpdatePath& path, GroupContext context,
                                  const std::vector<LeafIndex>& excluded);

}  // namespace korvane::e2ee::mls
