/*
 * Index arithmetic for a binary tree stored in an array, with leaves at even indices and parents
 * at odd ones. The level of a node, its number of trailing one bits, drives the steps to children,
 * parent and sibling, and the path functions repeat those steps up to the root.
 */
#include "korvane/e2ee/tree_math.hpp"

#include "korvane/e2ee/mls_error.hpp"

namespace korvane::e2ee::mls::tree {

std::uint32_t log2(std::uint32_t x) {
  if (x == 0) return 0;
  std::uint32_t k = 0;
  while ((x >> k) > 0) ++k;
  return k - 1;
}

std::uint32_t level(NodeIndex x) {
  if ((x & 1) == 0) return 0;
  std::uint32_t k = 0;
  while (((x >> k) & 1) == 1) ++k;
  return k;
}

std::uint32_t node_width(std::uint32_t leaves) { return leaves == 0 ? 0 : 2 * (leaves - 1) + 1; }

// For 3 leaves the width is 5, log2 gives 2 and the root is 3.
NodeIndex root(std::uint32_t leaves) { return (1u << log2(node_width(leaves))) - 1; }

NodeIndex left(NodeIndex x) {
  auto k = level(x);
  if (k == 0) throw MlsError("a leaf has no children");
  // Node 3 has level 2, so its left child is 3 ^ 2 = 1 and its right child 3 ^ 6 = 5.
  return x ^ (1u << (k - 1));
}

NodeIndex right(NodeIndex x) {
  auto k = level(x);
  if (k == 0) throw MlsError("a leaf has no children");
  return x ^ (3u << (k - 1));
}

// Node 5 has level 1 and bit 2 set, so the result is 7 ^ 4 = 3. The root is not recognised here;
// callers must stop there.
NodeIndex parent(NodeIndex x) {
  auto k = level(x);
  auto b = (x >> (k + 1)) & 1;
  return (x | (1u << k)) ^ (b << (k + 1));
}

NodeIndex sibling(NodeIndex x) {
  auto p = parent(x);
  return x < p ? right(p) : left(p);
}

// Excludes x and includes the root, ordered upwards; the root itself yields an empty path.
std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t leaves) {
  const NodeIndex r = root(leaves);
  std::vector<NodeIndex> out;
  if (x >= node_width(leaves)) throw MlsError("node index outside the tree");
  while (x != r) {
    x = parent(x);
    out.push_back(x);
  }
  return out;
}

std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t leaves) {
  std::vector<NodeIndex> out;
  NodeIndex prev = x;
  for (NodeIndex p : direct_path(x, leaves)) {
    out.push_back(sibling(prev));
    prev = p;
  }
  return out;
}

bool in_subtree(NodeIndex descendant, NodeIndex ancestor) {
  auto k = level(ancestor);
  // The subtree of a node at level k covers the 2^(k+1)-1 indices centred on it.
  std::uint64_t half = (1ull << k) - 1;
  // Adding in 64 bits avoids wrap-around near either end. Node 5 has level 1 and half 1, so it
  // covers 4 to 6.
  return descendant + half >= ancestor && descendant <= ancestor + half;
}

}  // namespace korvane::e2ee::mls::tree
