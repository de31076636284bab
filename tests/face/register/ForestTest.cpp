// The shared tree walk and the forest validator, against trees walked by
// their records, and the built-in tables.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "face/register/BlinkDetect.h"
#include "face/register/RandomForest.h"
#include "face/register/SmileDetect.h"
#include "tests/face/register/ForestTestTrees.h"

using namespace qel;
using attrtest::TestForest;

// Two independent readings are compared: attrtest::reach follows the tree records, forestVote
// follows the flat arrays laid out from them. The expected votes come from the forest just drawn,
// so no stored number depends on the random stream.
TEST(ForestWalk, MatchesTheTreeRecordsOnRandomForestsAndVectors) {
  std::mt19937 rng(7);
  for (int f = 0; f < 20; ++f) {
    // Between 1 and 2000 features; with 1, each split tests feature 0.
    const int32_t features = 1 + static_cast<int32_t>(rng() % 2000);
    const TestForest forest =
        attrtest::randomForest(rng, 1 + rng() % 100, features, 1 + rng() % 12);
    // The walk follows indexes it finds in the arrays, so the layout has to pass the validator
    // first.
    ASSERT_TRUE(forestValidate(forest.model(), features, nullptr));
    std::vector<int32_t> v(static_cast<size_t>(features));
    for (int k = 0; k < 200; ++k) {
      // Values run from -20 to 279, the range randomTree draws thresholds from, so both branches
      // get taken and equal values can occur. An equal value goes to the "not below" side.
      for (auto& x : v) x = static_cast<int32_t>(rng() % 300) - 20;
      int64_t expected[2] = {0, 0};
      for (const auto& t : forest.trees) {
        const attrtest::TreeNode& leaf = attrtest::reach(*t, v.data());
        expected[0] += leaf.votes[0];
        expected[1] += leaf.votes[1];
      }
      int64_t votes[2] = {0, 0};
      forestVote(forest.model(), v.data(), votes);
      ASSERT_EQ(votes[0], expected[0]) << "forest " << f << " vector " << k;
      ASSERT_EQ(votes[1], expected[1]) << "forest " << f << " vector " << k;
    }
  }
}

TEST(ForestValidate, CountsOfAValidForest) {
  std::mt19937 rng(11);
  const TestForest f = attrtest::randomForest(rng, 30, 500, 8);
  ForestCheck c;
  ASSERT_TRUE(forestValidate(f.model(), 500, &c));
  EXPECT_EQ(c.fault, ForestFault::None);
  // A node takes three words whether it is a split or a leaf, so the equation fails if the
  // validator skips a node or counts one twice.
  EXPECT_EQ(int64_t{c.splitCount + c.leafCount} * 3, int64_t(f.nodes.size()));
  // randomForest tops up the first leaf of each tree until the totals agree, so tree 0 stands for
  // the others.
  EXPECT_EQ(c.voteTotal, attrtest::voteSum(*f.trees[0]));
  EXPECT_LE(c.maxDepth, 8);
}

namespace {

// Word index of the first leaf of tree t in pre-order ("not below" first).
int32_t firstLeafWord(const TestForest& f, size_t t) {
  // layOut writes the "not below" child straight after its parent's three words, so adding 3 goes
  // down that side: a root split at word 0 has this child at word 3. The path ends at a leaf, so
  // the loop stays inside the tree.
  int32_t i = f.roots[t];
  while (f.nodes[size_t(i)] != kForestLeaf) i += 3;
  return i;
}

struct FaultCase {
  const char* name;
  // Damages the flat arrays in place; the tree records keep their old state and are not read
  // afterwards.
  std::function<void(TestForest&)> mutate;
  ForestFault fault;
  int32_t tree;  // -1: not checked
};

}  // namespace

TEST(ForestValidate, RefusesEveryKindOfFault) {
  constexpr int32_t kFeatures = 1764;
  // A split is feature, threshold, jump; the jump counts words from the split's own start to its
  // "below" child. Taking 3 off a root's jump therefore lands on the last leaf of the "not below"
  // branch, a real node start but in the wrong branch. Roots are splits here, since randomTree
  // ends no tree at depth 0 unless the depth limit is 0.
  const FaultCase cases[] = {
      {"feature one past the vector",
       [](TestForest& f) { f.nodes[size_t(f.roots[0])] = kFeatures; }, ForestFault::FeatureOutside,
       0},
      {"negative feature other than the leaf mark",
       [](TestForest& f) { f.nodes[size_t(f.roots[1])] = -2; }, ForestFault::FeatureOutside, 1},
      {"root past the array",
       [](TestForest& f) { f.roots[2] = static_cast<int32_t>(f.nodes.size()); },
       ForestFault::RootOutside, 2},
      {"root inside a node", [](TestForest& f) { f.roots[1] += 1; }, ForestFault::RootOutside, 1},
      {"negative root", [](TestForest& f) { f.roots[0] = -3; }, ForestFault::RootOutside, 0},
      {"jump landing inside the other branch",
       [](TestForest& f) { f.nodes[size_t(f.roots[0]) + 2] -= 3; }, ForestFault::JumpOutside, 0},
      {"jump landing off a node start", [](TestForest& f) { f.nodes[size_t(f.roots[0]) + 2] += 1; },
       ForestFault::JumpOutside, 0},
      {"jump far past the array", [](TestForest& f) { f.nodes[size_t(f.roots[0]) + 2] = 1 << 30; },
       ForestFault::JumpOutside, 0},
      {"backward jump", [](TestForest& f) { f.nodes[size_t(f.roots[1]) + 2] = -3; },
       ForestFault::JumpOutside, 1},
      {"leaf without votes",
       [](TestForest& f) {
         // Clearing both votes also changes the tree's total, so the expected fault shows that the
         // leaf check answers ahead of the comparison of totals.
         const int32_t l = firstLeafWord(f, 1);
         f.nodes[size_t(l) + 1] = 0;
         f.nodes[size_t(l) + 2] = 0;
       },
       ForestFault::LeafWithoutVote, 1},
      {"negative votes", [](TestForest& f) { f.nodes[size_t(firstLeafWord(f, 0)) + 2] = -1; },
       ForestFault::NegativeVotes, 0},
      {"one tree with one vote more",
       [](TestForest& f) { f.nodes[size_t(firstLeafWord(f, 2)) + 1] += 1; },
       ForestFault::VoteTotals, 2},
      {"node array cut short", [](TestForest& f) { f.nodes.resize(f.nodes.size() - 3); },
       ForestFault::JumpOutside, -1},
      {"no trees", [](TestForest& f) { f.roots.clear(); }, ForestFault::NoTrees, -1},
  };
  for (const FaultCase& c : cases) {
    // Seeding anew for each case gives each the same starting forest, so one damage can't carry
    // over into the next.
    std::mt19937 rng(3);
    TestForest f = attrtest::randomForest(rng, 4, kFeatures, 6);
    ASSERT_TRUE(forestValidate(f.model(), kFeatures, nullptr));
    c.mutate(f);
    ForestCheck check;
    // model() is taken again after the damage: it holds raw pointers and counts, which go stale
    // once a case resizes or clears a vector.
    EXPECT_FALSE(forestValidate(f.model(), kFeatures, &check)) << c.name;
    EXPECT_EQ(check.fault, c.fault) << c.name << ": " << forestFaultName(check.fault);
    if (c.tree >= 0) {
      EXPECT_EQ(check.tree, c.tree) << c.name;
    }
  }
}

TEST(ForestValidate, RefusesATreeDeeperThanTheWalkAllows) {
  // The deepest tree accepted and the first one refused.
  for (const int depth : {kForestMaxDepth, kForestMaxDepth + 1}) {
    TestForest f;
    auto root = std::make_unique<attrtest::TreeNode>();
    attrtest::TreeNode* n = root.get();
    // Builds a chain: each split has a one-vote leaf on its "not below" side and goes on below, so
    // the longest path has exactly `depth` splits.
    for (int d = 0; d < depth; ++d) {
      // Features run from 0 to depth - 1, which is why the validator is given `depth` as the
      // feature count; depth is then the only thing left to refuse.
      n->feature = d;
      n->threshold = 1;
      n->notBelow = std::make_unique<attrtest::TreeNode>();
      n->notBelow->votes[0] = 1;
      n->below = std::make_unique<attrtest::TreeNode>();
      n = n->below.get();
    }
    n->votes[1] = 1;
    f.trees.push_back(std::move(root));
    // Pushing a tree fills only the records; without this step model() would describe an empty
    // forest.
    f.layOutAll();
    ForestCheck c;
    const bool ok = forestValidate(f.model(), depth, &c);
    EXPECT_EQ(ok, depth <= kForestMaxDepth) << depth;
    if (!ok) {
      EXPECT_EQ(c.fault, ForestFault::TooDeep);
    }
  }
}

TEST(ForestTables, BuiltInForestsAndStumpsHaveTheScorersLayout) {
  struct Case {
    const char* name;
    ForestModel model;
    int32_t trees;
    int32_t features;
  };
  const Case cases[] = {{"smile", smileForest(), kSmileTreeCount, kSmileFeatureCount},
                        {"blink", blinkForest(), kBlinkTreeCount, kBlinkFeatureCount}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.model.treeCount, c.trees) << c.name;
    ForestCheck check;
    EXPECT_TRUE(forestValidate(c.model, c.features, &check))
        << c.name << ": " << forestFaultName(check.fault) << " in tree " << check.tree
        << " at word " << check.node;
    EXPECT_GT(check.voteTotal, 0) << c.name;
    // A table of bare leaves would pass the validator with 0 splits; this asks for more than one
    // split per tree on average.
    EXPECT_GT(check.splitCount, c.trees) << c.name << ": untrained forest";
    // 255 x the total of all trees fits the scorers' 64-bit arithmetic with
    // room; the leaves' 32-bit words hold each count.
    EXPECT_LT(check.voteTotal * c.trees, int64_t{1} << 40) << c.name;
  }
  EXPECT_EQ(
      stumpsValidate(blinkStumps(), blinkStumpWeights(), kBlinkStumpCount, kBlinkFeatureCount), -1);
  // The validator accepts a weight of 0, so stumps with no weight at all would pass it; the sum
  // rules that out.
  int64_t weights = 0;
  for (int32_t k = 0; k < kBlinkStumpCount; ++k) weights += blinkStumpWeights()[k];
  EXPECT_GT(weights, 0) << "untrained stumps";
}

TEST(StumpsValidate, RefusesFeaturesPolaritiesAndWeightsOutOfRange) {
  struct Case {
    int32_t stump[3];
    int32_t weight;
    bool ok;
  };
  // With 100 features the index may be 0 to 99, the third word must be 1 or -1, and the weight may
  // be 0 but not negative. The middle word may be negative.
  const Case cases[] = {
      {{0, 5, 1}, 3, true},   {{99, -7, -1}, 0, true}, {{100, 5, 1}, 3, false},
      {{-1, 5, 1}, 3, false}, {{0, 5, 0}, 3, false},   {{0, 5, 2}, 3, false},
      {{0, 5, 1}, -1, false},
  };
  for (const Case& c : cases) {
    // A good stump comes first, so the stump under test has index 1; the answer is the index of
    // the refused stump, or -1 when both pass.
    const int32_t stumps[6] = {1, 2, 1, c.stump[0], c.stump[1], c.stump[2]};
    const int32_t weights[2] = {4, c.weight};
    EXPECT_EQ(stumpsValidate(stumps, weights, 2, 100), c.ok ? -1 : 1)
        << c.stump[0] << " " << c.stump[2] << " " << c.weight;
  }
}
