// Motion detector: parameters, level plans, begin and end, the first image,
// failures, the block kernels and the fixed-point rules of the searches.
#include "align/MvecDetect.h"

#include <gtest/gtest.h>

#include <vector>

#include "AlignTestSupport.h"
#include "align/MvecDetectCore.h"

namespace {

using aligntest::GreyImage;
using aligntest::TestHeap;
using Detector = qel_kst_tak_MvecDetect;
using Mvec = qel_kst_tak_Mvec6F32;

// Model entries carry 15 fraction bits, so 32768 stands for 1.0 and this is the map x' = x, y' =
// y. The comparison is exact: an estimate that is merely close to identity fails it.
bool isIdentity(const Mvec& m) {
  return m.a == 32768 && m.b == 0 && m.c == 0 && m.d == 0 && m.e == 32768 && m.f == 0;
}

// Writes a grey picture into level 0 of the detector's input pyramid (looked
// up afresh, as the owner must).
void writeInput(Detector& d, const std::function<int(int, int)>& picture) {
  // detectMvec can exchange the input and base pyramids, so a pointer kept from an earlier frame
  // may name the base image, and writing through it would overwrite the reference picture.
  qel_kst_tak_Image* in = &d.inputImages[0];
  // A failed ASSERT returns from this helper alone; the calling test carries on with an unfilled
  // picture.
  ASSERT_EQ(qel_kst_tak_Image_init(in, d.workWidth, d.workHeight, nullptr, QEL_FORMAT_UINT8), 0u);
  aligntest::fillImage(*in, picture);
}

// One input size with the plan expected from it. The three vectors hold one entry per pyramid
// level, finest first, and need equal lengths because the loop indexes them together.
struct PlanCase {
  int32_t width, height;
  int32_t decimation, workWidth, workHeight;
  RectInt32 crop;
  std::vector<std::pair<int32_t, int32_t>> levels;
  std::vector<int32_t> points, ranges;
};

TEST(MvecDetect, EnginePlans) {
  // For 4000 x 3000, decimation by 3 gives 1333 columns, above the limit of 1024, so the work size
  // is cut to 1024 x 768 and the crop is the centred 3072 x 2304 region: (4000 - 3072) / 2 = 464
  // and 464 + 3072 = 3536. The other two inputs fit after decimation by 2 and keep their full
  // frame. A level is half the one before, rounded down, less one: 1024, 511, 254, 126, 62.
  const PlanCase cases[] = {
      {4000,
       3000,
       3,
       1024,
       768,
       {464, 348, 3536, 2652},
       {{1024, 768}, {511, 383}, {254, 190}, {126, 94}, {62, 46}},
       {128, 64, 32, 32, 0},
       {2, 2, 2, 2, 5}},
      {1920,
       1080,
       2,
       960,
       540,
       {0, 0, 1920, 1080},
       {{960, 540}, {479, 269}, {238, 133}, {118, 65}, {58, 31}},
       {128, 64, 32, 32, 0},
       {2, 2, 2, 2, 4}},
      {640,
       480,
       2,
       320,
       240,
       {0, 0, 640, 480},
       {{320, 240}, {159, 119}, {78, 58}, {38, 28}},
       {128, 64, 32, 0},
       {2, 2, 2, 3}},
  };
  for (const PlanCase& c : cases) {
    Detector d;
    // Planning is pure arithmetic on the detector's fields, so no heap is passed; begin is not
    // called and nothing has to be released.
    qel_kst_tak_construct_MvecDetect(&d, nullptr);
    EXPECT_EQ(qel_kst_tak_MvecDetect_setInputImageParam(&d, 1024, c.width, c.height), c.decimation);
    EXPECT_EQ(d.workWidth, c.workWidth);
    EXPECT_EQ(d.workHeight, c.workHeight);
    EXPECT_EQ(d.cropRect.left, c.crop.left);
    EXPECT_EQ(d.cropRect.top, c.crop.top);
    EXPECT_EQ(d.cropRect.right, c.crop.right);
    EXPECT_EQ(d.cropRect.bottom, c.crop.bottom);
    // This must follow setInputImageParam, because the levels are planned from the work size
    // stored there. In these cases the last level is the first one whose shorter side drops below
    // 48: 94 goes on to 46 and stops.
    ASSERT_EQ(qel_kst_tak_MvecDetect_setResoParam(&d, 48, 128, 32, 2, 10), 0);
    // ASSERT rather than EXPECT, since a plan with too many levels would make the loop below read
    // past the expected vectors.
    ASSERT_EQ(d.levelNum, int32_t(c.levels.size())) << c.width;
    for (int32_t l = 0; l < d.levelNum; ++l) {
      const qel::LevelSize s = qel::pyramidLevelSize(d.workWidth, d.workHeight, l);
      EXPECT_EQ(s.width, c.levels[l].first);
      EXPECT_EQ(s.height, c.levels[l].second);
      // The coarsest level is planned with zero feature points and has its own search range; the
      // finer levels share a range of 2.
      EXPECT_EQ(d.featPntNum[l], c.points[l]);
      EXPECT_EQ(d.searchRange[l], c.ranges[l]);
    }
  }
}

TEST(MvecDetect, FaceRegistrationPlan) {
  Detector d;
  qel_kst_tak_construct_MvecDetect(&d, nullptr);
  // The work size is set directly, so neither decimation nor crop takes part. Sides then run 60,
  // 29, 13, 5, 1, and the plan stops at 1, the first side below 4.
  d.workWidth = d.workHeight = 60;
  ASSERT_EQ(qel_kst_tak_MvecDetect_setResoParam(&d, 4, 64, 48, 2, 1), 0);
  ASSERT_EQ(d.levelNum, 5);
  const int32_t sides[] = {60, 29, 13, 5, 1}, points[] = {64, 48, 48, 48, 0},
                ranges[] = {2, 2, 2, 2, 0};
  for (int32_t l = 0; l < 5; ++l) {
    EXPECT_EQ(qel::pyramidLevelSize(60, 60, l).width, sides[l]);
    EXPECT_EQ(d.featPntNum[l], points[l]);
    EXPECT_EQ(d.searchRange[l], ranges[l]);
  }
}

TEST(MvecDetect, ConstructionDefaultsAndArgumentChecks) {
  Detector d;
  ASSERT_EQ(qel_kst_tak_construct_MvecDetect(&d, nullptr), 0u);
  EXPECT_EQ(d.harrisWindow, 4);
  EXPECT_EQ(d.blockSize, 15);
  EXPECT_EQ(d.mvecType, 6);
  EXPECT_EQ(d.minMatchNum, 4);
  EXPECT_EQ(d.normalizeFlag, 1);
  EXPECT_EQ(d.featThresholdFlag, 1);
  EXPECT_EQ(d.featGain, 32768);
  EXPECT_EQ(d.minDecimation, 2);
  EXPECT_EQ(d.baseSpread, 65535);
  EXPECT_TRUE(isIdentity(d.resultMvec));  // defined before the first measurement
  EXPECT_EQ(qel_kst_tak_construct_MvecDetect(nullptr, nullptr), QEL_ERROR_PARAM);

  // The work size is still zero here, so no levels can be planned. The answer is -1, not one of
  // the QEL codes that the other calls return.
  EXPECT_EQ(qel_kst_tak_MvecDetect_setResoParam(&d, 48, 128, 32, 2, 10), -1);
  // setInputImageParam returns either a decimation or an error code through one signed integer,
  // hence the cast before comparing.
  const int32_t param = int32_t(QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_MvecDetect_setInputImageParam(&d, 1024, 0, 480), param);
  EXPECT_EQ(qel_kst_tak_MvecDetect_setInputImageParam(&d, 1024, 640, 0), param);
  EXPECT_EQ(qel_kst_tak_MvecDetect_setInputImageParam(&d, 0, 640, 480), param);
  EXPECT_EQ(qel_kst_tak_MvecDetect_setInputImageParam(&d, -5, 640, 480), param);
  EXPECT_EQ(qel_kst_tak_MvecDetect_setInputImageParam(nullptr, 1024, 640, 480), param);
  // The refused calls have left the work size as construction set it, so a detector with bad input
  // still counts as unsized.
  EXPECT_EQ(d.workWidth, 0);
}

// Despite its name the fixture only prepares a detector; each test calls begin itself, because
// several need the state before it or want it to fail.
class BegunDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    qel_kst_tak_construct_MvecDetect(&d, heap.get());
    d.workWidth = 128;
    d.workHeight = 96;
    d.cropRect = RectInt32{0, 0, 128, 96};
    // By the same halving rule as in the plan tests, 128 x 96 is followed by 63 x 47, whose height
    // is below 48, so two levels are expected.
    qel_kst_tak_MvecDetect_setResoParam(&d, 48, 64, 32, 2, 10);
    // Replaces the default of 15. The stored block means are later compared with means computed
    // for size 7, so the two places must change together.
    d.blockSize = 7;
  }
  // Runs after every test of the fixture, including those where begin was refused or end was
  // already called, so end has to accept a detector that holds nothing.
  void TearDown() override { qel_kst_tak_MvecDetect_end(&d); }

  TestHeap heap{8 << 20};
  Detector d;
};

TEST_F(BegunDetector, BeginTwiceAndEndReleaseEverything) {
  // The largest free block serves as the leak check: it returns to this value only when the
  // allocations that cut into it have been freed and merged again.
  const uint32_t before = heap.largestFree();
  ASSERT_EQ(qel_kst_tak_MvecDetect_begin(&d), 0u);
  // A second begin has to be refused before it allocates, otherwise the pointers from the first
  // would be lost and the heap check below would fail.
  EXPECT_EQ(qel_kst_tak_MvecDetect_begin(&d), QEL_ERROR_STATE);
  // The 64 points planned for level 0 get room for 128 entries, while the last level plans no
  // points and gets an empty list.
  EXPECT_EQ(d.baseFeatPnts[0].capacity, 128);
  EXPECT_EQ(d.baseFeatPnts[d.levelNum - 1].capacity, 0);
  writeInput(d, [](int x, int y) { return (x * 7 + y * 13) % 256; });
  // One measurement before end exchanges the pyramids, so the release is tested in the exchanged
  // state as well.
  ASSERT_EQ(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr), 0u);
  EXPECT_EQ(qel_kst_tak_MvecDetect_end(&d), 0u);
  EXPECT_EQ(d.inputImages, nullptr);
  EXPECT_EQ(heap.largestFree(), before);
  // Parameters stay; begin may run again.
  EXPECT_EQ(d.workWidth, 128);
  EXPECT_EQ(qel_kst_tak_MvecDetect_begin(&d), 0u);
}

TEST_F(BegunDetector, UnsupportedModelTypeIsRefusedAndTakesNothing) {
  const uint32_t before = heap.largestFree();
  // The type is changed after the plan is made, so begin itself has to reject it, before it takes
  // anything from the heap.
  d.mvecType = 5;
  EXPECT_EQ(qel_kst_tak_MvecDetect_begin(&d), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(d.inputImages, nullptr);
  EXPECT_EQ(d.resultModel, nullptr);
  EXPECT_EQ(heap.largestFree(), before);
}

TEST_F(BegunDetector, BeginWithoutSizeLevelsOrCropIsRefused) {
  // A plain copy is harmless because d has not begun and owns no memory yet. It needs no end of
  // its own as long as each begin on it is refused.
  Detector e = d;
  e.levelNum = 0;
  EXPECT_EQ(qel_kst_tak_MvecDetect_begin(&e), QEL_ERROR_STATE);
  e.levelNum = 17;
  EXPECT_EQ(qel_kst_tak_MvecDetect_begin(&e), QEL_ERROR_STATE);
  // Starting again from d keeps one fault per case, so the code returned belongs to that fault
  // alone.
  e = d;
  e.workHeight = 0;
  EXPECT_EQ(qel_kst_tak_MvecDetect_begin(&e), QEL_ERROR_STATE);
  e = d;
  e.cropRect = RectInt32{0, 0, 0, 0};  // the output scale would divide by zero
  EXPECT_EQ(qel_kst_tak_MvecDetect_begin(&e), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_MvecDetect_begin(nullptr), QEL_ERROR_PARAM);
}

TEST_F(BegunDetector, AFailedListAllocationEndsTheBegin) {
  // Room for the models and arrays but not for every list.
  for (uint32_t leave : {600u, 1500u, 3000u, 6000u}) {
    // The free space is measured anew for each amount, so a leak in one failed begin shows up in
    // its own round. Four different amounts make the allocation fail at different depths.
    const uint32_t before = heap.largestFree();
    auto taken = heap.exhaust(leave);
    const QelResult rc = qel_kst_tak_MvecDetect_begin(&d);
    EXPECT_EQ(rc, QEL_ERROR_MALLOC) << leave;
    // Failure must clear the pointers as well as free the memory, because TearDown calls end on
    // the same detector and would otherwise release it twice.
    EXPECT_EQ(d.inputImages, nullptr);
    EXPECT_EQ(d.baseFeatPnts, nullptr);
    heap.giveBack(taken);
    EXPECT_EQ(heap.largestFree(), before);
  }
  // A failed begin leaves the parameters usable: once memory is back, the same detector starts
  // without being set up again.
  EXPECT_EQ(qel_kst_tak_MvecDetect_begin(&d), 0u);
}

TEST_F(BegunDetector, FirstImageBecomesTheBaseWithIdentity) {
  ASSERT_EQ(qel_kst_tak_MvecDetect_begin(&d), 0u);
  // Remembered before the measurement so that the exchange can be proved by address and not just
  // by picture content.
  qel_kst_tak_Image* firstInput = &d.inputImages[0];
  const aligntest::Texture t(3);
  writeInput(d, [&](int x, int y) { return int(t(x, y)); });
  // Junk values make sure the identity found afterwards was written by this call and is not left
  // over from construction.
  d.resultMvec = Mvec{1, 2, 3, 4, 5, 6};
  ASSERT_EQ(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr), 0u);
  EXPECT_TRUE(isIdentity(d.resultMvec));
  // The pyramids were exchanged: the written image is now the base.
  EXPECT_EQ(&d.baseImages[0], firstInput);
  EXPECT_EQ(d.baseImages[0].format, QEL_FORMAT_UINT8);
  // The new input holds no picture after the exchange, so the owner has to initialise it before
  // the next measurement.
  EXPECT_EQ(d.inputImages[0].format, QEL_FORMAT_NONE);
  EXPECT_GT(d.baseFeatPnts[0].count, 10);
  EXPECT_GT(d.baseSpread, 0);
  for (int32_t i = 0; i < d.baseFeatPnts[0].count; ++i) {
    const qel_kst_tak_FeatPnt& p = d.baseFeatPnts[0].points[i];
    // Each point carries the mean of its block in the base image. It must belong to the picture
    // that is now the base and to the block size in use, or later costs would be computed against
    // the wrong brightness.
    EXPECT_EQ(p.mean, qel_kst_tak_MvecDetect_calcBlockMean(&d.baseImages[0], p.x, p.y, 7));
  }
}

TEST_F(BegunDetector, FailuresLeaveTheIdentityAndReturnTheCode) {
  // Without begin there are no pyramids, and the call has to notice that before touching one.
  EXPECT_EQ(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr), QEL_ERROR_STATE);
  EXPECT_TRUE(isIdentity(d.resultMvec));
  ASSERT_EQ(qel_kst_tak_MvecDetect_begin(&d), 0u);
  const aligntest::Texture t(3);
  writeInput(d, [&](int x, int y) { return int(t(x, y)); });
  ASSERT_EQ(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr), 0u);
  // The frame shows at (x, y) what the base has at (x + 3, y - 2), so a base point moves by (-3,
  // +2). In fixed point that is c = -98304 and f = 65536, each allowed an error of about 1638, or
  // 0.05 pixel.
  writeInput(d, [&](int x, int y) { return int(t(x + 3, y - 2)); });
  ASSERT_EQ(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr), 0u);
  EXPECT_NEAR(d.resultMvec.c, -3 << 15, 0.05 * 32768);
  EXPECT_NEAR(d.resultMvec.f, 2 << 15, 0.05 * 32768);

  // Input never written: not in format 56.
  EXPECT_EQ(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr), 0u);  // still the old image
  // Puts the input back to having no picture, the state the first exchange left it in.
  qel_kst_tak_Image_init(&d.inputImages[0], 0, 0, nullptr, QEL_FORMAT_NONE);
  d.resultMvec = Mvec{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr), QEL_ERROR_STATE);
  EXPECT_TRUE(isIdentity(d.resultMvec));
  // Input of another size than the work size.
  qel_kst_tak_Image_init(&d.inputImages[0], 64, 96, nullptr, QEL_FORMAT_UINT8);
  d.resultMvec = Mvec{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr), QEL_ERROR_PARAM);
  EXPECT_TRUE(isIdentity(d.resultMvec));
  // Heap exhausted inside a level.
  writeInput(d, [&](int x, int y) { return int(t(x + 3, y - 2)); });
  // Exhausting the heap comes after the input is written, so the shortage strikes inside the
  // measurement and not while the picture is set up.
  auto taken = heap.exhaust(16);
  d.resultMvec = Mvec{1, 2, 3, 4, 5, 6};
  // Any failure code will do, since which allocation fails first is not fixed here; what matters
  // is that the model is reset to identity.
  EXPECT_TRUE(qelFailed(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr)));
  EXPECT_TRUE(isIdentity(d.resultMvec));
  heap.giveBack(taken);
  EXPECT_EQ(qel_kst_tak_MvecDetect_detectMvec(nullptr, nullptr, nullptr), QEL_ERROR_PARAM);
}

TEST_F(BegunDetector, SelectorsAreChecked) {
  // Before begin the answer concerns the state; the same function judges the selector once the
  // detector has begun.
  EXPECT_EQ(qel_kst_tak_MvecDetect_createMultiResoImages(&d, 0), QEL_ERROR_STATE);
  ASSERT_EQ(qel_kst_tak_MvecDetect_begin(&d), 0u);
  EXPECT_EQ(qel_kst_tak_MvecDetect_createMultiResoImages(&d, 3), QEL_ERROR_PARAM);
  // 0 and 3 are both outside the selectors this function accepts, so a list is not created for an
  // unknown target.
  EXPECT_EQ(qel_kst_tak_MvecDetect_createFeatPntList(&d, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_MvecDetect_createFeatPntList(&d, 3), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_MvecDetect_setBaseImage(&d), QEL_ERROR_STATE);  // input not written
  EXPECT_EQ(qel_kst_tak_MvecDetect_setBaseImage(nullptr), QEL_ERROR_PARAM);
  // Level 9 lies far beyond the planned levels and would index past the per-level arrays.
  EXPECT_EQ(qel_kst_tak_MvecDetect_detectMvecAtEachResolution(&d, 9, nullptr, nullptr),
            QEL_ERROR_PARAM);
}

TEST(MvecDetect, SpreadOfFewPointsIsZeroAndOfManyDoesNotWrap) {
  TestHeap heap(1 << 20);
  qel_kst_tak_FeatPntList list;
  qel_kst_tak_construct_FeatPntList(&list, 256, heap.get());
  auto add = [&](int32_t x, int32_t y, int32_t s) {
    const qel_kst_tak_FeatPnt p{0, 0, 1, 1, x, y, 0, 0, s, 0, 0};
    qel_kst_tak_FeatPntList_add(&list, &p);
  };
  // With fewer than two points there is no pair to average over, and the pair count n (n - 1) / 2
  // would be a zero divisor.
  EXPECT_EQ(qel::featPointSpread(list, 1024, 768), 0);
  add(0, 0, 255);
  EXPECT_EQ(qel::featPointSpread(list, 1024, 768), 0);
  // Two points: k = 2^25 / (1024 x 768) = 42.
  add(100, 0, 100);
  // In numbers: 10000 x 42 >> 10 = 410, times 25500 is 10455000, and >> 15 gives 319. There is a
  // single pair, so the average equals that term.
  EXPECT_EQ(qel::featPointSpread(list, 1024, 768), (255 * 100 * ((10000 * 42) >> 10)) >> 15);

  // Strong points at the corners: every term s_i s_j (d^2 k >> 10) is about
  // 65025 x 2^16 and exceeds the 32-bit range on its own; a wrapped term or
  // sum would turn the spread negative and every level to the voting search.
  qel_kst_tak_FeatPntList_init(&list);
  // The index pattern places 64 points in each of four corners and fills the list to its capacity
  // of 256, which gives the largest number of pairs it can hold.
  for (int i = 0; i < 256; ++i) add(i % 2 ? 1023 : 0, (i % 4) < 2 ? 0 : 767, 255);
  int64_t sum = 0;
  // For a diagonal pair d^2 = 1634818, so d^2 k >> 10 = 67053, and times 65025 that is 4360121325,
  // already above 2^32.
  const int64_t k = (int64_t{1} << 25) / (1024 * 768);
  for (int i = 1; i < list.count; ++i) {
    for (int j = 0; j < i; ++j) {
      const int64_t dx = list.points[i].x - list.points[j].x;
      const int64_t dy = list.points[i].y - list.points[j].y;
      // The shift by 15 is applied to each term before adding, as the exact comparison requires;
      // shifting the finished sum instead would keep fractions and could give another result.
      sum += (int64_t{255} * 255 * (((dx * dx + dy * dy) * k) >> 10)) >> 15;
    }
  }
  // Guards the test itself: if the points were changed so that the sum fitted 32 bits, a wrapped
  // sum could no longer be told from a correct one.
  ASSERT_GT(sum, int64_t{1} << 31);
  // The sum needs 64 bits, but the average over 32640 pairs fits the 32-bit result again.
  EXPECT_EQ(qel::featPointSpread(list, 1024, 768), int32_t(sum / (256 * 255 / 2)));
  EXPECT_GT(qel::featPointSpread(list, 1024, 768), 0);
  qel_kst_tak_destruct_FeatPntList(&list);
}

TEST(MvecDetectKernels, BlockMeanAndCost) {
  TestHeap heap(1 << 16);
  GreyImage a(heap.get(), 40, 40), b(heap.get(), 40, 40);
  a.fill([](int x, int y) { return (x * 3 + y * 5) % 200; });
  // The brighter copy peaks at 209, so adding 10 never wraps a byte and the difference is constant
  // over the block.
  b.fill([](int x, int y) { return (x * 3 + y * 5) % 200 + 10; });
  struct Case {
    int32_t size, reciprocal;
  };
  for (int32_t size : {4, 5, 7, 15}) {
    // The block starts at centre - size / 2, so size 4 covers 18 to 21 and is not symmetric about
    // 20, while size 7 covers 17 to 23.
    const int32_t h = size >> 1;
    int32_t sum = 0;
    for (int32_t y = 20 - h; y < 20 - h + size; ++y)
      for (int32_t x = 20 - h; x < 20 - h + size; ++x) sum += aligntest::pixel(*a.get(), x, y);
    // The cost function is given this mean for the first block only and needs the second block's
    // mean too. Both are rounded, so their difference may miss 10 by a little; that remainder is
    // charged once per pixel, which is the product expected below.
    const int32_t mean = qel_kst_tak_MvecDetect_calcBlockMean(a.get(), 20, 20, size);
    EXPECT_EQ(mean, qel::blockPerPixel(sum, size));
    EXPECT_NEAR(mean, double(sum) / (size * size), 1.0);
    // A brighter copy costs nothing once the mean difference is removed.
    EXPECT_EQ(
        qel_kst_tak_MvecDetect_calcBlockZsad(a.get(), 20, 20, mean, b.get(), 20, 20,
                                             qel::kZsadWorst, size),
        size * size *
            std::abs(mean + 10 - qel_kst_tak_MvecDetect_calcBlockMean(b.get(), 20, 20, size)));
  }
  EXPECT_EQ(qel::blockPerPixel(16 * 100, 4), 100);
  // Unsupported sizes.
  EXPECT_EQ(qel_kst_tak_MvecDetect_calcBlockMean(a.get(), 20, 20, 6), 0);
  // An unsupported size costs 0, the same value as a perfect match, so the block size has to be
  // valid before costs are compared.
  EXPECT_EQ(qel_kst_tak_MvecDetect_calcBlockZsad(a.get(), 20, 20, 0, b.get(), 20, 20, 100, 6), 0);
  // Blocks reaching outside an image.
  EXPECT_EQ(qel_kst_tak_MvecDetect_calcBlockMean(a.get(), 2, 20, 7), 0);
  // Size 7 needs three pixels on each side, and 38 + 3 = 41 lies beyond column 39. The worst cost
  // makes such a candidate lose to any real match.
  EXPECT_EQ(qel_kst_tak_MvecDetect_calcBlockZsad(a.get(), 20, 20, 0, b.get(), 38, 20, 100, 7),
            qel::kZsadWorst);
}

TEST(MvecDetectKernels, LargeBlocksStopAtTheBound) {
  TestHeap heap(1 << 16);
  GreyImage a(heap.get(), 40, 40), b(heap.get(), 40, 40);
  // Against a flat picture, each pixel of this checkerboard differs from its block mean by about
  // 100, so 225 pixels cost roughly 22500, far above the bound of 1000 used below.
  a.fill([](int x, int y) { return (x + y) % 2 ? 200 : 0; });
  b.fill([](int, int) { return 100; });
  const int32_t mean = qel_kst_tak_MvecDetect_calcBlockMean(a.get(), 20, 20, 15);
  const int32_t full = qel_kst_tak_MvecDetect_calcBlockZsad(a.get(), 20, 20, mean, b.get(), 20, 20,
                                                            qel::kZsadWorst, 15);
  EXPECT_GT(full, 1000);
  EXPECT_EQ(qel_kst_tak_MvecDetect_calcBlockZsad(a.get(), 20, 20, mean, b.get(), 20, 20, 1000, 15),
            qel::kZsadWorst);
  // Smaller blocks always return the whole sum.
  const int32_t seven =
      qel_kst_tak_MvecDetect_calcBlockZsad(a.get(), 20, 20, mean, b.get(), 20, 20, 10, 7);
  // The bound of 10 is passed but does not cut the 7 x 7 sum short, which comes to roughly 49 x
  // 100.
  EXPECT_GT(seven, 10);
  EXPECT_LT(seven, qel::kZsadWorst);
}

TEST(MvecDetectKernels, WeightsWindowsAndDenseShift) {
  // A best cost of 49 x 10 for 7 x 7 blocks: 9 per pixel; strength 100 gives
  // min(400 / 13, 32) >> 1 = 15.
  EXPECT_EQ(qel::blockPerPixel(490, 7), 9);
  // 400 / 13 = 30 stays below the cap of 32, and the final shift halves it to 15.
  EXPECT_EQ(qel::matchWeight(100, 9) >> 1, 15);
  // An exact match: min(strength, 32) >> 1.
  EXPECT_EQ(qel::matchWeight(20, 0) >> 1, 10);
  // Strength 200 is capped at 32, so one very strong corner cannot outweigh many ordinary matches.
  EXPECT_EQ(qel::matchWeight(200, 0) >> 1, 16);
  // Even the greatest strength gets no weight at the worst cost, so a point without a valid match
  // has no influence.
  EXPECT_EQ(qel::matchWeight(255, qel::kZsadWorst), 0);
  // Window: r + h <= x < w - h - r.
  EXPECT_TRUE(qel::searchWindowInside(5, 5, 2, 3, 100, 100));
  EXPECT_FALSE(qel::searchWindowInside(4, 5, 2, 3, 100, 100));
  // With 100 - 3 - 2 = 95 as the open upper limit, 94 is the last position allowed on both axes.
  EXPECT_TRUE(qel::searchWindowInside(94, 94, 2, 3, 100, 100));
  EXPECT_FALSE(qel::searchWindowInside(95, 50, 2, 3, 100, 100));
  // The same limit broken in y alone, so a check that looked only at x would be caught.
  EXPECT_FALSE(qel::searchWindowInside(50, 95, 2, 3, 100, 100));
  // Dense-search shifts: 62 x 46 = 2852 needs none, 118 x 65 = 7670 two.
  EXPECT_EQ(qel::denseSearchShift(62 * 46), 0);
  EXPECT_EQ(qel::denseSearchShift(2896), 0);
  EXPECT_EQ(qel::denseSearchShift(2897), 1);
  // 7670 >> 1 = 3835 is still above 2896, while 7670 >> 2 = 1917 is not, hence a shift of two.
  EXPECT_EQ(qel::denseSearchShift(118 * 65), 2);
}

}  // namespace
