/*
 * Checks the index arithmetic of the array-form tree, with leaves at even nodes and parents at odd
 * ones, on a tree small enough to draw.
 */
#include "korvane/e2ee/tree_math.hpp"

#include <gtest/gtest.h>

namespace korvane::e2ee::mls::tree {
namespace {

TEST(TreeMath, SmallTreeRelations) {
  // Four leaves: nodes 0..6, root 3.
  EXPECT_EQ(node_width(4), 7u);
  EXPECT_EQ(root(4), 3u);
  EXPECT_EQ(root(1), 0u);
  EXPECT_EQ(left(3), 1u);
  EXPECT_EQ(right(3), 5u);
  EXPECT_EQ(parent(4), 5u);
  EXPECT_EQ(sibling(1), 5u);
  // Both lists run upwards: above node 0 come 1 and 3, and the siblings passed on the way are 2
  // and 5.
  EXPECT_EQ(direct_path(0, 4), (std::vector<NodeIndex>{1, 3}));
  EXPECT_EQ(copath(0, 4), (std::vector<NodeIndex>{2, 5}));
  EXPECT_TRUE(direct_path(3, 4).empty());
  EXPECT_TRUE(in_subtree(6, 5));
  EXPECT_FALSE(in_subtree(2, 5));
  EXPECT_TRUE(in_subtree(5, 5));
}

}  // namespace
}  // namespace korvane::e2ee::mls::tree
