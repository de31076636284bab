/*
 * Lowers stage thresholds to reach a wanted recall on recorded window scores, and searches for the
 * recall indices that a false-positive budget allows. calibratedModel works stage by stage on the
 * windows that survived the stages before; parseRecalls reads the ascending list, and
 * searchRecalls picks indices into such a list through a caller's measurement.
 */
#include "tools/cascade/CascadeCalibration.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qel::cascade {

Model calibratedModel(const Model& trained, const std::vector<std::vector<int32_t>>& scores,
                      double recall, std::vector<StageCalibration>* log, size_t* passing) {
  Model model = trained;
  if (log != nullptr) log->clear();
  std::vector<size_t> alive;
  for (size_t i = 0; i < scores.size(); ++i) {
    // Windows without a score for every stage are left out, and *passing does not count them.
    if (scores[i].size() >= model.stages.size()) alive.push_back(i);
  }
  for (size_t k = 0; k < model.stages.size() && !alive.empty(); ++k) {
    std::vector<int32_t> at;
    for (size_t i : alive) at.push_back(scores[i][k]);
    std::sort(at.begin(), at.end());
    // Dropping the floor of (1 - recall) x n lowest keeps at least recall of n.
    const size_t drop = static_cast<size_t>(std::floor((1.0 - recall) * double(at.size())));
    // With recall 0.99 and 250 windows, 2.5 rounds down to 2, so at[2] lets at least 248 pass.
    const int32_t wanted = at[std::min(drop, at.size() - 1)];
    Stage& st = model.stages[k];
    StageCalibration c;
    c.before = st.threshold;
    st.threshold = std::min(st.threshold, wanted);
    c.after = st.threshold;
    c.reaching = alive.size();
    std::vector<size_t> still;
    // Later stages are fitted to the survivors only, so losses compound: 0.999 at each of 25
    // stages guarantees only about 0.975 overall.
    for (size_t i : alive) {
      if (scores[i][k] >= st.threshold) still.push_back(i);
    }
    c.passing = still.size();
    if (log != nullptr) log->push_back(c);
    alive.swap(still);
  }
  if (passing != nullptr) *passing = alive.size();
  const std::string note =
      "stage thresholds lowered where needed to pass " + std::to_string(recall) +
      " of the windows reaching the stage among the scan's windows around training faces "
      "(window sizes x0.94, x1, x1.06, one grid step around)";
  if (std::find(model.notes.begin(), model.notes.end(), note) == model.notes.end()) {
    model.notes.push_back(note);
  }
  return model;
}

bool parseRecalls(const std::string& text, std::vector<double>* out) {
  out->clear();
  // Running up to and including the end makes empty text or a trailing comma yield an empty item,
  // which is refused.
  for (size_t at = 0; at <= text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    char* end = nullptr;
    const double r = std::strtod(item.c_str(), &end);
    if (item.empty() || end != item.c_str() + item.size() || !(r > 0 && r < 1) ||
        (!out->empty() && !(r > out->back()))) {
      out->clear();
      return false;
    }
    out->push_back(r);
    at = comma + 1;
  }
  return !out->empty();
}

std::vector<size_t> searchRecalls(size_t models, size_t levels, double budget,
                                  const BudgetMeasure& measure) {
  std::vector<size_t> best;
  if (models == 0) return best;
  for (size_t r = 0; r < levels; ++r) {
    const std::vector<size_t> pick(models, r);
    const double fp = measure(pick);
    if (fp < 0) return {};
    // Stopping here relies on false positives growing with the index.
    if (fp > budget) break;
    best = pick;
  }
  if (best.empty() || models == 1) return best;
  // Greedy: earlier cascades use up the remaining budget first, so the order of the models affects
  // the result.
  for (size_t m = 0; m < models; ++m) {
    while (best[m] + 1 < levels) {
      std::vector<size_t> pick = best;
      ++pick[m];
      const double fp = measure(pick);
      if (fp < 0) return {};
      if (fp > budget) break;
      best = pick;
    }
  }
  return best;
}

}  // namespace qel::cascade
