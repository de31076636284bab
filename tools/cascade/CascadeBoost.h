// Boosting of one cascade stage: two-valued weak classifiers over rectangle
// pairs chosen from a seeded random pool each round (real-valued boosting:
// each side of the threshold adds half the log ratio of the weights of
// positives and negatives on it), the score carry of the previous stage
// trained as the stage's first decision, and a stage threshold set for the
// required recall of the positives.  Scores are the runtime's integers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tools/cascade/CascadeModel.h"
#include "tools/cascade/CascadeSamples.h"

namespace qel::cascade {

struct BoostParams {
  int featuresPerRound = 4000;
  int roundsPerPool = 1;     // rounds that share one random pool of features
  int bins = 64;             // at most 256
  double minRecall = 0.998;  // fraction of positives a stage passes
  int valueScale = 1024;     // integer values per unit of log ratio
  int threads = 1;
  uint64_t seed = 1;
  // Called after each weak classifier is added (rounds done, rounds in all),
  // so that a long stage can report its progress; may be empty.
  std::function<void(int, int)> onRound;
};

struct SampleSet {
  std::vector<Sample> samples;
  std::vector<int8_t> label;   // +1 face, -1 not
  std::vector<int32_t> score;  // score at the end of the last trained stage
};

// Splitmix-style generator: the same numbers on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform integer in [0, n).
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  uint64_t state_;
};

// A random rectangle pair of equal area inside the base window.
void randomPair(Rng& rng, int8_t* rect);

// Trains stage `index` of `weakCount` weak classifiers on the set.  When
// previous is not null its carry split and carries are trained first from
// set.score (the previous stage's scores) and the stage starts from the
// carried values.  On return set.score holds this stage's scores.
Stage trainStage(SampleSet& set, int index, int weakCount, bool compiled, Stage* previous,
                 const BoostParams& p, const int32_t* inv15);

// Runs a sample through the stages as the runtime computes them: visit(k,
// score) after stage k with the score at its end (each carry taken from the
// score before it); the walk stops when visit answers false.  compiledCount
// leading stages take the compiled form.
template <class Visit>
void walkStages(const std::vector<Stage>& stages, int compiledCount, const Sample& s,
                const int32_t* inv15, Visit&& visit) {
  int32_t v = 0;
  for (size_t k = 0; k < stages.size(); ++k) {
    const Stage& st = stages[k];
    const bool compiled = static_cast<int>(k) < compiledCount;
    if (k > 0) {
      const Stage& prev = stages[k - 1];
      v = v > prev.carrySplit ? prev.carryHigh : prev.carryLow;
    }
    for (const Weak& w : st.weak) {
      v += weakAbove(s, w.rect, w.threshold, compiled, inv15) ? w.above : w.below;
    }
    if (!visit(k, v)) return;
  }
}

// Score of a sample through the stages as the runtime computes it; false
// when a stage rejects.  compiledCount leading stages take the compiled form.
bool evalStages(const std::vector<Stage>& stages, int compiledCount, const Sample& s,
                const int32_t* inv15, int32_t* score);

// How far a sample gets through the stages when no stage stops it: the
// number of leading stages it passes, its score at the end of the last
// stage (each carry taken from the score before it) in *endScore, and how
// far its score stays below the first stage that rejects it in *shortfall
// (0 when none does).
int stagesReached(const std::vector<Stage>& stages, int compiledCount, const Sample& s,
                  const int32_t* inv15, int32_t* endScore, int64_t* shortfall);

}  // namespace qel::cascade
