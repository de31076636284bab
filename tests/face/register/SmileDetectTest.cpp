// The smile front and its random-forest scorer.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "face/register/FaceReg.h"
#include "face/register/SmileDetect.h"
#include "face/register/SmileDetectSVM.h"
#include "runtime/HeapBlocks.h"
#include "runtime/HeapCore.h"
#include "runtime/Memory.h"
#include "tests/face/register/AttrTestFaces.h"
#include "tests/face/register/ForestTestTrees.h"

using namespace qel;
using attrtest::TestFace;
using attrtest::TestHeap;

namespace {

// Lies outside the 0 to 255 score range, so a score still equal to it after a call proves that the
// call wrote nothing.
constexpr int32_t kUnwritten = -12345;

// The normalised centre written out from the formulas, in 64-bit floating
// point where the scorer uses integers only where they agree exactly.
std::vector<int32_t> naiveCentre(const TestFace& f, bool* flat) {
  std::vector<int32_t> v;
  int64_t s = 0, q = 0;
  for (int y = 9; y <= 50; ++y) {
    for (int x = 9; x <= 50; ++x) {
      const int p = f.pixels[size_t(y) * f.pitch + x];
      v.push_back(p);
      s += p;
      q += p * p;
    }
  }
  // Adding half the divisor rounds to nearest. The variance comes from the exact sums, as (n * q -
  // s * s) / n², so the rounding of the mean does not enter it. The products need 64 bits: n * q
  // can reach about 2 * 10^11.
  const int64_t n = 1764, mean = (s + n / 2) / n, var = (n * q - s * s + n * n / 2) / (n * n);
  *flat = var < 1;
  if (*flat) return v;
  // Sixteen times the standard deviation, rounded down: a variance of 2 gives sqrt(512) = 22.6, so
  // 22. The flat return above leaves a variance of at least 1 here, so sd16 is at least 16 and
  // never a zero divisor.
  const int64_t sd16 = static_cast<int64_t>(std::floor(std::sqrt(double(var * 256))));
  for (auto& p : v) {
    // Maps the mean to 128 and one standard deviation to about 32 steps, since 512 / 16 = 32. With
    // mean 100 and variance 400, sd16 is 320 and a pixel of 130 gives 15360 / 320 + 128 = 176. The
    // division truncates towards zero, so 69 gives -49 + 128 = 79.
    const int64_t t = (int64_t{p} * 512 - mean * 512) / sd16 + 128;
    p = static_cast<int32_t>(std::clamp<int64_t>(t, 0, 255));
  }
  return v;
}

}  // namespace

TEST(SmileFront, DispatchAndCodesByType) {
  struct Case {
    int32_t type;
    QelResult construct;
  };
  // 1: the template scorer, which reads the landmarks.
  const Case cases[] = {
      {0, QEL_OK}, {1, QEL_OK}, {2, QEL_ERROR_PARAM}, {-1, QEL_ERROR_PARAM}, {7, QEL_ERROR_PARAM}};
  for (const Case& c : cases) {
    TestHeap h(1 << 17);
    // Peak use before construction, so that a refused type can be shown to have taken nothing from
    // the heap, not even for a moment.
    const uint32_t before = qel_kst_tak_Heap_getMaxUsedSize(&h.heap);
    qel_kst_tak_SmileDetect front;
    EXPECT_EQ(qel_kst_tak_construct_SmileDetect(&front, &h.heap, c.type), c.construct) << c.type;
    qel_kst_tak_FaceRegCoords landmarks{};
    int32_t score = kUnwritten;
    TestFace face(60, 60);
    std::mt19937 rng(1);
    face.blobs(rng);
    if (c.construct == QEL_OK) {
      EXPECT_NE(front.instanceBlock, nullptr);
      EXPECT_EQ(qel_kst_tak_SmileDetect_init(&front), QEL_OK);
      EXPECT_EQ(qel_kst_tak_SmileDetect_detectSmile(&front, &face.image, &landmarks, &score),
                QEL_OK);
      EXPECT_GE(score, 0);
      EXPECT_LE(score, 255);
    } else {
      // A refused type must leave a null instance, because the later calls on this front are
      // expected to answer QEL_ERROR_STATE rather than run a scorer.
      EXPECT_EQ(front.instanceBlock, nullptr) << c.type;
      EXPECT_EQ(qel_kst_tak_Heap_getMaxUsedSize(&h.heap), before) << c.type;
      EXPECT_EQ(qel_kst_tak_SmileDetect_init(&front), QEL_ERROR_STATE) << c.type;
      EXPECT_EQ(qel_kst_tak_SmileDetect_detectSmile(&front, &face.image, nullptr, &score),
                QEL_ERROR_STATE);
      EXPECT_EQ(score, kUnwritten);
    }
    // Destruction has to succeed for the refused types too, where there is no instance to release.
    EXPECT_EQ(qel_kst_tak_destruct_SmileDetect(&front), QEL_OK);
    EXPECT_EQ(front.instanceBlock, nullptr);
    EXPECT_EQ(qel_kst_tak_SmileDetect_detectSmile(&front, &face.image, nullptr, &score),
              QEL_ERROR_STATE);
    EXPECT_EQ(qel_kst_tak_destruct_SmileDetect(&front), QEL_OK);  // twice is harmless
  }
  EXPECT_EQ(qel_kst_tak_construct_SmileDetect(nullptr, nullptr, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_SmileDetect_init(nullptr), QEL_ERROR_PARAM);
  qel_kst_tak_SmileDetect front;
  EXPECT_EQ(qel_kst_tak_construct_SmileDetect(&front, nullptr, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(front.instanceBlock, nullptr);
}

TEST(SmileFront, ConstructionFailsOnAHeapOneByteTooSmall) {
  // The smallest heap that holds the front's instance, found by trial.
  uint32_t smallest = 0;
  // Sizes grow by one byte and the search stops at the first success, so smallest - 1 is a size
  // already seen to fail.
  for (uint32_t size = 0; size < 256 && smallest == 0; ++size) {
    TestHeap h(size);
    qel_kst_tak_SmileDetect front;
    if (qel_kst_tak_construct_SmileDetect(&front, &h.heap, 0) == QEL_OK) {
      smallest = size;
      qel_kst_tak_destruct_SmileDetect(&front);
    }
  }
  // Stops the test if no size below 256 worked; otherwise smallest - 1 below would wrap round to a
  // huge heap size.
  ASSERT_GT(smallest, 0u);
  EXPECT_EQ(smallest, heapBlockBytes(sizeof(qel_kst_tak_SmileDetectRF)));
  TestHeap h(smallest - 1);
  qel_kst_tak_SmileDetect front;
  EXPECT_EQ(qel_kst_tak_construct_SmileDetect(&front, &h.heap, 0), QEL_ERROR_MALLOC);
  EXPECT_EQ(front.instanceBlock, nullptr);
  EXPECT_EQ(qel_kst_tak_SmileDetect_init(&front), QEL_ERROR_STATE);
}

TEST(SmileFront, OneFaceRunsInsideTheReportedBufferSize) {
  const int32_t size = qel_kst_tak_SmileDetect_getBufferSize(0);
  // Type 0 needs two blocks at once: the scorer instance, held from construction, and the feature
  // vector, needed while a face is scored.
  EXPECT_EQ(size, heapBlockBytes(sizeof(qel_kst_tak_SmileDetectRF)) +
                      heapBlockBytes(kSmileFeatureCount * sizeof(int32_t)));
  EXPECT_EQ(qel_kst_tak_SmileDetect_getBufferSize(1),
            heapBlockBytes(sizeof(qel_kst_tak_SmileDetectSVM)) +
                qel_kst_tak_SmileDetectSVM_getBufferSize());
  EXPECT_EQ(qel_kst_tak_SmileDetect_getBufferSize(2), 0);
  std::mt19937 rng(5);
  TestFace face(60, 60);
  face.blobs(rng);
  // One byte less still leaves room for the instance, so construction succeeds in both rounds and
  // the shortage only shows when detection asks for its vector.
  for (const int32_t bytes : {size, size - 1}) {
    TestHeap h(static_cast<uint32_t>(bytes));
    qel_kst_tak_SmileDetect front;
    ASSERT_EQ(qel_kst_tak_construct_SmileDetect(&front, &h.heap, 0), QEL_OK);
    int32_t score = kUnwritten;
    const QelResult code =
        qel_kst_tak_SmileDetect_detectSmile(&front, &face.image, nullptr, &score);
    if (bytes == size) {
      EXPECT_EQ(code, QEL_OK);
      EXPECT_LE(qel_kst_tak_Heap_getMaxUsedSize(&h.heap), uint32_t(size));
      // Nothing is counted that is not allocated.
      EXPECT_EQ(qel_kst_tak_Heap_getMaxUsedSize(&h.heap), uint32_t(size));
    } else {
      EXPECT_EQ(code, QEL_ERROR_MALLOC);
      EXPECT_EQ(score, kUnwritten);
    }
    qel_kst_tak_destruct_SmileDetect(&front);
    // Holds after the failed detection as well, so neither path may leave a block behind.
    EXPECT_TRUE(attrtest::allFree(h.heap));
  }
}

TEST(SmileScorer, RefusesFacesItCannotIndexAndLeavesTheScore) {
  struct Case {
    const char* name;
    int32_t w, h, format;
    bool planes;
  };
  // Each row departs from the accepted face, 60 x 60 in UINT8 with pixels, in its size, its format
  // or its missing plane.
  const Case cases[] = {
      {"59 wide", 59, 60, QEL_FORMAT_UINT8, true},    {"61 high", 60, 61, QEL_FORMAT_UINT8, true},
      {"18 x 18", 18, 18, QEL_FORMAT_UINT8, true},    {"0 x 0", 0, 0, QEL_FORMAT_UINT8, true},
      {"INT32", 60, 60, QEL_FORMAT_INT32, true},      {"RGB888", 60, 60, QEL_FORMAT_RGB888, true},
      {"no pixels", 60, 60, QEL_FORMAT_UINT8, false},
  };
  TestHeap h(1 << 16);
  qel_kst_tak_SmileDetectRF rf;
  qel_kst_tak_construct_SmileDetectRF(&rf, &h.heap);
  for (const Case& c : cases) {
    TestFace face(c.w, c.h);
    face.image.format = c.format;
    if (!c.planes) face.image.plane0 = nullptr;
    int32_t score = kUnwritten;
    EXPECT_EQ(qel_kst_tak_SmileDetectRF_detectSmile(&rf, &face.image, nullptr, &score),
              QEL_ERROR_PARAM)
        << c.name;
    EXPECT_EQ(score, kUnwritten) << c.name;
  }
  TestFace face(60, 60);
  EXPECT_EQ(qel_kst_tak_SmileDetectRF_detectSmile(&rf, nullptr, nullptr, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_SmileDetectRF_detectSmile(&rf, &face.image, nullptr, nullptr),
            QEL_ERROR_PARAM);
  // A peak of zero shows that the refusals come before any allocation, and that constructing this
  // scorer directly on a heap takes nothing from it.
  EXPECT_EQ(qel_kst_tak_Heap_getMaxUsedSize(&h.heap), 0u);
}

TEST(SmileScorer, NormalisedCentreAndScoreFollowTheFormulas) {
  std::mt19937 rng(9);
  for (int k = 0; k < 40; ++k) {
    // Pitch wider than the face: rows are addressed by the pitch.
    TestFace face(60, 60, k % 2 ? 64 : 60);
    // Together with the alternating pitch this covers both kinds of picture at both pitches, as
    // the pattern repeats every six rounds.
    if (k % 3 == 0)
      face.fill(rng, 0, 255);
    else
      face.blobs(rng);
    bool flat = false;
    const std::vector<int32_t> expected = naiveCentre(face, &flat);
    // For a flat face the expected values would be raw pixels, and comparing them with the
    // normalised vector would mean nothing.
    ASSERT_FALSE(flat);
    std::vector<int32_t> v(kSmileFeatureCount);
    ASSERT_EQ(smileNormaliseCentre(&face.image, v.data()), 1);
    ASSERT_EQ(v, expected) << k;
    int64_t votes[2] = {0, 0};
    // The votes are taken from the same forest on the vector just checked, so this tests the way
    // from face to score and not the trees themselves.
    forestVote(smileForest(), v.data(), votes);
    TestHeap h(1 << 16);
    qel_kst_tak_SmileDetectRF rf;
    qel_kst_tak_construct_SmileDetectRF(&rf, &h.heap);
    int32_t score = kUnwritten;
    ASSERT_EQ(qel_kst_tak_SmileDetectRF_detectSmile(&rf, &face.image, nullptr, &score), QEL_OK);
    EXPECT_EQ(score, 255 * votes[1] / (votes[0] + votes[1]));
  }
}

TEST(SmileScorer, FlatFacesScoreZero) {
  for (const int level : {0, 77, 255}) {
    TestFace face(60, 60);
    std::fill(face.pixels.begin(), face.pixels.end(), uint8_t(level));
    // The border does not count: only the centre is read.
    face.at(0, 0) = uint8_t(255 - level);
    TestHeap h(1 << 16);
    qel_kst_tak_SmileDetectRF rf;
    qel_kst_tak_construct_SmileDetectRF(&rf, &h.heap);
    int32_t score = kUnwritten;
    EXPECT_EQ(qel_kst_tak_SmileDetectRF_detectSmile(&rf, &face.image, nullptr, &score), QEL_OK);
    EXPECT_EQ(score, 0) << level;
    // The scorer has not been destructed here, so the flat path must itself have given back
    // whatever it allocated.
    EXPECT_TRUE(attrtest::allFree(h.heap));
  }
}

TEST(SmileScorer, BrightnessAndContrastLeaveTheVectorNearlyUnchanged) {
  std::mt19937 rng(21);
  int worst = 0;
  double worstMean = 0;
  for (int k = 0; k < 30; ++k) {
    TestFace face(60, 60);
    // Levels from 60 to 160 stay within 0 to 255 under every change below: gain 2.0 with offset
    // -120 gives 0 to 200. Clipping would alter the shape of the picture and not just its
    // brightness and contrast.
    face.fill(rng, 60, 160);
    std::vector<int32_t> base(kSmileFeatureCount);
    ASSERT_EQ(smileNormaliseCentre(&face.image, base.data()), 1);
    struct Change {
      double gain;
      int offset;
    };
    for (const Change c :
         {Change{1, 40}, Change{1, -50}, Change{1.5, -50}, Change{0.6, 30}, Change{2.0, -120}}) {
      TestFace g(60, 60);
      for (size_t i = 0; i < face.pixels.size(); ++i) {
        // std::lround returns long, so the limits are long too; std::clamp needs one common type.
        g.pixels[i] = static_cast<uint8_t>(
            std::clamp(std::lround(face.pixels[i] * c.gain + c.offset), 0L, 255L));
      }
      std::vector<int32_t> v(kSmileFeatureCount);
      ASSERT_EQ(smileNormaliseCentre(&g.image, v.data()), 1);
      int64_t sum = 0;
      for (int i = 0; i < kSmileFeatureCount; ++i) {
        worst = std::max(worst, std::abs(v[i] - base[i]));
        sum += std::abs(v[i] - base[i]);
      }
      // Keeps the largest mean over all 150 pairs of face and change, so one bad pair cannot be
      // averaged away by the others.
      worstMean = std::max(worstMean, double(sum) / kSmileFeatureCount);
    }
  }
  // What is left is the rounding of the changed pixels, of the mean and of
  // sd16 (a variance taken about the rounded mean instead of from the exact
  // sums moved values by up to 13 here, 6 on average).
  EXPECT_LE(worst, 3);
  // Tighter than the limit on single values: a shift of 2 across the whole vector would pass that
  // one but fails here.
  EXPECT_LE(worstMean, 1.25);
}

TEST(SmileScorer, ScoreIsTheShareOfSmilingVotes) {
  std::vector<int32_t> v(kSmileFeatureCount, 100);
  struct Case {
    int32_t notSmiling, smiling;
    QelResult code;
    int32_t score;
  };
  // The score is 255 * smiling / total, rounded down: 1 of 2 gives 127 and 1 of 3 gives 85. The
  // ratio does not depend on the number of trees. With no votes at all there is nothing to divide
  // by, so an error is expected and the score stays unwritten.
  const Case cases[] = {{1, 0, QEL_OK, 0},
                        {0, 1, QEL_OK, 255},
                        {1, 1, QEL_OK, 127},
                        {2, 1, QEL_OK, 85},
                        {0, 0, QEL_ERROR_SYSTEM, kUnwritten}};
  for (const Case& c : cases) {
    const attrtest::TestForest f = attrtest::leafForest(kSmileTreeCount, c.notSmiling, c.smiling);
    int32_t score = kUnwritten;
    EXPECT_EQ(smileScoreVector(f.model(), v.data(), &score), c.code);
    EXPECT_EQ(score, c.score) << c.notSmiling << " " << c.smiling;
  }
}
