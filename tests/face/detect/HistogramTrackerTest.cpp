// The histogram tracker: sparse histograms and their top bins, the sampling
// of every supported format, the similarity, and the mean-shift search.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "face/detect/FaceTrackerLightHist.h"
#include "face/detect/FaceTrackerLightImpl.h"
#include "face/detect/FaceTrackerLightYUVHist.h"
#include "runtime/KernelChoice.h"
#include "tests/face/detect/FaceFinderTestSupport.h"

namespace {

using facetest::TestHeap;
using facetest::TestImage;

// Tests the histogram tracker from the bottom up: one sparse histogram, the luminance and chroma
// pair sampled from an image, the pixel reader behind the sampling, and the tracker that moves a
// window. A reference is sampled with setA and compiled, which picks its fullest bins. Candidates
// are then sampled against that reference and compared on those bins only, so compile has to come
// between the two samplings. Full similarity is 32768. Histograms and trackers take their memory
// from a test heap and must be destructed before it goes away.
constexpr int32_t kYChannels[3] = {0, -1, -1};
constexpr int32_t kYDrops[3] = {0, -1, -1};
// Channels index the Y, U, V triple and -1 marks an unused dimension. Dropping 2 of 8 bits leaves
// 64 steps per channel, so U and V together give 64 * 64 = 4096 bins.
constexpr int32_t kUvChannels[3] = {1, 2, -1};
constexpr int32_t kUvDrops[3] = {2, 2, -1};

// Two histograms on one heap: a_ serves as the reference and b_ as the one compared with it. Both
// are destructed after every test, also when init refused them or was never called, so destruction
// has to cope with a histogram without bins.
class LightHistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qel_kst_tak_construct_FaceTrackerLightHist(&a_, heap_.heap());
    qel_kst_tak_construct_FaceTrackerLightHist(&b_, heap_.heap());
  }
  void TearDown() override {
    qel_kst_tak_destruct_FaceTrackerLightHist(&a_);
    qel_kst_tak_destruct_FaceTrackerLightHist(&b_);
  }
  TestHeap heap_{1 << 18};
  qel_kst_tak_FaceTrackerLightHist a_, b_;
};

TEST_F(LightHistTest, ShapesOfTheLuminanceAndChromaHistograms) {
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightHist_init(&a_, kYChannels, kYDrops, 16), QEL_OK);
  EXPECT_EQ(a_.dims, 1);
  EXPECT_EQ(a_.binCount, 256);
  EXPECT_EQ(a_.topCapacity, 16);
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightHist_init(&b_, kUvChannels, kUvDrops, 0), QEL_OK);
  EXPECT_EQ(b_.dims, 2);
  EXPECT_EQ(b_.binCount, 4096);
  // The second channel is shifted past the 8 - 2 = 6 bits that remain of the first.
  EXPECT_EQ(b_.shift2, 6);
  EXPECT_EQ(b_.topCapacity, 4096);  // no count given: every bin
  const int32_t yuv[3] = {7, 9, 250};
  // U 9 gives 2 and V 250 gives 62, so the bin is 62 * 64 + 2 = 3970. The Y value 7 plays no part
  // because channel 0 is not among the channels.
  EXPECT_EQ(qel::histBinOf(b_, yuv), ((250 >> 2) << 6) | (9 >> 2));
}

TEST_F(LightHistTest, RefusesUnusableConfigurations) {
  // A third dimension in use behind an unused second one is refused.
  const int32_t gapDrops[3] = {0, -1, 0};
  // A value has 8 bits, so 9 cannot be dropped; dropping all 8 is allowed and leaves a single bin.
  const int32_t bigDrop[3] = {9, -1, -1};
  // Channels 0 and 2 are refused as a pair, while 1 and 2 pass with the same drops.
  const int32_t badSecond[3] = {0, 2, -1};
  const int32_t twoDrops[3] = {2, 2, -1};
  const int32_t none[3] = {-1, -1, -1};
  EXPECT_EQ(qel_kst_tak_FaceTrackerLightHist_init(&a_, kYChannels, gapDrops, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceTrackerLightHist_init(&a_, kYChannels, bigDrop, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceTrackerLightHist_init(&a_, badSecond, twoDrops, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceTrackerLightHist_init(&a_, kYChannels, none, 4), QEL_ERROR_PARAM);
  // A refused init allocates no bins, and compile reports that as a wrong state rather than a
  // wrong parameter.
  EXPECT_EQ(a_.bins, nullptr);
  EXPECT_EQ(qel_kst_tak_FaceTrackerLightHist_compile(&a_), QEL_ERROR_STATE);
}

// With room for four, bins 100 and 200 lead with 7 and 5. Bins 3, 9 and 40 tie at 2 for the two
// places left, and the lower indices win, so 40 is left out. The counts are entered in another
// order to show that only count and index decide.
TEST_F(LightHistTest, TopBinsByCountWithTiesInIndexOrder) {
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightHist_init(&a_, kYChannels, kYDrops, 4), QEL_OK);
  // counts: bin 200 -> 5, bins 3, 9, 40 -> 2, bin 100 -> 7, bin 50 -> 1
  const struct {
    int32_t bin, count;
  } counts[] = {{200, 5}, {40, 2}, {9, 2}, {3, 2}, {100, 7}, {50, 1}};
  for (const auto& c : counts) a_.bins[c.bin] = c.count;
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightHist_compile(&a_), QEL_OK);
  ASSERT_EQ(a_.topUsed, 4);
  EXPECT_EQ(a_.topBins[0], 100);
  EXPECT_EQ(a_.topBins[1], 200);
  EXPECT_EQ(a_.topBins[2], 3);
  EXPECT_EQ(a_.topBins[3], 9);

  // Fewer non-zero bins than the capacity: all of them.
  for (int32_t i = 0; i < a_.binCount; ++i) a_.bins[i] = 0;
  // A new compile replaces the earlier result: topUsed falls from 4 to 1 although the capacity is
  // still 4. Readers must stop at topUsed.
  a_.bins[17] = 1;
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightHist_compile(&a_), QEL_OK);
  ASSERT_EQ(a_.topUsed, 1);
  EXPECT_EQ(a_.topBins[0], 17);
}

// cor2 looks only at the top bins of its first argument, cor at all bins. In bins 1, 2 and 3 the
// smaller counts are 4, 6 and 1, and the differences 6, 3 and 7. The shortage counts only what the
// second histogram lacks, which is 6 in bin 1 and nothing in bin 2.
TEST_F(LightHistTest, DistancesOverTheReferenceTopBinsAndOverAllBins) {
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightHist_init(&a_, kYChannels, kYDrops, 2), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightHist_init(&b_, kYChannels, kYDrops, 2), QEL_OK);
  a_.bins[1] = 10, a_.bins[2] = 6, a_.bins[3] = 1;  // top bins 1 and 2
  b_.bins[1] = 4, b_.bins[2] = 9, b_.bins[3] = 8;
  // Only a_ is compiled, as the top bins come from the reference; the other histogram needs
  // nothing but its counts.
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightHist_compile(&a_), QEL_OK);
  const struct {
    int32_t mode, top, all;
  } cases[] = {
      {QEL_HIST_COMPARE_MIN, 4 + 6, 4 + 6 + 1},
      {QEL_HIST_COMPARE_ABS, 6 + 3, 6 + 3 + 7},
      {QEL_HIST_COMPARE_SHORTAGE, 6 + 0, 0},
  };
  for (const auto& c : cases) {
    a_.compareMode = c.mode;
    // Starting at -1 tells a written 0 from a result never written, which matters for cor in
    // shortage mode: it succeeds with 0 where cor2 gives 6.
    int32_t d = -1;
    EXPECT_EQ(qel_kst_tak_FaceTrackerLightHist_cor2(&a_, &b_, &d), QEL_OK);
    EXPECT_EQ(d, c.top) << "mode " << c.mode;
    EXPECT_EQ(qel_kst_tak_FaceTrackerLightHist_cor(&a_, &b_, &d), QEL_OK);
    EXPECT_EQ(d, c.all) << "mode " << c.mode;
  }
  a_.compareMode = 7;
  int32_t d = 0;
  EXPECT_EQ(qel_kst_tak_FaceTrackerLightHist_cor2(&a_, &b_, &d), QEL_ERROR_GENERAL);

  qel_kst_tak_FaceTrackerLightHist chroma;
  qel_kst_tak_construct_FaceTrackerLightHist(&chroma, heap_.heap());
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightHist_init(&chroma, kUvChannels, kUvDrops, 2), QEL_OK);
  // A valid mode is put back first, so that the refusal below can only come from the shapes, 256
  // bins against 4096.
  a_.compareMode = QEL_HIST_COMPARE_SHORTAGE;
  EXPECT_EQ(qel_kst_tak_FaceTrackerLightHist_cor2(&a_, &chroma, &d), QEL_ERROR_PARAM);
  qel_kst_tak_destruct_FaceTrackerLightHist(&chroma);
}

// ---- Sampling --------------------------------------------------------------

class YuvHistTest : public ::testing::Test {
 protected:
  // Both pairs get the same drops, 0 for Y and 2 each for U and V, because a comparison needs
  // histograms of equal shape. The last two arguments are the top-bin counts.
  void SetUp() override {
    qel_kst_tak_construct_FaceTrackerLightYUVHist(&ref_, heap_.heap());
    qel_kst_tak_construct_FaceTrackerLightYUVHist(&cand_, heap_.heap());
    ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_init(&ref_, 0, 2, 2, 16, 32), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_init(&cand_, 0, 2, 2, 16, 32), QEL_OK);
  }
  void TearDown() override {
    qel_kst_tak_destruct_FaceTrackerLightYUVHist(&ref_);
    qel_kst_tak_destruct_FaceTrackerLightYUVHist(&cand_);
  }
  TestHeap heap_{1 << 18};
  qel_kst_tak_FaceTrackerLightYUVHist ref_, cand_;
};

// Each luminance value encodes its column and its row modulo 6, at most 39 + 40 * 5 = 239, so it
// fits a byte and a sample taken one pixel off lands in another bin. The chroma steps are wide
// enough to stay distinct after 2 bits are dropped.
TEST_F(YuvHistTest, SamplesTheGridAtQ15Positions) {
  TestImage img(40, 30);
  for (int32_t row = 0; row < 30; ++row) {
    for (int32_t x = 0; x < 40; ++x) img.y(x, row) = uint8_t(x + 40 * (row % 6));
  }
  for (int32_t row = 0; row < 30; row += 2) {
    for (int32_t x = 0; x < 40; x += 2) img.setChroma(x, row, uint8_t(4 * x), uint8_t(8 * row));
  }
  // 5 x 4 samples from (3.5, 2.25) every (2.75, 3.5) pixels.
  const int32_t stepX = 90112, x0 = 114688, stepY = 114688, y0 = 73728;
  // Positions are in 1/32768 pixel, so a step of 90112 is 2.75 pixels. The columns fall at 3.5,
  // 6.25, 9, 11.75 and 14.5 and the rows at 2.25, 5.75, 9.25 and 12.75.
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_setA(&ref_, img.image(), stepX, x0, stepY, y0, 5, 4,
                                                     nullptr),
            QEL_OK);
  std::vector<int32_t> yBins(256, 0), uvBins(4096, 0);
  for (int32_t j = 0; j < 4; ++j) {
    // The shift cuts the fraction off instead of rounding: 5.75 reads row 5 and 12.75 row 12.
    const int32_t row = (y0 + j * stepY) >> 15;
    for (int32_t i = 0; i < 5; ++i) {
      const int32_t x = (x0 + i * stepX) >> 15;
      ++yBins[x + 40 * (row % 6)];
      // Chroma is shared by 2 x 2 pixels, so column 11 takes the pair written at column 10, and
      // row 5 the one written at row 4.
      const int32_t u = 4 * (x & ~1), v = 8 * ((row / 2) * 2);
      ++uvBins[((v >> 2) << 6) | (u >> 2)];
    }
  }
  // The totals count samples, 5 * 4, whatever bins they fall in.
  EXPECT_EQ(ref_.luminance.total, 20);
  EXPECT_EQ(ref_.chroma.total, 20);
  for (int32_t b = 0; b < 256; ++b) ASSERT_EQ(ref_.luminance.bins[b], yBins[b]) << "Y bin " << b;
  for (int32_t b = 0; b < 4096; ++b) ASSERT_EQ(ref_.chroma.bins[b], uvBins[b]) << "UV bin " << b;
}

TEST_F(YuvHistTest, CandidatesClearOnlyTheReferenceTopBins) {
  TestImage img(32, 32, 50, 100, 150);
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_setA(&ref_, img.image(), 65536, 0, 65536, 0, 16, 16,
                                                     nullptr),
            QEL_OK);
  // Without compile the reference would have no top bins yet, and the candidate takes its list of
  // bins to clear from there.
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_compile(&ref_), QEL_OK);
  cand_.luminance.bins[50] = 99;  // a top bin of the reference
  cand_.luminance.bins[51] = 77;  // not one: never read, so left as it is
  TestImage other(32, 32, 200, 100, 150);
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_setA(&cand_, other.image(), 65536, 0, 65536, 0, 16,
                                                     16, &ref_),
            QEL_OK);
  // The 16 x 16 samples of the flat image all go to bin 200. Bin 50 is cleared because the
  // reference uses it, while bin 51 keeps its old value. Outside the top bins of the reference a
  // candidate's counts may thus be left over from earlier samplings and mean nothing.
  EXPECT_EQ(cand_.luminance.bins[50], 0);
  EXPECT_EQ(cand_.luminance.bins[51], 77);
  EXPECT_EQ(cand_.luminance.bins[200], 256);
}

// The semi-planar sampling the engine's frames take gives the bins of the
// per-format reader (the reference forms) for every bin rule, grids that
// reach past each border (clamped), odd image sizes and a reference whose
// top bins alone are cleared.
TEST(YuvHistSemiplanar, SameBinsAsThePerFormatReader) {
  // One sampling setup: the image size, the bits dropped from Y, U and V, and the grid as step and
  // start in 1/32768 pixel with its number of columns and rows.
  struct Case {
    int32_t width, height;
    int32_t yDrop, uvDrop1, uvDrop2;
    int32_t stepX, x0, stepY, y0, nx, ny;
  };
  // In the second case the first column lies at about -6.1 and is held at column 0. In the third
  // the columns run from 30.5 in steps of 4 to about 62.5 in an image 37 wide. Dropping 8 bits
  // leaves one bin. The last grid has 40 x 40 samples on 3 x 3 pixels, so most of its samples are
  // clamped.
  const Case cases[] = {
      {64, 48, 0, 2, 2, 65536, 0, 65536, 0, 16, 16},
      {37, 29, 1, 3, 4, 90112, -200000, 114688, 73728, 21, 13},   // left of the image
      {37, 29, 4, 0, 0, 131072, 1000000, 98304, -99000, 9, 17},   // beyond right and top
      {50, 51, 8, 8, 8, 32768, 3 << 15, 32768, 49 << 15, 30, 5},  // below the bottom
      {3, 3, 2, 1, 7, 12345, 0, 54321, 0, 40, 40},
  };
  for (const Case& c : cases) {
    TestImage img(c.width, c.height);
    img.noise(0, 0, c.width, c.height, uint32_t(c.width * 31 + c.yDrop));
    TestHeap heap{1 << 20};
    qel_kst_tak_FaceTrackerLightYUVHist fast, slow, ref;
    for (auto* h : {&fast, &slow, &ref}) {
      qel_kst_tak_construct_FaceTrackerLightYUVHist(h, heap.heap());
      ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_init(h, c.yDrop, c.uvDrop1, c.uvDrop2, 8, 12),
                QEL_OK);
    }
    // The reference uses a fixed grid of its own rather than that of the case, so its top bins
    // need not match the bins the candidates fill.
    ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_setA(&ref, img.image(), 65536, 0, 65536, 0, 8, 8,
                                                       nullptr),
              QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_compile(&ref), QEL_OK);
    for (const bool withReference : {false, true}) {
      const auto* reference = withReference ? &ref : nullptr;
      for (auto* h : {&fast, &slow}) {
        // Every bin starts with a value of its own. The comparison below then checks not only the
        // counts but also that both forms clear the same bins and leave the same ones untouched.
        for (int32_t b = 0; b < h->luminance.binCount; ++b) h->luminance.bins[b] = 1000 + b;
        for (int32_t b = 0; b < h->chroma.binCount; ++b) h->chroma.bins[b] = 7000 + b;
      }
      ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_setA(&fast, img.image(), c.stepX, c.x0, c.stepY,
                                                         c.y0, c.nx, c.ny, reference),
                QEL_OK);
      {
        // The switch belongs to no object and would outlast this test. The result is therefore
        // kept in a variable and asserted only after switching back, because a failed ASSERT
        // returns at once and would leave later tests on the reference forms.
        qel::forceReferenceKernels(true);
        const QelResult code = qel_kst_tak_FaceTrackerLightYUVHist_setA(
            &slow, img.image(), c.stepX, c.x0, c.stepY, c.y0, c.nx, c.ny, reference);
        qel::forceReferenceKernels(false);
        ASSERT_EQ(code, QEL_OK);
      }
      const std::string what = "case " + std::to_string(&c - cases) +
                               (withReference ? " with reference" : " without reference");
      EXPECT_EQ(fast.luminance.total, slow.luminance.total) << what;
      EXPECT_EQ(fast.chroma.total, slow.chroma.total) << what;
      for (int32_t b = 0; b < fast.luminance.binCount; ++b) {
        ASSERT_EQ(fast.luminance.bins[b], slow.luminance.bins[b]) << what << ", Y bin " << b;
      }
      for (int32_t b = 0; b < fast.chroma.binCount; ++b) {
        ASSERT_EQ(fast.chroma.bins[b], slow.chroma.bins[b]) << what << ", UV bin " << b;
      }
    }
    // The histograms must be released here, as their heap ends with this round of the loop.
    for (auto* h : {&fast, &slow, &ref}) qel_kst_tak_destruct_FaceTrackerLightYUVHist(h);
  }
}

TEST_F(YuvHistTest, SimilarityOfIdenticalAndDisjointWindows) {
  TestImage img(64, 64);
  img.noise(0, 0, 64, 64, 7);
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_setA(&ref_, img.image(), 65536, 0, 65536, 0, 16, 16,
                                                     nullptr),
            QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_compile(&ref_), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_setA(&cand_, img.image(), 65536, 0, 65536, 0, 16,
                                                     16, &ref_),
            QEL_OK);
  int32_t sim = -1;
  // The same image and grid leave no shortage in any top bin, which gives the full 32768.
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_cor(&ref_, &cand_, &sim), QEL_OK);
  EXPECT_EQ(sim, 32768);

  // A flat window of a grey the reference never had misses every top bin.
  TestImage flat(64, 64, 3, 3, 3);
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_setA(&cand_, flat.image(), 65536, 0, 65536, 0, 16,
                                                     16, &ref_),
            QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightYUVHist_cor(&ref_, &cand_, &sim), QEL_OK);
  int32_t topY = 0, topUv = 0;
  // These sums are the reference samples that lie in top bins. The flat window has none of them,
  // so the sums are exactly its shortages.
  for (int32_t k = 0; k < ref_.luminance.topUsed; ++k) {
    topY += ref_.luminance.bins[ref_.luminance.topBins[k]];
  }
  for (int32_t k = 0; k < ref_.chroma.topUsed; ++k)
    topUv += ref_.chroma.bins[ref_.chroma.topBins[k]];
  // Of 256 samples, those not missed remain for each histogram, and their product is scaled from
  // 65536 down to 32768. Large products use fewer bits before the division and lose precision: 200
  // and 200 give 51200 * 200 / 65536 = 156, times 128 = 19968, where the exact value is 20000. For
  // 200 and 100 the first branch gives exactly 10000.
  const int64_t ya = 256 - topY, yb = 256 - topUv;
  const int64_t expected =
      ya * yb < 32769 ? (ya << 15) * yb / 65536 : ((ya << 8) * yb / 65536) * 128;
  EXPECT_EQ(sim, expected);
}

// Y, U, V of one pixel in every format the tracker reads.
TEST(TrackerPixelReader, EveryFormatGivesItsLumaAndChroma) {
  // Holds the plane bytes, the pitches and the expected Y, U and V. The planes end with the bytes
  // of the pixel read, so a wrong offset meets a zero or leaves the buffer. Formats with halved
  // chroma rows find pixel (1, 1) in their only chroma row, those with full rows in the second.
  // The bytes 255, 0, 0 are red as RGB with Y 76, but blue as BGR with Y 29.
  struct Case {
    int32_t format;
    std::vector<uint8_t> p0, p1, p2;  // planes with one pixel (pair) at (1, 1)
    int32_t pitch0, pitch1, pitch2;
    int32_t y, u, v;
  };
  // 2 x 2 images; the pixel read is (1, 1).
  const std::vector<Case> cases = {
      {QEL_FORMAT_YUV420_SEMIPLANAR, {0, 0, 0, 77}, {33, 44}, {}, 2, 2, 0, 77, 33, 44},
      {QEL_FORMAT_YVU420_SEMIPLANAR, {0, 0, 0, 77}, {33, 44}, {}, 2, 2, 0, 77, 33, 44},
      {QEL_FORMAT_YUV422_SEMIPLANAR, {0, 0, 0, 77}, {0, 0, 33, 44}, {}, 2, 2, 0, 77, 33, 44},
      {QEL_FORMAT_YUV420_PLANAR, {0, 0, 0, 77}, {33}, {44}, 2, 1, 1, 77, 33, 44},
      {QEL_FORMAT_YUV422_PLANAR, {0, 0, 0, 77}, {0, 33}, {0, 44}, 2, 1, 1, 77, 33, 44},
      // YUYV: Y0 U Y1 V; pixel 1 is the second luma of its pair.
      {QEL_FORMAT_YUV422_YUYV, {0, 0, 0, 0, 10, 33, 77, 44}, {}, {}, 4, 0, 0, 77, 33, 44},
      {QEL_FORMAT_YUV422_UYVY, {0, 0, 0, 0, 33, 10, 44, 77}, {}, {}, 4, 0, 0, 77, 33, 44},
      {QEL_FORMAT_YUV444_YUV, {0, 0, 0, 0, 0, 0, 0, 0, 0, 77, 33, 44}, {}, {}, 6, 0, 0, 77, 33, 44},
      {QEL_FORMAT_YUV444_VUY, {0, 0, 0, 0, 0, 0, 0, 0, 0, 44, 33, 77}, {}, {}, 6, 0, 0, 77, 33, 44},
      // Grey RGB: Y = the grey, U = V = 128.
      {QEL_FORMAT_RGB888, {0, 0, 0, 0, 0, 0, 0, 0, 0, 90, 90, 90}, {}, {}, 6, 0, 0, 90, 128, 128},
      // Saturated red and blue reach 256 in V and U: held at 255.
      {QEL_FORMAT_RGB888, {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0}, {}, {}, 6, 0, 0, 76, 85, 255},
      {QEL_FORMAT_BGR888, {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0}, {}, {}, 6, 0, 0, 29, 255, 107},
      {QEL_FORMAT_RGBA8888,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255},
       {},
       {},
       8,
       0,
       0,
       255,
       128,
       128},
      // RGB565 works on the raw fields: white is R 31, G 63, B 31.
      {QEL_FORMAT_RGB565, {0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, {}, {}, 4, 0, 0, 50, 117, 115},
  };
  for (const Case& c : cases) {
    // The image needs writable plane pointers and the cases are const, so the planes are copied.
    // The copies must live until the reader is done.
    std::vector<uint8_t> p0 = c.p0, p1 = c.p1, p2 = c.p2;
    qel_kst_tak_Image image{};
    image.width = 2, image.height = 2, image.format = c.format, image.isExternal = 1;
    image.plane0 = p0.data(), image.pitch0 = c.pitch0;
    // An absent plane is passed as null explicitly, since data() of an empty vector need not be
    // null.
    image.plane1 = p1.empty() ? nullptr : p1.data(), image.pitch1 = c.pitch1;
    image.plane2 = p2.empty() ? nullptr : p2.data(), image.pitch2 = c.pitch2;
    qel::TrackerPixelReader reader;
    ASSERT_EQ(qel::makeTrackerPixelReader(&image, &reader), QEL_OK) << "format " << c.format;
    // The value -1 cannot come from a pixel, so a component the reader fails to write is noticed.
    int32_t yuv[3] = {-1, -1, -1};
    reader.read(1, 1, yuv);
    EXPECT_EQ(yuv[0], c.y) << "format " << c.format;
    EXPECT_EQ(yuv[1], c.u) << "format " << c.format;
    EXPECT_EQ(yuv[2], c.v) << "format " << c.format;
  }
}

TEST(TrackerPixelReader, RefusesOtherFormatsAndMissingPlanes) {
  uint8_t pixels[16] = {};
  qel_kst_tak_Image image{};
  // Only the first plane is set; the others stay null from the initialisation.
  image.width = 2, image.height = 2, image.plane0 = pixels, image.pitch0 = 2;
  qel::TrackerPixelReader reader;
  for (const int32_t format : {QEL_FORMAT_UINT8, QEL_FORMAT_YUV444_PLANAR, QEL_FORMAT_INT32,
                               QEL_FORMAT_BAYER8_RGGB, QEL_FORMAT_NONE}) {
    image.format = format;
    EXPECT_EQ(qel::makeTrackerPixelReader(&image, &reader), QEL_ERROR_UNSUPPORTED) << format;
  }
  // This format can be read, so the missing chroma plane is now the reason, and the code changes
  // from unsupported to a parameter error.
  image.format = QEL_FORMAT_YUV420_SEMIPLANAR;  // no chroma plane
  EXPECT_EQ(qel::makeTrackerPixelReader(&image, &reader), QEL_ERROR_PARAM);
}

// ---- Tracking --------------------------------------------------------------

class LightImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qel_kst_tak_construct_FaceTrackerLightImpl(&t_, heap_.heap());
    ASSERT_EQ(qel_kst_tak_FaceTrackerLightImpl_init(&t_, 0, 0), QEL_OK);
  }
  // The reference belongs to the tracker and is released with it. What is still allocated
  // afterwards must have been left behind by a track or set call.
  void TearDown() override {
    qel_kst_tak_destruct_FaceTrackerLightImpl(&t_);
    // The candidates of every track went back to the heap.
    EXPECT_TRUE(heap_.allFree());
  }
  // A red square of side 32 on a grey, textured background.
  static void drawTarget(TestImage& img, int32_t x, int32_t y) {
    // The order matters: the noise also writes chroma, the loop turns all of it grey again, and
    // the square comes last. The square is then the only coloured area. Its position should be
    // even, because chroma is stored per pair and an odd edge would colour a pixel outside it.
    img.noise(0, 0, img.width(), img.height(), 3);
    for (int32_t row = 0; row < img.height(); ++row) {
      for (int32_t col = 0; col < img.width(); col += 2) img.setChroma(col, row, 128, 128);
    }
    img.fill(x, y, x + 32, y + 32, 80, 90, 220);
  }
  RectInt32 track(const TestImage& img, int32_t* sim) {
    RectInt32 r{-1, -1, -1, -1};
    EXPECT_EQ(qel_kst_tak_FaceTrackerLightImpl_track(&t_, img.image(), sim, &r), QEL_OK);
    return r;
  }
  TestHeap heap_{1 << 18};
  qel_kst_tak_FaceTrackerLightImpl t_;
};

TEST_F(LightImplTest, WithoutAReferenceNothingIsWritten) {
  TestImage img(64, 64);
  int32_t sim = -5;
  RectInt32 r{1, 2, 3, 4};
  // Tracking before set is no error: the call succeeds and leaves both outputs as they were. A
  // caller has to give them sensible values beforehand.
  EXPECT_EQ(qel_kst_tak_FaceTrackerLightImpl_track(&t_, img.image(), &sim, &r), QEL_OK);
  EXPECT_EQ(sim, -5);
  EXPECT_EQ(r.left, 1);
}

// A window that already sits on its target has a zero mean shift: it stays
// and reports its similarity, also at position (0, 0), where comparing the
// shift with the position would stop at once with a similarity of 0.
TEST_F(LightImplTest, AStillWindowStaysWithFullSimilarity) {
  for (const int32_t at : {0, 40}) {
    for (const int32_t stability : {0, 1}) {
      TestImage img(128, 128);
      drawTarget(img, at, at);
      const RectInt32 window{at, at, at + 32, at + 32};
      // Reference and window are set anew for every combination, so no round starts from what the
      // one before left.
      ASSERT_EQ(qel_kst_tak_FaceTrackerLightImpl_set(&t_, img.image(), &window), QEL_OK);
      t_.stability = stability;
      int32_t sim = -1;
      const RectInt32 r = track(img, &sim);
      EXPECT_EQ(sim, 32768) << "at " << at << " stability " << stability;
      EXPECT_EQ(r.left, at);
      EXPECT_EQ(r.top, at);
      EXPECT_EQ(r.right - r.left, 32);
    }
  }
}

TEST_F(LightImplTest, FollowsAMovedTarget) {
  TestImage before(160, 160), after(160, 160);
  drawTarget(before, 60, 60);
  drawTarget(after, 70, 54);
  const RectInt32 window{60, 60, 92, 92};
  // The target moves by +10 and -6 pixels. With a side of 32 the old window still covers part of
  // it, which is what the mean shift needs to find a direction.
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightImpl_set(&t_, before.image(), &window), QEL_OK);
  for (const int32_t stability : {1, 0}) {
    // A track stores its new window in the tracker. Without putting the old one back, the second
    // round would start where the first ended and prove nothing; the reference stays valid for
    // both.
    t_.window = window;
    t_.stability = stability;
    int32_t sim = 0;
    const RectInt32 r = track(after, &sim);
    // The window must move the right way on both axes and may overshoot by at most 4 pixels. It
    // need not reach the target exactly, as the two stability settings may stop at different
    // places.
    EXPECT_GT(r.left, 60) << "stability " << stability;
    EXPECT_LE(r.left, 70 + 4);
    EXPECT_LT(r.top, 60);
    EXPECT_GE(r.top, 54 - 4);
    EXPECT_GT(sim, 10000);
    EXPECT_EQ(t_.window.left, r.left);  // the tracker keeps the new window
  }
}

TEST_F(LightImplTest, WindowsAtTheBorderStayInsideTheImage) {
  TestImage img(48, 40);
  drawTarget(img, 16, 8);
  // The first two windows lie exactly in opposite corners of the 48 x 40 image. The third starts
  // 10 pixels outside at the left and top, and the fourth ends 14 pixels beyond the right and 12
  // beyond the bottom.
  for (const RectInt32 w : {RectInt32{0, 0, 32, 32}, RectInt32{16, 8, 48, 40},
                            RectInt32{-10, -10, 22, 22}, RectInt32{30, 20, 62, 52}}) {
    ASSERT_EQ(qel_kst_tak_FaceTrackerLightImpl_set(&t_, img.image(), &w), QEL_OK);
    t_.stability = 0;
    int32_t sim = 0;
    const RectInt32 r = track(img, &sim);
    EXPECT_GE(r.left, 0);
    EXPECT_GE(r.top, 0);
    EXPECT_LE(r.right, 48);
    EXPECT_LE(r.bottom, 40);
  }
  // A window wider than the image sits at the origin.
  const RectInt32 wide{0, 0, 64, 64};
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightImpl_set(&t_, img.image(), &wide), QEL_OK);
  int32_t sim = 0;
  const RectInt32 r = track(img, &sim);
  // No position fits a 64 x 64 window into 48 x 40, so only left and top are checked; right and
  // bottom necessarily lie outside.
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
}

TEST_F(LightImplTest, UnsupportedFormatsAreRefused) {
  std::vector<uint8_t> grey(64 * 64, 9);
  qel_kst_tak_Image image;
  qel_kst_tak_construct_Image(&image, nullptr);
  ASSERT_EQ(qel_kst_tak_Image_init(&image, 64, 64, grey.data(), QEL_FORMAT_UINT8), QEL_OK);
  const RectInt32 w{0, 0, 32, 32};
  // The result of set is tested for the bits of the unsupported code, so other error bits may be
  // set as well. The track call below must return that code alone.
  EXPECT_EQ(qel_kst_tak_FaceTrackerLightImpl_set(&t_, &image, &w) & QEL_ERROR_UNSUPPORTED,
            QEL_ERROR_UNSUPPORTED);
  int32_t sim = -1;
  RectInt32 r{7, 7, 7, 7};
  // The refusal comes before any output is written, so the similarity and the rectangle keep their
  // start values.
  EXPECT_EQ(qel_kst_tak_FaceTrackerLightImpl_track(&t_, &image, &sim, &r), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(sim, -1);
  EXPECT_EQ(r.left, 7);
}

TEST(LightImplHeap, TrackTakesNoMoreThanItsBudget) {
  // The reference and, for one track, the candidates: exactly what the
  // tracker pool reserves per tracker plus once for the temporaries.
  const int64_t budget = 2 * qel::faceTrackerLightImplHeapBytes();
  // With no byte to spare, a candidate histogram that needs more than the budget makes track fail
  // instead of passing unnoticed.
  TestHeap heap{uint32_t(budget)};
  qel_kst_tak_FaceTrackerLightImpl t;
  qel_kst_tak_construct_FaceTrackerLightImpl(&t, heap.heap());
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightImpl_init(&t, 0, 0), QEL_OK);
  TestImage img(64, 64);
  img.noise(0, 0, 64, 64);
  const RectInt32 w{16, 16, 48, 48};
  ASSERT_EQ(qel_kst_tak_FaceTrackerLightImpl_set(&t, img.image(), &w), QEL_OK);
  int32_t sim = 0;
  RectInt32 r;
  EXPECT_EQ(qel_kst_tak_FaceTrackerLightImpl_track(&t, img.image(), &sim, &r), QEL_OK);
  // Same image and same window, so the full value shows that the candidates were really sampled
  // and compared within the budget.
  EXPECT_EQ(sim, 32768);
  qel_kst_tak_destruct_FaceTrackerLightImpl(&t);
}

}  // namespace
