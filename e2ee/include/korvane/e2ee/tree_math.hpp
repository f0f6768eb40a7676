#pragma once

// Array representation of a left-balanced binary tree (RFC 9420 appendix C). Leaves sit at even
// node indices, parents at odd ones; the leaf count is always a power of two.
//
//                     X                 level 2: node 3
//               X           X           level 1: nodes 1, 5
//            X     X     X     X        level 0: nodes 0, 2, 4, 6 (leaves 0..3)

#include <cstdint>
#include <vector>

namespace korvane::e2ee::mls::tree {

using NodeIndex = std::uint32_t;
using LeafIndex = std::uint32_t;

inline constexpr NodeIndex node_of(LeafIndex leaf) { return 2 * leaf; }
inline constexpr LeafIndex leaf_of(NodeIndex node) { return node / 2; }
inline constexpr bool is_leaf(NodeIndex node) { return node % 2 == 0; }

std::uint32_t log2(std::uint32_t x);
std::uint32_t level(NodeIndex x);
std::uint32_t node_width(std::uint32_t leaves);  // number of nodes for a tree of `leaves` leaves
NodeIndex root(std::uint32_t leaves);
NodeIndex left(NodeIndex x);   // x must be a parent
NodeIndex right(NodeIndex x);  // x must be a parent
NodeIndex parent(NodeIndex x);  // x must not be the root
NodeIndex sibling(NodeIndex x);  // x must not be the root
// Ancestors of a node up to and including the root, nearest first; empty for the root.
std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t leaves);
std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t leaves);
// Whether `descendant` lies in the subtree of `ancestor` (a node is in its own subtree).
bool in_subtree(NodeIndex descendant, NodeIndex ancestor);

}  // namespace korvane::e2ee::mls::tree
