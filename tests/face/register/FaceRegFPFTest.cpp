// The FPF variant on its generated tables: table layout and properties, the
// template copies, the flat frame that keeps the mean shape in every
// direction, a face rendered from the templates under a known pose, quarter
// turns of the frame, the aligned face against the aligned landmarks, and
// the results of refused and failing calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "face/register/FaceReg.h"
#include "face/register/FaceRegFPF.h"
#include "face/register/FaceRegFPFTables.h"
#include "runtime/HeapCore.h"
#include "tests/face/register/FaceRegTestSupport.h"

namespace {

using facereg::AlignedFace;
using facereg::Frame;
using facereg::TestHeap;
using qel::fpfMeanShape;
using qel::fpfShapeBasis;

constexpr int kPoints = QEL_FACE_REG_POINT_NUM;

long double inner(int i, int j) {
  long double s = 0;
  for (int c = 0; c < qel::kFpfCoordNum; ++c) {
    s += static_cast<long double>(fpfShapeBasis[i][c]) * fpfShapeBasis[j][c];
  }
  return s / 1073741824.0L;  // Q30
}

TEST(FaceRegFPFTables, MeanShapeWeightsAndBasisHaveTheirStatedProperties) {
  const int pairs[][2] = {{0, 1},   {2, 3},   {4, 7},   {5, 6},   {8, 13},  {9, 12},
                          {10, 11}, {15, 16}, {20, 21}, {22, 24}, {23, 25}, {26, 28},
                          {27, 29}, {30, 32}, {33, 34}, {35, 36}, {37, 39}};
  for (const auto& p : pairs) {
    EXPECT_EQ(int64_t{fpfMeanShape[2 * p[0]]} + fpfMeanShape[2 * p[1]], (1 << 30) - 1) << p[0];
    EXPECT_EQ(fpfMeanShape[2 * p[0] + 1], fpfMeanShape[2 * p[1] + 1]) << p[0];
  }
  for (int i : {14, 17, 18, 19, 31, 38}) EXPECT_EQ(fpfMeanShape[2 * i], 536870912) << i;
  EXPECT_NEAR(fpfMeanShape[2 * 19 + 1] / 1073741824.0, 0.7939, 1e-6);
  for (const auto& row : qel::fpfPointWeights)
    for (int32_t w : row) EXPECT_EQ(w, 1);

  const int32_t translation = int32_t(std::floor(1073741824.0L / std::sqrt(40.0L)));
  for (int c = 0; c < qel::kFpfCoordNum; ++c) {
    EXPECT_EQ(fpfShapeBasis[0][c], c % 2 == 0 ? translation : 0);
    EXPECT_EQ(fpfShapeBasis[1][c], c % 2 == 1 ? translation : 0);
    if (c % 2 == 1) {
      EXPECT_EQ(fpfShapeBasis[4][c], 0);
    } else {
      EXPECT_EQ(fpfShapeBasis[5][c], 0);
    }
  }
  for (int i = 0; i < qel::kFpfBasisNum; ++i) {
    EXPECT_NEAR(double(inner(i, i)), 1073741824.0, 64.0) << "length of " << i;
    for (int j = std::max(6, i + 1); j < qel::kFpfBasisNum; ++j) {
      EXPECT_LT(std::fabs(double(inner(i, j))), 64.0) << i << " . " << j;
    }
  }
  EXPECT_NEAR(double(inner(4, 0)) / 1073741824.0, 0.946, 1e-4);
  EXPECT_NEAR(double(inner(5, 1)) / 1073741824.0, 0.873, 1e-4);
}

TEST(FaceRegFPFTables, TemplatesAreStretchedAndTheSmallestSetIsFlat) {
  int fullRange = 0, searched = 0;
  for (int log2 = 3; log2 <= 8; ++log2) {
    for (int i = 0; i < kPoints; ++i) {
      for (int t = 0; t < 3; ++t) {
        const uint8_t* p = qel::fpfTemplates + qel::fpfTemplateOffset(log2, i, t);
        int lo = 255, hi = 0, sum = 0;
        for (int k = 0; k < 81; ++k) {
          lo = std::min<int>(lo, p[k]);
          hi = std::max<int>(hi, p[k]);
          sum += p[k];
        }
        if (log2 == 3) {
          EXPECT_EQ(lo, 128);
          EXPECT_EQ(hi, 128);
          continue;
        }
        EXPECT_NEAR(sum / 81.0, 128.0, 12.0) << log2 << " " << i << " " << t;
        if (log2 >= 5 && log2 <= 7 && t == 0) {
          ++searched;
          fullRange += lo == 0 || hi == 255;
        }
      }
    }
  }
  EXPECT_EQ(fullRange, searched);
  EXPECT_EQ(qel::fpfTemplateOffset(8, 39, 2) + 81, qel::kFpfTemplateTableBytes);
}

// A constructed variant on its own heap.
struct Fpf {
  TestHeap heap;
  std::vector<uint8_t> block;
  qel_kst_tak_FaceRegFPF* fpf;
  explicit Fpf(uint32_t extra = 0)
      : heap(uint32_t(qel_kst_tak_FaceRegFPF_getBufferSize()) + extra),
        block(sizeof(qel_kst_tak_FaceRegFPF)),
        fpf(reinterpret_cast<qel_kst_tak_FaceRegFPF*>(block.data())) {
    EXPECT_EQ(qel_kst_tak_construct_FaceRegFPF(fpf, heap.get()), QEL_OK);
  }
  ~Fpf() { qel_kst_tak_destruct_FaceRegFPF(fpf); }
  qel_kst_tak_FaceRegCoords coords() {
    qel_kst_tak_FaceRegCoords c;
    EXPECT_EQ(qel_kst_tak_FaceRegFPF_getCoords(fpf, &c), QEL_OK);
    return c;
  }
  qel_kst_tak_FaceRegCoords aligned() {
    qel_kst_tak_FaceRegCoords c;
    EXPECT_EQ(qel_kst_tak_FaceRegFPF_getAlignedCoords(fpf, &c), QEL_OK);
    return c;
  }
};

TEST(FaceRegFPF, TemplateCopiesEqualTheTableAndReturnToTheHeap) {
  TestHeap heap{uint32_t(qel_kst_tak_FaceRegFPF_getBufferSize())};
  const uint32_t freeBefore = heap.largestBlock();
  std::vector<uint8_t> block(sizeof(qel_kst_tak_FaceRegFPF));
  auto* fpf = reinterpret_cast<qel_kst_tak_FaceRegFPF*>(block.data());
  ASSERT_EQ(qel_kst_tak_construct_FaceRegFPF(fpf, heap.get()), QEL_OK);
  for (int s = 0; s < 9; ++s) {
    for (int i = 0; i < kPoints; ++i) {
      for (int t = 0; t < 3; ++t) {
        const qel_kst_tak_Image& copy = fpf->templates[s][i][t];
        if (s < 3) {
          EXPECT_EQ(copy.width, 0);
          EXPECT_EQ(copy.plane0, nullptr);
          continue;
        }
        ASSERT_EQ(copy.width, 9);
        ASSERT_EQ(copy.height, 9);
        ASSERT_EQ(copy.format, QEL_FORMAT_UINT8);
        EXPECT_EQ(copy.isExternal, 0);
        const uint8_t* table = qel::fpfTemplates + qel::fpfTemplateOffset(s, i, t);
        for (int r = 0; r < 9; ++r)
          ASSERT_EQ(std::memcmp(copy.plane0 + r * copy.pitch0, table + 9 * r, 9), 0);
      }
    }
  }
  EXPECT_EQ(qel_kst_tak_destruct_FaceRegFPF(fpf), QEL_OK);
  EXPECT_EQ(heap.largestBlock(), freeBefore);
  EXPECT_EQ(qel_kst_tak_FaceRegFPF_initialize(fpf), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceRegFPF_setAveFace(fpf, nullptr), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceRegFPF_getFacePartsCoords(fpf, nullptr), QEL_OK);
}

// The mean shape through the box model, as getCoords maps it.
qel_kst_tak_FaceRegCoords meanOnBox(const RectInt32& box, int32_t direction) {
  qel_kst_tak_Mvec6F32 m;
  qel::fpfBoxModel(box, direction, &m);
  qel_kst_tak_FaceRegCoords c;
  for (int i = 0; i < kPoints; ++i) {
    const int64_t x = (fpfMeanShape[2 * i] >> 15) >> 8, y = (fpfMeanShape[2 * i + 1] >> 15) >> 8;
    c.points[i].x = int32_t((((m.a * x) >> 7) + m.c + ((m.b * y) >> 7)) >> 15);
    c.points[i].y = int32_t((((m.d * x) >> 7) + m.f + ((m.e * y) >> 7)) >> 15);
  }
  return c;
}

void expectCoordsEqual(const qel_kst_tak_FaceRegCoords& a, const qel_kst_tak_FaceRegCoords& b,
                       const char* what) {
  for (int i = 0; i < kPoints; ++i) {
    EXPECT_EQ(a.points[i].x, b.points[i].x) << what << " point " << i;
    EXPECT_EQ(a.points[i].y, b.points[i].y) << what << " point " << i;
  }
}

TEST(FaceRegFPF, FlatFrameKeepsTheMeanShapeOnTheBoxInEveryDirection) {
  Fpf v;
  Frame flat(300, 260, 90);
  const RectInt32 box{100, 70, 180, 150};
  for (int32_t direction : {1, 2, 4, 8}) {
    ASSERT_EQ(qel_kst_tak_FaceRegFPF_process(v.fpf, &flat.image, &box, direction), QEL_OK);
    for (int c = 0; c < qel::kFpfCoordNum; ++c) EXPECT_EQ(v.fpf->shape[c], fpfMeanShape[c] >> 15);
    qel_kst_tak_Mvec6F32 boxModel;
    qel::fpfBoxModel(box, direction, &boxModel);
    EXPECT_EQ(std::memcmp(&v.fpf->model, &boxModel, sizeof boxModel), 0) << direction;
    expectCoordsEqual(v.coords(), meanOnBox(box, direction), "flat frame");
    // Aligned pixels: (x - 0.25) x 120, rounded.
    const auto aligned = v.aligned();
    for (int i = 0; i < kPoints; ++i) {
      const double ex = (fpfMeanShape[2 * i] / 1073741824.0 - 0.25) * 120;
      EXPECT_NEAR(aligned.points[i].x, ex, 0.5 + 1e-3) << i;
    }
  }
  // The upright box model covers 0.25..0.75 with the box, and the patch of
  // the first level samples x = left - s/2 + 2 s p / P.
  qel_kst_tak_Mvec6F32 up;
  qel::fpfBoxModel(box, 1, &up);
  int32_t x = 0, y = 0;
  qel_kst_tak_Mvec6F32_trans(&up, &x, &y, 0, 0);
  EXPECT_EQ(x, 100 - 40);
  EXPECT_EQ(y, 70 - 40);
  // The box models of the turned directions place the mean shape where the
  // turned frame has the upright one, to the pixel: box edges are exclusive
  // while clipping samples pixel centres, so a turn moves them by at most one.
  const auto up0 = meanOnBox(box, 1);
  const int32_t w = 300, h = 260;
  struct Turn {
    int32_t direction;
    RectInt32 box;
  };
  const Turn turns[] = {{2, {box.top, w - box.right, box.bottom, w - box.left}},
                        {4, {w - box.right, h - box.bottom, w - box.left, h - box.top}},
                        {8, {h - box.bottom, box.left, h - box.top, box.right}}};
  for (const Turn& t : turns) {
    const auto c = meanOnBox(t.box, t.direction);
    for (int i = 0; i < kPoints; ++i) {
      int32_t ox = c.points[i].x, oy = c.points[i].y;
      if (t.direction == 2) ox = w - 1 - c.points[i].y, oy = c.points[i].x;
      if (t.direction == 4) ox = w - 1 - c.points[i].x, oy = h - 1 - c.points[i].y;
      if (t.direction == 8) ox = c.points[i].y, oy = h - 1 - c.points[i].x;
      EXPECT_NEAR(ox, up0.points[i].x, 1) << t.direction << " point " << i;
      EXPECT_NEAR(oy, up0.points[i].y, 1) << t.direction << " point " << i;
    }
  }
}

// A frame with texture, so that the search moves the points away from the
// mean shape.
Frame texturedFrame(int32_t w, int32_t h) {
  Frame f(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) f.at(x, y) = uint8_t((x * 11 + y * 5 + (x * y) / 7) & 255);
  return f;
}

TEST(FaceRegFPF, RefusedAndFailingCallsLeaveTheirStatedResults) {
  const RectInt32 box{60, 50, 140, 130};
  Frame textured = texturedFrame(220, 200);
  const auto onBox = meanOnBox(box, 1);
  {
    // Bad face boxes: refused, the last result kept.
    Fpf v;
    ASSERT_EQ(qel_kst_tak_FaceRegFPF_process(v.fpf, &textured.image, &box, 1), QEL_OK);
    const auto before = v.coords();
    const RectInt32 bad[] = {{60, 50, 60, 130},     {60, 50, 140, 40},
                             {-20000, 0, 100, 100}, {0, 0, 20000, 100},
                             {INT32_MIN, 0, 0, 10}, {0, 0, INT32_MAX, INT32_MAX}};
    for (const RectInt32& r : bad) {
      EXPECT_EQ(qel_kst_tak_FaceRegFPF_process(v.fpf, &textured.image, &r, 1), QEL_ERROR_PARAM);
      expectCoordsEqual(v.coords(), before, "after a refused box");
    }
    EXPECT_EQ(qel_kst_tak_FaceRegFPF_process(v.fpf, nullptr, &box, 1), QEL_ERROR_PARAM);
    EXPECT_EQ(qel_kst_tak_FaceRegFPF_process(v.fpf, &textured.image, nullptr, 1), QEL_ERROR_PARAM);
    EXPECT_EQ(qel_kst_tak_FaceRegFPF_process(nullptr, &textured.image, &box, 1), QEL_ERROR_PARAM);
  }
  {
    // Frames that cannot be sampled: their code, and the mean shape on the box.
    Fpf v;
    std::vector<uint8_t> bgr(220 * 200 * 3, 77);
    qel_kst_tak_Image bgrFrame;
    qel_kst_tak_construct_Image(&bgrFrame, nullptr);
    qel_kst_tak_Image_init(&bgrFrame, 220, 200, bgr.data(), QEL_FORMAT_BGR888);
    Frame tiny(4, 4);
    struct Case {
      const qel_kst_tak_Image* frame;
      QelResult code;
    };
    for (const Case& k :
         {Case{&bgrFrame, QEL_ERROR_UNSUPPORTED}, Case{&tiny.image, QEL_ERROR_PARAM}}) {
      ASSERT_EQ(qel_kst_tak_FaceRegFPF_process(v.fpf, &textured.image, &box, 1), QEL_OK);
      EXPECT_EQ(qel_kst_tak_FaceRegFPF_process(v.fpf, k.frame, &box, 1), k.code);
      expectCoordsEqual(v.coords(), onBox, "unsampled frame");
    }
  }
  {
    // No room for the work block: 0x80000004 and the mean shape on the box;
    // the heap keeps only the template copies.
    const uint32_t copies = uint32_t(qel_kst_tak_FaceRegFPF_getBufferSize() -
                                     (qel::kHeapHeaderSize + qel::fpfWorkBytes()));
    TestHeap heap(copies + 16 + uint32_t(qel::fpfWorkBytes()) / 2);
    std::vector<uint8_t> block(sizeof(qel_kst_tak_FaceRegFPF));
    auto* fpf = reinterpret_cast<qel_kst_tak_FaceRegFPF*>(block.data());
    ASSERT_EQ(qel_kst_tak_construct_FaceRegFPF(fpf, heap.get()), QEL_OK);
    const uint32_t freeBefore = heap.largestBlock();
    EXPECT_EQ(qel_kst_tak_FaceRegFPF_process(fpf, &textured.image, &box, 1), QEL_ERROR_MALLOC);
    qel_kst_tak_FaceRegCoords c;
    qel_kst_tak_FaceRegFPF_getCoords(fpf, &c);
    expectCoordsEqual(c, onBox, "without the work block");
    EXPECT_EQ(heap.largestBlock(), freeBefore);
    qel_kst_tak_destruct_FaceRegFPF(fpf);
  }
  {
    // Construction that runs out of heap part-way reports it; destruct
    // returns what was copied.
    TestHeap heap(20000);
    const uint32_t freeBefore = heap.largestBlock();
    std::vector<uint8_t> block(sizeof(qel_kst_tak_FaceRegFPF));
    auto* fpf = reinterpret_cast<qel_kst_tak_FaceRegFPF*>(block.data());
    EXPECT_EQ(qel_kst_tak_construct_FaceRegFPF(fpf, heap.get()), QEL_ERROR_MALLOC);
    qel_kst_tak_destruct_FaceRegFPF(fpf);
    EXPECT_EQ(heap.largestBlock(), freeBefore);
    EXPECT_EQ(qel_kst_tak_construct_FaceRegFPF(nullptr, heap.get()), QEL_ERROR_PARAM);
    EXPECT_EQ(qel_kst_tak_construct_FaceRegFPF(fpf, nullptr), QEL_ERROR_PARAM);
  }
}

TEST(FaceRegFPF, AlignedLandmarksNameThePixelsOfTheAlignedFace) {
  Fpf v;
  Frame textured = texturedFrame(260, 240);
  struct Case {
    RectInt32 box;
    int32_t direction;
  };
  const Case cases[] = {{{70, 60, 170, 160}, 1},
                        {{40, 50, 180, 190}, 2},
                        {{90, 70, 170, 150}, 4},
                        {{60, 40, 200, 180}, 8}};
  for (const Case& k : cases) {
    ASSERT_EQ(qel_kst_tak_FaceRegFPF_process(v.fpf, &textured.image, &k.box, k.direction), QEL_OK);
    const auto frameCoords = v.coords();
    const auto aligned = v.aligned();
    // One bright spot at a time on a flat frame, at a landmark's frame
    // position: the aligned face is brightest at that landmark's aligned
    // position.
    for (int i = 0; i < kPoints; i += 3) {
      Frame spot(260, 240, 20);
      for (int32_t dy = -2; dy <= 2; ++dy)
        for (int32_t dx = -2; dx <= 2; ++dx)
          spot.at(frameCoords.points[i].x + dx, frameCoords.points[i].y + dy) = 250;
      AlignedFace face;
      ASSERT_EQ(qel_kst_tak_FaceRegFPF_getAlignedFace(v.fpf, &spot.image, &face.image), QEL_OK);
      double sw = 0, sx = 0, sy = 0;
      for (int p = 0; p < 3600; ++p) {
        const double w = face.pixels[p] - 20.0;
        sw += w;
        sx += w * (p % 60);
        sy += w * (p / 60);
      }
      ASSERT_GT(sw, 0) << "point " << i;
      // The spot sits on the frame landmark, which keeps the shape to 1/128
      // of the normalised frame and is rounded down to a pixel; the aligned
      // landmark is rounded to the nearest pixel: together at most 2 aligned
      // pixels for these boxes.
      EXPECT_NEAR(sx / sw, aligned.points[i].x, 2.0)
          << "direction " << k.direction << " point " << i;
      EXPECT_NEAR(sy / sw, aligned.points[i].y, 2.0)
          << "direction " << k.direction << " point " << i;
    }
  }
  // Faces without pixels to divide the model by, or of another format.
  AlignedFace empty(0);
  EXPECT_EQ(qel_kst_tak_FaceRegFPF_getAlignedFace(v.fpf, &textured.image, &empty.image),
            QEL_ERROR_PARAM);
  std::vector<uint8_t> wide(60 * 60 * 4);
  qel_kst_tak_Image int32Face;
  qel_kst_tak_construct_Image(&int32Face, nullptr);
  qel_kst_tak_Image_init(&int32Face, 60, 60, wide.data(), QEL_FORMAT_INT32);
  EXPECT_EQ(qel_kst_tak_FaceRegFPF_getAlignedFace(v.fpf, &textured.image, &int32Face),
            QEL_ERROR_PARAM);
  EXPECT_EQ(wide, std::vector<uint8_t>(60 * 60 * 4, 0));
}

TEST(FaceRegFPF, SearchStepMovesToTheBestWindowKeepsOutsidePointsAndBreaksTies) {
  Fpf v;
  constexpr int32_t kSide = 64, kLog2 = 6;
  std::vector<uint8_t> pixels(kSide * kSide);
  std::mt19937 rng(8);
  for (auto& p : pixels) p = uint8_t(rng());
  auto at = [&](int32_t x, int32_t y) -> uint8_t& { return pixels[y * kSide + x]; };
  // A flat square around point 3 and columns alternating 0 / 200 around
  // point 4.
  for (int32_t y = 32; y < 50; ++y)
    for (int32_t x = 32; x < 50; ++x) at(x, y) = 90;
  for (int32_t y = 32; y < 50; ++y)
    for (int32_t x = 8; x < 26; ++x) at(x, y) = (x % 2) * 200;
  qel_kst_tak_Image patch;
  qel_kst_tak_construct_Image(&patch, nullptr);
  ASSERT_EQ(qel_kst_tak_Image_init(&patch, kSide, kSide, pixels.data(), QEL_FORMAT_UINT8), QEL_OK);

  struct Case {
    const char* what;
    int32_t x, y;          // current position, patch pixels
    int32_t tx, ty;        // template = the patch window whose top-left is here (-1: flat 77)
    int32_t wantX, wantY;  // position after the step
  };
  const Case cases[] = {
      // The window at (-1, 6) leaves the patch: no move, though (1, 6) fits.
      {"window left of the patch", 3, 10, 1, 6, 3, 10},
      {"best window inside", 20, 10, 17, 4, 21, 8},
      {"window right of the patch", 60, 10, 54, 6, 60, 10},
      // Every offset costs the same: (0, 0) stays.
      {"equal costs", 40, 40, -1, -1, 40, 40},
      // Offsets -1 and +1 both match exactly at distance 1: -1 comes first.
      {"equal costs and distances", 16, 40, 13, 36, 15, 40},
  };
  const qel::Double p64 = qel_kst_tak_Int32ToDouble(kSide);
  auto place = [&](int i, int32_t x, int32_t y) {
    v.fpf->currentShape[2 * i] = qel_kst_tak_Double_div(qel_kst_tak_Int32ToDouble(x), p64);
    v.fpf->currentShape[2 * i + 1] = qel_kst_tak_Double_div(qel_kst_tak_Int32ToDouble(y), p64);
  };
  for (int i = 0; i < kPoints; ++i) place(i, 40, 20);
  for (int i = 0; i < 5; ++i) {
    const Case& k = cases[i];
    place(i, k.x, k.y);
    qel_kst_tak_Image& t = v.fpf->templates[kLog2][i][0];
    for (int32_t r = 0; r < 9; ++r)
      for (int32_t c = 0; c < 9; ++c)
        t.plane0[r * t.pitch0 + c] = k.tx < 0 ? 77 : at(k.tx + c, k.ty + r);
  }
  qel::fpfSearchPoints(v.fpf, patch, kLog2, 2);
  for (int i = 0; i < 5; ++i) {
    const Case& k = cases[i];
    EXPECT_EQ(qel_kst_tak_DoubleToF32(v.fpf->currentShape[2 * i]), k.wantX * 512) << k.what;
    EXPECT_EQ(qel_kst_tak_DoubleToF32(v.fpf->currentShape[2 * i + 1]), k.wantY * 512) << k.what;
  }
}

TEST(FaceRegFPF, PatchNormalisationMeasuresTheCentreAndMapsOneSpreadTo64) {
  struct Case {
    const char* what;
    uint8_t left, right, outside;  // centre's left and right halves, the rest
    uint8_t wantLeft, wantRight, wantOutside;
  };
  const Case cases[] = {
      // Variance 0: the spread counts as 1 and every value maps to 128.
      {"flat", 37, 37, 37, 128, 128, 128},
      // Mean 150, spread 50, k = 32768 / 100 = 327:
      // 100 -> floor(128 x 327 x -50 / 2^15) + 128 = 64, 200 -> 191,
      // 0 -> -64 clamped to 0, 255 -> 262 clamped to 255.
      {"two levels, dark outside", 100, 200, 0, 64, 191, 0},
      {"two levels, bright outside", 100, 200, 255, 64, 191, 255},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> pixels(32 * 32, k.outside);
    for (int y = 8; y < 24; ++y)
      for (int x = 8; x < 24; ++x) pixels[y * 32 + x] = x < 16 ? k.left : k.right;
    qel_kst_tak_Image patch;
    qel_kst_tak_construct_Image(&patch, nullptr);
    ASSERT_EQ(qel_kst_tak_Image_init(&patch, 32, 32, pixels.data(), QEL_FORMAT_UINT8), QEL_OK);
    int32_t table[256];
    qel::fpfNormalisePatch(&patch, table);
    EXPECT_EQ(pixels[10 * 32 + 9], k.wantLeft) << k.what;
    EXPECT_EQ(pixels[20 * 32 + 20], k.wantRight) << k.what;
    EXPECT_EQ(pixels[0], k.wantOutside) << k.what;
    EXPECT_EQ(pixels[31 * 32 + 31], k.wantOutside) << k.what;
  }
}

}  // namespace
