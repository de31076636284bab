// Random forests for the scorer tests, built as trees of records and laid out
// in the scorers' flat form by code of the tests' own, so that the library's
// walk and validator are held against an independent reading of the layout.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "face/register/RandomForest.h"

namespace attrtest {

struct TreeNode {
  int32_t feature = -1;  // -1: leaf
  int32_t threshold = 0;
  int32_t votes[2] = {0, 0};
  std::unique_ptr<TreeNode> below, notBelow;
};

inline std::unique_ptr<TreeNode> randomTree(std::mt19937& rng, int32_t features, int depth,
                                            int maxDepth) {
  auto n = std::make_unique<TreeNode>();
  if (depth >= maxDepth || (depth > 0 && rng() % 4 == 0)) {
    n->votes[0] = static_cast<int32_t>(rng() % 20);
    n->votes[1] = static_cast<int32_t>(rng() % 20);
    if (n->votes[0] + n->votes[1] == 0) n->votes[rng() % 2] = 1;
    return n;
  }
  n->feature = static_cast<int32_t>(rng() % features);
  n->threshold = static_cast<int32_t>(rng() % 300) - 20;
  n->notBelow = randomTree(rng, features, depth + 1, maxDepth);
  n->below = randomTree(rng, features, depth + 1, maxDepth);
  return n;
}

inline int64_t voteSum(const TreeNode& n) {
  if (n.feature < 0) return int64_t{n.votes[0]} + n.votes[1];
  return voteSum(*n.below) + voteSum(*n.notBelow);
}

inline TreeNode* firstLeaf(TreeNode& n) {
  return n.feature < 0 ? &n : firstLeaf(*n.notBelow);
}

// The leaf a vector reaches, by following the records.
inline const TreeNode& reach(const TreeNode& n, const int32_t* v) {
  if (n.feature < 0) return n;
  return reach(v[n.feature] < n.threshold ? *n.below : *n.notBelow, v);
}

inline void layOut(const TreeNode& n, std::vector<int32_t>* out) {
  if (n.feature < 0) {
    out->insert(out->end(), {-1, n.votes[0], n.votes[1]});
    return;
  }
  const size_t at = out->size();
  out->insert(out->end(), {n.feature, n.threshold, 0});
  layOut(*n.notBelow, out);
  (*out)[at + 2] = static_cast<int32_t>(out->size() - at);
  layOut(*n.below, out);
}

struct TestForest {
  std::vector<std::unique_ptr<TreeNode>> trees;
  std::vector<int32_t> roots;
  std::vector<int32_t> nodes;

  qel::ForestModel model() const {
    return {roots.data(), static_cast<int32_t>(roots.size()), nodes.data(),
            static_cast<int32_t>(nodes.size())};
  }
  void layOutAll() {
    roots.clear();
    nodes.clear();
    for (const auto& t : trees) {
      roots.push_back(static_cast<int32_t>(nodes.size()));
      layOut(*t, &nodes);
    }
  }
};

// count trees of at most maxDepth splits, every tree with the same vote total.
inline TestForest randomForest(std::mt19937& rng, int32_t count, int32_t features, int maxDepth) {
  TestForest f;
  int64_t total = 0;
  for (int32_t t = 0; t < count; ++t) {
    f.trees.push_back(randomTree(rng, features, 0, maxDepth));
    total = std::max(total, voteSum(*f.trees.back()));
  }
  for (auto& t : f.trees) firstLeaf(*t)->votes[0] += static_cast<int32_t>(total - voteSum(*t));
  f.layOutAll();
  return f;
}

// Every tree a single leaf of these votes.
inline TestForest leafForest(int32_t count, int32_t v0, int32_t v1) {
  TestForest f;
  for (int32_t t = 0; t < count; ++t) {
    auto n = std::make_unique<TreeNode>();
    n->votes[0] = v0;
    n->votes[1] = v1;
    f.trees.push_back(std::move(n));
  }
  f.layOutAll();
  return f;
}

}  // namespace attrtest
