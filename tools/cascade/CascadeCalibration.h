// Stage thresholds set from the scores of face windows, and the search for
// the stage recall that keeps false positives within a budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/cascade/CascadeModel.h"

namespace qel::cascade {

// What one stage did to the windows reaching it.
struct StageCalibration {
  int32_t before = 0, after = 0;  // thresholds
  size_t reaching = 0, passing = 0;
};

// The model with each stage's threshold lowered (never raised) so that the
// stage passes at least `recall` of the windows that reach it; scores[i][k]
// is window i's score at the end of stage k, no stage stopping it.  The note
// of the recall is added once.  log, when given, gets one entry per stage
// that windows reach; *passing the windows that pass every stage.
Model calibratedModel(const Model& trained, const std::vector<std::vector<int32_t>>& scores,
                      double recall, std::vector<StageCalibration>* log, size_t* passing);

// "0.998,0.999" into strictly ascending values inside (0, 1); false (and
// out cleared) for anything else.
bool parseRecalls(const std::string& text, std::vector<double>* out);

// The search over recalls (indices into a list of `levels` ascending
// values) for `models` cascades: measure(pick) answers false positives per
// picture for one index per cascade, or a negative value when it fails.
// First one index for all, the largest within the budget (stopping at the
// first that exceeds it); then each cascade in turn raised while the budget
// holds.  Empty when even index 0 exceeds the budget or a measure fails.
using BudgetMeasure = std::function<double(const std::vector<size_t>& pick)>;
std::vector<size_t> searchRecalls(size_t models, size_t levels, double budget,
                                  const BudgetMeasure& measure);

}  // namespace qel::cascade
