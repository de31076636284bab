// The cascade trainer on small problems: it learns a separable pattern, what
// it scores is what the library's cascade evaluates, checkpoints survive a
// round trip, and exported tables keep the evaluator's rules and the
// cascades' binding counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>

#include "face/detect/FaceFinderCascadeData.h"
#include "tools/cascade/CascadeBoost.h"
#include "tools/cascade/CascadeMiner.h"
#include "tools/cascade/CascadeModel.h"
#include "tools/cascade/CascadeSamples.h"

namespace qel::cascade {
namespace {

// A picture of noise; with `face` a bright left half over a dark right
// half and a dark band across the upper third, at any size.
Luma picture(Rng& rng, int side, bool face) {
  Luma img;
  img.width = side;
  img.height = side;
  img.pixels.resize(size_t(side) * side);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      int v = 60 + static_cast<int>(rng.below(120));
      if (face)
        v = (x < side / 2 ? 170 : 80) + (y > side / 4 && y < side / 2 ? -50 : 0) +
            static_cast<int>(rng.below(30));
      // Both kinds fit a byte: noise spans 60 to 179, a face from 80 - 50 = 30 to 170 + 29 = 199.
      img.pixels[size_t(y) * side + x] = static_cast<uint8_t>(v);
    }
  }
  return img;
}

// Windows of toy pictures, faces and noise alternating, at sizes from 19 to
// 19 + sizes - 1 pixels (sampling steps 1 to 4).
SampleSet toySamples(LibraryContext* ctx, Rng& rng, size_t count, int sizes) {
  WindowSampler sampler(ctx);
  SampleSet set;
  while (set.samples.size() < count) {
    // The kind follows from the number of windows accepted so far, so a window the sampler refuses
    // is tried again as the same kind. The alternation stays exact: 200 samples hold 100 faces.
    const bool face = set.samples.size() % 2 == 0;
    const int size = 19 + static_cast<int>(rng.below(sizes));
    // The window starts at (4, 4) in a picture 8 pixels larger, which leaves a margin of 4 pixels
    // on each side.
    const Luma img = picture(rng, size + 8, face);
    Sample s;
    if (!sampler.sample(img, 4, 4, size, &s)) continue;
    // The three arrays advance together: index i means the same window in samples, label and
    // score.
    set.samples.push_back(s);
    set.label.push_back(face ? 1 : -1);
    set.score.push_back(0);
  }
  return set;
}

// Tables of the library's area lookup at a sample's scale.
struct AreaTable {
  int32_t data[kWindow + 1][kWindow + 1];
  // Points into data of this same object, so a copied table would still refer to the original.
  // Keep the object in place while a cascade uses rows.
  const int32_t* rows[kWindow + 1];
  explicit AreaTable(const Sample& s) {
    for (int h = 0; h <= kWindow; ++h) {
      // Row 0 and column 0 are zero, the area of an empty rectangle; both indices run up to
      // kWindow inclusive, hence the extra entry.
      for (int w = 0; w <= kWindow; ++w) data[h][w] = h && w ? s.len[h] * s.len[w] : 0;
      rows[h] = data[h];
    }
  }
};

TEST(CascadeTrainer, LearnsSeparablePatternAndAgreesWithTheLibraryCascade) {
  LibraryContext ctx(16u << 20);
  ASSERT_TRUE(ctx.ok());
  Rng rng(7);
  SampleSet train = toySamples(&ctx, rng, 400, 60);
  // Drawn from the same generator after the training set, so these are new windows, not the ones
  // trained on.
  SampleSet test = toySamples(&ctx, rng, 200, 60);
  BoostParams p;
  p.featuresPerRound = 300;
  p.threads = 3;
  p.minRecall = 0.99;
  Model model;
  // Two trained stages of 3 and 4 weak classifiers, then one block for the single-classifier stage
  // added below.
  model.weakPerBlock = {3, 4, 1};
  const int compiled = 1;  // stage 0 in the compiled form, stage 1 from the model data
  // Stage 0 has to be trained first: the call for stage 1 takes a pointer to it.
  model.stages.push_back(trainStage(train, 0, 3, true, nullptr, p, ctx.tables().invTable15));
  model.stages.push_back(
      trainStage(train, 1, 4, false, &model.stages[0], p, ctx.tables().invTable15));

  int facesFound = 0, falseHits = 0;
  qel_kst_tak_FaceFinderCascadeData cascade;
  ASSERT_EQ(qel_kst_tak_construct_FaceFinderCascadeData(&cascade, ctx.heap()), QEL_OK);
  // The two stages plus one accepting stage, as the miner binds them.
  Model open = model;
  Stage accept;
  // No score is below INT32_MIN, so this stage rejects nothing and the outcome rests on the two
  // trained stages.
  accept.threshold = INT32_MIN;
  accept.weak.push_back(Weak{});
  open.stages.push_back(accept);
  const Tables t = partialTables(open);
  // The description only points into t's vectors, so t must stay alive and unchanged while it is
  // used.
  const qel_kst_tak_FaceFinderCascadeDesc desc{kWindow,
                                               3,
                                               int32_t(t.nodes.size()),
                                               int32_t(t.rects.size()),
                                               t.stages.data(),
                                               t.nodes.data(),
                                               t.rects.data()};
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_loadCascade2(&cascade, &desc), QEL_OK);
  // A budget of exactly stage 0's compiled size.
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_setFastMaxLength(&cascade, 12 * 3 + 5), QEL_OK);
  // Stage 0 takes 12 * 3 + 5 = 41 words, and stage 1 would need another 53. The split must equal
  // the one given to evalStages below, or the two sides would run a stage in different forms.
  ASSERT_EQ(cascade.fastStages, compiled);
  qel_kst_tak_FaceFinderScTbl sc;
  qel_kst_tak_construct_FaceFinderScTbl(&sc, ctx.heap());
  ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_init(&sc, kWindow + 1), QEL_OK);
  for (size_t i = 0; i < test.samples.size(); ++i) {
    const Sample& s = test.samples[i];
    int32_t score = 0;
    const bool pass = evalStages(model.stages, compiled, s, ctx.tables().invTable15, &score);
    AreaTable area(s);
    // Area table and scale rows belong to one sample's scale, so both are renewed before
    // evalStart, and evalStart runs before eval. The table lives only for this pass of the loop.
    cascade.areaTable = area.rows;
    ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&sc, kPatch, s.scale, 1), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_evalStart(&cascade, sc.rows,
                                                          ctx.tables().invTable15, 1, 1),
              QEL_OK);
    const int32_t r = qel_kst_tak_FaceFinderCascadeData_eval(&cascade, s.patch, s.f, sc.rows,
                                                             ctx.tables().invTable15);
    // Only a result of 1 counts as acceptance; any other value must go with a rejection by
    // evalStages.
    EXPECT_EQ(r == 1, pass) << i;
    if (test.label[i] > 0)
      facesFound += pass;
    else
      falseHits += pass;
  }
  qel_kst_tak_FaceFinderCascadeData_clear(&cascade);
  qel_kst_tak_destruct_FaceFinderScTbl(&sc);
  // The 200 test windows hold 100 of each kind, so up to three missed faces and five accepted
  // noise windows are tolerated.
  EXPECT_GE(facesFound, 97);  // of 100
  EXPECT_LE(falseHits, 5);
}

TEST(CascadeTrainer, TrainingIsReproducible) {
  LibraryContext ctx(16u << 20);
  Rng rng(3);
  const SampleSet set = toySamples(&ctx, rng, 120, 30);
  BoostParams p;
  p.featuresPerRound = 100;
  // Each run gets its own copy, so nothing the first training changes in its set can reach the
  // second.
  SampleSet a = set, b = set;
  // The runs differ only in the number of threads. The comparisons below are exact, so how the
  // work is divided must not affect which feature wins.
  p.threads = 1;
  const Stage sa = trainStage(a, 0, 4, true, nullptr, p, ctx.tables().invTable15);
  p.threads = 4;
  const Stage sb = trainStage(b, 0, 4, true, nullptr, p, ctx.tables().invTable15);
  ASSERT_EQ(sa.weak.size(), sb.weak.size());
  for (size_t k = 0; k < sa.weak.size(); ++k) {
    EXPECT_EQ(sa.weak[k].threshold, sb.weak[k].threshold);
    EXPECT_EQ(sa.weak[k].above, sb.weak[k].above);
    // The 8 bytes are the two rectangles of the feature, four bytes each.
    EXPECT_EQ(0, std::memcmp(sa.weak[k].rect, sb.weak[k].rect, 8));
  }
  EXPECT_EQ(sa.threshold, sb.threshold);
}

// Builds a partly trained model: the layout covers the whole cascade, but only the first
// trainedStages blocks get a stage, so that count must not exceed the layout. The generator starts
// from a fixed value, so equal arguments give equal models; m.seed is merely stored.
Model randomModel(int cascade, int trainedStages) {
  Model m;
  m.cascade = cascade;
  m.seed = 42;
  m.notes = {"test model", "second note"};
  m.weakPerBlock = builtInLayout(cascade).weakPerBlock;
  Rng rng(5);
  for (int k = 0; k < trainedStages; ++k) {
    Stage s;
    s.threshold = -int32_t(rng.below(1000));
    s.carrySplit = int32_t(rng.below(500));
    s.carryHigh = 700;
    s.carryLow = -300;
    s.positivePass = 0.999;
    s.negativePass = 0.4;
    // The count must match the layout's entry for this block, since a loaded checkpoint with a
    // stage of another size is refused.
    for (int i = 0; i < m.weakPerBlock[k]; ++i) {
      Weak w;
      randomPair(rng, w.rect);
      w.threshold = int32_t(rng.below(4000)) - 2000;
      w.above = int32_t(rng.below(2000)) - 1000;
      w.below = int32_t(rng.below(2000)) - 1000;
      s.weak.push_back(w);
    }
    m.stages.push_back(s);
  }
  return m;
}

TEST(CascadeModel, CheckpointRoundTripAndDamagedFiles) {
  const Model m = randomModel(1, 3);
  const std::string path = ::testing::TempDir() + "cascade_checkpoint.model";
  std::string error;
  ASSERT_TRUE(saveModel(m, path, &error)) << error;
  Model back;
  ASSERT_TRUE(loadModel(path, &back, &error)) << error;
  EXPECT_EQ(back.cascade, 1);
  EXPECT_EQ(back.seed, 42u);
  EXPECT_EQ(back.notes, m.notes);
  EXPECT_EQ(back.weakPerBlock, m.weakPerBlock);
  ASSERT_EQ(back.stages.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(back.stages[k].threshold, m.stages[k].threshold);
    EXPECT_EQ(back.stages[k].carrySplit, m.stages[k].carrySplit);
    ASSERT_EQ(back.stages[k].weak.size(), m.stages[k].weak.size());
    for (size_t i = 0; i < m.stages[k].weak.size(); ++i) {
      EXPECT_EQ(back.stages[k].weak[i].threshold, m.stages[k].weak[i].threshold);
      EXPECT_EQ(back.stages[k].weak[i].below, m.stages[k].weak[i].below);
      EXPECT_EQ(0, std::memcmp(back.stages[k].weak[i].rect, m.stages[k].weak[i].rect, 8));
    }
  }
  // A cut file, a rectangle outside the window, a stage of the wrong size.
  std::string text;
  {
    // Binary mode here and in writeText keeps the bytes as they are, so the damaged texts differ
    // from the saved file only where intended.
    FILE* f = std::fopen(path.c_str(), "rb");
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  const auto writeText = [&](const std::string& t) {
    // Opening with "wb" empties the file first, so a shorter text leaves no tail of the previous
    // one.
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(t.data(), 1, t.size(), f);
    std::fclose(f);
  };
  // find("\nw ") + 1 is the start of the first weak-classifier line, and the newline found from
  // there ends it. One case swaps that line for a rectangle 25 wide; the other drops it, leaving
  // the stage one classifier short. The texts are built before the file is overwritten.
  const struct {
    const char* what;
    std::string text;
  } damaged[] = {
      {"cut", text.substr(0, text.size() / 2)},
      {"rectangle", text.substr(0, text.find("\nw ") + 1) + "w 1 2 3 0 0 25 1 0 0 1 1\n" +
                        text.substr(text.find('\n', text.find("\nw ") + 1) + 1)},
      {"stage size", text.substr(0, text.find("\nw ") + 1) +
                         text.substr(text.find('\n', text.find("\nw ") + 1) + 1)},
  };
  for (const auto& d : damaged) {
    writeText(d.text);
    Model bad;
    EXPECT_FALSE(loadModel(path, &bad, &error)) << d.what;
  }
  std::remove(path.c_str());
}

TEST(CascadeModel, LayoutsHaveTheBindingCounts) {
  const struct {
    int stages, nodes, rects, w0, w1, w2, last;
  } binding[3] = {{25, 21948, 58320, 21, 32, 33, 1662},
                  {28, 15930, 42248, 19, 35, 34, 791},
                  {26, 7530, 19864, 9, 14, 19, 554}};
  for (int c = 1; c <= 3; ++c) {
    const Layout l = builtInLayout(c);
    const auto& b = binding[c - 1];
    ASSERT_EQ(l.stageCount, b.stages);
    // One block more than there are stages, which is why the last stage is read at index stages -
    // 1 below.
    ASSERT_EQ(static_cast<int>(l.weakPerBlock.size()), b.stages + 1);
    const int weak = std::accumulate(l.weakPerBlock.begin(), l.weakPerBlock.end(), 0);
    EXPECT_EQ(weak * 8, b.rects) << c;
    // A weak classifier takes 8 rectangle bytes and 3 node words, and each block 3 further words.
    // For cascade 3, 19864 / 8 = 2483 classifiers, and 3 * 2483 + 3 * 27 = 7530.
    EXPECT_EQ(3 * weak + 3 * (b.stages + 1), b.nodes) << c;
    EXPECT_EQ(l.weakPerBlock[0], b.w0);
    EXPECT_EQ(l.weakPerBlock[1], b.w1);
    EXPECT_EQ(l.weakPerBlock[2], b.w2);
    EXPECT_EQ(l.weakPerBlock[b.stages - 1], b.last);
    for (int k : l.weakPerBlock) EXPECT_GE(k, 1) << c;
  }
  // Cascade 1 compiles its first four stages into 1700 words.
  const Layout l1 = builtInLayout(1);
  EXPECT_EQ(compiledStages(l1.weakPerBlock, l1.stageCount), 4);
  // 12 words per weak classifier and 5 per stage, the rate of the small budget in the trainer
  // test: 12 * 140 = 1680, plus 20.
  EXPECT_EQ(12 * (21 + 32 + 33 + 54) + 4 * 5, 1700);
}

TEST(CascadeModel, ExportedTablesPassValidationAndLoad) {
  for (int c = 1; c <= 3; ++c) {
    // Only four stages are trained, yet the tables must reach the full binding size, so toTables
    // has to fill the remaining blocks with entries that validate and load.
    const Model m = randomModel(c, 4);
    const Tables t = toTables(m);
    const Layout l = builtInLayout(c);
    std::string error;
    EXPECT_TRUE(validateTables(t, l.stageCount, &error)) << error;
    EXPECT_EQ(static_cast<int>(t.nodes.size()), l.nodeWords);
    EXPECT_EQ(static_cast<int>(t.rects.size()), l.rectBytes);
    LibraryContext ctx(4u << 20);
    qel_kst_tak_FaceFinderCascadeData cascade;
    qel_kst_tak_construct_FaceFinderCascadeData(&cascade, ctx.heap());
    const qel_kst_tak_FaceFinderCascadeDesc desc{kWindow,       l.stageCount,    l.nodeWords,
                                                 l.rectBytes,   t.stages.data(), t.nodes.data(),
                                                 t.rects.data()};
    EXPECT_EQ(qel_kst_tak_FaceFinderCascadeData_loadCascade2(&cascade, &desc), QEL_OK);
    qel_kst_tak_FaceFinderCascadeData_clear(&cascade);
  }
  // Faults the validation catches.
  const Model m = randomModel(3, 2);
  const struct {
    const char* what;
    void (*spoil)(Tables&);
  } faults[] = {
      {"rectangle outside", [](Tables& t) { t.rects[0] = 18, t.rects[2] = 2; }},
      {"unequal areas",
       [](Tables& t) {
         t.rects[2] = 2, t.rects[3] = 3, t.rects[6] = 1, t.rects[7] = 6, t.rects[4] = 0;
       }},
      {"rectangle index", [](Tables& t) { t.nodes[0] = 8; }},
      {"block start", [](Tables& t) { t.stages[3] += 3; }},
  };
  for (const auto& f : faults) {
    // Each fault starts from fresh tables, so one cannot hide behind another.
    Tables t = toTables(m);
    // Moves the first rectangle to the corner, so that the sizes a fault writes are not judged at
    // a random position. The first fault then sets column 18 and width 2, reaching 20, past the
    // window.
    t.rects[0] = 0, t.rects[1] = 0;
    f.spoil(t);
    std::string error;
    // 26 is the stage count of cascade 3, the one m was made for.
    EXPECT_FALSE(validateTables(t, 26, &error)) << f.what;
  }
}

TEST(CascadeMiner, RoutingSetAndPartialSetsLoadInTheTree) {
  LibraryContext ctx(16u << 20);
  // A model without any stage must still give a set the tree can load.
  const CascadeSetHolder route = partialSet(Model{});
  // The scanner is given the set's address, so the holder is declared first and outlives it.
  LibraryScanner routing(&ctx, &route, 3);
  EXPECT_TRUE(routing.ok());
  Model m = randomModel(1, 2);
  const CascadeSetHolder partial = partialSet(m);
  // Two trained stages and the accepting one that closes a partial cascade.
  EXPECT_EQ(partial.stageCounts[0], 3);
  LibraryScanner mining(&ctx, &partial, 3);
  ASSERT_TRUE(mining.ok());
  Rng rng(1);
  const Luma img = picture(rng, 120, false);
  // Whatever the scan accepts lies inside the picture at a scanned size.
  for (const auto& w : mining.scan(img, rng, 1000)) {
    EXPECT_GE(w.x, 0);
    EXPECT_GE(w.y, 0);
    EXPECT_LE(w.x + w.size, 120);
    EXPECT_LE(w.y + w.size, 120);
    EXPECT_GE(w.size, kWindow);
  }
}

// Jitter matched to the finder's scan: a face lies up to half a window step
// from the nearest window and up to the square root of the size factor from
// its size; the range widens with the steps asked for.
struct ScanJitterCase {
  // The cases accept 0, 3 and 5 and refuse -1 and 6.
  int32_t accuracy;
  // How many scan steps the jitter covers, not necessarily whole. Zero, negative and too large
  // values such as 9 are refused.
  double steps;
  bool ok;
  double step, factor;  // Q15 figures of the finder's schedule at that accuracy
};

class ScanJitterTest : public ::testing::TestWithParam<ScanJitterCase> {};

TEST_P(ScanJitterTest, FollowsTheSchedulesStepAndFactor) {
  const ScanJitterCase& c = GetParam();
  ScanJitter j;
  ASSERT_EQ(scanJitter(c.accuracy, c.steps, &j), c.ok);
  // Refused cases carry zeros for step and factor, which would make the divisions below
  // meaningless.
  if (!c.ok) return;
  EXPECT_NEAR(j.step, c.step / 32768.0, 1e-12);
  EXPECT_NEAR(j.factor, 32768.0 / c.factor, 1e-12);
  // Half the window step, times the steps asked for: at accuracy 3, 3449 / 32768 is about 0.105,
  // so the shift is about 0.053 for one step and 0.079 for 1.5.
  EXPECT_NEAR(j.shift, 0.5 * c.steps * c.step / 32768.0, 1e-12);
  // In other words 1 + scale is the size factor to the power steps / 2. With 28493 the factor is
  // about 1.15, and one step gives a scale of about 0.072; with 27307 it is about 1.2, and two
  // steps give about 0.2.
  EXPECT_NEAR(std::log1p(j.scale), 0.5 * c.steps * std::log(32768.0 / c.factor), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanJitterTest,
                         ::testing::Values(ScanJitterCase{3, 1.0, true, 3449, 28493},
                                           ScanJitterCase{3, 1.5, true, 3449, 28493},
                                           ScanJitterCase{0, 1.0, true, 2587, 31208},
                                           ScanJitterCase{5, 2.0, true, 6036, 27307},
                                           ScanJitterCase{6, 1.0, false, 0, 0},
                                           ScanJitterCase{-1, 1.0, false, 0, 0},
                                           ScanJitterCase{3, 0.0, false, 0, 0},
                                           ScanJitterCase{3, -1.0, false, 0, 0},
                                           ScanJitterCase{3, 9.0, false, 0, 0}));

}  // namespace
}  // namespace qel::cascade
