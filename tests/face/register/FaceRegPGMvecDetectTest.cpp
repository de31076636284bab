// The face-to-average-face detector: its setup state; the built-in tables
// against the detector's own preparation and feature-point code; a known
// similarity applied to the average face recovered; the same results as the
// engine's detector holding the same base, with its own cost kernels; the
// model types it refuses; its kernels against the engine's; the built-in
// base left untouched; its heap use within the reported size and a clean
// heap after end, also when the heap runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "align/FeatPntList.h"
#include "align/ImageUint8MvecDetect.h"
#include "align/MvecDetect.h"
#include "align/MvecDetectCore.h"
#include "face/register/FaceRegAvgFaceTables.h"
#include "face/register/FaceRegPGMvecDetect.h"
#include "tests/face/register/FaceRegTestSupport.h"

namespace {

using facereg::TestHeap;
using Twin = qel_kst_tak_FaceRegPG_MvecDetect;
constexpr int32_t kSide = qel::kPgAvgFaceSide;

// Returns a copy, so a caller may change the pixels or hand them to Image_init, which takes a
// writable pointer, without touching the built-in table.
std::vector<uint8_t> image1() {
  return std::vector<uint8_t>(qel::pgAvgFace30Image1, qel::pgAvgFace30Image1 + kSide * kSide);
}

// A similarity in double: q = [a -b; b a] p + t, from average-face pixels to
// crop pixels.
struct Sim {
  // Brace initialisers below rely on this field order. The shift is in crop pixels and is added
  // after the turn and the scaling, so it is not scaled itself.
  double scale, degrees, tx, ty;
  void apply(double x, double y, double* ox, double* oy) const {
    const double r = degrees * M_PI / 180, a = scale * std::cos(r), b = scale * std::sin(r);
    *ox = a * x - b * y + tx;
    *oy = b * x + a * y + ty;
  }
  // Undoes apply in reverse order: first the shift comes off, then the transposed rotation divided
  // by the scale. With scale 2, no turn and tx = 4, x = 10 gives u = 6 and the result 3. The scale
  // must not be 0.
  void invert(double x, double y, double* ox, double* oy) const {
    const double r = degrees * M_PI / 180, a = std::cos(r) / scale, b = std::sin(r) / scale;
    const double u = x - tx, v = y - ty;
    *ox = a * u + b * v;
    *oy = -b * u + a * v;
  }
};

// The average face seen through s: each crop pixel samples image 1 bilinearly
// at its preimage (edges repeated).
std::vector<uint8_t> warped(const Sim& s) {
  const std::vector<uint8_t> src = image1();
  auto at = [&](int x, int y) {
    x = std::clamp(x, 0, kSide - 1);
    y = std::clamp(y, 0, kSide - 1);
    return double(src[size_t(y) * kSide + x]);
  };
  std::vector<uint8_t> out(size_t(kSide) * kSide);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      double u, v;
      s.invert(x, y, &u, &v);
      // floor and not a plain cast: for u = -0.25 it gives x0 = -1 and fx = 0.75, while a cast
      // would give 0 and a negative weight. The weights thus stay in 0..1 and add up to 1, which
      // keeps the value within a byte.
      const int x0 = int(std::floor(u)), y0 = int(std::floor(v));
      const double fx = u - x0, fy = v - y0;
      const double value = (1 - fx) * (1 - fy) * at(x0, y0) + fx * (1 - fy) * at(x0 + 1, y0) +
                           (1 - fx) * fy * at(x0, y0 + 1) + fx * fy * at(x0 + 1, y0 + 1);
      out[size_t(y) * kSide + x] = uint8_t(std::lround(value));
    }
  }
  return out;
}

// Fills the detector's own level 0 in place, row by row because its pitch may be larger than the
// width. A failing ASSERT leaves only this helper; the calling test goes on.
void writeLevel0(qel_kst_tak_Image* level0, const std::vector<uint8_t>& pixels) {
  ASSERT_EQ(level0->format, QEL_FORMAT_UINT8);
  ASSERT_EQ(level0->width, kSide);
  ASSERT_EQ(level0->height, kSide);
  for (int y = 0; y < kSide; ++y)
    std::memcpy(level0->plane0 + y * level0->pitch0, pixels.data() + size_t(y) * kSide, kSide);
}

// Drops the row padding, so that images of different pitch can be compared as plain vectors.
std::vector<uint8_t> pixelsOf(const qel_kst_tak_Image& image) {
  std::vector<uint8_t> out;
  for (int y = 0; y < image.height; ++y)
    out.insert(out.end(), image.plane0 + y * image.pitch0,
               image.plane0 + y * image.pitch0 + image.width);
  return out;
}

// Measures pixels against the average face with a fresh detector.
qel_kst_tak_Mvec6F32 measure(qel_kst_tak_Heap* heap, const std::vector<uint8_t>& pixels,
                             QelResult* code = nullptr) {
  // The full life of a detector for one crop: construct, set up the average face, overwrite the
  // input copy of image 1 with the pixels, detect, end. All memory goes back to the heap, so
  // callers can measure many crops in one heap of the reported size.
  Twin d;
  qel_kst_tak_construct_FaceRegPG_MvecDetect(&d, heap);
  QelResult rc = qel_kst_tak_FaceRegPG_MvecDetect_setAvgFaceState(&d);
  EXPECT_EQ(rc, QEL_OK);
  writeLevel0(&d.inputImages[0], pixels);
  // The codes are joined with OR, so an error from the setup is still visible to the caller after
  // a detection that went well.
  rc |= qel_kst_tak_FaceRegPG_MvecDetect_detectMvec(&d, nullptr, nullptr);
  // The result is copied out before end resets the detector.
  const qel_kst_tak_Mvec6F32 m = d.resultMvec;
  qel_kst_tak_FaceRegPG_MvecDetect_end(&d);
  if (code != nullptr) *code = rc;
  return m;
}

// Compares the two maps by where they send points rather than by their coefficients, so errors in
// turn, scale and shift all count in pixels. The nine points form a grid at 6, 15 and 24: k = 5
// gives x = 24, y = 15. The measured model is Q15, hence the division by 32768.
double worstPointError(const qel_kst_tak_Mvec6F32& m, const Sim& s) {
  double worst = 0;
  for (int k = 0; k < 9; ++k) {
    const double x = 6 + 9 * (k % 3), y = 6 + 9 * (k / 3);
    double ex, ey;
    s.apply(x, y, &ex, &ey);
    const double mx = (m.a * x + m.b * y + m.c) / 32768.0;
    const double my = (m.d * x + m.e * y + m.f) / 32768.0;
    worst = std::max(worst, std::hypot(mx - ex, my - ey));
  }
  return worst;
}

TEST(FaceRegPGMvecDetect, SetupLeavesTheStateOfTheAverageFace) {
  TestHeap heap{uint32_t(qel::faceRegPGMvecDetectBufferSize())};
  Twin d;
  // Filling the record with a pattern first shows up a field that construct leaves unset, which a
  // zeroed record could hide.
  std::memset(&d, 0x5A, sizeof d);
  ASSERT_EQ(qel_kst_tak_construct_FaceRegPG_MvecDetect(&d, heap.get()), QEL_OK);
  EXPECT_EQ(d.blockSize, 15);
  EXPECT_EQ(d.mvecType, QEL_MVEC_AFFINE);
  EXPECT_EQ(d.baseSpread, 65535);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_setAvgFaceState(&d), QEL_OK);
  EXPECT_EQ(d.levelNum, 2);
  EXPECT_EQ(d.featPntNum[0], 256);
  EXPECT_EQ(d.featPntNum[1], 0);
  EXPECT_EQ(d.searchRange[0], 2);
  EXPECT_EQ(d.searchRange[1], 1);  // 10 isqrt(14 14) / 100
  EXPECT_EQ(d.blockSize, 7);
  EXPECT_EQ(d.mvecType, QEL_MVEC_SIMILARITY);
  EXPECT_EQ(d.minDecimation, 2);
  EXPECT_EQ(d.workWidth, 30);
  EXPECT_EQ(d.workHeight, 30);
  EXPECT_EQ(d.cropRect.right, 30);
  EXPECT_EQ(d.spreadThreshold, 0);
  // construct left this at 65535; the setup replaces it with the stored spread of the built-in
  // points, which the next test derives again.
  EXPECT_EQ(d.baseSpread, qel::pgAvgFace30BaseSpread);
  const qel_kst_tak_Mvec6F32 id{32768, 0, 0, 0, 32768, 0};
  EXPECT_EQ(std::memcmp(&d.resultMvec, &id, sizeof id), 0);
  // The base lies over the built-in images; the input is a copy of image 1.
  EXPECT_EQ(d.baseImages[0].plane0, qel::pgAvgFace30Image2);
  // Both base levels point straight at constant tables, so they must stay marked as external: the
  // detector neither frees nor rewrites them. The input level is owned, since callers write their
  // crop into it.
  EXPECT_EQ(d.baseImages[1].plane0, qel::pgAvgFace30Image3);
  EXPECT_EQ(d.baseImages[1].width, 14);
  EXPECT_EQ(d.baseImages[0].isExternal, 1);
  EXPECT_EQ(d.inputImages[0].isExternal, 0);
  EXPECT_EQ(pixelsOf(d.inputImages[0]), image1());
  ASSERT_EQ(d.baseFeatPnts[0].count, qel::pgAvgFace30PointNum);
  EXPECT_EQ(std::memcmp(d.baseFeatPnts[0].points, qel::pgAvgFace30Points,
                        sizeof(qel_kst_tak_FeatPnt) * size_t(qel::pgAvgFace30PointNum)),
            0);
  EXPECT_EQ(d.lsmOps.state, &d.lsmStates.lsm4);
  // Measured without a crop, the average face lies on itself (up to the
  // rounding of the fit).
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_detectMvec(&d, nullptr, nullptr), QEL_OK);
  // The tolerances are in Q15: 4 is about 0.0001 in scale, or less than 0.004 pixel across the
  // 30-pixel face, and 64 is about 0.002 pixel of shift.
  EXPECT_NEAR(d.resultMvec.a, 32768, 4);
  EXPECT_NEAR(d.resultMvec.b, 0, 4);
  EXPECT_NEAR(d.resultMvec.c, 0, 64);
  EXPECT_NEAR(d.resultMvec.f, 0, 64);
  std::printf("average face against itself: {%d, %d, %d, %d, %d, %d}\n", d.resultMvec.a,
              d.resultMvec.b, d.resultMvec.c, d.resultMvec.d, d.resultMvec.e, d.resultMvec.f);
  // Points whose 7 x 7 window cannot move by 2 pixels inside the level carry
  // no weight (x or y below 5 or above 24).
  for (int32_t i = 0; i < d.baseFeatPnts[0].count; ++i) {
    // The limits follow from half a window plus the search range, 3 + 2 = 5: at 5 the moved window
    // starts on pixel 0, and at 24 it ends on 29, the last pixel of the level.
    const qel_kst_tak_FeatPnt& p = d.baseFeatPnts[0].points[i];
    if (p.x < 5 || p.y < 5 || p.x > 24 || p.y > 24) {
      EXPECT_EQ(p.weight, 0) << i;
    }
  }
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_end(&d), QEL_OK);
  // The base's records are reset; the built-in pixels stay.
  EXPECT_EQ(d.baseImages, nullptr);
  EXPECT_EQ(qel::pgAvgFace30Image1[0], image1()[0]);
}

// Rebuilds each table from image 1 in the order of the detector's preparation: normalise to level
// 0, shrink and apply the local step for level 1, then pick the points on level 0. A change to any
// of these routines must come with new tables, or the built-in base no longer matches inputs
// prepared by the changed code.
TEST(FaceRegPGMvecDetect, BuiltInTablesAreTheDetectorsOwnPreparationOfImage1) {
  TestHeap heap(1 << 16);
  qel_kst_tak_Image face, level0, level1;
  qel_kst_tak_construct_Image(&face, heap.get());
  qel_kst_tak_construct_Image(&level0, heap.get());
  qel_kst_tak_construct_Image(&level1, heap.get());
  std::vector<uint8_t> pixels = image1();
  ASSERT_EQ(qel_kst_tak_Image_init(&face, kSide, kSide, pixels.data(), QEL_FORMAT_UINT8), QEL_OK);
  ASSERT_EQ(qel_kst_tak_ImageUint8_normForMvecDetect(&level0, &face), QEL_OK);
  EXPECT_EQ(pixelsOf(level0),
            std::vector<uint8_t>(qel::pgAvgFace30Image2, qel::pgAvgFace30Image2 + kSide * kSide));
  ASSERT_EQ(qel_kst_tak_ImageUint8_shrink2ForMvecDetect(&level1, &level0), QEL_OK);
  // Source and destination are the same image here, so calcLocalY has to work in place.
  ASSERT_EQ(qel_kst_tak_ImageUint8_calcLocalY(&level1, &level1), QEL_OK);
  EXPECT_EQ(pixelsOf(level1),
            std::vector<uint8_t>(qel::pgAvgFace30Image3, qel::pgAvgFace30Image3 + 14 * 14));
  qel_kst_tak_FeatPntList list;
  ASSERT_EQ(qel_kst_tak_construct_FeatPntList(&list, 512, heap.get()), QEL_OK);
  ASSERT_EQ(qel_kst_tak_calcFeatPntList(&list, &level0, 256, 7, 1, 32768, 4), QEL_OK);
  ASSERT_EQ(list.count, qel::pgAvgFace30PointNum);
  for (int32_t i = 0; i < list.count; ++i) {
    qel_kst_tak_FeatPnt p = list.points[i];
    // The block mean is filled in separately, on a copy of the point, because the comparison
    // covers the whole record and the stored points carry their means.
    p.mean = qel_kst_tak_FaceRegPG_MvecDetect_calcBlockMean(&level0, p.x, p.y, 7);
    const qel_kst_tak_FeatPnt& q = qel::pgAvgFace30Points[i];
    EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0) << "point " << i;
    // Cells of 2 x 2 pixels with the point at their top-left corner, inside
    // the margin that keeps a 7 x 7 block in the level; strongest first.
    EXPECT_EQ(q.x1 - q.x0, 2);
    EXPECT_EQ(q.y1 - q.y0, 2);
    EXPECT_EQ(q.x, q.x0);
    EXPECT_EQ(q.y, q.y0);
    // The margin depends on the block size: a 7 x 7 block around 4 covers 1..7 and one around 24
    // covers 21..27, both inside the 30 pixels.
    EXPECT_TRUE(q.x >= 4 && q.x <= 24 && q.y >= 4 && q.y <= 24) << i;
    if (i > 0) {
      EXPECT_LE(q.strength, qel::pgAvgFace30Points[i - 1].strength);
    }
  }
  // The spread is computed from the freshly picked list, so the stored constant has to change
  // together with the points.
  EXPECT_EQ(qel::featPointSpread(list, kSide, kSide), qel::pgAvgFace30BaseSpread);
  // The list and the images give their memory back before the heap goes out of scope; an init to
  // size 0 is how an image is emptied.
  qel_kst_tak_destruct_FeatPntList(&list);
  for (qel_kst_tak_Image* i : {&face, &level0, &level1})
    qel_kst_tak_Image_init(i, 0, 0, nullptr, QEL_FORMAT_NONE);
}

TEST(FaceRegPGMvecDetect, RecoversAKnownSimilarityAppliedToTheAverageFace) {
  // One heap of exactly the reported size serves all cases in turn, so a detector that kept memory
  // after end would make a later case fail.
  TestHeap heap{uint32_t(qel::faceRegPGMvecDetectBufferSize())};
  const Sim cases[] = {
      {1.00, 0, 0, 0},       {1.00, 0, 1.0, 0},    {1.00, 0, -1.5, 1.0}, {1.00, 0, 2.0, -2.0},
      {1.05, 0, -0.5, -0.7}, {0.95, 0, 0.7, 0.6},  {1.00, 4, 0, 0},      {1.00, -5, 0.5, 0},
      {1.04, 3, -1.0, 0.5},  {0.96, -3, 1.0, 1.0},
  };
  for (const Sim& s : cases) {
    QelResult rc;
    const qel_kst_tak_Mvec6F32 m = measure(heap.get(), warped(s), &rc);
    EXPECT_EQ(rc, QEL_OK);
    const double error = worstPointError(m, s);
    // The bound is in pixels at the worst of the nine points. It leaves room for the loss from
    // resampling the face and for the edges repeated where the crop looks outside it.
    EXPECT_LT(error, 0.8) << "scale " << s.scale << " degrees " << s.degrees << " shift (" << s.tx
                          << ", " << s.ty << ")";
    // A similarity: a = e and b = -d.
    EXPECT_EQ(m.a, m.e);
    EXPECT_EQ(m.b, -m.d);
  }
}

// The engine's detector with the plan of the average-face setup, given
// image 1 as its first image (which becomes its base).
struct EngineTwin {
  qel_kst_tak_MvecDetect d;
  explicit EngineTwin(qel_kst_tak_Heap* heap) {
    qel_kst_tak_construct_MvecDetect(&d, heap);
    // The work size comes before setResoParam because the level plan is derived from it; the
    // twin's version answers -1 on a detector that has none. The block size and the model type
    // must be in place before begin and the first detection.
    d.workWidth = kSide;
    d.workHeight = kSide;
    d.cropRect = RectInt32{0, 0, kSide, kSide};
    d.mvecType = QEL_MVEC_SIMILARITY;
    EXPECT_EQ(qel_kst_tak_MvecDetect_setResoParam(&d, 14, 256, 192, 2, 10), 0);
    d.blockSize = 7;
    EXPECT_EQ(qel_kst_tak_MvecDetect_begin(&d), QEL_OK);
    EXPECT_EQ(qel_kst_tak_Image_init(&d.inputImages[0], kSide, kSide, nullptr, QEL_FORMAT_UINT8),
              QEL_OK);
    writeLevel0(&d.inputImages[0], image1());
    // With no base yet, this first detection prepares image 1 and turns it into the base,
    // including its feature points. Later detections are measured against it.
    EXPECT_EQ(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr), QEL_OK);
  }
  ~EngineTwin() { qel_kst_tak_MvecDetect_end(&d); }
};

TEST(FaceRegPGMvecDetect, MatchesTheEngineDetectorHoldingTheSameBase) {
  TestHeap heap(1 << 20);
  // Declared after the heap, so its destructor ends the detector while the heap still exists.
  EngineTwin engine(heap.get());
  // Equal counts matter beyond the comparison itself: the loop over the points below indexes both
  // lists with the count of one.
  ASSERT_EQ(engine.d.baseFeatPnts[0].count, qel::pgAvgFace30PointNum);
  EXPECT_EQ(engine.d.baseSpread, qel::pgAvgFace30BaseSpread);
  Twin twin;
  qel_kst_tak_construct_FaceRegPG_MvecDetect(&twin, heap.get());
  // A fixed seed repeats the same trials in each run. The draws inside the braces of Sim happen
  // from left to right, so the order of its fields decides which number becomes which parameter.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> scale(0.92, 1.08), degrees(-8, 8), shift(-2.5, 2.5);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (int trial = 0; trial < 24; ++trial) {
    const Sim s{scale(rng), degrees(rng), shift(rng), shift(rng)};
    std::vector<uint8_t> input = warped(s);
    if (trial % 2 == 1) {
      // Odd trials add noise, so the two detectors must also agree on inputs that fit no
      // similarity well. The clamp comes before the cast: 253 + 6 becomes 255 and not 3.
      for (uint8_t& v : input) v = uint8_t(std::clamp(int(v) + noise(rng), 0, 255));
    }
    // The twin is set up anew for each trial, while the engine keeps the base it took in its
    // constructor. Equal results therefore also show that nothing carries over in the engine from
    // one input to the next.
    ASSERT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_setAvgFaceState(&twin), QEL_OK);
    writeLevel0(&twin.inputImages[0], input);
    // The engine's input records are the old base's after its first image.
    ASSERT_EQ(
        qel_kst_tak_Image_init(&engine.d.inputImages[0], kSide, kSide, nullptr, QEL_FORMAT_UINT8),
        QEL_OK);
    writeLevel0(&engine.d.inputImages[0], input);
    ASSERT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_detectMvec(&twin, nullptr, nullptr), QEL_OK);
    ASSERT_EQ(qel_kst_tak_MvecDetect_detectMvec(&engine.d, nullptr, nullptr), QEL_OK);
    // Compared bit for bit, without a tolerance: both sides work in integers from the same base,
    // so any difference points to a change in one of the algorithms.
    EXPECT_EQ(std::memcmp(&twin.resultMvec, &engine.d.resultMvec, sizeof twin.resultMvec), 0)
        << "trial " << trial;
    // The same matches and pass-2 weights point by point.
    const qel_kst_tak_FeatPntList& a = twin.baseFeatPnts[0];
    const qel_kst_tak_FeatPntList& b = engine.d.baseFeatPnts[0];
    for (int32_t i = 0; i < a.count; ++i) {
      EXPECT_EQ(a.points[i].x2, b.points[i].x2) << trial << " " << i;
      EXPECT_EQ(a.points[i].y2, b.points[i].y2) << trial << " " << i;
      EXPECT_EQ(a.points[i].weight, b.points[i].weight) << trial << " " << i;
    }
  }
  qel_kst_tak_FaceRegPG_MvecDetect_end(&twin);
}

TEST(FaceRegPGMvecDetect, BeginTakesOnlyTheModelTypesWhoseSolverItCarries) {
  // The expected codes of begin. They differ where the twin lacks a solver: it then reports
  // QEL_ERROR_MALLOC, also for the unknown type 5, which the engine answers with
  // QEL_ERROR_UNSUPPORTED.
  struct Case {
    int32_t type;
    QelResult twin, engine;
  };
  const Case cases[] = {
      {QEL_MVEC_IDENTITY, QEL_OK, QEL_OK},
      {QEL_MVEC_TRANSLATION, QEL_OK, QEL_OK},
      {QEL_MVEC_ROTATION, QEL_ERROR_MALLOC, QEL_OK},
      {QEL_MVEC_SCALING, QEL_ERROR_MALLOC, QEL_OK},
      {QEL_MVEC_SIMILARITY, QEL_OK, QEL_OK},
      {QEL_MVEC_AFFINE, QEL_OK, QEL_OK},
      {QEL_MVEC_ROLLING, QEL_OK, QEL_OK},
      {5, QEL_ERROR_MALLOC, QEL_ERROR_UNSUPPORTED},
  };
  for (const Case& k : cases) {
    TestHeap heap(1 << 18);
    // The largest free block serves as the leak test: a block left behind by either detector would
    // make it smaller at the end.
    const uint32_t before = heap.largestBlock();
    Twin twin;
    qel_kst_tak_construct_FaceRegPG_MvecDetect(&twin, heap.get());
    qel_kst_tak_MvecDetect engine;
    qel_kst_tak_construct_MvecDetect(&engine, heap.get());
    for (auto* w : {&twin.workWidth, &engine.workWidth}) *w = 30;
    for (auto* h : {&twin.workHeight, &engine.workHeight}) *h = 30;
    twin.cropRect = engine.cropRect = RectInt32{0, 0, 30, 30};
    qel_kst_tak_FaceRegPG_MvecDetect_setResoParam(&twin, 14, 256, 192, 2, 10);
    qel_kst_tak_MvecDetect_setResoParam(&engine, 14, 256, 192, 2, 10);
    // The type is set after the plan and before begin, which is the call that accepts or refuses
    // it.
    twin.mvecType = engine.mvecType = k.type;
    EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_begin(&twin), k.twin) << k.type;
    EXPECT_EQ(qel_kst_tak_MvecDetect_begin(&engine), k.engine) << k.type;
    // A refused begin has to undo its own allocations and clear the pointers, so that the end
    // below finds nothing to release twice.
    if (k.twin != QEL_OK) {
      EXPECT_EQ(twin.inputImages, nullptr);
      EXPECT_EQ(twin.resultModel, nullptr);
    }
    qel_kst_tak_FaceRegPG_MvecDetect_end(&twin);
    qel_kst_tak_MvecDetect_end(&engine);
    EXPECT_EQ(heap.largestBlock(), before) << k.type;
  }
}

TEST(FaceRegPGMvecDetect, KernelsGiveTheEngineCostsWithoutItsEarlyExit) {
  TestHeap heap(1 << 16);
  std::mt19937 rng(3);
  std::vector<uint8_t> a(40 * 40), b(40 * 40);
  for (auto* v : {&a, &b})
    for (uint8_t& p : *v) p = uint8_t(rng());
  qel_kst_tak_Image ia, ib;
  // These images only wrap the vectors, so they need no heap and no release.
  qel_kst_tak_construct_Image(&ia, nullptr);
  qel_kst_tak_construct_Image(&ib, nullptr);
  qel_kst_tak_Image_init(&ia, 40, 40, a.data(), QEL_FORMAT_UINT8);
  qel_kst_tak_Image_init(&ib, 40, 40, b.data(), QEL_FORMAT_UINT8);
  for (int32_t size : {4, 5, 7, 15}) {
    for (int trial = 0; trial < 20; ++trial) {
      const int32_t h = size >> 1;
      // Centres for which the whole block lies in the image. A block starts at x - h and has size
      // pixels: for size 7, h is 3 and x runs from 3 to 36, so the last block covers 33..39.
      std::uniform_int_distribution<int32_t> pos(h, 40 - size + h);
      const int32_t x = pos(rng), y = pos(rng), x2 = pos(rng), y2 = pos(rng);
      const int32_t mean = qel_kst_tak_MvecDetect_calcBlockMean(&ia, x, y, size);
      EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_calcBlockMean(&ia, x, y, size), mean);
      // The worst cost as bound keeps the engine from giving up early, which makes this the
      // complete cost that the other kernels are compared with.
      const int32_t full =
          qel_kst_tak_MvecDetect_calcBlockZsad(&ia, x, y, mean, &ib, x2, y2, qel::kZsadWorst, size);
      // With a tiny bound the engine's 15 x 15 cost gives up; this one never.
      EXPECT_EQ(
          qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadDc(&ia, x, y, mean, &ib, x2, y2, 1, size),
          full)
          << size;
      if (size == 15) {
        EXPECT_EQ(qel_kst_tak_MvecDetect_calcBlockZsad(&ia, x, y, mean, &ib, x2, y2, 1, size),
                  qel::kZsadWorst);
      }
      // The offset cost of the same blocks by address and pitch.
      const int32_t offset = mean - qel_kst_tak_MvecDetect_calcBlockMean(&ib, x2, y2, size);
      const uint8_t* pa = a.data() + (y - h) * 40 + (x - h);
      const uint8_t* pb = b.data() + (y2 - h) * 40 + (x2 - h);
      EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadOffset(pa, 40, pb, 40, offset, size,
                                                                    qel::kZsadWorst),
                full);
      // Here the bound does matter, but only for 15 x 15 blocks: with a bound of 0 any cost above
      // 0 becomes the worst one, while the smaller sizes still return the full cost.
      EXPECT_EQ(
          qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadOffset(pa, 40, pb, 40, offset, size, 0),
          size == 15 && full > 0 ? qel::kZsadWorst : full);
    }
  }
  // Unsupported sizes cost 0; blocks outside their image the worst cost.
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadDc(&ia, 9, 9, 0, &ib, 9, 9, 0, 6), 0);
  EXPECT_EQ(
      qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadOffset(a.data(), 40, b.data(), 40, 0, 6, 0), 0);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadOffset(nullptr, 40, b.data(), 40, 0, 7, 0),
            0);
  // Just over the edge on either side: a 7 x 7 block around x = 1 would start at -2, and one
  // around x = 38 would end at 41 in a 40-pixel image.
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadDc(&ia, 1, 9, 0, &ib, 9, 9, 0, 7),
            qel::kZsadWorst);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadDc(&ia, 9, 9, 0, &ib, 38, 9, 0, 7),
            qel::kZsadWorst);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_calcBlockMean(&ia, 9, 9, 6), 0);
}

TEST(FaceRegPGMvecDetect, TheBuiltInBaseIsNeverWritten) {
  TestHeap heap(1 << 18);
  const std::vector<uint8_t> before2(qel::pgAvgFace30Image2, qel::pgAvgFace30Image2 + 900);
  Twin d;
  qel_kst_tak_construct_FaceRegPG_MvecDetect(&d, heap.get());
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_setAvgFaceState(&d), QEL_OK);
  // The base pyramid is not rebuilt in place...
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_createMultiResoImages(&d, 1), QEL_ERROR_STATE);
  // ...and a base taken from the input hands the old base's records back
  // empty, so the next input gets pixels of its own.
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_createMultiResoImages(&d, 0), QEL_OK);
  // The levels built from the input become the base and the old base's records move to the input
  // side. They referred to the constant tables, so they must arrive empty; otherwise the next crop
  // would be written over those tables. Until new pixels are supplied, detection answers
  // QEL_ERROR_STATE.
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_setBaseImage(&d), QEL_OK);
  EXPECT_EQ(d.inputImages[0].format, QEL_FORMAT_NONE);
  EXPECT_EQ(d.inputImages[1].format, QEL_FORMAT_NONE);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_detectMvec(&d, nullptr, nullptr), QEL_ERROR_STATE);
  EXPECT_EQ(std::vector<uint8_t>(qel::pgAvgFace30Image2, qel::pgAvgFace30Image2 + 900), before2);
  qel_kst_tak_FaceRegPG_MvecDetect_end(&d);
  // Setting up again on a begun detector starts afresh.
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_setAvgFaceState(&d), QEL_OK);
  // The second call finds a detector that is already begun and must release its buffers before it
  // sets up again.
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_setAvgFaceState(&d), QEL_OK);
  EXPECT_EQ(d.baseFeatPnts[0].count, qel::pgAvgFace30PointNum);
  qel_kst_tak_FaceRegPG_MvecDetect_end(&d);
}

TEST(FaceRegPGMvecDetect, RefusesMissingObjectsAndMeasuresOnlyWhenSetUp) {
  TestHeap heap(1 << 16);
  EXPECT_EQ(qel_kst_tak_construct_FaceRegPG_MvecDetect(nullptr, heap.get()), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_setAvgFaceState(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_detectMvec(nullptr, nullptr, nullptr),
            QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_end(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_begin(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_setBaseImage(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_outputMvec(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_setResoParam(nullptr, 14, 256, 192, 2, 10),
            int32_t(QEL_ERROR_PARAM));
  Twin d;
  qel_kst_tak_construct_FaceRegPG_MvecDetect(&d, heap.get());
  // No work size has been set yet, so no levels can be planned.
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_setResoParam(&d, 14, 256, 192, 2, 10), -1);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_detectMvec(&d, nullptr, nullptr), QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_detectMvecAtEachResolution(&d, 0, nullptr, nullptr),
            QEL_ERROR_STATE);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_setAvgFaceState(&d), QEL_OK);
  // The plan has two levels, 0 and 1, so 2 is the first index out of range.
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_detectMvecAtEachResolution(&d, 2, nullptr, nullptr),
            QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_createMultiResoImages(&d, 3), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_createFeatPntList(&d, 0), QEL_ERROR_PARAM);
  qel_kst_tak_FaceRegPG_MvecDetect_end(&d);
}

TEST(FaceRegPGMvecDetect, HeapUseStaysWithinTheReportedSizeAndIsAllReturned) {
  const int32_t size = qel::faceRegPGMvecDetectBufferSize();
  ASSERT_GT(size, 0);
  {
    TestHeap heap{uint32_t(size)};
    const uint32_t before = heap.largestBlock();
    QelResult rc;
    measure(heap.get(), warped(Sim{1.03, 2, 1, -1}), &rc);
    EXPECT_EQ(rc, QEL_OK);
    EXPECT_LE(heap.highWater(), uint32_t(size));
    EXPECT_EQ(heap.largestBlock(), before);
    std::printf("average-face detector: %d bytes reported, high water %u\n", size,
                heap.highWater());
  }
  {
    // In the first heap a larger need would surface as a failed allocation. With room to spare it
    // shows in the high-water instead, so this run tests the reported size itself.
    TestHeap heap{uint32_t(size) * 2};
    measure(heap.get(), warped(Sim{1.03, 2, 1, -1}));
    EXPECT_LE(heap.highWater(), uint32_t(size));
    std::printf("in a heap twice as large: high water %u\n", heap.highWater());
  }
  // Smaller heaps fail with a code, never a crash, and keep nothing.
  for (int32_t bytes = 0; bytes < size; bytes += std::max(size / 40, 1)) {
    TestHeap heap{uint32_t(bytes)};
    const uint32_t before = heap.largestBlock();
    Twin d;
    qel_kst_tak_construct_FaceRegPG_MvecDetect(&d, heap.get());
    QelResult rc = qel_kst_tak_FaceRegPG_MvecDetect_setAvgFaceState(&d);
    // The input level exists only after a successful setup, so the pixels are written and measured
    // only then. Success in a heap below the reported size is accepted.
    if (rc == QEL_OK) {
      writeLevel0(&d.inputImages[0], image1());
      rc = qel_kst_tak_FaceRegPG_MvecDetect_detectMvec(&d, nullptr, nullptr);
    }
    if (rc != QEL_OK) {
      // Tested as a bit, since the returned code may combine several errors.
      EXPECT_NE(rc & QEL_ERROR_MALLOC, 0u) << bytes;
    }
    qel_kst_tak_FaceRegPG_MvecDetect_end(&d);
    EXPECT_EQ(heap.largestBlock(), before) << bytes;
  }
}

// The dense search compares its cross products exactly at any level size:
// on a 128 x 128 level (16384 pixels, where products of 32 bits would wrap)
// a texture moved by a whole-pixel offset is found at that offset.
TEST(FaceRegPGMvecDetect, DenseSearchFindsTheOffsetOnLevelsBeyondThirtyTwoBitProducts) {
  TestHeap heap(1 << 20);
  constexpr int32_t n = 128;
  std::mt19937 rng(21);
  // The texture has a margin of 8 pixels on each side. The offsets reach 4 at most, so the shifted
  // views never read outside it and need no repeated edges.
  std::vector<uint8_t> texture(size_t(n + 16) * (n + 16));
  for (uint8_t& v : texture) v = uint8_t(rng());
  // Subtracting the offset when reading moves the content forward by it: texture column 18 appears
  // at x = 10 in the view (0, 0) and at x = 13 for dx = 3, where the expected result is 3 * 32768
  // = 98304.
  auto view = [&](int32_t dx, int32_t dy) {
    std::vector<uint8_t> out(size_t(n) * n);
    for (int32_t y = 0; y < n; ++y)
      for (int32_t x = 0; x < n; ++x)
        out[size_t(y) * n + x] = texture[size_t(y + 8 - dy) * (n + 16) + (x + 8 - dx)];
    return out;
  };
  const std::pair<int32_t, int32_t> offsets[] = {{3, -2}, {-4, 1}, {0, 0}, {2, 4}};
  for (const auto& [dx, dy] : offsets) {
    Twin d;
    qel_kst_tak_construct_FaceRegPG_MvecDetect(&d, heap.get());
    d.workWidth = d.workHeight = n;
    d.cropRect = RectInt32{0, 0, n, n};
    // One level, matched densely, radius 4 * 128 / 100 = 5.
    ASSERT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_setResoParam(&d, 1000, 0, 0, 2, 4), 0);
    ASSERT_EQ(d.levelNum, 1);
    ASSERT_EQ(d.searchRange[0], 5);
    d.mvecType = QEL_MVEC_TRANSLATION;
    ASSERT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_begin(&d), QEL_OK);
    // The first round supplies the base and the second the moved view measured against it. The
    // input image is initialised in both rounds, because after the first its record no longer
    // holds the pixels written there.
    for (int k = 0; k < 2; ++k) {
      qel_kst_tak_Image& in = d.inputImages[0];
      ASSERT_EQ(qel_kst_tak_Image_init(&in, n, n, nullptr, QEL_FORMAT_UINT8), QEL_OK);
      const std::vector<uint8_t> pixels = k == 0 ? view(0, 0) : view(dx, dy);
      for (int32_t y = 0; y < n; ++y)
        std::memcpy(in.plane0 + y * in.pitch0, pixels.data() + size_t(y) * n, n);
      ASSERT_EQ(qel_kst_tak_FaceRegPG_MvecDetect_detectMvec(&d, nullptr, nullptr), QEL_OK);
    }
    EXPECT_EQ(d.resultMvec.c, dx * 32768) << dx << " " << dy;
    EXPECT_EQ(d.resultMvec.f, dy * 32768) << dx << " " << dy;
    qel_kst_tak_FaceRegPG_MvecDetect_end(&d);
  }
}

// Results stored from a run; the 32-bit and 64-bit builds must give exactly
// these.
TEST(FaceRegPGMvecDetect, StoredResultsOfBothAbis) {
  // The expected values are what the detector measures, not the ideal similarity. The unmoved face
  // gives 32767 and not 32768, and a scale of 1.05 with a turn of 3 degrees gives 34494 where 1.05
  // cos 3 in Q15 is about 34359. Any change in rounding or in the order of the arithmetic shows
  // here.
  struct Case {
    Sim s;
    qel_kst_tak_Mvec6F32 expected;
  };
  const Case cases[] = {
      {{1.00, 0, 0.0, 0.0}, {32767, 0, 0, 0, 32767, 0}},
      {{1.05, 3, -1.0, 0.5}, {34494, -1479, -40704, 1479, 34494, 16640}},
      {{0.94, -4, 1.5, -1.0}, {30727, 2232, 45056, -2232, 30727, -32512}},
      {{1.02, 6, 0.5, 1.5}, {33320, -3039, 10752, 3039, 33320, 56832}},
  };
  TestHeap heap{uint32_t(qel::faceRegPGMvecDetectBufferSize())};
  for (const Case& k : cases) {
    const qel_kst_tak_Mvec6F32 m = measure(heap.get(), warped(k.s));
    EXPECT_EQ(std::memcmp(&m, &k.expected, sizeof m), 0);
  }
}

}  // namespace
