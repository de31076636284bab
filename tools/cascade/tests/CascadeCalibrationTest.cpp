// Calibration of stage thresholds from face-window scores and the search
// for the stage recall within a false-positive budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/cascade/CascadeCalibration.h"

namespace qel::cascade {
namespace {

// Checks how stage scores become thresholds and how recall levels are chosen under a
// false-positive budget. The calibration tests feed calibratedModel a table with one row per
// window and one column per stage, on two-stage models whose thresholds alone matter. The search
// tests drive searchRecalls through a callback standing for the costly measurement, so the
// expected picks follow from small cost tables. Both halves check the failure results as well as
// the good ones: a cleared list, an empty pick.
Model twoStages(int32_t t0, int32_t t1) {
  Model m;
  m.cascade = 1;
  for (int32_t t : {t0, t1}) {
    Stage s;
    s.threshold = t;
    s.weak.push_back(Weak{});
    m.stages.push_back(s);
  }
  return m;
}

TEST(CalibrationTest, LowersEachStageToKeepTheRecallOfWindowsReachingIt) {
  // 1000 windows: stage 0 scores 0..999, stage 1 scores 999..0.
  std::vector<std::vector<int32_t>> scores;
  // The columns run in opposite order, so the ten windows stage 0 drops hold stage 1's highest
  // scores, 990 to 999. If stage 1 counted all 1000 windows it would lose ten and end at threshold
  // 10, not 9.
  for (int32_t i = 0; i < 1000; ++i) scores.push_back({i, 999 - i});
  std::vector<StageCalibration> log;
  size_t passing = 0;
  const Model m = calibratedModel(twoStages(500, 500), scores, 0.99, &log, &passing);
  ASSERT_EQ(log.size(), 2u);
  // Stage 0 keeps 990 of 1000 (scores 10..999).
  EXPECT_EQ(log[0].before, 500);
  // A recall of 0.99 lets 10 of 1000 windows go, scores 0 to 9. The next score, 10, becomes the
  // threshold, and a score equal to the threshold passes.
  EXPECT_EQ(log[0].after, 10);
  EXPECT_EQ(log[0].reaching, 1000u);
  EXPECT_EQ(log[0].passing, 990u);
  // Stage 1 sees those 990 (scores 0..989) and keeps 990 - floor(9.9) = 981.
  EXPECT_EQ(log[1].reaching, 990u);
  EXPECT_EQ(log[1].after, 9);
  EXPECT_EQ(log[1].passing, 981u);
  EXPECT_EQ(passing, 981u);
  EXPECT_EQ(m.stages[0].threshold, 10);
  EXPECT_EQ(m.stages[1].threshold, 9);
  EXPECT_EQ(m.notes.size(), 1u);
  // Calibrated again at the same recall: the note is not repeated.
  EXPECT_EQ(calibratedModel(m, scores, 0.99, nullptr, nullptr).notes.size(), 1u);
}

TEST(CalibrationTest, NeverRaisesAThresholdAndIsMonotoneInTheRecall) {
  std::vector<std::vector<int32_t>> scores;
  // 37 and 91 share no factor with 500, so each column holds 0 to 499 once, in its own order. No
  // ties blur the thresholds.
  for (int32_t i = 0; i < 500; ++i) scores.push_back({(i * 37) % 500, (i * 91) % 500});
  // -100 lies below every score, so stage 0 rejects nothing; 300 would reject most windows, so
  // stage 1 has to come down.
  const Model trained = twoStages(-100, 300);
  int32_t last[2] = {INT32_MAX, INT32_MAX};
  for (double recall : {0.9, 0.99, 0.995, 0.999}) {
    const Model m = calibratedModel(trained, scores, recall, nullptr, nullptr);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_LE(m.stages[k].threshold, trained.stages[k].threshold) << recall;
      EXPECT_LE(m.stages[k].threshold, last[k]) << recall;
      last[k] = m.stages[k].threshold;
    }
  }
  // Stage 0 already passes everything: it keeps its trained threshold.
  EXPECT_EQ(last[0], -100);
}

TEST(CalibrationTest, ParsesAscendingRecallsOnly) {
  std::vector<double> v;
  EXPECT_TRUE(parseRecalls("0.998,0.999,0.9995", &v));
  EXPECT_EQ(v, (std::vector<double>{0.998, 0.999, 0.9995}));
  for (const char* bad : {"", "0.999,0.998", "0.998,0.998", "1", "0", "0.99,", "x", "0.99;0.999"}) {
    EXPECT_FALSE(parseRecalls(bad, &v)) << bad;
    // The successful parse above left three values in v, so this also shows that a failed parse
    // empties the output.
    EXPECT_TRUE(v.empty()) << bad;
  }
}

struct SearchCase {
  const char* what;
  size_t models, levels;
  double budget;
  // False positives of a pick: the sum of the per-model costs of its levels.
  std::vector<std::vector<double>> cost;
  // One level index per model, or empty when even the lowest levels exceed the budget.
  std::vector<size_t> expected;
};

class SearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchTest, PicksTheLargestRecallsWithinTheBudget) {
  const SearchCase& c = GetParam();
  std::map<std::vector<size_t>, int> asked;
  const BudgetMeasure measure = [&](const std::vector<size_t>& pick) {
    EXPECT_EQ(pick.size(), c.models);
    ++asked[pick];
    double fp = 0;
    for (size_t m = 0; m < pick.size(); ++m) fp += c.cost[m][pick[m]];
    return fp;
  };
  // In the three-model case, level 1 for all costs 0.001. Raising model 0 to level 2 gives 0.011,
  // and level 3 would give 0.021, over 0.02. Raising model 1 then gives 0.021 and model 2 gives
  // 0.03, so the pick stays {2, 1, 1}.
  EXPECT_EQ(searchRecalls(c.models, c.levels, c.budget, measure), c.expected) << c.what;
  for (const auto& [pick, n] : asked) EXPECT_EQ(n, 1) << c.what << ": a pick measured twice";
}

INSTANTIATE_TEST_SUITE_P(
    Searches, SearchTest,
    ::testing::Values(
        SearchCase{"one model stops before the first over the budget",
                   1,
                   4,
                   0.02,
                   {{0, 0.01, 0.03, 0}},
                   {1}},
        SearchCase{"the budget holds exactly", 1, 3, 0.02, {{0, 0.02, 0.05}}, {1}},
        SearchCase{"nothing within the budget", 2, 3, 0.02, {{0.03, 0.04, 0.05}, {0, 0, 0}}, {}},
        SearchCase{"then each raised on its own, the first takes the room",
                   3,
                   4,
                   0.02,
                   {{0, 0, 0.01, 0.02}, {0, 0, 0.01, 0.01}, {0, 0.001, 0.02, 0.02}},
                   {2, 1, 1}},
        SearchCase{"every model at the top", 2, 3, 0.02, {{0, 0, 0}, {0, 0, 0}}, {2, 2}}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(SearchTest, AFailedMeasureEndsTheSearch) {
  int calls = 0;
  const BudgetMeasure measure = [&](const std::vector<size_t>& pick) {
    ++calls;
    // A negative count means the measurement failed. The first pick succeeds and the second fails,
    // and the result must be empty, not the last good pick.
    return pick[0] == 1 ? -1.0 : 0.0;
  };
  EXPECT_TRUE(searchRecalls(2, 4, 0.02, measure).empty());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qel::cascade
