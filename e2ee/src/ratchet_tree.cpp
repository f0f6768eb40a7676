/*
 * Holds an MLS ratchet tree as a flat array with leaves at even indexes and parents at odd ones,
 * an empty optional being a blank node. decode() checks the shape and pads the array to full
 * width; validate() is a separate step for signatures, keys and hashes. Edits to leaves blank the
 * nodes above them or mark the leaf as unmerged there. Hashes and resolutions are computed from
 * the array on each call, so no cache needs updating.
 */
#include "korvane/e2ee/ratchet_tree.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace korvane::e2ee::mls {

namespace {

bool contains(const std::vector<LeafIndex>& v, LeafIndex x) { return std::find(v.begin(), v.end(), x) != v.end(); }

[[noreturn]] void invalid(const std::string& what) { throw MlsError("invalid ratchet tree: " + what); }

}  // namespace

RatchetTree::RatchetTree(LeafNode first) { nodes_.emplace_back(std::move(first)); }

void RatchetTree::encode(Writer& w) const {
  // Trailing blanks are left out because decode() rejects them and restores the width itself. With
  // three leaves in a seven-node array, nodes 5 and 6 are blank and five entries are written.
  std::size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  Writer inner;
  for (std::size_t i = 0; i < end; ++i) {
    inner.optional(nodes_[i], [](Writer& ww, const Node& n) { encode_node(ww, n); });
  }
  w.opaque(inner.bytes());
}

RatchetTree RatchetTree::decode(Reader& r) {
  RatchetTree t;
  t.nodes_ = r.vector([](Reader& rr) { return rr.optional([](Reader& r3) { return decode_node(r3); }); });
  if (t.nodes_.empty()) throw CodecError("ratchet tree is empty");
  // An odd count means that the last slot is a leaf: five nodes end at index 4.
  if (t.nodes_.size() % 2 == 0) throw CodecError("ratchet tree has an even number of nodes");
  if (!t.nodes_.back()) throw CodecError("ratchet tree ends with a blank node");
  for (std::size_t i = 0; i < t.nodes_.size(); ++i) {
    if (!t.nodes_[i]) continue;
    // leaf() and parent() later call std::get by slot position alone, so they rely on this check.
    const bool leaf_slot = tree::is_leaf(static_cast<NodeIndex>(i));
    if (leaf_slot != std::holds_alternative<LeafNode>(*t.nodes_[i]))
      throw CodecError("ratchet tree has a node of the wrong type at index " + std::to_string(i));
  }
  // Rounds the leaf slots up to a power of two and restores the trimmed blanks: five nodes have
  // three leaf slots, leaves becomes 4 and the array grows to seven.
  std::uint32_t leaves = 1;
  while (leaves < t.leaf_count()) leaves *= 2;
  t.nodes_.resize(tree::node_width(leaves));
  return t;
}

// Returns null for a blank or out-of-range leaf. The pointer refers into nodes_, so do not keep it
// across an edit of the tree.
const LeafNode* RatchetTree::leaf(LeafIndex i) const {
  NodeIndex n = tree::node_of(i);
  if (n >= nodes_.size() || !nodes_[n]) return nullptr;
  return &std::get<LeafNode>(*nodes_[n]);
}

const ParentNode* RatchetTree::parent(NodeIndex n) const {
  if (n >= nodes_.size() || !nodes_[n] || tree::is_leaf(n)) return nullptr;
  return &std::get<ParentNode>(*nodes_[n]);
}

const Bytes& RatchetTree::encryption_key(NodeIndex n) const {
  if (n >= nodes_.size() || !nodes_[n]) throw MlsError("node " + std::to_string(n) + " is blank");
  return std::visit([](const auto& x) -> const Bytes& { return x.encryption_key; }, *nodes_[n]);
}

// Lists the non-blank nodes that together cover the subtree. Take a blank root 3 over a filled
// node 1 with unmerged leaf 1, where leaf 2 is the only node filled on the right. The left side
// gives 1 and 2, the right side gives 4, so the result is {1, 2, 4}.
std::vector<NodeIndex> RatchetTree::resolution(NodeIndex n) const {
  if (nodes_.at(n)) {
    std::vector<NodeIndex> out{n};
    if (const auto* p = parent(n))
      for (auto l : p->unmerged_leaves) out.push_back(tree::node_of(l));
    return out;
  }
  if (tree::is_leaf(n)) return {};
  auto out = resolution(tree::left(n));
  auto right = resolution(tree::right(n));
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

// The ancestor must lie above the leaf. For ancestor 3 and leaf 0, the left child 1 contains the
// leaf, so the result is 5.
NodeIndex RatchetTree::copath_child(NodeIndex ancestor, LeafIndex leaf) {
  NodeIndex l = tree::left(ancestor);
  return tree::in_subtree(tree::node_of(leaf), l) ? tree::right(ancestor) : l;
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex i) const {
  std::vector<NodeIndex> out;
  for (NodeIndex p : tree::direct_path(tree::node_of(i), leaf_count())) {
    // Drops ancestors whose other side has nobody to encrypt to. With only leaves 0 and 2 filled,
    // leaf 0 has the path 1, 3; node 2 is blank, so just 3 remains.
    if (!resolution(copath_child(p, i)).empty()) out.push_back(p);
  }
  return out;
}

// Leaves in removed are hashed as if blank and dropped from the unmerged lists, without changing
// the tree. A null pointer gives the plain tree hash.
Bytes RatchetTree::hash_node(NodeIndex n, const std::vector<LeafIndex>* removed) const {
  Writer w;
  if (tree::is_leaf(n)) {
    w.u8(1);
    w.u32(tree::leaf_of(n));
    const LeafNode* l = leaf(tree::leaf_of(n));
    if (l != nullptr && removed != nullptr && contains(*removed, tree::leaf_of(n))) l = nullptr;
    w.u8(l != nullptr ? 1 : 0);
    if (l) l->encode(w);
  } else {
    w.u8(2);
    const ParentNode* p = parent(n);
    w.u8(p != nullptr ? 1 : 0);
    if (p != nullptr) {
      if (removed != nullptr && !removed->empty()) {
        ParentNode copy = *p;
        std::erase_if(copy.unmerged_leaves, [&](LeafIndex x) { return contains(*removed, x); });
        copy.encode(w);
      } else {
        p->encode(w);
      }
    }
    w.opaque(hash_node(tree::left(n), removed));
    w.opaque(hash_node(tree::right(n), removed));
  }
  return hash(w.bytes());
}

Bytes RatchetTree::tree_hash() const { return hash_node(tree::root(leaf_count()), nullptr); }
Bytes RatchetTree::tree_hash(NodeIndex n) const { return hash_node(n, nullptr); }
Bytes RatchetTree::tree_hash_without(NodeIndex n, const std::vector<LeafIndex>& removed) const {
  return hash_node(n, &removed);
}

Bytes RatchetTree::parent_hash(NodeIndex p, NodeIndex sibling) const {
  const ParentNode* node = parent(p);
  if (node == nullptr) throw MlsError("parent hash of a blank node");
  Writer w;
  w.opaque(node->encryption_key);
  w.opaque(node->parent_hash);
  // Leaves unmerged at p were added after its key was set. Leaving them out keeps the hash equal
  // to the one computed at that time.
  w.opaque(tree_hash_without(sibling, node->unmerged_leaves));
  return hash(w.bytes());
}

bool RatchetTree::parent_hashes_valid() const {
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* node = parent(p);
    if (node == nullptr) continue;
    bool linked = false;
    // The tree does not record through which child a parent was set, so both are tried, each with
    // the other as sibling.
    for (auto [child, sibling] : {std::pair{tree::left(p), tree::right(p)}, std::pair{tree::right(p), tree::left(p)}}) {
      const Bytes expected = parent_hash(p, sibling);
      for (NodeIndex d : resolution(child)) {
        // A leaf still unmerged here joined after the parent was set, so it cannot vouch for it.
        if (tree::is_leaf(d) && contains(node->unmerged_leaves, tree::leaf_of(d))) continue;
        const Bytes* got = nullptr;
        if (const ParentNode* dp = parent(d)) {
          got = &dp->parent_hash;
        } else if (const LeafNode* dl = leaf(tree::leaf_of(d)); dl && dl->source == LeafNodeSource::commit) {
          got = &dl->parent_hash;
        }
        if (got != nullptr && *got == expected) linked = true;
      }
    }
    if (!linked) return false;
  }
  return true;
}

void RatchetTree::check_unique_keys() const {
  std::set<Bytes, BytesLess> encryption_keys;
  std::set<Bytes, BytesLess> signature_keys;
  for (NodeIndex n = 0; n < nodes_.size(); ++n) {
    if (!nodes_[n]) continue;
    if (!encryption_keys.insert(encryption_key(n)).second)
      invalid("encryption key of node " + std::to_string(n) + " is used twice");
    // is_leaf(n) is tested before l is read, so l is dereferenced only for leaf slots, which are
    // non-blank at this point.
    if (const LeafNode* l = leaf(tree::leaf_of(n)); tree::is_leaf(n) && !signature_keys.insert(l->signature_key).second)
      invalid("signature key of leaf " + std::to_string(tree::leaf_of(n)) + " is used twice");
  }
}

// Throws MlsError at the first problem found. Without now the lifetime check is skipped; with it,
// both ends of the lifetime count as valid.
void RatchetTree::validate(ByteView group_id, std::optional<std::uint64_t> now) const {
  check_unique_keys();
  for (NodeIndex n = 0; n < nodes_.size(); ++n) {
    if (!nodes_[n]) continue;
    if (const LeafNode* l = leaf(tree::leaf_of(n)); tree::is_leaf(n) && l != nullptr) {
      if (!l->verify(group_id, tree::leaf_of(n)))
        invalid("leaf " + std::to_string(tree::leaf_of(n)) + " has a bad signature");
      if (now && l->source == LeafNodeSource::key_package &&
          (*now < l->lifetime.not_before || *now > l->lifetime.not_after))
        invalid("leaf " + std::to_string(tree::leaf_of(n)) + " is outside its lifetime");
    } else if (const ParentNode* p = parent(n)) {
      for (LeafIndex u : p->unmerged_leaves) {
        const NodeIndex un = tree::node_of(u);
        if (un >= nodes_.size() || !tree::in_subtree(un, n) || !nodes_[un])
          invalid("node " + std::to_string(n) + " lists an impossible unmerged leaf");
        // The climb ends only because un is known to lie below n. Each filled node on the way must
        // list the leaf too, while blank ones are passed over.
        for (NodeIndex mid = tree::parent(un); mid != n; mid = tree::parent(mid)) {
          const ParentNode* mp = parent(mid);
          if (mp != nullptr && !contains(mp->unmerged_leaves, u))
            invalid("unmerged leaf " + std::to_string(u) + " is missing below node " + std::to_string(n));
        }
      }
    }
  }
  if (!parent_hashes_valid()) invalid("a parent hash does not chain back to a leaf");
}

// Replaces only this slot. The nodes above keep their keys and hashes, so the caller has to deal
// with the path.
void RatchetTree::set_leaf(LeafIndex i, const LeafNode& l) { nodes_.at(tree::node_of(i)) = l; }
void RatchetTree::set_parent(NodeIndex n, ParentNode p) { nodes_.at(n) = std::move(p); }

LeafIndex RatchetTree::add_leaf(const LeafNode& l) {
  LeafIndex i = 0;
  while (i < leaf_count() && leaf(i) != nullptr) ++i;
  // A full tree doubles its leaf slots: seven nodes become 15, and the new leaf 4 goes to node 8.
  if (i == leaf_count()) nodes_.resize(nodes_.empty() ? 1 : nodes_.size() * 2 + 1);
  set_leaf(i, l);
  for (NodeIndex p : tree::direct_path(tree::node_of(i), leaf_count())) {
    // The new leaf does not know the private keys of the filled nodes above it, so resolution()
    // must list it separately.
    if (nodes_[p]) std::get<ParentNode>(*nodes_[p]).unmerged_leaves.push_back(i);
  }
  return i;
}

void RatchetTree::blank_direct_path(LeafIndex i) {
  for (NodeIndex p : tree::direct_path(tree::node_of(i), leaf_count())) nodes_[p].reset();
}

void RatchetTree::update_leaf(LeafIndex i, const LeafNode& l) {
  if (leaf(i) == nullptr) throw MlsError("update of a blank leaf");
  set_leaf(i, l);
  blank_direct_path(i);
}

void RatchetTree::remove_leaf(LeafIndex i) {
  if (leaf(i) == nullptr) throw MlsError("removal of a blank leaf");
  nodes_[tree::node_of(i)].reset();
  blank_direct_path(i);
  // Comes last because direct_path() depends on leaf_count(), which truncation may shrink.
  truncate();
}

void RatchetTree::truncate() {
  LeafIndex last = 0;
  bool any = false;
  for (LeafIndex i = 0; i < leaf_count(); ++i) {
    if (leaf(i) != nullptr) {
      last = i;
      any = true;
    }
  }
  // Without this case, last would stay 0 and look like a used leaf 0, leaving one blank slot
  // behind.
  if (!any) {
    nodes_.clear();
    return;
  }
  // last is an index, so the loop runs until leaves exceeds it: last 2 gives four slots and seven
  // nodes, last 1 gives two slots and three nodes.
  std::uint32_t leaves = 1;
  while (leaves <= last) leaves *= 2;
  nodes_.resize(tree::node_width(leaves));
}

}  // namespace korvane::e2ee::mls
