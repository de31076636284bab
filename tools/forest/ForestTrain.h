// Training of the attribute forests and stumps on feature vectors computed by
// the library's own feature code, and their export in the scorers' layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::forest {

// Feature vectors of one attribute, row by row; class 0 or 1 per row (the
// order of the leaf words: smile 0 not smiling, 1 smiling; blink 0 eyes
// closed, 1 eyes open).
struct Dataset {
  explicit Dataset(int features = 0) : featureCount(features) {}
  int featureCount = 0;
  std::vector<int16_t> values;
  std::vector<uint8_t> labels;
  std::vector<uint8_t> synthetic;  // 1 for rows made by synthetic closure

  int rows() const { return static_cast<int>(labels.size()); }
  const int16_t* row(int r) const { return values.data() + size_t(r) * featureCount; }
  void add(const int32_t* features, int label, bool isSynthetic);
};

struct ForestParams {
  int trees = 60;
  int maxDepth = 9;
  int minLeaf = 4;  // samples (with bootstrap repeats) per leaf at least
  int featuresPerSplit = 80;
  int bootstrapSize = 0;  // draws per tree, the same for every tree
  bool balanced = false;  // half of the draws from each class
  // Relative chance of a row to be drawn (within its class when balanced);
  // empty: all rows alike.
  std::vector<double> drawWeight;
  uint64_t seed = 1;
  int threads = 4;
};

// Flattened forest in the scorers' layout: roots and three-word nodes.
struct FlatForest {
  std::vector<int32_t> roots;
  std::vector<int32_t> nodes;
};

// Bootstrap forest of Gini trees on the rows listed; each leaf holds the raw
// class counts of its bootstrap draws, so every tree's votes sum to the
// bootstrap size.
FlatForest trainForest(const Dataset& data, const std::vector<int>& rows, const ForestParams& p,
                       void (*progress)(int treesDone, int trees) = nullptr);

// Votes of class 1 / all votes for one vector (the scorer's score before the
// 255 scale), walked over the flat layout.
double forestShare(const FlatForest& f, const int16_t* features);

struct StumpModel {
  std::vector<int32_t> stumps;   // {feature, threshold, polarity} per stump
  std::vector<int32_t> weights;  // per stump
};

// Discrete boosting of count stumps: a stump gives +polarity when the value
// is at least its threshold, else -polarity; class 1 rows are the positive
// side.  Each round looks at featuresPerRound random features; weights are
// the stumps' log-odds times 1024, rounded.  The classes start with equal
// total weight; within a class a row's start weight is proportional to
// (*rowWeight)[row] when given (indexed like the dataset's rows), else equal.
// progress, when given, is called after every round.
StumpModel trainStumps(const Dataset& data, const std::vector<int>& rows, int count,
                       int featuresPerRound, uint64_t seed,
                       void (*progress)(int roundsDone, int rounds) = nullptr,
                       const std::vector<double>* rowWeight = nullptr);
int64_t stumpSum(const StumpModel& m, const int16_t* features);

// The key of the cross-validation group of a picture (its path in the face
// data): the pictures of one person share one, so that a fold is scored by
// models that never saw its people, as the val faces are.  The frames of one
// video, one Yale subject's pictures and one person's pictures of the dlib
// examples each make one group; any other picture is its own (the GENKI
// crops are each of a different person).
std::string foldGroupKey(const std::string& file);

// Area under the ROC curve of score for class 1 (ties count half).
double areaUnderCurve(const std::vector<double>& scores, const std::vector<uint8_t>& labels);

// Deterministic 64-bit generator.
class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  uint64_t s_;
};

}  // namespace qel::forest
