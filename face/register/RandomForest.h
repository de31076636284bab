// Random forests of the face-attribute scorers: the constant tables, the walk
// that both scorers share, and the validator the tests and the table
// generator run on every table.
//
// Layout: a root table gives each tree's first node as an index into one
// node array of three-word nodes, addressed by the index of the node's first
// word.  A split node is {feature, threshold, jump}: a feature value below the
// threshold continues at index + jump, any other value at index + 3.  A leaf
// is {-1, votes of class 0, votes of class 1}.  Trees are stored in pre-order
// with the "not below" branch first, so the jump always lands just past the
// whole "not below" subtree.
#pragma once

#include <cstdint>

namespace qel {

inline constexpr int32_t kForestLeaf = -1;
inline constexpr int32_t kForestNodeWords = 3;
// Deepest tree the validator accepts; the walk itself keeps no stack.
inline constexpr int32_t kForestMaxDepth = 64;

struct ForestModel {
  const int32_t* roots;
  int32_t treeCount;
  const int32_t* nodes;
  int32_t nodeWords;  // length of the node array in words
};

// Adds every tree's leaf votes for the feature vector: votes[0] gains word 1
// of each leaf, votes[1] word 2.  The forest must have passed forestValidate
// for a vector of at least the length it was checked against.  (A template
// so that the trainer walks its compact feature rows with the same code.)
template <class Feature>
void forestVoteOf(const ForestModel& forest, const Feature* features, int64_t votes[2]) {
  const int32_t* nodes = forest.nodes;
  for (int32_t t = 0; t < forest.treeCount; ++t) {
    const int32_t* n = nodes + forest.roots[t];
    while (n[0] != kForestLeaf) {
      n += features[n[0]] < n[1] ? n[2] : kForestNodeWords;
    }
    votes[0] += n[1];
    votes[1] += n[2];
  }
}
void forestVote(const ForestModel& forest, const int32_t* features, int64_t votes[2]);

// Sum of count stumps {feature, threshold, polarity}: +polarity x weight
// where the value is at least the threshold, -polarity x weight elsewhere.
template <class Feature>
int64_t stumpSumOf(const int32_t* stumps, const int32_t* weights, int32_t count,
                   const Feature* features) {
  int64_t sum = 0;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t* s = stumps + 3 * k;
    const int64_t vote = int64_t{s[2]} * weights[k];
    sum += features[s[0]] >= s[1] ? vote : -vote;
  }
  return sum;
}

enum class ForestFault : int32_t {
  None = 0,
  NoTrees,          // no root table, no node array or no tree
  RootOutside,      // a root is not the first word of a node inside the array
  FeatureOutside,   // a split names a feature outside 0 .. featureCount - 1
  JumpOutside,      // a jump does not land on the node just past the other branch
  TooDeep,          // a path longer than kForestMaxDepth
  NegativeVotes,    // a leaf with a negative vote count
  LeafWithoutVote,  // a leaf whose two counts are both 0
  VoteTotals,       // trees with different vote totals over their leaves
};

struct ForestCheck {
  ForestFault fault = ForestFault::None;
  int32_t tree = -1;      // the tree at fault
  int32_t node = -1;      // the node at fault (word index)
  int64_t voteTotal = 0;  // votes over the leaves of each tree
  int32_t splitCount = 0;
  int32_t leafCount = 0;
  int32_t maxDepth = 0;  // splits on the longest path
};

// Checks the layout above for a feature vector of featureCount values: every
// index inside the array, every feature inside the vector, every jump landing
// on the node just past the "not below" subtree, equal vote totals per tree
// and at least one vote per leaf.  True when the forest passes; check (may be
// NULL) receives the first fault and the forest's counts.
bool forestValidate(const ForestModel& forest, int32_t featureCount, ForestCheck* check);

const char* forestFaultName(ForestFault fault);

// The built-in tables (generated sources beside this header).
ForestModel smileForest();
ForestModel blinkForest();
// The blink stump model: kBlinkStumpCount stumps of {feature, threshold,
// polarity} and their weights.
const int32_t* blinkStumps();
const int32_t* blinkStumpWeights();

}  // namespace qel

namespace qel {

// Checks a stump model: count stumps of {feature, threshold, polarity} with
// features inside 0 .. featureCount - 1, polarity +1 or -1 and weights not
// negative.  Answers the index of the first faulty stump, or -1 when all pass.
int32_t stumpsValidate(const int32_t* stumps, const int32_t* weights, int32_t count,
                       int32_t featureCount);

}  // namespace qel
