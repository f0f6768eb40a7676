#pragma once

// The public ratchet tree of a group (RFC 9420 sections 7.1-7.9 and 12.4.3): nodes in array
// order, blanks as empty optionals, always sized to a power-of-two number of leaves in memory.

#include <cstdint>
#include <optional>
#include <vector>

#include "korvane/e2ee/mls_messages.hpp"
#include "korvane/e2ee/tree_math.hpp"

namespace korvane::e2ee::mls {

using tree::LeafIndex;
using tree::NodeIndex;

class RatchetTree {
 public:
  RatchetTree() = default;
  // A tree with one member.
  explicit RatchetTree(LeafNode first);

  // The ratchet_tree extension form: optional<Node> ratchet_tree<V>, trailing blanks left out.
  void encode(Writer& w) const;
  static RatchetTree decode(Reader& r);

  std::uint32_t leaf_count() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  bool blank(NodeIndex n) const { return !nodes_.at(n).has_value(); }
  const LeafNode* leaf(LeafIndex i) const;
  const ParentNode* parent(NodeIndex n) const;
  // The HPKE public key of a non-blank node.
  const Bytes& encryption_key(NodeIndex n) const;

  std::vector<NodeIndex> resolution(NodeIndex n) const;
  std::vector<NodeIndex> filtered_direct_path(LeafIndex i) const;
  // The child of `ancestor` whose subtree does not hold `leaf`.
  static NodeIndex copath_child(NodeIndex ancestor, LeafIndex leaf);

  Bytes tree_hash() const;
  Bytes tree_hash(NodeIndex n) const;
  // Tree hash of a subtree with the given leaves blanked and struck from unmerged lists.
  Bytes tree_hash_without(NodeIndex n, const std::vector<LeafIndex>& removed) const;
  // ParentHash(P) as seen from the child whose sibling is `sibling`.
  Bytes parent_hash(NodeIndex p, NodeIndex sibling) const;

  // Every non-blank parent node chains back to a leaf by parent hashes (section 7.9.2).
  bool parent_hashes_valid() const;
  // The full check of a tree received when joining (section 12.4.3.1): leaf signatures against
  // the group id, optional lifetimes against `now`, parent hashes, unmerged-leaf consistency,
  // unique keys. Throws MlsError naming the first fault.
  void validate(ByteView group_id, std::optional<std::uint64_t> now) const;
  // No encryption key appears twice among the nodes, no signature key twice among the leaves.
  void check_unique_keys() const;

  // Changes made by proposals and commits.
  LeafIndex add_leaf(const LeafNode& leaf);  // leftmost blank leaf, extending the tree if full
  void update_leaf(LeafIndex i, const LeafNode& leaf);
  void remove_leaf(LeafIndex i);  // blanks the leaf and its direct path, then truncates
  void blank_direct_path(LeafIndex i);
  void set_leaf(LeafIndex i, const LeafNode& leaf);
  void set_parent(NodeIndex n, ParentNode p);

  friend bool operator==(const RatchetTree& a, const RatchetTree& b) {
    return tls::encode(a) == tls::encode(b);
  }

 private:
  void truncate();
  Bytes hash_node(NodeIndex n, const std::vector<LeafIndex>* removed) const;

  std::vector<std::optional<Node>> nodes_;
};

}  // namespace korvane::e2ee::mls
