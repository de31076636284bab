// The face finder's scan schedule: window sizes, sampling steps, tiles and
// their order, the factors, the size range, refusals of degenerate sizes and
// schedules, and the helpers the schedule is built from.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "face/detect/FaceFinderSchedule.h"
#include "face/detect/FaceFinderUtil.h"
#include "tests/face/detect/FaceFinderTestSupport.h"

namespace {

using facetest::TestHeap;
using facetest::TestImage;

// Checks the face finder's scan schedule against values worked out by hand. Most tests set options
// on a fresh finder, read the schedule through scheduleOf or through init, and compare sizes,
// sampling steps, scan steps and tiles entry by entry. Others drive start, process and detect to
// see how empty, faulty or missing schedules are reported. The fixture builds the finder on its
// own heap and requires every block back at the end, so each test also checks for leaks. The last
// tests call the sorting, rectangle, integral image and find helpers directly.
struct Schedule {
  // Parallel arrays: entry i of each one, and of rects, describes scan step i.
  std::vector<int32_t> sizes, shrinks, steps;
  std::vector<RectInt32> rects;
};

// Asks for the step count first and sizes the four arrays to it, because calcParameters gets bare
// pointers and no capacity. The finder is const, so this works before init and leaves a schedule
// already bound to the finder as it was.
Schedule scheduleOf(const qel_kst_tak_FaceFinder& finder, int32_t w, int32_t h) {
  int32_t count = 0;
  EXPECT_EQ(qel_kst_tak_FaceFinder_calcSplitNum(&finder, w, h, &count), QEL_OK);
  Schedule s;
  s.sizes.resize(count), s.shrinks.resize(count), s.steps.resize(count), s.rects.resize(count);
  EXPECT_EQ(qel_kst_tak_FaceFinder_calcParameters(&finder, w, h, s.sizes.data(), s.shrinks.data(),
                                                  s.steps.data(), s.rects.data()),
            QEL_OK);
  return s;
}

bool sameRect(const RectInt32& a, const RectInt32& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { qel_kst_tak_construct_FaceFinder(&finder_, heap_.heap()); }
  // The destructor has to run before the heap check, or blocks the finder still holds would count
  // as leaks.
  void TearDown() override {
    qel_kst_tak_destruct_FaceFinder(&finder_);
    EXPECT_TRUE(heap_.allFree());
  }
  TestHeap heap_{8 << 20};
  // A plain struct with no valid state until SetUp constructs it on heap_.
  qel_kst_tak_FaceFinder finder_;
};

// The engine's settings on a 1920 x 1080 frame: 22 window sizes; the two
// smallest, at sampling step 2, in four tiles each; 28 steps from sampling
// step 32 down to 2, tiles left to right, then top to bottom, larger windows
// first within a tile.
TEST_F(ScheduleTest, EngineScheduleOfA1080pFrame) {
  facetest::engineSettings(&finder_, 1920, 1080);
  const Schedule s = scheduleOf(finder_, 1920, 1080);
  // Each size is the one before times 28493 / 32768, rounded to nearest: 1080 gives 939.1, so 939,
  // and 816 gives 709.5, so 710. After 58 would come 50, which is below the minimum of 54, so the
  // series ends.
  const int32_t sizes[] = {1080, 939, 816, 710, 617, 537, 467, 406, 353, 307, 267,
                           232,  202, 176, 153, 133, 116, 101, 88,  77,  67,  58};
  // The largest power of two that still leaves the 19-sample base window: 617 / 32 is 19.3, so 32
  // holds, but 537 / 32 is only 16.8, so 537 drops to 16.
  const int32_t shrinkOfSize[] = {32, 32, 32, 32, 32, 16, 16, 16, 16, 16, 8,
                                  8,  8,  8,  8,  4,  4,  4,  4,  4,  2,  2};
  std::vector<int32_t> sizeWant, shrinkWant;
  std::vector<RectInt32> rectWant;
  for (int32_t i = 0; i < 20; ++i) {
    sizeWant.push_back(sizes[i]);
    shrinkWant.push_back(shrinkOfSize[i]);
    rectWant.push_back({0, 0, 1920, 1080});
  }
  // Tiles of 960 x 540 widened by two base windows at step 2 (76 pixels).
  const RectInt32 tiles[] = {
      {0, 0, 1036, 616}, {0, 540, 1036, 1080}, {960, 0, 1920, 616}, {960, 540, 1920, 1080}};
  // The tile is the outer loop because both sizes of one tile come before the next tile. The left
  // edge is compared before the top, so both tiles at left 0 precede those at 960. The 76 pixels
  // of overlap exceed the larger window, 67, so a window that begins before the split still fits
  // in its tile.
  for (const RectInt32& tile : tiles) {
    for (const int32_t size : {67, 58}) {
      sizeWant.push_back(size);
      shrinkWant.push_back(2);
      rectWant.push_back(tile);
    }
  }
  // Fatal on a mismatch, since the loop below indexes 28 entries.
  ASSERT_EQ(s.sizes.size(), 28u);
  EXPECT_EQ(s.sizes, sizeWant);
  EXPECT_EQ(s.shrinks, shrinkWant);
  for (size_t i = 0; i < 28; ++i) {
    EXPECT_TRUE(sameRect(s.rects[i], rectWant[i])) << "step " << i;
    // The scan step is the window size times 3449 / 32768, rounded to nearest: 1080 gives 114 and
    // 58 gives 6.
    EXPECT_EQ(s.steps[i], (s.sizes[i] * 3449 + 16384) >> 15) << "step " << i;
  }
  int32_t minSize = 0, maxSize = 0;
  qel_kst_tak_FaceFinder_init(&finder_, 1920, 1080);
  EXPECT_EQ(qel_kst_tak_FaceFinder_getMinDetectSize(&finder_, &minSize), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceFinder_getMaxDetectSize(&finder_, &maxSize), QEL_OK);
  // This is the limit, not the smallest window scanned, which is 58.
  EXPECT_EQ(minSize, 54);
  EXPECT_EQ(maxSize, 1080);
  EXPECT_EQ(finder_.stepCount, 28);
}

// Without a minimum the sizes stop where one whole-image integral image would
// exceed 0x20000 cells: at 1080p the last size at sampling step 4.
TEST_F(ScheduleTest, DefaultMinimumIsBoundByMemory) {
  // At sampling step 4 the frame has 480 x 270 = 129600 samples, just under 0x20000 = 131072; at
  // step 2 it would have 518400. The last size that keeps step 4 is 77, as 77 / 4 is still at
  // least 19.
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder_, 1920, 1080), QEL_OK);
  int32_t minSize = 0, ratio = 0;
  EXPECT_EQ(qel_kst_tak_FaceFinder_getMinDetectSize(&finder_, &minSize), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceFinder_getMinDetectRatio(&finder_, &ratio), QEL_OK);
  // The ratio is the minimum size over the shorter frame side with 15 fraction bits, here 2336.
  EXPECT_EQ(ratio, (77 << 15) / 1080);
  EXPECT_EQ(minSize, 77);
  const Schedule s = scheduleOf(finder_, 1920, 1080);
  EXPECT_EQ(s.sizes.size(), 20u);
  EXPECT_EQ(s.sizes.back(), 77);
  // A set minimum size wins; the ratio query ignores it.
  qel_kst_tak_FaceFinder_setMinDetectSize(&finder_, 10);
  EXPECT_EQ(qel_kst_tak_FaceFinder_getMinDetectSize(&finder_, &minSize), QEL_OK);
  // The requested 10 is raised to the base window, 19.
  EXPECT_EQ(minSize, 19);
  EXPECT_EQ(qel_kst_tak_FaceFinder_getMinDetectRatio(&finder_, &ratio), QEL_OK);
  EXPECT_EQ(ratio, (77 << 15) / 1080);
}

TEST_F(ScheduleTest, FactorsByAccuracyAndOverrides) {
  // Factors carry 15 fraction bits, so 32768 stands for 1: 31208 makes each window about 5 percent
  // smaller than the last, 27307 about 17 percent.
  const int32_t scale[] = {31208, 29789, 28493, 28493, 28493, 27307};
  const int32_t step[] = {2587, 3449, 5174, 3449, 5174, 6036};
  for (int32_t a = 0; a < 6; ++a) {
    qel_kst_tak_FaceFinder_setAccuracy(&finder_, a);
    int32_t sf = 0, tf = 0;
    EXPECT_EQ(qel_kst_tak_FaceFinder_getScaleFactor(&finder_, &sf), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceFinder_getStepFactor(&finder_, &tf), QEL_OK);
    EXPECT_EQ(sf, scale[a]);
    EXPECT_EQ(tf, step[a]);
  }
  // 6 is one past the last accuracy. The query reports the state error and overwrites the -1 with
  // 0, so no stale factor is left behind.
  qel_kst_tak_FaceFinder_setAccuracy(&finder_, 6);
  int32_t sf = -1, count = 0;
  EXPECT_EQ(qel_kst_tak_FaceFinder_getScaleFactor(&finder_, &sf), QEL_ERROR_STATE);
  EXPECT_EQ(sf, 0);
  // Result codes are bit flags that can be combined, so only the state bit is tested.
  EXPECT_EQ(qel_kst_tak_FaceFinder_calcSplitNum(&finder_, 640, 480, &count) & QEL_ERROR_STATE,
            QEL_ERROR_STATE);
  EXPECT_EQ(count, 1);  // factor 0: the largest size alone
  // The accuracy is still 6 here; factors set explicitly take its place and clear the error.
  qel_kst_tak_FaceFinder_setFactor(&finder_, 30000, 4000);
  EXPECT_EQ(qel_kst_tak_FaceFinder_getScaleFactor(&finder_, &sf), QEL_OK);
  EXPECT_EQ(sf, 30000);
}

// Factors that would not make the window smaller end the size series
// instead of running forever.
TEST_F(ScheduleTest, AScaleFactorOfOneOrMoreEndsTheSeries) {
  // 32768 keeps the size and 40000 enlarges it. 32767 is below one, yet 480 times it is 479.99,
  // which rounds back to 480, so comparing the factor with one would not be enough to stop the
  // series.
  for (const int32_t factor : {32768, 40000, 32767}) {
    qel_kst_tak_FaceFinder_setFactor(&finder_, factor, 3449);
    int32_t count = 0;
    EXPECT_EQ(qel_kst_tak_FaceFinder_calcSplitNum(&finder_, 640, 480, &count), QEL_OK);
    EXPECT_GE(count, 1);
    // A strictly falling series of whole sizes from 480 has at most 480 members.
    EXPECT_LE(count, 480);
    EXPECT_EQ(qel_kst_tak_FaceFinder_init(&finder_, 640, 480), QEL_OK);
  }
}

TEST_F(ScheduleTest, AMaximumBelowTheBaseWindowGivesOneEmptyStep) {
  qel_kst_tak_FaceFinder_setMaxDetectSize(&finder_, 18);
  const Schedule s = scheduleOf(finder_, 640, 480);
  ASSERT_EQ(s.sizes.size(), 1u);
  // Size 0 marks a step with nothing to scan. There is still one step, so start and process need
  // no special case for an empty schedule.
  EXPECT_EQ(s.sizes[0], 0);
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder_, 640, 480), QEL_OK);
  TestImage img(640, 480);
  ASSERT_EQ(qel_kst_tak_FaceFinder_start(&finder_, img.image(), 0), QEL_OK);
  int32_t index = -1, more = -1;
  // The empty step succeeds and is counted, unlike the faulty steps of a caller's schedule, which
  // return a parameter error.
  EXPECT_EQ(qel_kst_tak_FaceFinder_process(&finder_, &index, &more), QEL_OK);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(index, 1);
}

TEST_F(ScheduleTest, SearchAreaAndMemoryPreference) {
  // Empty areas scan the whole image.
  for (const RectInt32 area :
       {RectInt32{0, 0, -1, -1}, RectInt32{50, 10, 50, 200}, RectInt32{10, 90, 300, 90}}) {
    qel_kst_tak_FaceFinder_setSearchArea(&finder_, &area);
    const Schedule s = scheduleOf(finder_, 640, 480);
    EXPECT_TRUE(sameRect(s.rects[0], RectInt32{0, 0, 640, 480}));
  }
  const RectInt32 area{100, 50, 300, 250};
  qel_kst_tak_FaceFinder_setSearchArea(&finder_, &area);
  const Schedule s = scheduleOf(finder_, 640, 480);
  EXPECT_EQ(s.sizes[0], 480);  // sizes follow the image, tiles the area
  for (size_t i = 0; i < s.sizes.size(); ++i) {
    EXPECT_EQ(s.rects[i].left, 100);
    EXPECT_EQ(s.rects[i].top, 50);
    // The area is widened to the right and below by two base windows of 19 samples, then clipped
    // to the image. At sampling step 2 that is 76 pixels: right 376 and bottom 326.
    EXPECT_EQ(s.rects[i].right, std::min(640, 300 + 38 * s.shrinks[i]));
    EXPECT_EQ(s.rects[i].bottom, std::min(480, 250 + 38 * s.shrinks[i]));
  }
  const RectInt32 none{0, 0, -1, -1};
  qel_kst_tak_FaceFinder_setSearchArea(&finder_, &none);

  // Tighter memory, more tiles; no preference, none.
  qel_kst_tak_FaceFinder_setMinDetectSize(&finder_, 19);
  int32_t counts[4] = {};
  for (int32_t pref = 0; pref < 4; ++pref) {
    qel_kst_tak_FaceFinder_setMemoryPreference(&finder_, pref);
    qel_kst_tak_FaceFinder_calcSplitNum(&finder_, 1280, 720, &counts[pref]);
  }
  EXPECT_EQ(counts[0], counts[1]);  // 0x400000 cells need no tiles at 720p
  EXPECT_LT(counts[1], counts[2]);
  EXPECT_LT(counts[2], counts[3]);
  qel_kst_tak_FaceFinder_setMemoryPreference(&finder_, 3);
  const Schedule tight = scheduleOf(finder_, 1280, 720);
  for (size_t i = 0; i < tight.sizes.size(); ++i) {
    const int64_t cells = int64_t((tight.rects[i].right - tight.rects[i].left) / tight.shrinks[i]) *
                          ((tight.rects[i].bottom - tight.rects[i].top) / tight.shrinks[i]);
    const int64_t margin = 38 + 1;
    // A tile of w x h samples within 0x8000, widened by m each way, has w * h + m * (w + h) + m *
    // m samples. The whole frame's sides stand in for w + h, and m is 39, one more than the
    // widening of 38. At sampling step 1 the bound is 32768 + 78000 + 1521 = 112289.
    const int64_t bound = 0x8000 + margin * (1280 + 720) / tight.shrinks[i] + margin * margin;
    EXPECT_LE(cells, bound) << "step " << i;
    if (i > 0) {
      EXPECT_GE(tight.shrinks[i - 1], tight.shrinks[i]);
    }
  }
}

// Sizes without pixels are refused; nothing is divided by zero.
TEST_F(ScheduleTest, FramesWithoutPixelsAreRefused) {
  for (const auto& wh : {std::pair{0, 0}, std::pair{640, 0}, std::pair{0, 480}, std::pair{-4, 9}}) {
    int32_t count = -1;
    EXPECT_EQ(qel_kst_tak_FaceFinder_init(&finder_, wh.first, wh.second), QEL_ERROR_PARAM);
    EXPECT_EQ(qel_kst_tak_FaceFinder_calcSplitNum(&finder_, wh.first, wh.second, &count),
              QEL_ERROR_PARAM);
    // Null arrays do no harm here because the size is refused before anything is written.
    EXPECT_EQ(qel_kst_tak_FaceFinder_calcParameters(&finder_, wh.first, wh.second, nullptr, nullptr,
                                                    nullptr, nullptr),
              QEL_ERROR_PARAM);
  }
  // A refused init leaves the finder unbound, with no size and no steps.
  EXPECT_EQ(finder_.width, -1);
  EXPECT_EQ(finder_.stepCount, 0);
  // Frames smaller than the base window: one empty step.
  int32_t count = 0;
  // The largest window follows the shorter side, so 18 rules out the base window however long the
  // other side is.
  EXPECT_EQ(qel_kst_tak_FaceFinder_calcSplitNum(&finder_, 18, 300, &count), QEL_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(qel_kst_tak_FaceFinder_init(&finder_, 1, 1), QEL_OK);
}

TEST_F(ScheduleTest, CallerSchedulesOfNoStepsAndBadStepsAreRefused) {
  int32_t sizes[3] = {40, 40, 40};
  EXPECT_EQ(qel_kst_tak_FaceFinder_setParameters(&finder_, 0, sizes, nullptr, nullptr, nullptr),
            QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceFinder_setParameters(&finder_, 3, nullptr, nullptr, nullptr, nullptr),
            QEL_ERROR_PARAM);
  // Neither refused call switches the finder over to a caller's schedule.
  EXPECT_EQ(finder_.externalSchedule, 0);

  // A window of 0 grid samples, a scan step of 0, a sampling step of 0.
  int32_t shrinks[3] = {64, 1, 0};
  int32_t steps[3] = {4, 0, 4};
  // The steps are not checked here or in init; process finds the fault when it reaches the step.
  // The rectangles may be null.
  ASSERT_EQ(qel_kst_tak_FaceFinder_setParameters(&finder_, 3, sizes, shrinks, steps, nullptr),
            QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder_, 64, 48), QEL_OK);
  // The finder keeps the caller's pointer rather than a copy, so the arrays must stay alive until
  // clear or destruct.
  EXPECT_EQ(finder_.scheduleSizes, sizes);  // init keeps a caller's schedule
  TestImage img(64, 48);
  img.noise(0, 0, 64, 48);
  ASSERT_EQ(qel_kst_tak_FaceFinder_start(&finder_, img.image(), 0), QEL_OK);
  for (int32_t i = 0; i < 3; ++i) {
    int32_t index = 0, more = 0;
    EXPECT_EQ(qel_kst_tak_FaceFinder_process(&finder_, &index, &more), QEL_ERROR_PARAM)
        << "step " << i;
    // A failed step still advances the index, so a caller's loop moves on and ends after the third
    // step.
    EXPECT_EQ(index, i + 1);
    EXPECT_EQ(more, i < 2 ? 1 : 0);
  }
  // detect ends at the first step that fails.
  EXPECT_EQ(qel_kst_tak_FaceFinder_detect(&finder_, img.image()), QEL_ERROR_PARAM);
  // The loop above left the index at 3, so 1 shows that detect began again at step 0 and stopped
  // there.
  EXPECT_EQ(finder_.stepIndex, 1);
  qel_kst_tak_FaceFinder_clear(&finder_);  // forgets the caller's arrays
  EXPECT_EQ(finder_.scheduleSizes, nullptr);
  EXPECT_EQ(sizes[0], 40);
}

TEST_F(ScheduleTest, StartAndProcessBeforeInitOrAfterClear) {
  TestImage img(64, 48);
  int32_t index = -1, more = -1;
  EXPECT_EQ(qel_kst_tak_FaceFinder_start(&finder_, img.image(), 3), QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_FaceFinder_process(&finder_, &index, &more), QEL_ERROR_STATE);
  // Both outputs are zeroed on failure, so a loop that runs while more is 1 ends.
  EXPECT_EQ(more, 0);
  EXPECT_EQ(index, 0);
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder_, 64, 48), QEL_OK);
  const int32_t count = finder_.stepCount;
  // The wrapped index expected below is 1 only when there are at least two steps.
  ASSERT_GT(count, 1);
  // An index past the end is brought back into range, count + 1 landing on step 1, while a
  // negative one is refused.
  EXPECT_EQ(qel_kst_tak_FaceFinder_start(&finder_, img.image(), count + 1), QEL_OK);
  EXPECT_EQ(finder_.stepIndex, 1);
  EXPECT_EQ(qel_kst_tak_FaceFinder_start(&finder_, img.image(), -1), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceFinder_start(&finder_, nullptr, 0), QEL_ERROR_PARAM);
  qel_kst_tak_FaceFinder_clear(&finder_);
  EXPECT_EQ(qel_kst_tak_FaceFinder_process(&finder_, &index, &more), QEL_ERROR_STATE);
  EXPECT_EQ(more, 0);
}

// Initialising for another size (or with other parameters) works the
// schedule out again: no tile of the old size survives.
TEST_F(ScheduleTest, ReinitForAnotherSizeRecomputesTheSchedule) {
  facetest::engineSettings(&finder_, 1920, 1080);
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder_, 1920, 1080), QEL_OK);
  EXPECT_EQ(finder_.stepCount, 28);
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder_, 640, 480), QEL_OK);
  // Worked out afresh from the same settings, to compare with what init stored.
  const Schedule want = scheduleOf(finder_, 640, 480);
  ASSERT_EQ(finder_.stepCount, int32_t(want.sizes.size()));
  for (int32_t i = 0; i < finder_.stepCount; ++i) {
    EXPECT_EQ(finder_.scheduleSizes[i], want.sizes[i]);
    EXPECT_EQ(finder_.scheduleShrinks[i], want.shrinks[i]);
    EXPECT_TRUE(sameRect(finder_.scheduleRects[i], want.rects[i]));
    EXPECT_LE(finder_.scheduleRects[i].right, 640);
    EXPECT_LE(finder_.scheduleRects[i].bottom, 480);
    EXPECT_LE(finder_.scheduleSizes[i], 480);
  }
  qel_kst_tak_FaceFinder_setMinDetectSize(&finder_, 100);
  // The new minimum reaches the stored schedule through this init.
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder_, 640, 480), QEL_OK);
  EXPECT_GE(finder_.scheduleSizes[finder_.stepCount - 1], 100);
  // clear forgets the schedule and the sizes; the next init binds again.
  ASSERT_EQ(qel_kst_tak_FaceFinder_clear(&finder_), QEL_OK);
  // -1 means no minimum is set, so the 100 from above no longer applies.
  EXPECT_EQ(finder_.minDetectSize, -1);
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder_, 640, 480), QEL_OK);
  EXPECT_EQ(finder_.stepCount, int32_t(scheduleOf(finder_, 640, 480).sizes.size()));
  TestImage img(640, 480);
  EXPECT_EQ(qel_kst_tak_FaceFinder_detect(&finder_, img.image()), QEL_OK);
}

TEST(ScheduleOrder, LargerShrinkThenTileLeftThenTopThenLargerSize) {
  int32_t sizes[] = {50, 90, 70, 60, 80};
  int32_t shrinks[] = {2, 2, 4, 2, 2};
  int32_t steps[] = {1, 2, 3, 4, 5};
  // Right and bottom are equal throughout, so only left and top can decide. Size 70 leads with
  // sampling step 4; at left 0, top 0 puts 60 ahead of 90 and 50, which tie on position and go by
  // size; left 3 puts 80 last. The scan steps act as tags that show the arrays move together.
  RectInt32 rects[] = {{0, 10, 9, 9}, {0, 10, 9, 9}, {5, 5, 9, 9}, {0, 0, 9, 9}, {3, 0, 9, 9}};
  ASSERT_EQ(qel_kst_tak_FaceFinderUtil_sortParameters(5, sizes, shrinks, steps, rects), QEL_OK);
  const int32_t wantSizes[] = {70, 60, 90, 50, 80};
  const int32_t wantSteps[] = {3, 4, 2, 1, 5};
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sizes[i], wantSizes[i]) << i;
    EXPECT_EQ(steps[i], wantSteps[i]) << i;
  }
}

TEST(FinderUtil, ShrinkRatioRectsAndIntegralImageRegions) {
  // Columns are window size, base window and expected sampling step. The step doubles exactly at a
  // multiple: 37 gives 1 and 38 gives 2, 1215 gives 32 and 1216 = 64 * 19 gives 64. A window below
  // the base still gets 1.
  const int32_t cases[][3] = {{18, 19, 1}, {37, 19, 1},    {38, 19, 2},    {75, 19, 2},
                              {76, 19, 4}, {1080, 19, 32}, {1215, 19, 32}, {1216, 19, 64}};
  for (const auto& c : cases) {
    int32_t shrink = 0;
    EXPECT_EQ(qel_kst_tak_FaceFinderUtil_getShrinkRatio(&shrink, c[0], c[1]), QEL_OK);
    EXPECT_EQ(shrink, c[2]) << "size " << c[0];
  }
  int32_t shrink = 0;
  EXPECT_EQ(qel_kst_tak_FaceFinderUtil_getShrinkRatio(&shrink, 100, 0), QEL_ERROR_PARAM);
  // Even on failure the output is 1, a value that can be divided by.
  EXPECT_EQ(shrink, 1);

  RectInt32 r;
  const qel_kst_tak_FaceFinderFace f{10, 20, 40, 1, 1, 0};
  ASSERT_EQ(qel_kst_tak_FaceFinderUtil_toRectInt32(&r, &f), QEL_OK);
  EXPECT_TRUE(sameRect(r, RectInt32{10, 20, 50, 60}));
  RectInt32 doubled;
  // 65536 is a factor of 2. The centre (30, 40) stays and the half side grows from 20 to 40; the
  // negative left edge is kept, as nothing is clipped here.
  ASSERT_EQ(qel_kst_tak_FaceFinderUtil_scaleRect(&doubled, &r, 65536), QEL_OK);
  EXPECT_TRUE(sameRect(doubled, RectInt32{-10, 0, 70, 80}));
  const RectInt32 odd{0, 0, 7, 5};  // centre (3, 2), half sides 3 and 2
  // A factor of 1.5 turns the half sides into 4.5, rounded up to 5, and 3, which gives 3 - 5 = -2
  // and 3 + 5 = 8 across.
  ASSERT_EQ(qel_kst_tak_FaceFinderUtil_scaleRect(&doubled, &odd, 49152), QEL_OK);
  EXPECT_TRUE(sameRect(doubled, RectInt32{-2, -1, 8, 5}));

  TestHeap heap{1 << 16};
  TestImage img(40, 30);
  img.noise(0, 0, 40, 30);
  qel_kst_tak_FaceFinderImage32 ii;
  qel_kst_tak_construct_FaceFinderImage32(&ii, heap.heap());
  // The region is also an output: it is clipped to the image in place, so callers go on with the
  // area really covered.
  RectInt32 region{-5, -5, 45, 37};
  EXPECT_EQ(qel_kst_tak_FaceFinderUtil_setItImage(&ii, img.image(), &region, 4), QEL_OK);
  EXPECT_TRUE(sameRect(region, RectInt32{0, 0, 40, 30}));
  // 40 / 4 samples and one extra column; the 7 rows are 30 / 4 with the remainder dropped.
  EXPECT_EQ(ii.gridStride, 11);
  EXPECT_EQ(ii.gridRows, 7);
  EXPECT_EQ(ii.step, 4);
  EXPECT_EQ(qel_kst_tak_FaceFinderUtil_setItImage(&ii, img.image(), &region, 0), QEL_ERROR_PARAM);
  qel_kst_tak_destruct_FaceFinderImage32(&ii);
}

// Factors that take the window outside one to two base windows at the
// integral image's step run no scan, and then no candidates are reported.
TEST(FinderUtil, FindSkipsWindowSizesOutsideTheStepAndReportsNone) {
  TestHeap heap{8 << 20};
  // Every window scanned is accepted, so the candidate count tells whether a scan ran at all.
  facetest::TestCascadeSet accept(facetest::TestCascadeSet::kAcceptAll);
  qel_kst_tak_FaceFinder finder;
  qel_kst_tak_construct_FaceFinder(&finder, heap.heap());
  finder.cascadeSetPtr = accept.set();
  qel_kst_tak_FaceFinder_setSearchAroundCount(&finder, 0);
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder, 160, 120), QEL_OK);
  TestImage img(160, 120);
  img.noise(0, 0, 160, 120);
  RectInt32 region{0, 0, 160, 120};
  ASSERT_EQ(qel_kst_tak_FaceFinderUtil_setItImage(&finder.integralImage, img.image(), &region, 2),
            QEL_OK);
  const qel_kst_tak_FaceFinderFace face{40, 30, 40, 1, 1, 0};
  // A stale count that find has to reset even when it scans nothing.
  finder.classifier.candidateCount = 99;
  const int32_t outside[] = {16384, 70000};  // 20 and 85 pixels: 10 and 42 samples
  EXPECT_EQ(qel_kst_tak_FaceFinderUtil_find(&finder.classifier, &finder.integralImage, nullptr,
                                            &region, &face, 4, outside, 2),
            QEL_OK);
  EXPECT_EQ(finder.classifier.candidateCount, 0);
  // 16384 is skipped as before, without ending the loop; 32768 keeps the face's 40 pixels, 20
  // samples at step 2, inside the range of 19 to 38.
  const int32_t inside[] = {16384, 32768};
  EXPECT_EQ(qel_kst_tak_FaceFinderUtil_find(&finder.classifier, &finder.integralImage, nullptr,
                                            &region, &face, 4, inside, 2),
            QEL_OK);
  EXPECT_GT(finder.classifier.candidateCount, 0);
  // Candidates are reported in image pixels, not in samples.
  EXPECT_EQ(finder.classifier.candidates[0].size, 40);
  qel_kst_tak_destruct_FaceFinder(&finder);
  EXPECT_TRUE(heap.allFree());
}

}  // namespace
