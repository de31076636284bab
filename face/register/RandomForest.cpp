/*
 * Checks forest and stump tables before they are used, and gives the shared forest walk a plain
 * entry point for 32-bit features. The validator descends each tree recursively in storage order,
 * and each subtree reports where it ends so that its parent can test its own jump against that
 * position. The first fault stops everything. The walk tests no index itself, so a table has to
 * pass here first.
 */
#include "face/register/RandomForest.h"

namespace qel {

// The votes are added to what the array already holds, so the caller sets both to 0 before the
// first forest.
void forestVote(const ForestModel& forest, const int32_t* features, int64_t votes[2]) {
  forestVoteOf(forest, features, votes);
}

namespace {

// Carries the running state of one validation: result gathers over the whole forest, while votes
// is reset for each tree.
struct Checker {
  const ForestModel& forest;
  int32_t featureCount;
  ForestCheck result;
  int32_t tree = 0;
  int64_t votes = 0;

  // Returns false so that a caller can record the fault and leave in one statement.
  bool fail(ForestFault fault, int32_t node) {
    result.fault = fault;
    result.tree = tree;
    result.node = node;
    return false;
  }

  // The 64-bit index lets a sum of position and jump arrive here without wrapping. With 9 words,
  // 0, 3 and 6 pass, 7 is no node start and 9 lies past the end.
  bool nodeInside(int64_t index) const {
    return index >= 0 && index % kForestNodeWords == 0 &&
           index + kForestNodeWords <= forest.nodeWords;
  }

  // Checks the subtree at index (already known to be inside); *end receives
  // the word just past it.
  bool subtree(int32_t index, int32_t depth, int32_t* end) {
    // Also bounds the recursion, whatever the table holds.
    if (depth > kForestMaxDepth) return fail(ForestFault::TooDeep, index);
    if (depth > result.maxDepth) result.maxDepth = depth;
    const int32_t* n = forest.nodes + index;
    if (n[0] == kForestLeaf) {
      if (n[1] < 0 || n[2] < 0) return fail(ForestFault::NegativeVotes, index);
      if (n[1] == 0 && n[2] == 0) return fail(ForestFault::LeafWithoutVote, index);
      votes += int64_t{n[1]} + n[2];
      ++result.leafCount;
      *end = index + kForestNodeWords;
      return true;
    }
    // Negative words other than the leaf mark end up here as well.
    if (n[0] < 0 || n[0] >= featureCount) return fail(ForestFault::FeatureOutside, index);
    ++result.splitCount;
    const int64_t next = int64_t{index} + kForestNodeWords;
    if (!nodeInside(next)) return fail(ForestFault::JumpOutside, index);
    int32_t notBelowEnd = 0;
    if (!subtree(static_cast<int32_t>(next), depth + 1, &notBelowEnd)) return false;
    // The jump must equal the measured end. For a split at 0 followed by two leaves, the first
    // leaf ends at 6, so the jump has to be 6. Jumps thus lead forward only, and the walk cannot
    // loop.
    const int64_t below = int64_t{index} + n[2];
    if (below != notBelowEnd || !nodeInside(below)) return fail(ForestFault::JumpOutside, index);
    return subtree(static_cast<int32_t>(below), depth + 1, end);
  }
};

}  // namespace

bool forestValidate(const ForestModel& forest, int32_t featureCount, ForestCheck* check) {
  Checker c{forest, featureCount, ForestCheck{}};
  bool ok = true;
  if (forest.roots == nullptr || forest.nodes == nullptr || forest.treeCount < 1 ||
      forest.nodeWords < kForestNodeWords) {
    ok = c.fail(ForestFault::NoTrees, -1);
  }
  for (int32_t t = 0; ok && t < forest.treeCount; ++t) {
    c.tree = t;
    c.votes = 0;
    const int32_t root = forest.roots[t];
    if (!c.nodeInside(root)) {
      ok = c.fail(ForestFault::RootOutside, root);
      break;
    }
    int32_t end = 0;
    ok = c.subtree(root, 0, &end);
    if (!ok) break;
    // The first tree sets the total that the later ones must match.
    if (t == 0) {
      c.result.voteTotal = c.votes;
    } else if (c.votes != c.result.voteTotal) {
      ok = c.fail(ForestFault::VoteTotals, root);
    }
  }
  // Written on failure too; the counts then cover only what was visited before the fault.
  if (check != nullptr) *check = c.result;
  return ok;
}

const char* forestFaultName(ForestFault fault) {
  switch (fault) {
    case ForestFault::None:
      return "none";
    case ForestFault::NoTrees:
      return "no trees";
    case ForestFault::RootOutside:
      return "root outside the node array";
    case ForestFault::FeatureOutside:
      return "feature outside the vector";
    case ForestFault::JumpOutside:
      return "jump not landing on the next subtree";
    case ForestFault::TooDeep:
      return "tree too deep";
    case ForestFault::NegativeVotes:
      return "negative votes";
    case ForestFault::LeafWithoutVote:
      return "leaf without votes";
    case ForestFault::VoteTotals:
      return "vote totals differ between trees";
  }
  return "unknown";
}

}  // namespace qel

namespace qel {

// Stump k occupies words 3k to 3k + 2, and a count of 0 passes.
int32_t stumpsValidate(const int32_t* stumps, const int32_t* weights, int32_t count,
                       int32_t featureCount) {
  for (int32_t k = 0; k < count; ++k) {
    const int32_t* s = stumps + 3 * k;
    if (s[0] < 0 || s[0] >= featureCount || (s[2] != 1 && s[2] != -1) || weights[k] < 0) return k;
  }
  return -1;
}

}  // namespace qel
