// The blink front, its shared feature stage and both scorers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "face/register/BlinkDetect.h"
#include "face/register/BlinkFeatures.h"
#include "runtime/HeapBlocks.h"
#include "tests/face/register/AttrTestFaces.h"
#include "tests/face/register/ForestTestTrees.h"

using namespace qel;
using attrtest::TestFace;
using attrtest::TestHeap;

namespace {

// Scores lie in 0 to 255 and descriptors in -255 to 510, so this value can come from neither. A
// result still holding it was never written, and the same value marks the end of a vector.
constexpr int32_t kUnwritten = -12345;

using Plane = std::vector<uint8_t>;  // rows of width bytes

// Limits an index to 0..last, so that a filter reaching over the border reads the border pixel
// again.
int clampTo(int v, int last) {
  return v < 0 ? 0 : v > last ? last : v;
}

// Spreads contrast in place around 128, so that one standard deviation becomes 64 levels. It works
// in integers with sixteenths of a deviation: variance 100 gives sd16 = 160, and a pixel 10 above
// the mean becomes 10240 / 160 + 128 = 192. The plane must not be empty, because its size is a
// divisor.
bool naiveNormalise(Plane& p) {
  const int64_t n = int64_t(p.size());
  int64_t s = 0, q = 0;
  for (uint8_t v : p) s += v, q += v * v;
  // Adding half the divisor rounds both quotients to the nearest integer. The variance is taken
  // from the exact sums, not from the rounded mean, so the mean's rounding error does not enter
  // it.
  const int64_t mean = (s + n / 2) / n, var = (n * q - s * s + n * n / 2) / (n * n);
  // A variance that rounds to 0 would make the divisor below 0. The plane is left as it was and
  // the caller learns of it from the result.
  if (var < 1) return false;
  const int64_t sd16 = static_cast<int64_t>(std::floor(std::sqrt(double(var * 256))));
  for (uint8_t& v : p)
    v = uint8_t(std::clamp<int64_t>((int64_t{v} * 1024 - mean * 1024) / sd16 + 128, 0, 255));
  return true;
}

// A 3x3 blur whose weights are shifts: a quarter for the centre, an eighth for each side, a
// sixteenth for each corner, together 1. The source and the result are separate planes, so no
// pixel is blurred from blurred neighbours.
Plane naiveBlur(const Plane& s, int w, int h) {
  static const int shift[3][3] = {{4, 3, 4}, {3, 2, 3}, {4, 3, 4}};
  Plane d(s.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          // Each term is shifted before it is added, so its low bits are lost one by one. A flat
          // 255 gives 63 + 4 * 31 + 4 * 15 = 247, not 255; shifting a weighted sum once would give
          // other results. 247 is also the largest sum, so it fits a byte.
          sum += s[size_t(clampTo(y + dy, h - 1)) * w + clampTo(x + dx, w - 1)] >>
                 shift[dy + 1][dx + 1];
        }
      }
      d[size_t(y) * w + x] = uint8_t(sum);
    }
  }
  return d;
}

// Takes the minimum over a pixel and its four direct neighbours; the diagonals do not count. At
// the border the repeated pixel is already in the cross, so it cannot change the minimum.
Plane naiveErode(const Plane& s, int w, int h) {
  Plane d(s.size());
  const int cross[5][2] = {{0, -1}, {-1, 0}, {0, 0}, {1, 0}, {0, 1}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int m = 255;
      for (const auto& c : cross) {
        m = std::min<int>(m, s[size_t(clampTo(y + c[1], h - 1)) * w + clampTo(x + c[0], w - 1)]);
      }
      d[size_t(y) * w + x] = uint8_t(m);
    }
  }
  return d;
}

// Nine values per position, for rows 9 to h/2 - 1 and columns 9 to w - 10, row by row. A 60x60
// image has 21 rows of 42 positions, so 21 * 42 * 9 = 7938 values.
std::vector<int32_t> naiveDescriptors(const Plane& e, int w, int h) {
  std::vector<int32_t> out(size_t(std::max(0, (w - 18) * (h / 2 - 9) * 9)));
  auto at = [&](int x, int y) { return int32_t(e[size_t(std::min(y, h - 1)) * w + x]); };
  for (int row = 9; row < h / 2; ++row) {
    for (int col = 9; col < w - 9; ++col) {
      // The margin of 9 is subtracted so that the first position starts at 0. With w = 60, row 10
      // and column 9 start at 42 * 9 = 378, right after the last value of row 9.
      const size_t base = (size_t(row - 9) * (w - 18) + (col - 9)) * 9;
      const int32_t p = at(col, row);
      const int32_t values[9] = {p,
                                 at(col + 1, row) - p,
                                 at(col + 2, row) - p,
                                 at(col + 1, row) + p,
                                 at(col + 2, row) + p,
                                 at(col, row + 1) - p,
                                 at(col, row + 2) - p,
                                 p + at(col, row + 1),
                                 p + at(col, row + 2)};
      for (int j = 0; j < 9; ++j) out[base + j] = values[j];
    }
  }
  return out;
}

// Drops the padding between rows, so faces of different pitch compare equal to a plain plane.
Plane rowsOf(const TestFace& f) {
  Plane p;
  for (int y = 0; y < f.image.height; ++y) {
    p.insert(p.end(), f.pixels.begin() + ptrdiff_t(y) * f.pitch,
             f.pixels.begin() + ptrdiff_t(y) * f.pitch + f.image.width);
  }
  return p;
}

}  // namespace

TEST(BlinkKernels, NormaliseBlurAndErosionMatchNaiveReferences) {
  std::mt19937 rng(3);
  struct Size {
    int w, h, pitch;
  };
  // Pitches wider than the image show up code that steps by width instead of pitch. The single
  // pixel has no variance, so it takes the path where normalising returns false.
  for (const Size s : {Size{60, 60, 60}, Size{60, 60, 67}, Size{1, 1, 1}, Size{2, 3, 5},
                       Size{7, 5, 7}, Size{33, 17, 40}}) {
    for (int k = 0; k < 5; ++k) {
      TestFace f(s.w, s.h, s.pitch);
      // The range narrows from 0..255 at k = 0 to 80..135 at k = 4, so both wide and weak contrast
      // are stretched.
      f.fill(rng, k * 20, 255 - k * 30);
      Plane expected = rowsOf(f);
      const bool varied = naiveNormalise(expected);
      ASSERT_EQ(blinkNormalise(f.pixels.data(), f.pitch, s.w, s.h), varied);
      ASSERT_EQ(rowsOf(f), expected) << s.w << "x" << s.h;

      const Plane blurred = naiveBlur(expected, s.w, s.h);
      // The output pitch differs from the input pitch, so mixing up the two shows. The fill makes
      // a write into the three extra bytes of a row visible.
      Plane out(size_t(s.w + 3) * s.h, 0xEE);
      blinkBlur(f.pixels.data(), f.pitch, out.data(), s.w + 3, s.w, s.h);
      for (int y = 0; y < s.h; ++y) {
        for (int x = 0; x < s.w; ++x)
          ASSERT_EQ(out[size_t(y) * (s.w + 3) + x], blurred[size_t(y) * s.w + x]);
        for (int x = s.w; x < s.w + 3; ++x)
          ASSERT_EQ(out[size_t(y) * (s.w + 3) + x], 0xEE);  // padding untouched
      }
      // The erosion gets the reference blur as its input, so a failure here comes from the erosion
      // alone.
      const Plane eroded = naiveErode(blurred, s.w, s.h);
      Plane e2(blurred.size());
      blinkErode(blurred.data(), s.w, e2.data(), s.w, s.w, s.h);
      ASSERT_EQ(e2, eroded) << s.w << "x" << s.h;
    }
  }
}

// Checks the count for a size first, then the values against the reference.
TEST(BlinkKernels, DescriptorsMatchTheNaiveIndexing) {
  struct Case {
    int w, h;
    int32_t count;
  };
  // The sizes lie around the smallest one that has a position. 19x19 has no row because 19 / 2 =
  // 9, and 18 wide has no column; 20x20 has one row of two columns, so 2 * 9 = 18 values. The odd
  // height 21 halves down to 10 and also leaves one row.
  const Case cases[] = {
      {60, 60, kBlinkFeatureCount}, {19, 19, 0},         {18, 40, 0}, {20, 20, 18},
      {40, 24, 22 * 3 * 9},         {60, 21, 42 * 1 * 9}};
  std::mt19937 rng(8);
  for (const Case& c : cases) {
    EXPECT_EQ(blinkDescriptorCount(c.w, c.h), c.count) << c.w << "x" << c.h;
    if (c.count == 0) continue;
    Plane e(size_t(c.w) * c.h);
    for (auto& v : e) v = uint8_t(rng());
    // The additional last element must keep its value, which shows that the writer stops at the
    // count it reported.
    std::vector<int32_t> out(size_t(c.count) + 1, kUnwritten);
    blinkDescriptors(e.data(), c.w, c.w, c.h, out.data());
    EXPECT_EQ(out.back(), kUnwritten) << "wrote past the vector";
    out.pop_back();
    EXPECT_EQ(out, naiveDescriptors(e, c.w, c.h)) << c.w << "x" << c.h;
  }
}

TEST(BlinkScorer, LeavesTheErodedImageInTheFaceAndScoresItsDescriptors) {
  std::mt19937 rng(13);
  for (int k = 0; k < 20; ++k) {
    TestFace face(60, 60, k % 2 ? 60 : 72);
    face.blobs(rng);
    // The copy has to be taken before the scorer runs, because the call overwrites the face with
    // its eroded image.
    Plane p = rowsOf(face);
    ASSERT_TRUE(naiveNormalise(p));
    const Plane eroded = naiveErode(naiveBlur(p, 60, 60), 60, 60);
    const std::vector<int32_t> d = naiveDescriptors(eroded, 60, 60);
    // Votes are added up over the forest, so they start at zero. Index 0 is the closed side, whose
    // share of the total is scaled to 255.
    int64_t votes[2] = {0, 0};
    forestVote(blinkForest(), d.data(), votes);
    TestHeap h(1 << 17);
    qel_kst_tak_BlinkDetectRF rf;
    qel_kst_tak_construct_BlinkDetectRF(&rf, &h.heap);
    int32_t score = kUnwritten;
    ASSERT_EQ(qel_kst_tak_BlinkDetectRF_detectBlink(&rf, &face.image, nullptr, &score), QEL_OK);
    EXPECT_EQ(score, 255 * votes[0] / (votes[0] + votes[1]));
    EXPECT_EQ(rowsOf(face), eroded) << k;
    // The scorer is still constructed here, so the work memory must have been given back by the
    // detect call itself.
    EXPECT_TRUE(attrtest::allFree(h.heap));
  }
}

// A flat face has no contrast to stretch. Both scorers treat it as a success with score 0 and not
// as an error, and they return before changing any pixel.
TEST(BlinkScorer, FlatFacesScoreZeroAndStayAsTheyWere) {
  for (const int type : {0, 1}) {
    for (const int level : {0, 128, 255}) {
      TestFace face(60, 60);
      std::fill(face.pixels.begin(), face.pixels.end(), uint8_t(level));
      const std::vector<uint8_t> before = face.pixels;
      TestHeap h(1 << 17);
      qel_kst_tak_BlinkDetect front;
      ASSERT_EQ(qel_kst_tak_construct_BlinkDetect(&front, &h.heap, type), QEL_OK);
      int32_t score = kUnwritten;
      EXPECT_EQ(qel_kst_tak_BlinkDetect_detectBlink(&front, &face.image, nullptr, &score), QEL_OK);
      EXPECT_EQ(score, 0);
      EXPECT_EQ(face.pixels, before);
      qel_kst_tak_destruct_BlinkDetect(&front);
      EXPECT_TRUE(attrtest::allFree(h.heap));
    }
  }
}

// Types 0 and 1 construct a scorer. Any other type leaves a front that can still be called: it
// answers with a state error and can be destructed.
TEST(BlinkFront, DispatchAndCodesByType) {
  struct Case {
    int32_t type;
    QelResult construct;
  };
  const Case cases[] = {
      {0, QEL_OK}, {1, QEL_OK}, {2, QEL_ERROR_PARAM}, {-1, QEL_ERROR_PARAM}, {7, QEL_ERROR_PARAM}};
  std::mt19937 rng(2);
  for (const Case& c : cases) {
    TestHeap h(1 << 17);
    qel_kst_tak_BlinkDetect front;
    EXPECT_EQ(qel_kst_tak_construct_BlinkDetect(&front, &h.heap, c.type), c.construct) << c.type;
    TestFace face(60, 60);
    face.blobs(rng);
    int32_t score = kUnwritten;
    if (c.construct == QEL_OK) {
      EXPECT_EQ(qel_kst_tak_BlinkDetect_init(&front), QEL_OK);
      EXPECT_EQ(qel_kst_tak_BlinkDetect_detectBlink(&front, &face.image, nullptr, &score), QEL_OK);
      EXPECT_GE(score, 0);
      EXPECT_LE(score, 255);
    } else {
      EXPECT_EQ(front.instanceBlock, nullptr);
      // A peak of 0 shows that the type is refused before any allocation, not after one that is
      // then undone.
      EXPECT_EQ(qel_kst_tak_Heap_getMaxUsedSize(&h.heap), 0u);
      EXPECT_EQ(qel_kst_tak_BlinkDetect_init(&front), QEL_ERROR_STATE);
      EXPECT_EQ(qel_kst_tak_BlinkDetect_detectBlink(&front, &face.image, nullptr, &score),
                QEL_ERROR_STATE);
      EXPECT_EQ(score, kUnwritten);
    }
    EXPECT_EQ(qel_kst_tak_destruct_BlinkDetect(&front), QEL_OK);
    // Destruction returns the front to the state without a scorer, so a later call is refused
    // instead of using freed memory.
    EXPECT_EQ(qel_kst_tak_BlinkDetect_init(&front), QEL_ERROR_STATE);
    EXPECT_TRUE(attrtest::allFree(h.heap));
  }
  EXPECT_EQ(qel_kst_tak_construct_BlinkDetect(nullptr, nullptr, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_BlinkDetect_detectBlink(nullptr, nullptr, nullptr, nullptr),
            QEL_ERROR_PARAM);
}

TEST(BlinkFront, ConstructionFailsOnAHeapOneByteTooSmall) {
  for (const int type : {0, 1}) {
    uint32_t smallest = 0;
    // Sizes are tried upwards and the loop stops at the first success, so smallest is the exact
    // limit and one byte less must fail.
    for (uint32_t size = 0; size < 256 && smallest == 0; ++size) {
      TestHeap h(size);
      qel_kst_tak_BlinkDetect front;
      if (qel_kst_tak_construct_BlinkDetect(&front, &h.heap, type) == QEL_OK) {
        smallest = size;
        qel_kst_tak_destruct_BlinkDetect(&front);
      }
    }
    ASSERT_GT(smallest, 0u) << type;
    EXPECT_EQ(smallest, heapBlockBytes(type == 0 ? sizeof(qel_kst_tak_BlinkDetectRF)
                                                 : sizeof(qel_kst_tak_BlinkDetectAB)));
    TestHeap h(smallest - 1);
    qel_kst_tak_BlinkDetect front;
    EXPECT_EQ(qel_kst_tak_construct_BlinkDetect(&front, &h.heap, type), QEL_ERROR_MALLOC);
    EXPECT_EQ(front.instanceBlock, nullptr);
    // All other arguments are null too, yet the answer is the state error: the missing scorer is
    // checked before the arguments.
    EXPECT_EQ(qel_kst_tak_BlinkDetect_detectBlink(&front, nullptr, nullptr, nullptr),
              QEL_ERROR_STATE);
  }
}

TEST(BlinkFront, OneFaceRunsInsideTheReportedBufferSize) {
  // The descriptor vector and both work images live at once.
  const int64_t work = heapBlockBytes(kBlinkFeatureCount * 4) + 2 * heapBlockBytes(3600);
  EXPECT_EQ(qel_kst_tak_BlinkDetectRF_getBufferSize(), work);
  EXPECT_EQ(qel_kst_tak_BlinkDetectAB_getBufferSize(), work);
  EXPECT_EQ(qel_kst_tak_BlinkDetect_getBufferSize(2), 0);
  std::mt19937 rng(4);
  for (const int type : {0, 1}) {
    const int32_t size = qel_kst_tak_BlinkDetect_getBufferSize(type);
    // The front adds one block for its scorer object to the scorer's own work memory. Sizes
    // reported by the scorers themselves leave that block out.
    EXPECT_EQ(size, heapBlockBytes(sizeof(void*)) + work);
    // Exactly the reported size works; with a byte less the last work image
    // does not fit; with the vector alone, no image fits.
    struct Step {
      int32_t bytes;
      QelResult code;
    };
    const int32_t vectorOnly =
        int32_t(heapBlockBytes(sizeof(void*)) + heapBlockBytes(kBlinkFeatureCount * 4));
    // Construction succeeds at every one of these sizes, because each includes the scorer's block;
    // it is the detect call that runs out. In the last step not even the vector fits.
    for (const Step s :
         {Step{size, QEL_OK}, Step{size - 1, QEL_ERROR_MALLOC}, Step{vectorOnly, QEL_ERROR_MALLOC},
          Step{vectorOnly - 1, QEL_ERROR_MALLOC}}) {
      TestHeap h(static_cast<uint32_t>(s.bytes));
      qel_kst_tak_BlinkDetect front;
      ASSERT_EQ(qel_kst_tak_construct_BlinkDetect(&front, &h.heap, type), QEL_OK);
      TestFace face(60, 60);
      face.blobs(rng);
      const std::vector<uint8_t> before = face.pixels;
      int32_t score = kUnwritten;
      EXPECT_EQ(qel_kst_tak_BlinkDetect_detectBlink(&front, &face.image, nullptr, &score), s.code)
          << type << " in " << s.bytes;
      if (s.code == QEL_OK) {
        EXPECT_LE(qel_kst_tak_Heap_getMaxUsedSize(&h.heap), uint32_t(size));
        EXPECT_EQ(qel_kst_tak_Heap_getMaxUsedSize(&h.heap),
                  uint32_t(size));  // nothing idle counted
      } else {
        EXPECT_EQ(score, kUnwritten);
        // This holds only if all work memory is obtained before the face is normalised in place.
        EXPECT_EQ(face.pixels, before) << "a refused call changes nothing";
      }
      qel_kst_tak_destruct_BlinkDetect(&front);
      EXPECT_TRUE(attrtest::allFree(h.heap));
    }
  }
}

TEST(BlinkScorer, RefusesFacesItCannotIndexAndChangesNothing) {
  struct Case {
    const char* name;
    int32_t w, h, format;
    bool planes;
  };
  // 60 x 61 has the same descriptor count as 60 x 60, because 61 / 2 is also 30. Comparing counts
  // would let it through, so the dimensions themselves must be checked.
  const Case cases[] = {
      {"59 wide", 59, 60, QEL_FORMAT_UINT8, true}, {"60 x 61", 60, 61, QEL_FORMAT_UINT8, true},
      {"18 x 18", 18, 18, QEL_FORMAT_UINT8, true}, {"0 x 0", 0, 0, QEL_FORMAT_UINT8, true},
      {"INT32", 60, 60, QEL_FORMAT_INT32, true},   {"no pixels", 60, 60, QEL_FORMAT_UINT8, false},
  };
  std::mt19937 rng(6);
  for (const int type : {0, 1}) {
    TestHeap h(1 << 17);
    qel_kst_tak_BlinkDetect front;
    ASSERT_EQ(qel_kst_tak_construct_BlinkDetect(&front, &h.heap, type), QEL_OK);
    // The peak after construction. It must be the same after all refusals, which shows that
    // arguments are checked before work memory is taken.
    const uint32_t used = qel_kst_tak_Heap_getMaxUsedSize(&h.heap);
    for (const Case& c : cases) {
      TestFace face(c.w, c.h);
      face.fill(rng, 0, 255);
      face.image.format = c.format;
      if (!c.planes) face.image.plane0 = nullptr;
      const std::vector<uint8_t> before = face.pixels;
      int32_t score = kUnwritten;
      EXPECT_EQ(qel_kst_tak_BlinkDetect_detectBlink(&front, &face.image, nullptr, &score),
                QEL_ERROR_PARAM)
          << c.name;
      EXPECT_EQ(score, kUnwritten);
      EXPECT_EQ(face.pixels, before);
    }
    TestFace face(60, 60);
    EXPECT_EQ(qel_kst_tak_BlinkDetect_detectBlink(&front, &face.image, nullptr, nullptr),
              QEL_ERROR_PARAM);
    EXPECT_EQ(qel_kst_tak_Heap_getMaxUsedSize(&h.heap), used);
    qel_kst_tak_destruct_BlinkDetect(&front);
  }
}

TEST(BlinkScorer, ForestScoreIsTheShareOfClosedVotes) {
  std::vector<int32_t> v(kBlinkFeatureCount, 3);
  struct Case {
    int32_t closed, open;
    QelResult code;
    int32_t score;
  };
  // Three closed votes to one open give 255 * 3 / 4 = 191, rounded down. Without any vote there is
  // no share to compute, so the call fails and leaves the score unwritten.
  const Case cases[] = {{1, 0, QEL_OK, 255},
                        {0, 1, QEL_OK, 0},
                        {3, 1, QEL_OK, 191},
                        {0, 0, QEL_ERROR_SYSTEM, kUnwritten}};
  for (const Case& c : cases) {
    const attrtest::TestForest f = attrtest::leafForest(kBlinkTreeCount, c.closed, c.open);
    int32_t score = kUnwritten;
    EXPECT_EQ(blinkForestScore(f.model(), v.data(), &score), c.code);
    EXPECT_EQ(score, c.score) << c.closed << " " << c.open;
  }
}

// Each stump adds or subtracts its weight, and the sign of the sum decides: below zero is closed
// and scores 255, zero or above is open and scores 0.
TEST(BlinkScorer, StumpsAnswerOnlyZeroOr255AndZeroSumIsOpen) {
  const int32_t vector[3] = {10, 20, 30};
  struct Case {
    const char* name;
    // Two triples of descriptor index, threshold and sign. A value at or above the threshold votes
    // with the sign, a value below it votes against the sign; a positive vote is for open.
    int32_t stumps[6];
    int32_t weights[2];
    int32_t score;
  };
  // In the fourth case 10 >= 5 adds 7 and 30 >= 30 with sign -1 subtracts 8, so the sum -1 means
  // closed. In the last case 30 >= 30 adds 5 and 30 < 31 subtracts 4, so the sum is 1 and the
  // score 0; if equality counted as below, the sum would be -9 and the score 255.
  const Case cases[] = {
      {"both for open", {0, 5, 1, 1, 25, -1}, {3, 4}, 0},
      {"both for closed", {0, 11, 1, 1, 20, -1}, {3, 4}, 255},
      {"sum exactly zero", {0, 5, 1, 2, 30, -1}, {7, 7}, 0},
      {"the heavier wins", {0, 5, 1, 2, 30, -1}, {7, 8}, 255},
      {"threshold equal to the value counts as at or above", {2, 30, 1, 2, 31, 1}, {5, 4}, 0},
  };
  for (const Case& c : cases) {
    int32_t score = kUnwritten;
    EXPECT_EQ(blinkStumpScore(c.stumps, c.weights, 2, vector, &score), QEL_OK);
    EXPECT_EQ(score, c.score) << c.name;
  }
  std::mt19937 rng(17);
  TestHeap h(1 << 17);
  qel_kst_tak_BlinkDetectAB ab;
  qel_kst_tak_construct_BlinkDetectAB(&ab, &h.heap);
  for (int k = 0; k < 20; ++k) {
    TestFace face(60, 60);
    face.blobs(rng);
    int32_t score = kUnwritten;
    ASSERT_EQ(qel_kst_tak_BlinkDetectAB_detectBlink(&ab, &face.image, nullptr, &score), QEL_OK);
    EXPECT_TRUE(score == 0 || score == 255) << score;
  }
}
