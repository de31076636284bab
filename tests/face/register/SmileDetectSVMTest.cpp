// The template smile scorer: its stage arithmetic, the window rule, its
// lifecycle and heap use, and the front's type 1 on real validation faces
// through the registration (with stored outputs that both ABIs must give).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "face/register/FaceReg.h"
#include "face/register/FaceRegPGCrop.h"
#include "face/register/SmileDetect.h"
#include "face/register/SmileDetectSVM.h"
#include "runtime/HeapBlocks.h"
#include "runtime/HeapCore.h"
#include "runtime/HeapFaults.h"
#include "runtime/Memory.h"
#include "tests/align/JpegFrames.h"
#include "tests/face/register/AttrTestFaces.h"
#include "tests/face/register/FaceRegTestSupport.h"
#include "tests/face/register/FinderBoxes.h"

namespace {

using attrtest::TestFace;
using attrtest::TestHeap;

// Outside the 0 to 255 score range; a variable still holding it after a refused or failed call
// shows that the call didn't write its output.
constexpr int32_t kUnwritten = -7;

// The largest block the heap can give now: it shrinks with every block
// left behind.
uint32_t largestFree(qel_kst_tak_Heap& heap) {
  // Binary search by trial allocation. A block of `lo` bytes is known to fit (0 at first), and
  // sizes above `hi` are known not to.
  uint32_t lo = 0, hi = uint32_t(heap.end - heap.start);
  while (lo < hi) {
    // Rounded up so that the range shrinks each time: with lo = 4 and hi = 5 the middle is 5,
    // whereas rounding down gives 4 and `lo = mid` would loop for good.
    const uint32_t mid = lo + (hi - lo + 1) / 2;
    void* p = qel_kst_tak_Heap_malloc(&heap, mid);
    if (p != nullptr) {
      // Given back at once, so that probing doesn't change the figure it measures.
      qel_kst_tak_Heap_free(&heap, p);
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// Landmarks that put the windows of every role well inside the 60 x 60 crop.
qel_kst_tak_FaceRegCoords insideLandmarks() {
  // The points not set here stay at zero. The windows are 11 x 11 around their centre and need 5
  // pixels on each side; these points keep clear of the edges by 13 or more.
  qel_kst_tak_FaceRegCoords c{};
  c.points[2] = {21, 43};
  c.points[3] = {38, 43};
  c.points[9] = {13, 20};
  c.points[12] = {46, 20};
  c.points[15] = {26, 35};
  c.points[16] = {33, 35};
  return c;
}

// Each case isolates one rule of the combination. A positive first stage alone gives the result,
// times its weight; otherwise the first stage drops out and the five later ones are clamped and
// added.
TEST(SmileSvm, StagesCombineAsTheFirstStageDecides) {
  struct Case {
    const char* what;
    // Six pairs, one per stage: the factor for the mouth width, then the bias.
    int32_t params[12];
    // Mouth width in sixteenths of a pixel: 480 is 30 pixels.
    int32_t mouth16;
    // The sum of eight correlations per stage, of which the mean is used; 8 * 500 stands for a
    // mean of 500.
    int64_t sums[6];
    int32_t raw;
  };
  // Beyond the clamp of 16384, so a later stage with this bias adds 16384 or -16384. The first
  // stage isn't clamped that way, as the saturating cases show.
  const int32_t big = 20000;
  const Case cases[] = {
      {"positive first stage ignores the later ones",
       {0, 1000, 0, -big, 0, -big, 0, -big, 0, -big, 0, -big},
       480,
       {8 * 500, 0, 0, 0, 0, 0},
       1500 * 50},
      {"a first stage of 0 is not positive: later stages clamp and add",
       {0, -100, 0, big, 0, big, 0, -big, 0, 300, 0, 0},
       480,
       {8 * 100, 0, 0, 0, 0, 8 * 7},
       16384 + 16384 - 16384 + 300 + 7},
      {"the mean of eight truncates toward zero",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       0,
       {-15, -15, -15, 15, 0, 0},
       -1 - 1 + 1},
      {"mouth width: (scale x d16) / 60 >> 4",
       {15360, -7000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       480,
       {0, 0, 0, 0, 0, 0},
       (7680 - 7000) * 50},
      {"negative scale: the shift rounds toward minus infinity",
       {-960, 0, -960, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       17,
       {0, 0, 0, 0, 0, 0},
       -17},  // -16320 / 60 = -272, >> 4 = -17 in stages 0 and 1
      // 32-bit arithmetic would wrap both the scale x width product and the
      // weighted first stage into negative values.
      {"a wide scale saturates instead of wrapping",
       {INT32_MAX, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       2000,
       {0, 0, 0, 0, 0, 0},
       INT32_MAX},
      {"strong responses saturate",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       0,
       {8LL * INT32_MAX, 0, 0, 0, 0, 0},
       INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // First case: 8 * 500 / 8 + 1000 = 1500, positive, times 50 = 75000. Mouth width case: 15360 *
    // 480 / 60 = 122880, shifted right by 4 gives 7680, less 7000 leaves 680, times 50 = 34000.
    EXPECT_EQ(qel::smileSvmCombine(c.params, c.mouth16, c.sums, kSmileSvmFirstWeight,
                                   kSmileSvmLaterWeight),
              c.raw);
  }
  struct Score {
    int32_t raw, score;
  };
  // The score is the raw value over 1024, held to 0 to 255: 75000 gives 73, 1023 gives 0 and 81920
  // gives exactly 80. The negative value and the largest one test the two ends.
  for (const Score& s :
       {Score{75000, 73}, Score{1023, 0}, Score{-5, 0}, Score{INT32_MAX, 255}, Score{81920, 80}}) {
    EXPECT_EQ(qel::smileSvmScoreFromRaw(s.raw), s.score) << s.raw;
  }
}

TEST(SmileSvm, MouthWidthSaturatesForLandmarksFarApart) {
  qel_kst_tak_FaceRegCoords c{};
  c.points[2] = {10, 40};
  c.points[3] = {40, 40};
  // A level mouth of 30 pixels gives 30 * 16 = 480.
  EXPECT_EQ(qel::smileSvmMouthWidth16(c), 480);
  // Differences of 18 and 24: 324 + 576 = 900, whose root is 30, so a slanted mouth measures the
  // same as a level one.
  c.points[3] = {10 + 18, 40 + 24};  // 30 again
  EXPECT_EQ(qel::smileSvmMouthWidth16(c), 480);
  // Each difference is 2^32 - 1, too large for 32 bits even before squaring. The width must stop
  // at the root of the largest 32-bit value instead of wrapping.
  c.points[2] = {INT32_MIN, INT32_MIN};
  c.points[3] = {INT32_MAX, INT32_MAX};
  EXPECT_EQ(qel::smileSvmMouthWidth16(c), qel_kst_tak_isqrt(INT32_MAX));
}

// A scorer constructed and initialised on its own heap.
struct Scorer {
  // Exactly the reported size, so the tests that use a Scorer also run within it. Declared before
  // `svm`, the heap is destroyed after it.
  TestHeap heap{uint32_t(qel_kst_tak_SmileDetectSVM_getBufferSize())};
  qel_kst_tak_SmileDetectSVM svm{};
  Scorer() {
    EXPECT_EQ(qel_kst_tak_construct_SmileDetectSVM(&svm, &heap.heap), QEL_OK);
    EXPECT_EQ(qel_kst_tak_SmileDetectSVM_init(&svm), QEL_OK);
  }
  ~Scorer() {
    // The scorer has to give its blocks back before the heap is checked; member destructors would
    // run only after this body.
    EXPECT_EQ(qel_kst_tak_destruct_SmileDetectSVM(&svm), QEL_OK);
    EXPECT_TRUE(attrtest::allFree(heap.heap));
  }
};

// A correlation whose exact quotient lies just below a whole number that its
// single-precision quotient rounds up to: the scorer's figures are those of
// single precision, which a quotient taken exactly (in integers, in double
// precision or kept in extended precision) would truncate one lower.
TEST(SmileSvm, CorrelationRoundsInSinglePrecision) {
  // Integer division gives 135, where the exact quotient is about 135.4. The sums below must use
  // the same rounded factor, or the predicted quotient would differ from the scorer's.
  constexpr int32_t kInverseArea = 16384 / 121;
  std::vector<int32_t> table(QEL_PG_SQRT_TABLE_SIZE);
  qel_kst_tak_FaceRegPG_fillSqrtTable(table.data());
  TestHeap heap(1 << 16);
  TestFace src(60, 60);
  for (auto& p : src.pixels) p = 100;
  // Windows with k pixels at 104 in an 11 x 11 block at (10, 10), and one
  // template value t at the first of them.
  bool found = false;
  // Searches for a window and a template value that show the effect, instead of relying on stored
  // ones; the first hit ends both loops.
  for (int32_t k = 1; k < 60 && !found; ++k) {
    int64_t S = 0, Q = 0;
    for (int32_t i = 0; i < 121; ++i) {
      const int64_t p = i < k ? 104 : 100;
      S += p;
      // The square with its lowest bit dropped. For 100 and 104 the squares 10000 and 10816 are
      // even, so nothing is lost here.
      Q += 2 * ((p * p) >> 1);
    }
    // The window's mean with 14 fractional bits. For k = 1, S = 12104 and M = 12104 * 135 =
    // 1634040.
    const int64_t M = S * kInverseArea;
    // The variance with 14 fractional bits: mean of squares less square of the mean. For k = 1, Q
    // = 1210816, so V = 163460160 - 12765 * 12765 = 514935, and V >> 14 = 31 is the table index.
    const int64_t V = kInverseArea * Q - (M >> 7) * (M >> 7);
    if (V < 0 || (V >> 14) >= QEL_PG_SQRT_TABLE_SIZE) continue;
    const int64_t sd = table[V >> 14];
    // The exact quotient misses the next whole number by at least 1 / sd. A small sd keeps it too
    // far away for single precision to round it up.
    if (sd < 300) continue;
    // How far a bright pixel lies above the mean, in sixteenths: for k = 1, 1664 - 1595 = 69.
    const int64_t d = 16 * 104 - (M >> 10);
    for (int32_t t = 1; t < 400000 && !found; ++t) {
      // With one template value that isn't zero, the whole correlation comes down to this single
      // product.
      const int64_t acc = (d * t) >> 6;
      const int64_t exact = acc * 512 / sd;
      // volatile forces each step to be stored as a float, so a processor that computes with wider
      // registers can't keep extra bits. acc stays below 2^24 here, so this product is exact and
      // rounding happens only in the division.
      volatile float num = float(acc) * 512.0f;
      volatile float q = num / float(sd);
      // Just under 65536 neighbouring floats are 1/256 apart, and further apart above it, so large
      // quotients are the likeliest to round up to a whole number. Only a pair where the two ways
      // of computing disagree is of use.
      if (exact < 60000 || int64_t(q) == exact) continue;
      found = true;
      // Writes the pattern found into the picture: the first k of the block's 121 pixels, row by
      // row, are bright.
      for (int32_t i = 0; i < 121; ++i)
        src.pixels[size_t(10 + i / 11) * 60 + 10 + i % 11] = i < k ? 104 : 100;
      std::vector<int32_t> values(121, 0);
      values[0] = t;
      qel_kst_tak_FaceRegPG_Template tmpl;
      qel_kst_tak_construct_FaceRegPG_Template(&tmpl, &heap.heap);
      ASSERT_EQ(qel_kst_tak_FaceRegPG_Template_set(&tmpl, 11, 11, values.data()), QEL_OK);
      qel_kst_tak_FaceRegPG_Template_setSqrtTable(&tmpl, table.data(), table.data());
      TestFace crop(60, 60);
      qel_kst_tak_FaceFinderImage32 integral;
      qel_kst_tak_construct_FaceFinderImage32(&integral, &heap.heap);
      ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&integral, 60, 60), QEL_OK);
      // The identity map: 32768 is 1.0 with 15 fractional bits, and there is no offset. The crop
      // then equals the source, and block (10, 10) stays where it was written.
      const qel_kst_tak_Mvec6F32 id{32768, 0, 0, 0, 32768, 0};
      // One call fills both the crop and its integral image; the correlation takes the two
      // together.
      ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage2(&crop.image, &integral, &src.image, &id, 0),
                QEL_OK);
      EXPECT_EQ(
          qel_kst_tak_FaceRegPG_Template_calcCorrelation(&tmpl, &crop.image, &integral, 10, 10, 0),
          int32_t(q))
          << "k " << k << " t " << t << " exact " << exact;
      qel_kst_tak_destruct_FaceFinderImage32(&integral);
    }
  }
  // Without this the test would pass unnoticed if the search found no pair and compared nothing.
  EXPECT_TRUE(found);
}

TEST(SmileSvm, WindowsLeavingTheCropCountZero) {
  Scorer s;
  TestFace face(60, 60);
  std::mt19937 rng(3);
  // Texture gives the windows a correlation other than zero, which the inside cases rely on.
  face.blobs(rng);
  TestHeap h(1 << 16);
  qel_kst_tak_Image crop;
  qel_kst_tak_FaceFinderImage32 integral;
  qel_kst_tak_construct_Image(&crop, &h.heap);
  qel_kst_tak_construct_FaceFinderImage32(&integral, &h.heap);
  ASSERT_EQ(qel_kst_tak_Image_init(&crop, 60, 60, nullptr, QEL_FORMAT_UINT8), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&integral, 60, 60), QEL_OK);
  const qel_kst_tak_Mvec6F32 id{32768, 0, 0, 0, 32768, 0};
  ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage2(&crop, &integral, &face.image, &id, 0), QEL_OK);
  struct Case {
    int32_t x, y;
    bool inside;
  };
  // A window reaches 5 pixels either way from its centre, so centres from 5 to 54 fit a 60-pixel
  // side: 5 covers 0 to 10 and 54 covers 49 to 59, while 4 would start at -1 and 55 would end at
  // 60. The extreme pair would overflow if a corner were computed before the range check.
  const Case cases[] = {
      {5, 5, true},    {54, 54, true},  {4, 30, false},    {30, 4, false},
      {55, 30, false}, {30, 55, false}, {-100, 30, false}, {INT32_MIN, INT32_MAX, false}};
  const qel_kst_tak_SmileDetectSVMWithTemplate& r = s.svm.record;
  for (const Case& c : cases) {
    for (int32_t k : {1, 22}) {
      for (int32_t mirrored : {0, 1}) {
        // Set anew for each call, to show that a window outside writes 0 and doesn't merely leave
        // the output alone.
        int32_t v = kUnwritten;
        ASSERT_EQ(qel_kst_tak_SmileDetectSVMWithTemplate_calc(&r, &crop, &integral, k, c.x, c.y,
                                                              mirrored, &v),
                  QEL_OK);
        // The expected value subtracts 5 to turn the centre into the window's corner, and only for
        // inside cases, so INT32_MIN - 5 isn't computed.
        const int32_t want =
            c.inside ? qel_kst_tak_FaceRegPG_Template_calcCorrelation(
                           &r.templates[k], &crop, &integral, c.x - 5, c.y - 5, mirrored)
                     : 0;
        EXPECT_EQ(v, want) << c.x << "," << c.y << " k " << k;
        // Separates a computed result from the 0 that stands for "outside"; otherwise a scorer
        // that answered 0 throughout could match.
        if (c.inside) {
          EXPECT_NE(v, 0);
        }
      }
    }
  }
  int32_t v = kUnwritten;
  // Just below the first template and just past the last: refused as a bad parameter, with the
  // output untouched.
  for (int32_t k : {-1, kSmileSvmTemplateCount}) {
    EXPECT_EQ(qel_kst_tak_SmileDetectSVMWithTemplate_calc(&r, &crop, &integral, k, 30, 30, 0, &v),
              QEL_ERROR_PARAM);
  }
  EXPECT_EQ(v, kUnwritten);

  // Landmarks that put every window outside: the score follows from the
  // biases alone.
  qel_kst_tak_FaceRegCoords far{};
  for (auto& p : far.points) p = {-50, -50};
  // Differences of 30 and 40 from point 2 make 50 pixels, or 800 sixteenths, the width passed to
  // smileSvmCombine below. Only the window sums are zero; the width still enters through the
  // factors.
  far.points[3] = {-20, -10};  // mouth width 50
  int32_t raw = kUnwritten;
  ASSERT_EQ(qel_kst_tak_SmileDetectSVMData_calcMouthCornerScore(&r, &crop, &integral, &far, &raw),
            QEL_OK);
  const int64_t zeros[6] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(raw, qel::smileSvmCombine(r.parameters, 800, zeros, 50, 1));
  // For a 60-pixel face the scorer's own crop is the face itself: its score
  // is that of the crop made here.
  const qel_kst_tak_FaceRegCoords lm = insideLandmarks();
  ASSERT_EQ(qel_kst_tak_SmileDetectSVMData_calcMouthCornerScore(&r, &crop, &integral, &lm, &raw),
            QEL_OK);
  int32_t score = kUnwritten;
  // The whole path, with the scorer making its own crop, must agree with the stage function run on
  // the crop made above.
  ASSERT_EQ(qel_kst_tak_SmileDetectSVM_detectSmile(&s.svm, &face.image, &lm, &score), QEL_OK);
  EXPECT_EQ(score, qel::smileSvmScoreFromRaw(raw));
  qel_kst_tak_Image_init(&crop, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_kst_tak_destruct_FaceFinderImage32(&integral);
}

TEST(SmileSvm, RepeatedInitKeepsItsBlocksAndHeapUseStaysInTheReportedSize) {
  const int32_t size = qel_kst_tak_SmileDetectSVM_getBufferSize();
  // Two tables of 4096 32-bit entries alone take 2 * 16384 bytes, so a smaller figure would have
  // left something out.
  ASSERT_GT(size, 2 * 16384);
  TestHeap heap{uint32_t(size)};
  qel_kst_tak_SmileDetectSVM svm;
  ASSERT_EQ(qel_kst_tak_construct_SmileDetectSVM(&svm, &heap.heap), QEL_OK);
  TestFace face(60, 60);
  std::mt19937 rng(9);
  face.blobs(rng);
  const qel_kst_tak_FaceRegCoords lm = insideLandmarks();
  int32_t score = kUnwritten;
  // Scoring between construction and init is refused as a wrong state, and the score isn't
  // written.
  EXPECT_EQ(qel_kst_tak_SmileDetectSVM_detectSmile(&svm, &face.image, &lm, &score),
            QEL_ERROR_STATE);
  EXPECT_EQ(score, kUnwritten);
  // An engine starts many times: each init must reuse the tables and the
  // template array, not leave the earlier ones behind.
  ASSERT_EQ(qel_kst_tak_SmileDetectSVM_init(&svm), QEL_OK);
  // The baseline: the largest free block once the lasting blocks are in place. Later steps must
  // come back to exactly this figure.
  const uint32_t used = largestFree(heap.heap);
  const int32_t* table = svm.sqrtTable;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(qel_kst_tak_SmileDetectSVM_init(&svm), QEL_OK);
    EXPECT_EQ(largestFree(heap.heap), used);
  }
  // The same address after six inits shows that the table was kept, not released and allocated
  // again at equal cost.
  EXPECT_EQ(svm.sqrtTable, table);
  // The entries serve as divisors of the correlation, so the first one is 128 instead of the root
  // of 0; a flat window then doesn't divide by zero.
  EXPECT_EQ(svm.sqrtTable[0], 128);
  EXPECT_EQ(svm.sqrtTable[4095], qel_kst_tak_isqrt(4095 << 14));
  for (int i = 0; i < 3; ++i) {
    score = kUnwritten;
    ASSERT_EQ(qel_kst_tak_SmileDetectSVM_detectSmile(&svm, &face.image, &lm, &score), QEL_OK);
    EXPECT_GE(score, 0);
    EXPECT_LE(score, 255);
    // What scoring takes from the heap for one face must be back before the next.
    EXPECT_EQ(largestFree(heap.heap), used);
  }
  const uint32_t highWater = qel_kst_tak_Heap_getMaxUsedSize(&heap.heap);
  std::printf("template scorer heap: high water %u of getBufferSize %d\n", highWater, size);
  EXPECT_LE(highWater, uint32_t(size));
  // Refused inputs leave the score.
  int32_t s2 = kUnwritten;
  TestFace rgb(60, 60);
  // Only the format field is changed, so the refusal comes from the format and not from the size.
  rgb.image.format = QEL_FORMAT_RGB565;
  EXPECT_EQ(qel_kst_tak_SmileDetectSVM_detectSmile(&svm, &rgb.image, &lm, &s2),
            QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(qel_kst_tak_SmileDetectSVM_detectSmile(&svm, &face.image, nullptr, &s2),
            QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_SmileDetectSVM_detectSmile(&svm, nullptr, &lm, &s2), QEL_ERROR_PARAM);
  // Checked once for the three refusals: had one of them written, the value would differ.
  EXPECT_EQ(s2, kUnwritten);
  EXPECT_EQ(largestFree(heap.heap), used);
  EXPECT_EQ(qel_kst_tak_destruct_SmileDetectSVM(&svm), QEL_OK);
  // Destruction clears the pointers, so the second call below finds nothing left to free.
  EXPECT_EQ(svm.sqrtTable, nullptr);
  EXPECT_EQ(svm.record.templates, nullptr);
  EXPECT_TRUE(attrtest::allFree(heap.heap));
  EXPECT_EQ(qel_kst_tak_destruct_SmileDetectSVM(&svm), QEL_OK);  // twice is harmless
}

TEST(SmileSvm, EveryFailedAllocationAnswersMallocAndLeaksNothing) {
  if (!qel::heapFaultsAvailable()) GTEST_SKIP() << "heap fault injection not built in";
  const int32_t size = qel_kst_tak_SmileDetectSVM_getBufferSize();
  TestFace face(60, 60);
  std::mt19937 rng(4);
  face.blobs(rng);
  const qel_kst_tak_FaceRegCoords lm = insideLandmarks();
  int failures = 0;
  // Lets allocation number failAt fail, on a new heap each time. The range goes past the number of
  // allocations in a run on purpose: the later rounds see no failure and must succeed.
  for (int64_t failAt = 1; failAt < 20; ++failAt) {
    TestHeap heap{uint32_t(size)};
    {
      // The injector is told the heap's memory range in bytes, hence the product with the element
      // size. It goes out of scope before the leak check.
      qel::HeapFaultScope fault(heap.buffer.data(), heap.buffer.size() * sizeof heap.buffer[0],
                                failAt);
      ASSERT_TRUE(fault.armed());
      qel_kst_tak_SmileDetectSVM svm;
      // Construction must succeed even when the first allocation is set to fail, so it may not
      // depend on one.
      ASSERT_EQ(qel_kst_tak_construct_SmileDetectSVM(&svm, &heap.heap), QEL_OK);
      QelResult code = qel_kst_tak_SmileDetectSVM_init(&svm);
      int32_t score = kUnwritten;
      // Scoring follows only a successful init, so `code` keeps the first error and the score
      // stays unwritten on either path.
      if (code == QEL_OK)
        code = qel_kst_tak_SmileDetectSVM_detectSmile(&svm, &face.image, &lm, &score);
      if (qel::heapFaultsFired(heap.buffer.data())) {
        ++failures;
        // Tested as a mask: the result may carry other bits beside the malloc error.
        EXPECT_EQ(code & QEL_ERROR_MALLOC, QEL_ERROR_MALLOC) << failAt;
        EXPECT_EQ(score, kUnwritten) << failAt;
      } else {
        EXPECT_EQ(code, QEL_OK);
      }
      // Called after failed inits as well, so it has to cope with an object that holds only some
      // of its blocks.
      qel_kst_tak_destruct_SmileDetectSVM(&svm);
    }
    EXPECT_TRUE(attrtest::allFree(heap.heap)) << failAt;
  }
  // A change in the number of allocations changes this count: failAt 1 to 3 hit init, 4 to 6 hit
  // the scoring of the face.
  EXPECT_EQ(failures, 6);  // two tables, the templates and three blocks per face
}

// ---- Real faces -----------------------------------------------------------------

struct ValFace {
  std::string file;
  double eyes[2][2];
  double pts[68][2];  // mean of the teachers' points
  // Only the left and top corner and the width are used, for the stored outputs; the crop is
  // square.
  int32_t box[4];     // label box, left top right bottom
  int smile = -1;
};

// GENKI val faces on JPEG pictures with one face both teachers saw, up to
// perClass of each class, with the teachers' eye centres.
std::vector<ValFace> genkiValFaces(size_t perClass) {
  std::vector<ValFace> out;
  std::ifstream in(facereg::facesDir() + "/annotations.jsonl");
  std::string line;
  size_t count[2] = {0, 0};
  // Stops as soon as both classes are full. The order of the annotations decides which faces are
  // taken, and the stored sums depend on that order.
  while (std::getline(in, line) && (count[0] < perClass || count[1] < perClass)) {
    facereg::Json rec;
    if (!facereg::JsonReader(line).read(&rec)) continue;
    const facereg::Json* split = rec.get("split");
    const facereg::Json* file = rec.get("file");
    const facereg::Json* faces = rec.get("faces");
    if (split == nullptr || split->s != "val" || file == nullptr || faces == nullptr ||
        faces->items.size() != 1) {
      continue;
    }
    // The length test guards the unsigned subtraction, which would wrap for names under four
    // characters.
    if (file->s.size() < 4 || file->s.compare(file->s.size() - 4, 4, ".jpg") != 0) continue;
    const facereg::Json& f = faces->items[0];
    const facereg::Json* src = f.get("src");
    const facereg::Json* gt = f.get("gt");
    const facereg::Json* smile = gt != nullptr ? gt->get("smile") : nullptr;
    if (src == nullptr || src->s == "crop_unverified" || smile == nullptr ||
        smile->kind != facereg::Json::Number) {
      continue;
    }
    ValFace v;
    v.file = file->s;
    v.smile = smile->n > 0.5 ? 1 : 0;
    // A full class drops the face here, before the costlier steps.
    if (count[v.smile] >= perClass) continue;
    const facereg::Json* box = f.get("box");
    if (box == nullptr || box->items.size() != 4) continue;
    for (int k = 0; k < 4; ++k) v.box[k] = int32_t(std::lround(box->items[k].n));
    double acc[2][2] = {};
    int n = 0;
    // The struct leaves these points uninitialised, and the loop below adds to them, so they must
    // start at zero.
    for (auto& q : v.pts) q[0] = q[1] = 0;
    for (const char* teacher : {"faceapi", "dlib"}) {
      double p[68][2];
      // A teacher without usable points is passed over; the sums are later divided by the number
      // that remained.
      if (!facereg::teacher68(f.get(teacher), p)) continue;
      for (int k = 0; k < 68; ++k) v.pts[k][0] += p[k][0], v.pts[k][1] += p[k][1];
      for (int e = 0; e < 2; ++e) {
        for (int k = 0; k < 6; ++k) {
          // Dividing by 6 while adding gives the mean of the eye's six points: 36 to 41 for the
          // first eye, 42 to 47 for the second.
          acc[e][0] += p[36 + 6 * e + k][0] / 6;
          acc[e][1] += p[36 + 6 * e + k][1] / 6;
        }
      }
      ++n;
    }
    if (n == 0) continue;
    for (int e = 0; e < 2; ++e) v.eyes[e][0] = acc[e][0] / n, v.eyes[e][1] = acc[e][1] / n;
    for (auto& q : v.pts) q[0] /= n, q[1] /= n;
    // Counted only once nothing can reject the face any more, so rejected ones don't use up the
    // class's quota.
    ++count[v.smile];
    out.push_back(v);
  }
  return out;
}

// Stage sums and raw scores of the first val faces of genkiValFaces(40),
// each cut by the crop from its label box and scored at its teachers'
// points with the test's own templates, so that only the decoder, the crop
// and the scorer's arithmetic (its correlations end in single precision)
// stand behind them.  Both ABIs must give these.
constexpr int kStoredFaces = 6;
// Each row holds the six stage sums and then the raw score. None of the raw scores is a multiple
// of the first weight, 50, so these faces exercise the later stages. Changing the fixed templates
// or stages, or the choice of faces, makes the rows stale.
constexpr int64_t kStoredSums[kStoredFaces][7] = {
    {-134320, -124857, -57037, 193511, 2890, -6949, -10009},
    {-59403, -25987, -50252, 109753, 41958, 5244, 8939},
    {-38889, -45928, -35586, -31836, -94993, 25756, -24016},
    {-9129, -51390, 49581, 16124, -67885, 48711, -1752},
    {-98130, -14478, -159536, 179673, -32657, -50012, -15442},
    {306, 5463, 47432, -86797, -9445, -114052, -19007},
};

TEST(SmileSvmVal, StoredOutputsOfRealFacesOnBothABIs) {
  std::ifstream probe(facereg::facesDir() + "/annotations.jsonl");
  if (!probe) GTEST_SKIP() << "face data not found at " << facereg::facesDir();
  const std::vector<ValFace> faces = genkiValFaces(40);
  ASSERT_GE(faces.size(), size_t(kStoredFaces));
  // Templates of a fixed pseudo-random walk, zero-mean, and fixed stages.
  std::vector<int32_t> values(kSmileSvmTemplateCount * kSmileSvmTemplateArea);
  // A fixed start and unsigned arithmetic, which wraps by definition, give the same templates on
  // any platform; a library distribution would not promise that.
  uint32_t state = 12345;
  for (int t = 0; t < kSmileSvmTemplateCount; ++t) {
    int64_t sum = 0;
    int32_t* v = &values[size_t(t) * kSmileSvmTemplateArea];
    for (int k = 0; k < kSmileSvmTemplateArea; ++k) {
      state = state * 1664525u + 1013904223u;
      // The upper 16 bits, reduced to 0 to 8000 and shifted to -4000 to 4000.
      v[k] = int32_t(state >> 16) % 8001 - 4000;
      sum += v[k];
    }
    // The mean is truncated to a whole number, so a template's sum ends up within 120 of zero and
    // not always at zero.
    for (int k = 0; k < kSmileSvmTemplateArea; ++k) v[k] -= int32_t(sum / kSmileSvmTemplateArea);
  }
  const int32_t params[12] = {3000, -900, 2000, 100, 1000, -100, 500, 2000, -700, 50, 900, -4000};
  const int32_t sides[kSmileSvmTemplateCount] = {11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
                                                 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11};
  TestHeap heap(1 << 18);
  qel_kst_tak_SmileDetectSVMWithTemplate record;
  ASSERT_EQ(qel_kst_tak_construct_SmileDetectSVMWithTemplate(&record, &heap.heap), QEL_OK);
  // 12 parameters make six stages of factor and bias; the templates lie end to end in `values`, 11
  // x 11 each.
  ASSERT_EQ(qel_kst_tak_SmileDetectSVMWithTemplate_set(
                &record, qel_kst_tak_SmileDetectSVMData_calcMouthCornerScore, 0, 12, params,
                kSmileSvmTemplateCount, sides, sides, values.data()),
            QEL_OK);
  std::vector<int32_t> sqrtTable(QEL_PG_SQRT_TABLE_SIZE), second(QEL_PG_SQRT_TABLE_SIZE);
  qel_kst_tak_FaceRegPG_fillSqrtTable(sqrtTable.data());
  ASSERT_EQ(
      qel_kst_tak_SmileDetectSVMWithTemplate_setSqrtTable(&record, sqrtTable.data(), second.data()),
      QEL_OK);

  int64_t got[kStoredFaces][7] = {};
  for (int i = 0; i < kStoredFaces; ++i) {
    const ValFace& v = faces[size_t(i)];
    aligntest::GreyFrame grey;
    ASSERT_TRUE(aligntest::loadGreyJpeg(facereg::facesDir() + "/" + v.file, grey)) << v.file;
    qel_kst_tak_Image frame;
    qel_kst_tak_construct_Image(&frame, nullptr);
    ASSERT_EQ(qel_kst_tak_Image_init(&frame, grey.width, grey.height, grey.pixels.data(),
                                     QEL_FORMAT_UINT8),
              QEL_OK);
    // The width alone sets the size of the crop, so a label box that isn't square is treated as if
    // it were.
    const int32_t size = v.box[2] - v.box[0];
    qel_kst_tak_Mvec6F32 model;
    ASSERT_EQ(qel_kst_tak_FaceRegPG_calcFaceCropParam(v.box[0], v.box[1], size, 60, &model, 1),
              QEL_OK);
    TestFace crop(60, 60);
    qel_kst_tak_FaceFinderImage32 integral;
    qel_kst_tak_construct_FaceFinderImage32(&integral, &heap.heap);
    ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&integral, 60, 60), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage2(&crop.image, &integral, &frame, &model, 0), QEL_OK);
    // The teachers' points in crop pixels: mouth corners 48 and 54, outer
    // eye corners 36 and 45, the nostrils 31 and 35 for the rows above the
    // mouth corners.
    const double side = double(int64_t{size} * 3 / 2);
    // Moves a point from the picture to the crop: subtract the crop's origin (model.c and model.f
    // have 15 fractional bits), then scale its side to 60. A box 100 wide gives a side of 150, so
    // a point 75 pixels right of the origin lands at 30.
    auto at = [&](int k) {
      return qel_kst_tak_FaceRegPoint{
          int32_t(std::lround((v.pts[k][0] - double(model.c >> 15)) * 60.0 / side)),
          int32_t(std::lround((v.pts[k][1] - double(model.f >> 15)) * 60.0 / side))};
    };
    qel_kst_tak_FaceRegCoords lm{};
    lm.points[2] = at(48);
    lm.points[3] = at(54);
    lm.points[9] = at(36);
    lm.points[12] = at(45);
    lm.points[15] = at(31);
    lm.points[16] = at(35);
    // Writes the six stage sums to words 0 to 5; the raw score goes to word 6 below. If only word
    // 6 differs from the stored row, the fault lies in combining the stages, not in the crop or
    // the correlations.
    ASSERT_EQ(qel::smileSvmStageSums(&record, &crop.image, &integral, lm, got[i]), QEL_OK);
    int32_t raw = 0;
    ASSERT_EQ(qel_kst_tak_SmileDetectSVMData_calcMouthCornerScore(&record, &crop.image, &integral,
                                                                  &lm, &raw),
              QEL_OK);
    got[i][6] = raw;
    // A new integral image is made for each face, so it must be released here or the blocks would
    // pile up in the heap.
    qel_kst_tak_destruct_FaceFinderImage32(&integral);
  }
  bool same = true;
  for (int i = 0; i < kStoredFaces; ++i) {
    for (int k = 0; k < 7; ++k) {
      // EXPECT, not ASSERT, so that all differences are listed and the loop goes on to the
      // printout below.
      EXPECT_EQ(got[i][k], kStoredSums[i][k]) << "face " << i << " word " << k;
      same = same && got[i][k] == kStoredSums[i][k];
    }
  }
  if (!same) {  // what to store after an intended change
    for (const auto& r : got) {
      // Printed in the form of the stored table's rows, ready to be copied into it.
      std::printf("    {%lld, %lld, %lld, %lld, %lld, %lld, %lld},\n", (long long)r[0],
                  (long long)r[1], (long long)r[2], (long long)r[3], (long long)r[4],
                  (long long)r[5], (long long)r[6]);
    }
  }
  qel_kst_tak_destruct_SmileDetectSVMWithTemplate(&record);
  EXPECT_TRUE(attrtest::allFree(heap.heap));
}

TEST(SmileSvmVal, FrontTypeOneScoresRealFacesThroughTheRegistration) {
  std::ifstream probe(facereg::facesDir() + "/annotations.jsonl");
  if (!probe) GTEST_SKIP() << "face data not found at " << facereg::facesDir();
  const std::vector<ValFace> faces = genkiValFaces(40);
  // 80 is both classes full at 40 each, so neither class can be empty in the statistics below.
  ASSERT_GE(faces.size(), 80u);
  // Exactly what the two fronts report: a block beyond it would fail.
  const uint32_t bytes = uint32_t(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF)) +
                         uint32_t(qel_kst_tak_SmileDetect_getBufferSize(QEL_SMILE_DETECT_SVM));
  TestHeap heap(bytes);
  qel_kst_tak_FaceReg reg;
  qel_kst_tak_SmileDetect smile;
  ASSERT_EQ(qel_kst_tak_construct_FaceReg(&reg, &heap.heap, QEL_FACE_REG_TYPE_FPF), QEL_OK);
  ASSERT_EQ(qel_kst_tak_construct_SmileDetect(&smile, &heap.heap, QEL_SMILE_DETECT_SVM), QEL_OK);
  // Both fronts are initialised once and then used for all the faces; their working memory has to
  // be reusable from one picture to the next.
  ASSERT_EQ(qel_kst_tak_FaceReg_init(&reg), QEL_OK);
  ASSERT_EQ(qel_kst_tak_SmileDetect_init(&smile), QEL_OK);

  std::vector<std::pair<int32_t, int>> scored;
  for (const ValFace& v : faces) {
    aligntest::GreyFrame grey;
    ASSERT_TRUE(aligntest::loadGreyJpeg(facereg::facesDir() + "/" + v.file, grey)) << v.file;
    std::vector<uint8_t> chroma(size_t(grey.width) * ((grey.height + 1) / 2) + 2, 128);
    qel_kst_tak_Image frame;
    // The frame is constructed without a heap; its planes are the buffers of this round.
    qel_kst_tak_construct_Image(&frame, nullptr);
    uint8_t* planes[2] = {grey.pixels.data(), chroma.data()};
    ASSERT_EQ(qel_kst_tak_Image_init(&frame, grey.width, grey.height, planes,
                                     QEL_FORMAT_YUV420_SEMIPLANAR),
              QEL_OK);
    // A box where the finder puts one.
    const RectInt32 box = facereg::eyesBox(v.eyes);
    qel_kst_tak_FaceRegCoords coords;
    TestFace face(60, 60);
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&reg, &frame, &box, 1), QEL_OK);
    // The landmarks and the aligned face must come from the process call just made, as the scorer
    // places its windows on the one by the other.
    ASSERT_EQ(qel_kst_tak_FaceReg_getAlignedCoords(&reg, &coords), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_getAlignedFace(&reg, &frame, &face.image), QEL_OK);
    int32_t sc = kUnwritten;
    ASSERT_EQ(qel_kst_tak_SmileDetect_detectSmile(&smile, &face.image, &coords, &sc), QEL_OK);
    // This also catches a score that was left unwritten, since kUnwritten is negative.
    ASSERT_GE(sc, 0);
    ASSERT_LE(sc, 255);
    scored.emplace_back(sc, v.smile);
  }
  // Class means and AUC in one pass; the class, 0 or 1, serves as the index.
  double pairs = 0, wins = 0, mean[2] = {0, 0};
  int n[2] = {0, 0};
  for (const auto& a : scored) {
    mean[a.second] += a.first, ++n[a.second];
    if (a.second != 1) continue;
    for (const auto& b : scored) {
      if (b.second != 0) continue;
      pairs += 1;
      // A tie counts half, so a scorer that gave one constant score would reach 0.5 and fail.
      wins += a.first > b.first ? 1.0 : a.first == b.first ? 0.5 : 0.0;
    }
  }
  // With 40 faces in each class there are 1600 pairs, so this doesn't divide by zero.
  const double auc = wins / pairs;
  std::printf("template scorer: mean %.1f smiling, %.1f not, AUC %.3f on %zu faces\n",
              mean[1] / n[1], mean[0] / n[0], auc, scored.size());
  // The limits leave room for new templates: the order of the classes and a clear gap are
  // required, not particular scores.
  EXPECT_GT(auc, 0.8);
  EXPECT_GT(mean[1] / n[1], mean[0] / n[0] + 30);
  EXPECT_LE(qel_kst_tak_Heap_getMaxUsedSize(&heap.heap), bytes);
  qel_kst_tak_destruct_SmileDetect(&smile);
  qel_kst_tak_destruct_FaceReg(&reg);
  EXPECT_TRUE(attrtest::allFree(heap.heap));
}

}  // namespace
