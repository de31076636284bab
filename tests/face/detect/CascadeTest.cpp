// Boosted cascade: the compiled stages and the model-data path against an
// exact reference for every split between them, the scaled offset table,
// the loaders and their table checks, and early rejection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "DetectCoreTestSupport.h"
#include "face/detect/FaceFinderCascadeData.h"
#include "face/detect/FaceFinderImage32.h"
#include "face/detect/FaceFinderScTbl.h"
#include "face/detect/FaceFinderTbl.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// With the address sanitizer on, a read inside a poisoned region aborts the test, so a stray read
// is caught even when the result would have been right.
#define DETECT_POISON(p, n) __asan_poison_memory_region((p), (n))
#define DETECT_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
// Without the sanitizer the arguments are still used, which avoids unused-variable warnings, and
// the test falls back to checking return values alone.
#define DETECT_POISON(p, n) ((void)(p), (void)(n))
#define DETECT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

using detecttest::CascadeTables;
using detecttest::GreyImage;
using detecttest::Stage;
using detecttest::TestHeap;
using detecttest::Weak;

// 1.0 with 15 fractional bits. A table position k scales as (k x scale + 16384) >> 15, so with
// this value it stays k.
constexpr int32_t kOne = 32768;

// What a cascade instance needs around it: the integral image of a grey
// image at step 1, the base offset table at scale 1, the area table and the
// reciprocal table.
class Harness {
 public:
  // Checks here are EXPECT and not ASSERT, because ASSERT returns from the enclosing function with
  // an expression, which a constructor does not allow. A failed step is therefore reported, but
  // the remaining steps still run.
  explicit Harness(GreyImage& image) {
    qel_kst_tak_construct_FaceFinderImage32(&image32_, heap_.heap());
    EXPECT_EQ(qel_kst_tak_FaceFinderImage32_init(&image32_, image.width(), image.height()), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceFinderImage32_set(&image32_, image.get(), 0, 0, 1), QEL_OK);
    qel_kst_tak_construct_FaceFinderScTbl(&sctbl_, heap_.heap());
    EXPECT_EQ(qel_kst_tak_FaceFinderScTbl_init(&sctbl_, 20), QEL_OK);
    // Comes after the integral image is set up, because the offsets have its gridStride built in:
    // entry [y][x] is x + y x stride at this scale. An offset table made for another stride would
    // address the wrong rows.
    EXPECT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&sctbl_, image32_.gridStride, kOne, 1), QEL_OK);
    qel_kst_tak_construct_FaceFinderTbl(&tbl_, heap_.heap());
    EXPECT_EQ(qel_kst_tak_FaceFinderTbl_init(&tbl_, 6401, 40), QEL_OK);
    // Sides 0 to 19 index the area table directly, so a rectangle of 4 by 8 finds 32 at [4][8].
    // The row pointers give the plain array the pointer-to-rows shape that the cascade's areaTable
    // takes.
    for (int32_t i = 0; i < 20; ++i) {
      for (int32_t j = 0; j < 20; ++j) areaData_[i][j] = i * j;
      areaRows_[i] = areaData_[i];
    }
  }
  // The destructor body runs while all members still exist, so the three objects can hand their
  // blocks back to heap_ before it goes away.
  ~Harness() {
    qel_kst_tak_FaceFinderImage32_clear(&image32_);
    qel_kst_tak_FaceFinderScTbl_clear(&sctbl_);
    qel_kst_tak_FaceFinderTbl_clear(&tbl_);
  }
  qel_kst_tak_Heap* heap() { return heap_.heap(); }
  TestHeap& testHeap() { return heap_; }
  const int32_t* const* table() const { return sctbl_.rows; }
  const int32_t* inv15() const { return tbl_.invTable15; }
  const int32_t* const* area() const { return areaRows_; }
  // Address of the integral sample at the window's upper left corner, to which table offsets are
  // added. Nothing is range checked: the caller keeps x and y small enough for the whole window to
  // lie in the image.
  const uint32_t* window(int32_t x, int32_t y) const {
    return image32_.sum + ptrdiff_t{y} * image32_.gridStride + x;
  }

  // Constructs c afresh without releasing what it held, so an instance used before has to be
  // cleared first. The type stays the one the constructor chose; a test that needs another type
  // must set it between construct and load, and so cannot use bind. areaTable is set even after a
  // refused load, so the caller has to look at the returned code.
  QelResult bind(qel_kst_tak_FaceFinderCascadeData* c, const CascadeTables& tables) {
    qel_kst_tak_construct_FaceFinderCascadeData(c, heap());
    const auto d = tables.descriptor();
    QelResult code = qel_kst_tak_FaceFinderCascadeData_loadCascade2(c, &d);
    c->areaTable = area();
    return code;
  }
  // Gives 0 for a rejected window, otherwise the rotation bit passed to the last evalStart. That
  // bit is 1 in most tests here, which lets them add results up as a count.
  int32_t eval(qel_kst_tak_FaceFinderCascadeData* c, int32_t x, int32_t y, int32_t f) {
    return qel_kst_tak_FaceFinderCascadeData_eval(c, window(x, y), f, table(), inv15());
  }

 private:
  // Declared first and so destroyed last, after the members that hold blocks from it.
  TestHeap heap_;
  qel_kst_tak_FaceFinderImage32 image32_{};
  qel_kst_tak_FaceFinderScTbl sctbl_{};
  qel_kst_tak_FaceFinderTbl tbl_{};
  int32_t areaData_[20][20] = {};
  // Points into areaData_ of the same object, so a copied harness would still refer to the rows of
  // its source.
  const int32_t* areaRows_[20] = {};
};

// Adds the pixels one by one, without an integral image, so that a mistake in corner offsets
// cannot repeat itself in the reference. The right and lower ends are exclusive, and an empty
// rectangle gives 0.
int64_t pixelSum(const GreyImage& img, int32_t x, int32_t y, int32_t w, int32_t h) {
  int64_t s = 0;
  for (int32_t yy = y; yy < y + h; ++yy) {
    for (int32_t xx = x; xx < x + w; ++xx) s += img.at(xx, yy);
  }
  return s;
}

// Exact reference of a cascade on the upright window at (wx, wy): a weak
// classifier compares the rectangle difference per unit area with
// thr x f / 2^18; at exact equality a compiled stage (index < split) takes
// the "above" value and a model-data stage the other.  With `stopAt` the
// evaluation ends before that stage's threshold test and `score` holds the
// stage's score.
struct Verdict {
  // With `stopAt`, true means only that the window reached that stage, since the stage's own test
  // has not been made.
  bool accepted;
  // Weak classifiers that met exact equality, counted up to the stage where the evaluation ended.
  int32_t ties;
  int64_t score;
};
Verdict reference(const CascadeTables& c, bool carry, const GreyImage& img, int32_t wx, int32_t wy,
                  int32_t f, int32_t split, int32_t stopAt = -1) {
  // 64 bits throughout: a threshold of 3840 with f = 4032 and an area of 256 already gives a
  // product near 3.96 billion, past the range of int32_t.
  int64_t score = 0;
  int32_t ties = 0;
  const auto& stages = c.model();
  for (size_t i = 0; i < stages.size(); ++i) {
    const Stage& s = stages[i];
    // A plain stage is judged on its own weak classifiers. A carry stage starts from the value
    // that the stage before it left in the score.
    if (!carry) score = 0;
    for (const Weak& w : s.weaks) {
      const int64_t diff = pixelSum(img, wx + w.rect1[0], wy + w.rect1[1], w.rect1[2], w.rect1[3]) -
                           pixelSum(img, wx + w.rect2[0], wy + w.rect2[1], w.rect2[2], w.rect2[3]);
      // Both sides are multiplied out so that no division rounds. For a 2 by 2 rectangle with
      // threshold 128 and f = 640 the right side is 327680; a difference of 1 gives 262144 and is
      // not above, a difference of 2 gives 524288 and is. Only the first rectangle's area enters,
      // so both rectangles of a classifier need the same area.
      const int64_t lhs = diff * 262144;
      const int64_t rhs = int64_t{w.threshold} * f * w.rect1[2] * w.rect1[3];
      bool above = lhs > rhs;
      // The strict comparison above has already chosen the model-data answer for a tie; only a
      // compiled stage changes it.
      if (lhs == rhs) {
        ++ties;
        above = int32_t(i) < split;
      }
      score += above ? w.above : w.notAbove;
    }
    // Leaves before the threshold is read and before the carry replaces the score, so
    // randomCascade can ask for the score of a stage whose threshold is not chosen yet.
    if (int32_t(i) == stopAt) return {true, ties, score};
    if (carry) {
      // A score equal to the threshold passes. What moves on to the next stage is not the score
      // itself but one of two fixed values, chosen by whether it exceeded carrySplit.
      if (score < s.threshold) return {false, ties, score};
      score = score > s.carrySplit ? s.carryHigh : s.carryLow;
    } else if (score < s.carryHigh) {
      return {false, ties, score};
    }
  }
  return {true, ties, score};
}

// Random rectangles of power-of-two sides, so that 32768 / area is exact
// and thresholds that are multiples of 128 compile without truncation: then
// both forms agree with the exact reference except at equality.
Weak randomWeak(std::mt19937& rng) {
  // The largest area is 16 x 16 = 256, which still divides 32768 exactly and gives 128.
  static const int8_t kSides[] = {1, 2, 4, 8, 16};
  Weak w{};
  const int8_t sw = kSides[rng() % 5], sh = kSides[rng() % 5];
  // The origin is at most 19 - side, so origin plus side stays within 19, the last index of the 20
  // by 20 offset table. A side of 16 leaves origins 0 to 3.
  w.rect1[0] = int8_t(rng() % (20 - sw)), w.rect1[1] = int8_t(rng() % (20 - sh));
  w.rect2[0] = int8_t(rng() % (20 - sw)), w.rect2[1] = int8_t(rng() % (20 - sh));
  // Both rectangles share their sides, because the reference and the per-area comparison use a
  // single area for the two.
  w.rect1[2] = w.rect2[2] = sw;
  w.rect1[3] = w.rect2[3] = sh;
  // Multiples of 128 from -3840 to 3840.
  w.threshold = 128 * (int32_t(rng() % 61) - 30);
  w.above = int32_t(rng() % 2001) - 1000;
  w.notAbove = int32_t(rng() % 2001) - 1000;
  // Some thresholds of 0 make ties likely on flat patches.
  if (rng() % 4 == 0) w.threshold = 0;
  return w;
}

// Upper left corner of a window and the factor f that the thresholds are multiplied with.
struct Sample {
  int32_t x, y, f;
};

// Builds stage by stage, setting each stage threshold at the 30th
// percentile of the scores of the windows that reach it, so that every
// stage both passes and rejects windows.
CascadeTables randomCascade(std::mt19937& rng, const GreyImage& img,
                            const std::vector<Sample>& samples, bool carry, int32_t stageCount) {
  // Thresholds cannot be picked in advance, as random weak classifiers could then let everything
  // or nothing through. Each new stage is scored on the windows that survive the stages before it,
  // and its limit is taken from those scores.
  std::vector<Stage> stages;
  for (int32_t k = 0; k < stageCount; ++k) {
    // The leading 0 only holds the place of the threshold until the scores are known.
    Stage s{
        0, int32_t(rng() % 401) - 200, int32_t(rng() % 601) - 300, int32_t(rng() % 601) - 300, {}};
    const int32_t weaks = 1 + int32_t(rng() % 6);
    for (int32_t i = 0; i < weaks; ++i) s.weaks.push_back(randomWeak(rng));
    stages.push_back(s);
    // Scores of the new stage for the windows that reach it.
    const CascadeTables sofar(stages);
    std::vector<int64_t> scores;
    for (const Sample& p : samples) {
      // Stages before k run with their final limits and stage k stops short of its test, so
      // accepted is false only for windows an earlier stage threw out. Split 0 resolves ties as
      // the model-data path does.
      const Verdict v = reference(sofar, carry, img, p.x, p.y, p.f, 0, k);
      if (v.accepted) scores.push_back(v.score);
    }
    std::sort(scores.begin(), scores.end());
    // With 600 scores this is sorted entry 180, so at most 180 windows fall strictly below it and
    // are rejected; windows equal to it pass. If no window reached the stage, 0 is used, as there
    // is no entry to read.
    const int32_t cut = scores.empty() ? 0 : int32_t(scores[scores.size() * 3 / 10]);
    if (carry) {
      stages.back().threshold = cut;
    } else {
      stages.back().carryHigh = cut;
    }
  }
  // Built once more from the stages, since the table set made inside the loop was created before
  // the last limit was filled in.
  return CascadeTables(stages);
}

// Compiled words of the first k stages.
int32_t compiledWords(const CascadeTables& c, int32_t k, bool carry) {
  // A weak classifier takes 12 words, and a stage end takes 5 with carry or 2 without. Two carry
  // stages with one and two weak classifiers need 12 + 5 + 24 + 5 = 46 words.
  int32_t words = 0;
  for (int32_t i = 0; i < k; ++i)
    words += 12 * int32_t(c.model()[i].weaks.size()) + (carry ? 5 : 2);
  return words;
}

TEST(Cascade, CompiledAndModelPathsMatchTheReferenceForEverySplit) {
  // The fixed seed makes the image, the samples and the cascades repeat from run to run, so a
  // failure can be reproduced.
  std::mt19937 rng(21);
  GreyImage img(64, 48);
  // Smooth blobs and noise, with some flat patches for ties.
  for (int32_t y = 0; y < 48; ++y) {
    for (int32_t x = 0; x < 64; ++x) {
      // The flat patches are 8 by 8 blocks of value 90. Elsewhere the value lies between 60 and
      // 178, so the cast to 8 bits does not wrap.
      img.at(x, y) =
          (x / 8 + y / 8) % 3 == 0 ? 90 : uint8_t(60 + (x * 3 + y * 5) % 80 + rng() % 40);
    }
  }
  Harness h(img);
  // Taken once the harness has its own blocks. The comparison at the end then exposes a compiled
  // part that was rebuilt for a new split without the old one being freed.
  const uint32_t free0 = h.testHeap().largestBlock();
  std::vector<Sample> samples;
  for (int32_t n = 0; n < 600; ++n) {
    // Origins reach 44 and 28, so a span of 20 ends at 64 and 48, the image size. The factor runs
    // from 256 to 4032 in steps of 64.
    samples.push_back({int32_t(rng() % 45), int32_t(rng() % 29), 64 * (4 + int32_t(rng() % 60))});
  }
  for (bool carry : {true, false}) {
    for (int32_t trial = 0; trial < 4; ++trial) {
      const int32_t stageCount = 6;
      const CascadeTables tables = randomCascade(rng, img, samples, carry, stageCount);
      qel_kst_tak_FaceFinderCascadeData c;
      qel_kst_tak_construct_FaceFinderCascadeData(&c, h.heap());
      // Set before loading, because the load already sizes the compiled part, and the words per
      // stage depend on the type.
      c.cascadeType = carry ? QEL_CASCADE_TYPE_CARRY : QEL_CASCADE_TYPE_PLAIN;
      const auto d = tables.descriptor();
      ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_loadCascade2(&c, &d), QEL_OK);
      c.areaTable = h.area();
      int32_t accepted = 0, ties = 0;
      // Ends at five compiled stages of six, since the last stage is always evaluated from the
      // model data.
      for (int32_t split = 0; split < stageCount; ++split) {
        SCOPED_TRACE(testing::Message()
                     << "carry " << carry << " trial " << trial << " split " << split);
        // The budget is exactly what the first `split` stages need, so that many fit and the next
        // one does not.
        ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_setFastMaxLength(
                      &c, compiledWords(tables, split, carry)),
                  QEL_OK);
        ASSERT_EQ(c.fastStages, split);
        ASSERT_EQ(c.fastWords, compiledWords(tables, split, carry));
        // Needed after each budget change: the change drops the compiled code, and evalStart
        // builds it again for the new split.
        ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_evalStart(&c, h.table(), h.inv15(), 1, 1),
                  QEL_OK);
        for (const Sample& p : samples) {
          const Verdict v = reference(tables, carry, img, p.x, p.y, p.f, split);
          ASSERT_EQ(h.eval(&c, p.x, p.y, p.f), v.accepted ? 1 : 0) << p.x << "," << p.y;
          accepted += v.accepted;
          ties += v.ties;
        }
      }
      // The cascades accept some windows and reject others at every stage.
      EXPECT_GT(accepted, 0);
      // The count runs over all six splits, so 6 x 600 = 3600 would mean that nothing was ever
      // rejected.
      EXPECT_LT(accepted, stageCount * int32_t(samples.size()));
      qel_kst_tak_FaceFinderCascadeData_clear(&c);
    }
  }
  EXPECT_EQ(h.testHeap().largestBlock(), free0);
}

TEST(Cascade, ExactEqualityTakesAboveWhenCompiledAndNotAboveFromTheModel) {
  GreyImage img(40, 40);
  for (int32_t y = 0; y < 40; ++y) {
    for (int32_t x = 0; x < 40; ++x) img.at(x, y) = x < 20 ? 100 : 50;
  }
  Harness h(img);
  [[maybe_unused]] const uint32_t free0 = h.testHeap().largestBlock();
  // Feature 0 on a flat window against threshold 0: exact equality.  The
  // value above it passes the stage, the other does not.
  const CascadeTables tables(
      {Stage{10, 0, 0, 0, {Weak{{0, 0, 4, 4}, {8, 8, 4, 4}, 0, 10, -10}}},
       Stage{INT32_MIN, 0, 0, 0, {Weak{{0, 0, 1, 1}, {0, 0, 1, 1}, 0, 0, 0}}}});
  qel_kst_tak_FaceFinderCascadeData c;
  ASSERT_EQ(h.bind(&c, tables), QEL_OK);
  // The second stage is there so that the first may be compiled, as the last stage never is. Its
  // threshold INT32_MIN lets any score through, which leaves the decision to stage 0.
  EXPECT_EQ(c.fastStages, 1);
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_evalStart(&c, h.table(), h.inv15(), 1, 1), QEL_OK);
  // All columns of this window lie in the part of value 100, so both 4 by 4 rectangles sum to 1600
  // and the difference is 0. Compiled, the tie scores 10, which just meets the threshold of 10.
  EXPECT_EQ(h.eval(&c, 0, 0, 640), 1);
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_setFastMaxLength(&c, 0), QEL_OK);
  EXPECT_EQ(c.fastStages, 0);
  EXPECT_EQ(c.fastCode, nullptr);
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_evalStart(&c, h.table(), h.inv15(), 1, 1), QEL_OK);
  // Same window and tables, but now the tie scores -10 and stage 0 rejects.
  EXPECT_EQ(h.eval(&c, 0, 0, 640), 0);
  qel_kst_tak_FaceFinderCascadeData_clear(&c);
}

TEST(Cascade, FastPartSizing) {
  GreyImage img(30, 30);
  Harness h(img);
  const uint32_t free0 = h.testHeap().largestBlock();
  std::vector<Stage> stages;
  // Stage k gets k + 1 weak classifiers, so each stage has a different compiled size and a wrong
  // count shows in the word total.
  for (int32_t k = 0; k < 5; ++k) {
    stages.push_back(
        Stage{INT32_MIN, 0, 0, 0,
              std::vector<Weak>(size_t(k + 1), Weak{{0, 0, 2, 2}, {2, 2, 2, 2}, 0, 1, 0})});
  }
  const CascadeTables tables(stages);
  qel_kst_tak_FaceFinderCascadeData c;
  ASSERT_EQ(h.bind(&c, tables), QEL_OK);
  EXPECT_EQ(c.fastMaxLength, QEL_CASCADE_FAST_MAX_LENGTH);
  EXPECT_EQ(c.fastStages, 4);  // never the last stage
  // 120 words for ten weak classifiers and 20 for four stage ends, 140 in all.
  EXPECT_EQ(c.fastWords, 12 * (1 + 2 + 3 + 4) + 4 * 5);
  for (const auto& [budget, fast] :
       {std::pair{16, 0}, std::pair{17, 1}, std::pair{45, 1}, std::pair{46, 2}, std::pair{-1, 0}}) {
    // Only whole stages are taken. The first needs 17 words and the first two need 46, so 16 gives
    // none, 45 still gives one, and a negative budget counts as no room.
    EXPECT_EQ(qel_kst_tak_FaceFinderCascadeData_setFastMaxLength(&c, budget), QEL_OK);
    EXPECT_EQ(c.fastStages, fast) << budget;
  }
  // A budget change drops the compiled part; the next evalStart builds it.
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_setFastMaxLength(&c, 2048), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_evalStart(&c, h.table(), h.inv15(), 1, 1), QEL_OK);
  EXPECT_NE(c.fastCode, nullptr);
  EXPECT_EQ(h.eval(&c, 3, 3, 640), 1);
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeData_clearTmpBuffer(&c), QEL_OK);
  EXPECT_EQ(c.fastCode, nullptr);
  EXPECT_EQ(h.eval(&c, 3, 3, 640), 1);  // all stages from the model data
  qel_kst_tak_FaceFinderCascadeData_clear(&c);

  // A single stage is evaluated entirely from the model data.
  const CascadeTables single = detecttest::acceptAll();
  ASSERT_EQ(h.bind(&c, single), QEL_OK);
  EXPECT_EQ(c.fastStages, 0);
  EXPECT_EQ(c.fastWords, 0);
  // Mirrored, the quarter turn to the left reads the upright table plainly.
  c.mirrored = 1;
  // mirrored has to be set before this call, which works out `flipped` from it and the rotation
  // bit.
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_evalStart(&c, h.table(), h.inv15(), 1, 2), QEL_OK);
  // The corner formula changes sign when exactly one side of a rectangle runs backwards on the
  // grid. A quarter turn reverses one side and mirroring reverses it back, so no sign change is
  // left.
  EXPECT_EQ(c.flipped, 0);
  EXPECT_EQ(c.fastCode, nullptr);
  EXPECT_EQ(h.eval(&c, 0, 0, 640), 2);  // the rotation bit of evalStart
  qel_kst_tak_FaceFinderCascadeData_clear(&c);

  // A cascade type other than 3 or 4 gets no compiled part.
  qel_kst_tak_construct_FaceFinderCascadeData(&c, h.heap());
  c.cascadeType = 5;
  const auto d = tables.descriptor();
  // The type is rejected when the compiled part is sized, and setFastMaxLength below reports the
  // same code for the same reason.
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeData_loadCascade2(&c, &d), QEL_ERROR_GENERAL);
  EXPECT_EQ(c.fastStages, 0);
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeData_setFastMaxLength(&c, 2048), QEL_ERROR_GENERAL);
  qel_kst_tak_FaceFinderCascadeData_clear(&c);
  EXPECT_EQ(h.testHeap().largestBlock(), free0);
}

TEST(Cascade, ARejectedWindowReadsNoLaterStage) {
  GreyImage img(30, 30);
  Harness h(img);
  [[maybe_unused]] const uint32_t free0 = h.testHeap().largestBlock();
  // Stage 0 rejects everything; stage 1's node words and rectangles lie on
  // 8-byte boundaries, so they can be poisoned for the sanitizer.
  CascadeTables tables(
      {Stage{INT32_MAX, 0, 0, 0, {Weak{{0, 0, 2, 2}, {2, 2, 2, 2}, 0, 1, 0}}},
       Stage{INT32_MIN, 0, 0, 0, std::vector<Weak>(4, Weak{{0, 0, 2, 2}, {2, 2, 2, 2}, 0, 1, 0})}});
  // A stage record is three words long, so word 3 is where stage 1's block starts in the node
  // words. The sanitizer tracks memory in units of 8 bytes, so an even word index is needed for
  // the poison to begin exactly there.
  ASSERT_EQ(tables.stages()[3] % 2, 0);
  // Budget 0 rejects in the model-data path, 2048 in the compiled stage 0; both have to stop
  // before stage 1.
  for (int32_t budget : {0, 2048}) {
    qel_kst_tak_FaceFinderCascadeData c;
    ASSERT_EQ(h.bind(&c, tables), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_setFastMaxLength(&c, budget), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_evalStart(&c, h.table(), h.inv15(), 1, 1), QEL_OK);
    int32_t* later = tables.nodes().data() + tables.stages()[3];
    const size_t laterBytes = 4 * (tables.nodes().size() - size_t(tables.stages()[3]));
    // Stage 0 has one weak classifier with two rectangles of 4 bytes each. The next 32 bytes are
    // the eight rectangles of stage 1.
    int8_t* laterRects = tables.rects().data() + 8;
    // Done only after loading and evalStart, because the checks made on loading look at the tables
    // of later stages too.
    DETECT_POISON(later, laterBytes);
    DETECT_POISON(laterRects, 32);
    for (int32_t y = 0; y < 10; ++y) EXPECT_EQ(h.eval(&c, 2, y, 640), 0);
    // Must be undone before the next round, whose load reads the same arrays again, and before the
    // vectors release them.
    DETECT_UNPOISON(later, laterBytes);
    DETECT_UNPOISON(laterRects, 32);
    qel_kst_tak_FaceFinderCascadeData_clear(&c);
  }
}

TEST(Cascade, BlobLoadingReadsThreeWordsPerStage) {
  std::mt19937 rng(4);
  GreyImage img(50, 50);
  img.fillRandom(rng);
  Harness h(img);
  const uint32_t free0 = h.testHeap().largestBlock();
  std::vector<Stage> stages;
  for (int32_t k = 0; k < 4; ++k) {
    // Thresholds between -300 and -101 are low enough for some windows to pass all four stages and
    // high enough to reject others, which the counts below require.
    Stage s{int32_t(rng() % 200) - 300, 0, 50, -50, {}};
    for (int32_t i = 0; i < 3; ++i) s.weaks.push_back(randomWeak(rng));
    stages.push_back(s);
  }
  const CascadeTables tables(stages);
  qel_kst_tak_FaceFinderCascadeData fromDesc, borrowed, copied;
  ASSERT_EQ(h.bind(&fromDesc, tables), QEL_OK);
  std::vector<int32_t> blob = tables.blob();
  qel_kst_tak_construct_FaceFinderCascadeData(&borrowed, h.heap());
  qel_kst_tak_construct_FaceFinderCascadeData(&copied, h.heap());
  ASSERT_EQ(
      qel_kst_tak_FaceFinderCascadeData_loadCascade(&borrowed, blob.data(), tables.blobBytes(), 1),
      QEL_OK);
  ASSERT_EQ(
      qel_kst_tak_FaceFinderCascadeData_loadCascade(&copied, blob.data(), tables.blobBytes(), 0),
      QEL_OK);
  EXPECT_EQ(borrowed.borrowed, 1);
  // The stage records follow four header words, and a borrowing instance points straight at them
  // in the caller's blob.
  EXPECT_EQ(borrowed.stages, blob.data() + 4);
  EXPECT_EQ(copied.borrowed, 0);
  EXPECT_NE(copied.stages, blob.data() + 4);
  EXPECT_EQ(copied.stageCount, 4);
  EXPECT_EQ(copied.nodeWordCount, int32_t(tables.nodes().size()));
  // The copy does not depend on the blob any more.
  std::vector<int32_t> kept = blob;
  std::fill(blob.begin(), blob.end(), 0);
  // The borrowed instance is left out, since its stages now point at zeroed words.
  for (auto* c : {&fromDesc, &copied}) {
    // Loading from a blob does not supply the area table, so it has to be set before evaluation,
    // as bind does for a descriptor.
    c->areaTable = h.area();
    ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_evalStart(c, h.table(), h.inv15(), 1, 1), QEL_OK);
  }
  int32_t accepted = 0;
  for (int32_t n = 0; n < 300; ++n) {
    const int32_t x = int32_t(rng() % 31), y = int32_t(rng() % 31),
                  f = 64 * int32_t(1 + rng() % 70);
    const int32_t r = h.eval(&fromDesc, x, y, f);
    ASSERT_EQ(h.eval(&copied, x, y, f), r);
    accepted += r;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 300);
  // Clearing a borrowing instance must leave the blob alone: the vector still owns that memory and
  // is filled again below.
  qel_kst_tak_FaceFinderCascadeData_clear(&borrowed);
  qel_kst_tak_FaceFinderCascadeData_clear(&copied);
  qel_kst_tak_FaceFinderCascadeData_clear(&fromDesc);

  // Short, negative-count and misaligned blobs are refused.
  blob = kept;
  qel_kst_tak_FaceFinderCascadeData c;
  qel_kst_tak_construct_FaceFinderCascadeData(&c, h.heap());
  EXPECT_EQ(
      qel_kst_tak_FaceFinderCascadeData_loadCascade(&c, blob.data(), tables.blobBytes() - 1, 0),
      QEL_ERROR_PARAM);
  // 12 bytes do not even hold the four header words.
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeData_loadCascade(&c, blob.data(), 12, 0), QEL_ERROR_PARAM);
  std::vector<uint8_t> shifted(tables.blobBytes() + 1);
  // One byte past an aligned start, the words cannot be used in place, so borrowing is refused.
  // Copying still works, because the bytes are moved to an aligned heap block.
  std::memcpy(shifted.data() + 1, blob.data(), tables.blobBytes());
  EXPECT_EQ(
      qel_kst_tak_FaceFinderCascadeData_loadCascade(&c, shifted.data() + 1, tables.blobBytes(), 1),
      QEL_ERROR_PARAM);
  EXPECT_EQ(
      qel_kst_tak_FaceFinderCascadeData_loadCascade(&c, shifted.data() + 1, tables.blobBytes(), 0),
      QEL_OK);
  qel_kst_tak_FaceFinderCascadeData_clear(&c);
  // The header is checked before any table is reached through it: a negative count is refused, and
  // so is a count of 1000, which asks for more than the blob holds.
  blob[1] = -1;
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeData_loadCascade(&c, blob.data(), tables.blobBytes(), 0),
            QEL_ERROR_PARAM);
  blob[1] = 1000;
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeData_loadCascade(&c, blob.data(), tables.blobBytes(), 0),
            QEL_ERROR_PARAM);
  // Allocation failure of a copy.
  TestHeap tiny(64);
  qel_kst_tak_construct_FaceFinderCascadeData(&c, tiny.heap());
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeData_loadCascade(&c, kept.data(), tables.blobBytes(), 0),
            QEL_ERROR_MALLOC);
  // A failed copy leaves the instance unbound and holding no memory, so it can be dropped without
  // a clear.
  EXPECT_EQ(c.stages, nullptr);
  EXPECT_TRUE(tiny.allReturned());
  EXPECT_EQ(h.testHeap().largestBlock(), free0);
}

TEST(Cascade, InconsistentTablesAreRefused) {
  GreyImage img(30, 30);
  Harness h(img);
  const uint32_t free0 = h.testHeap().largestBlock();
  const Weak ok{{0, 0, 2, 2}, {2, 2, 2, 2}, 0, 1, 0};
  struct Case {
    const char* what;
    // A lambda without captures converts to this plain function pointer, which lets the cases sit
    // in a simple array.
    void (*spoil)(CascadeTables&);
  } cases[] = {
      {"rectangle past the window", [](CascadeTables& t) { t.rects()[0] = 18; }},
      {"negative side", [](CascadeTables& t) { t.rects()[6] = -1; }},
      {"stage block past the nodes", [](CascadeTables& t) { t.stages()[3] += 3000; }},
      {"block not whole classifiers", [](CascadeTables& t) { t.stages()[3] -= 1; }},
      {"header past the rectangles", [](CascadeTables& t) { t.nodes()[0] = 4000; }},
      {"negative start", [](CascadeTables& t) { t.stages()[0] = -3; }},
  };
  // The values just break a limit where they can: x = 18 with a side of 2 ends at 20, one past the
  // last table index 19, and moving a block start by one word leaves a length that is no multiple
  // of a classifier.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Built anew for each case, since spoil changes the tables in place.
    CascadeTables tables({Stage{0, 0, 0, 0, {ok, ok}}, Stage{0, 0, 0, 0, {ok}}});
    k.spoil(tables);
    qel_kst_tak_FaceFinderCascadeData c;
    EXPECT_EQ(h.bind(&c, tables), QEL_ERROR_PARAM);
    // A refused load must leave nothing bound. evalStart then reports the state, and eval rejects
    // the window without touching the bad tables.
    EXPECT_EQ(c.stages, nullptr);
    EXPECT_EQ(qel_kst_tak_FaceFinderCascadeData_evalStart(&c, h.table(), h.inv15(), 1, 1),
              QEL_ERROR_STATE);
    EXPECT_EQ(h.eval(&c, 0, 0, 640), 0);
    qel_kst_tak_FaceFinderCascadeData_clear(&c);
    std::vector<int32_t> blob = tables.blob();
    qel_kst_tak_construct_FaceFinderCascadeData(&c, h.heap());
    // The same spoiled tables go through the blob loader. The instance is not cleared afterwards,
    // so the heap comparison at the end also covers the block taken for the refused copy.
    EXPECT_EQ(qel_kst_tak_FaceFinderCascadeData_loadCascade(&c, blob.data(), tables.blobBytes(), 0),
              QEL_ERROR_PARAM);
  }
  // A rotation bit other than 1, 2, 4, 8.
  qel_kst_tak_FaceFinderCascadeData c;
  const CascadeTables all = detecttest::acceptAll();
  ASSERT_EQ(h.bind(&c, all), QEL_OK);
  // Neither no bit, two bits together, nor a bit beyond the four rotations is accepted.
  for (int32_t bit : {0, 3, 16, -1}) {
    EXPECT_EQ(qel_kst_tak_FaceFinderCascadeData_evalStart(&c, h.table(), h.inv15(), 1, bit),
              QEL_ERROR_GENERAL);
  }
  qel_kst_tak_FaceFinderCascadeData_clear(&c);
  EXPECT_EQ(h.testHeap().largestBlock(), free0);
}

TEST(ScaledOffsetTable, EntriesForEveryOrientation) {
  TestHeap heap;
  qel_kst_tak_FaceFinderScTbl t;
  qel_kst_tak_construct_FaceFinderScTbl(&t, heap.heap());
  // Size -1 marks a table without storage, which is why setScale refuses to work until init has
  // succeeded.
  EXPECT_EQ(t.size, -1);
  EXPECT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&t, 100, kOne, 1), QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_FaceFinderScTbl_init(&t, 0), QEL_ERROR_PARAM);
  ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_init(&t, 20), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&t, 100, kOne, 1), QEL_OK);
  for (int32_t y = 0; y < 20; ++y) {
    for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(t.rows[y][x], x + y * 100);
  }
  // About 1.377 with 15 fractional bits, so that rounding matters: S(3) = (135369 + 16384) >> 15 =
  // 4. S(19) is 26, well below the stride, so a column offset cannot run into the next row.
  const int32_t scale = 45123, stride = 77, n = 20;
  const auto S = [&](int32_t k) { return (k * scale + 16384) >> 15; };
  for (int32_t o : {1, 2, 4, 8}) {
    ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&t, stride, scale, o), QEL_OK);
    for (int32_t y = 0; y < n; ++y) {
      for (int32_t x = 0; x < n; ++x) {
        int32_t expected = 0;
        // Orientation 2 exchanges the axes, 4 reverses both, and 8 does both. Positions are
        // reversed before scaling, as n - 1 - x, so each entry is still the rounding of a whole
        // position and none is negative.
        switch (o) {
          case 1:
            expected = S(x) + S(y) * stride;
            break;
          case 2:
            expected = S(y) + S(x) * stride;
            break;
          case 4:
            expected = S(n - 1 - x) + S(n - 1 - y) * stride;
            break;
          default:
            expected = S(n - 1 - y) + S(n - 1 - x) * stride;
            break;
        }
        ASSERT_EQ(t.rows[y][x], expected) << o << " " << x << "," << y;
      }
    }
  }
  // Kept to show that a refused orientation leaves all 400 entries as they were, rather than half
  // rewritten.
  const std::vector<int32_t> before(t.data, t.data + 400);
  EXPECT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&t, stride, scale, 3), QEL_ERROR_UNSUPPORTED);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), t.data));
  EXPECT_EQ(qel_kst_tak_destruct_FaceFinderScTbl(&t), QEL_OK);
  EXPECT_EQ(t.rows, nullptr);
  EXPECT_TRUE(heap.allReturned());
}

}  // namespace
