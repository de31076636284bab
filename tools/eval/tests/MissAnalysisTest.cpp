// What stops a missed face: the causes told apart on pictures made for each,
// the stage a cascade rejects at, the finder's steps seen by the analysis
// without changing what it finds, and, on the labelled data, the analysis
// finding exactly the faces the evaluation finds.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tools/eval/MissAnalysis.h"

namespace {

using namespace qel::eval;

Luma noise(int width, int height, uint32_t seed) {
  Luma p;
  p.width = width;
  p.height = height;
  p.pixels.resize(size_t(width) * height);
  for (uint8_t& v : p.pixels) v = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
  return p;
}

// Black: the scan's variance (a truncated 65536 / (g x g) in both the mean
// and the mean square) stays 0 only where the mean is 0; a flat mid-grey
// window can reach variance 64 and above.
Luma flat(int width, int height) {
  Luma p;
  p.width = width;
  p.height = height;
  p.pixels.assign(size_t(width) * height, 0);
  return p;
}

ImageRecord recordWith(const Luma& p, const Box& b) {
  ImageRecord r;
  r.file = "images/test/picture.png";
  r.width = p.width;
  r.height = p.height;
  r.split = "val";
  FaceLabel f;
  f.box[0] = b.left;
  f.box[1] = b.top;
  f.box[2] = b.right;
  f.box[3] = b.bottom;
  r.faces.push_back(f);
  return r;
}

// A model of the given stage thresholds, one weak classifier each (its pair
// has no difference, so a stage's score is the same for every window).
qel::cascade::Model thresholdModel(int cascade, const std::vector<int32_t>& thresholds) {
  qel::cascade::Model m;
  m.cascade = cascade;
  for (int32_t t : thresholds) {
    qel::cascade::Stage s;
    s.threshold = t;
    s.weak.push_back(qel::cascade::Weak{});
    m.stages.push_back(s);
  }
  return m;
}

constexpr int32_t kPass = std::numeric_limits<int32_t>::min();
constexpr int32_t kReject = std::numeric_limits<int32_t>::max();

struct CauseCase {
  const char* what;
  bool textured;
  Box label;
  int cause;
};

class CauseTest : public ::testing::TestWithParam<CauseCase> {};

TEST_P(CauseTest, TellsWhatStopsTheFace) {
  const CauseCase& c = GetParam();
  const Luma p = c.textured ? noise(240, 200, 7) : flat(240, 200);
  // Cascades that reject every window: nothing is found anywhere.
  CascadeSetFromModels set;
  std::string error;
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(set.replace(thresholdModel(k, {kReject}), &error));
  MissAnalyzer analyzer(set.set());
  ASSERT_TRUE(analyzer.ok());
  const std::vector<FaceDiagnosis> d = analyzer.analyse(recordWith(p, c.label), p, finderMapping());
  ASSERT_EQ(d.size(), 1u);
  EXPECT_FALSE(d[0].found);
  EXPECT_EQ(d[0].cause, c.cause) << missCauseName(d[0].cause);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, CauseTest,
    ::testing::Values(
        // Every window of a black picture fails the variance gate.
        CauseCase{"flat", false, Box{60, 50, 130, 120}, kCauseVariance},
        // Short side 200: the smallest window is 19, far above an 8 pixel face.
        CauseCase{"tiny", true, Box{100, 100, 108, 108}, kCauseNoSize},
        // Half of the face lies left of the picture: only windows beyond it fit.
        CauseCase{"half outside", true, Box{-30, 50, 30, 110}, kCauseBeyondPicture}),
    [](const auto& info) {
      std::string s = info.param.what;
      for (char& ch : s) ch = (ch == ' ') ? '_' : ch;
      return s;
    });

struct StageCase {
  std::vector<int32_t> thresholds;  // of every cascade
  int stage;                        // the stage that rejects
};

class StageTest : public ::testing::TestWithParam<StageCase> {};

TEST_P(StageTest, NamesTheStageThatRejects) {
  const StageCase& c = GetParam();
  const Luma p = noise(240, 200, 11);
  CascadeSetFromModels set;
  std::string error;
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(set.replace(thresholdModel(k, c.thresholds), &error));
  MissAnalyzer analyzer(set.set());
  ASSERT_TRUE(analyzer.ok());
  // Several faces on noise: the view tree hands some of their windows to a
  // cascade, which passes exactly the leading stages that accept everything.
  ImageRecord r = recordWith(p, Box{20, 20, 90, 90});
  for (const Box& b : {Box{120, 30, 190, 100}, Box{40, 110, 110, 180}, Box{140, 110, 200, 170}}) {
    r.faces.push_back(recordWith(p, b).faces[0]);
  }
  const std::vector<FaceDiagnosis> d = analyzer.analyse(r, p, finderMapping());
  int byCascade = 0;
  for (const FaceDiagnosis& f : d) {
    EXPECT_FALSE(f.found);
    EXPECT_GT(f.windows, 0);
    ASSERT_TRUE(f.cause == kCauseCascade || f.cause == kCauseViewTree) << missCauseName(f.cause);
    if (f.cause != kCauseCascade) continue;
    ++byCascade;
    EXPECT_EQ(f.stage, c.stage);
    // The checkpoint's stages and the one accepting stage behind them.
    EXPECT_EQ(f.stageCount, int(c.thresholds.size()) + 1);
    EXPECT_GE(f.cascade, 1);
    EXPECT_LE(f.cascade, 3);
  }
  EXPECT_GT(byCascade, 0);
}

INSTANTIATE_TEST_SUITE_P(Stages, StageTest,
                         ::testing::Values(StageCase{{kReject}, 0}, StageCase{{kPass, kReject}, 1},
                                           StageCase{{kPass, kPass, kPass, kReject, kPass}, 3}));

TEST(MissAnalysisTest, ALabelOnAFoundBoxIsFound) {
  // Cascades that accept every window: the pool fills on noise, and a label
  // laid on a found box is found, with windows the tree accepted.
  const Luma p = noise(240, 200, 5);
  CascadeSetFromModels set;
  std::string error;
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(set.replace(thresholdModel(k, {kPass}), &error));
  FinderSession session(p.width, p.height, set.set());
  ASSERT_TRUE(session.ok());
  const std::vector<Box> boxes = session.detect(p);
  ASSERT_FALSE(boxes.empty());
  const Box onFound = finderMapping().toLabel(boxes[0]);
  MissAnalyzer analyzer(set.set());
  ASSERT_TRUE(analyzer.ok());
  const std::vector<FaceDiagnosis> d = analyzer.analyse(recordWith(p, onFound), p, finderMapping());
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].found);
  EXPECT_GT(d[0].accepted, 0);
}

TEST(FinderSessionTest, StepHookSeesEveryStepAndChangesNothing) {
  CascadeSetFromModels set;
  std::string error;
  ASSERT_TRUE(set.replace(thresholdModel(1, {kPass}), &error));
  const Luma p = noise(320, 240, 3);
  FinderSession plain(p.width, p.height, set.set());
  FinderSession hooked(p.width, p.height, set.set());
  ASSERT_TRUE(plain.ok() && hooked.ok());
  std::vector<int32_t> steps;
  int32_t count = 0;
  const std::vector<Box> a = plain.detect(p);
  const std::vector<Box> b = hooked.detect(p, [&](qel_kst_tak_FaceFinder& f, int32_t step) {
    steps.push_back(step);
    count = f.stepCount;
  });
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].left, b[i].left);
    EXPECT_EQ(a[i].top, b[i].top);
    EXPECT_EQ(a[i].width(), b[i].width());
  }
  ASSERT_GT(count, 1);
  ASSERT_EQ(int32_t(steps.size()), count);
  for (int32_t k = 0; k < count; ++k) EXPECT_EQ(steps[size_t(k)], k);
}

TEST(MissAnalysisTest, FindsWhatTheEvaluationFindsOnLabelledPictures) {
  const std::string data = KESTRILON_FACE_DATA;
  std::vector<ImageRecord> records;
  std::string error;
  if (!qel::cascade::loadAnnotations(data + "/annotations.jsonl", &records, &error)) {
    GTEST_SKIP() << "labelled face data not found (" << error << ")";
  }
  // Every tenth val picture with faces: crops and whole pictures alike.
  int n = 0;
  const RecordFilter some = [&n](const ImageRecord& r) {
    return r.split == "val" && !r.negative && n++ % 10 == 0;
  };
  std::vector<EvalResult> results;
  ASSERT_TRUE(evaluate(records, data, some,
                       {Detector{"finder", finderDetector(nullptr), finderMapping()}}, &results,
                       &error))
      << error;
  n = 0;
  CascadeSetFromModels builtIn;
  MissReport report;
  ASSERT_TRUE(analyseMisses(records, data, some, builtIn.set(), finderMapping(), &report, &error))
      << error;
  EXPECT_EQ(report.faces[kGroupAll], results[0].all.faces);
  EXPECT_EQ(report.found[kGroupAll], results[0].all.found);
  for (int g = 0; g < kGroupCount; ++g) {
    int missed = 0;
    for (int c = 0; c < kCauseCount; ++c) missed += report.missed[c][g];
    EXPECT_EQ(missed, report.faces[g] - report.found[g]) << missGroupName(g);
  }
  EXPECT_EQ(report.faces[kGroupGenki] + report.faces[kGroupOther], report.faces[kGroupAll]);
  EXPECT_EQ(report.faces[kGroupGenkiSeen] + report.faces[kGroupGenkiUnverified],
            report.faces[kGroupGenki]);
  EXPECT_EQ(report.faces[kGroupLevelGenki] + report.faces[kGroupLevelOther],
            report.faces[kGroupLevel]);
}

}  // namespace
