// PG registration through the registration front (type 1): its refusals,
// its parameters, the heap it takes against what it reports, exhausted heaps
// at every step, and on real val faces with the boxes the face finder gives
// as the engine runs it: landmarks within a bound of the teachers' points,
// and the same outputs on both ABIs (stored values of a few faces).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "align/JpegFrames.h"
#include "face/register/FaceReg.h"
#include "face/register/FaceRegPG.h"
#include "tests/face/register/FaceRegTestSupport.h"
#include "tools/fpf/FpfFinder.h"

namespace {

using facereg::Frame;
using facereg::TestHeap;

constexpr int32_t kPgPoints = 20;

int32_t frontBytes() {
  return qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_PG);
}

// A frame with a smooth pattern that gives the matcher texture to lock on.
Frame patternFrame(int32_t w, int32_t h, uint32_t seed) {
  Frame f(w, h);
  std::mt19937 rng(seed);
  const double fx = 0.05 + (rng() % 100) / 1000.0, fy = 0.04 + (rng() % 100) / 1000.0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      f.at(x, y) = uint8_t(128 + 60 * std::sin(fx * x + 0.3 * std::cos(fy * y)) +
                           40 * std::cos(fy * y * 1.7) + int(rng() % 9) - 4);
  return f;
}

class FaceRegPGFront : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(frontBytes(), 0);
    heap_ = std::make_unique<TestHeap>(uint32_t(frontBytes()));
    ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front_, heap_->get(), QEL_FACE_REG_TYPE_PG), QEL_OK);
  }
  void TearDown() override { qel_kst_tak_destruct_FaceReg(&front_); }
  qel_kst_tak_FaceRegPG* pg() { return static_cast<qel_kst_tak_FaceRegPG*>(front_.instance); }
  std::unique_ptr<TestHeap> heap_;
  qel_kst_tak_FaceReg front_{};
};

TEST_F(FaceRegPGFront, RefusalsBeforeInitAndForBadArguments) {
  Frame frame = patternFrame(160, 120, 1);
  const RectInt32 box{40, 20, 100, 80};
  EXPECT_EQ(qel_kst_tak_FaceReg_process(&front_, &frame.image, &box, 1), QEL_ERROR_STATE);
  ASSERT_EQ(qel_kst_tak_FaceReg_init(&front_), QEL_OK);
  const RectInt32 bad[] = {
      {40, 20, 40, 80}, {40, 80, 100, 20}, {-20000, 0, 10, 10}, {0, 0, 10, 20000}};
  for (const RectInt32& r : bad)
    EXPECT_EQ(qel_kst_tak_FaceReg_process(&front_, &frame.image, &r, 1), QEL_ERROR_PARAM);
  // A frame the crops cannot read: the pass-1 crop's code.
  std::vector<uint8_t> yvyu(160 * 120 * 2, 100);
  qel_kst_tak_Image packed{};
  qel_kst_tak_construct_Image(&packed, nullptr);
  ASSERT_EQ(qel_kst_tak_Image_init(&packed, 160, 120, yvyu.data(), ImageFormat(16)), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceReg_process(&front_, &packed, &box, 1), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(pg()->result.error, QEL_ERROR_UNSUPPORTED);
}

TEST_F(FaceRegPGFront, FramesOfEveryFormatTheCropsReadGiveTheSameLandmarksAsTheirLuma) {
  // The same picture as "UINT8", semi-planar YUV (luma plane) and RGB888
  // (grey: R = G = B, so the crops' luminance is the byte itself): the same
  // landmarks.  YUV 4:2:2 YVYU has no crop: its code.
  ASSERT_EQ(qel_kst_tak_FaceReg_init(&front_), QEL_OK);
  Frame yuv = patternFrame(160, 128, 5);
  const int32_t w = yuv.width, h = yuv.height;
  std::vector<uint8_t> rgb(size_t(w) * h * 3), yvyu(size_t(w) * h * 2, 90);
  for (size_t i = 0; i < yuv.luma.size(); ++i)
    rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = yuv.luma[i];
  qel_kst_tak_Image grey{}, colour{}, packed{};
  qel_kst_tak_construct_Image(&grey, nullptr);
  qel_kst_tak_construct_Image(&colour, nullptr);
  qel_kst_tak_construct_Image(&packed, nullptr);
  ASSERT_EQ(qel_kst_tak_Image_init(&grey, w, h, yuv.luma.data(), QEL_FORMAT_UINT8), QEL_OK);
  ASSERT_EQ(qel_kst_tak_Image_init(&colour, w, h, rgb.data(), QEL_FORMAT_RGB888), QEL_OK);
  ASSERT_EQ(qel_kst_tak_Image_init(&packed, w, h, yvyu.data(), ImageFormat(16)), QEL_OK);
  const RectInt32 box{40, 30, 110, 100};
  struct Case {
    const qel_kst_tak_Image* frame;
    QelResult code;
  } cases[] = {
      {&yuv.image, QEL_OK}, {&grey, QEL_OK}, {&colour, QEL_OK}, {&packed, QEL_ERROR_UNSUPPORTED}};
  qel_kst_tak_FaceRegCoords first{};
  for (size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(qel_kst_tak_FaceReg_process(&front_, cases[k].frame, &box, 1), cases[k].code) << k;
    if (cases[k].code != QEL_OK) continue;
    qel_kst_tak_FaceRegCoords c;
    ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front_, &c), QEL_OK);
    if (k == 0) first = c;
    EXPECT_EQ(std::memcmp(&c, &first, sizeof c), 0) << k;
  }
}

TEST_F(FaceRegPGFront, ParametersAndHypothesesAsTheMatcherReadsThem) {
  ASSERT_EQ(qel_kst_tak_FaceReg_init(&front_), QEL_OK);
  const qel_kst_tak_FaceRegPG_Module& m = pg()->module;
  EXPECT_EQ(m.hypothesisCount[0], QEL_PG_HYPOTHESIS_NUM);
  EXPECT_EQ(m.hypothesisCount[1], -1);
  EXPECT_EQ(m.aspectSearch[0], 1);
  EXPECT_EQ(m.aspectSearch[1], 0);
  EXPECT_EQ(m.matchRadius[0], 1);
  EXPECT_EQ(m.topologyWeight, 2);
  // Hypotheses in the order (dx, dy) = (-128, -64), (-128, 0), ..., (64, 64):
  // dx on the x of point 2 and, negated, of point 3; dy on the y of 15, 16.
  for (int32_t h = 0; h < QEL_PG_HYPOTHESIS_NUM; ++h) {
    const int32_t dx = -128 + 64 * (h / 3), dy = -64 + 64 * (h % 3);
    const int32_t* v = m.hypotheses[0][h];
    int32_t nonzero = 0;
    for (int32_t k = 0; k < 2 * kPgPoints; ++k) nonzero += v[k] != 0;
    EXPECT_EQ(v[4], dx);
    EXPECT_EQ(v[6], -dx);
    EXPECT_EQ(v[31], dy);
    EXPECT_EQ(v[33], dy);
    EXPECT_EQ(nonzero, (dx != 0 ? 2 : 0) + (dy != 0 ? 2 : 0)) << h;
  }
  // A second init releases what the first one took.
  const uint32_t free1 = heap_->largestBlock();
  ASSERT_EQ(qel_kst_tak_FaceReg_init(&front_), QEL_OK);
  EXPECT_EQ(heap_->largestBlock(), free1);
  // The face model is widened 1.5 times about the 30 x 30 crop's centre.
  const qel_kst_tak_Mvec6F32 face = {65536, 8192, 3276800, -8192, 65536, 1638400};
  qel_kst_tak_FaceRegPG_Module_setFaceMvec(&pg()->module, nullptr, &face);
  const qel_kst_tak_Mvec6F32& w = pg()->module.faceModel;
  EXPECT_EQ(w.a, 98304);
  EXPECT_EQ(w.b, 12288);
  EXPECT_EQ(w.c, 3276800 - 15 * (65536 + 8192) / 2);
  EXPECT_EQ(w.f, 1638400 - 15 * (-8192 + 65536) / 2);
}

TEST_F(FaceRegPGFront, HeapStaysWithinTheReportedSizeAndEveryShortfallIsAnError) {
  ASSERT_EQ(qel_kst_tak_FaceReg_init(&front_), QEL_OK);
  Frame frame = patternFrame(200, 160, 2);
  const RectInt32 box{60, 40, 140, 120};
  qel_kst_tak_FaceRegCoords coords;
  ASSERT_EQ(qel_kst_tak_FaceReg_process(&front_, &frame.image, &box, 1), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front_, &coords), QEL_OK);
  for (int32_t i = kPgPoints; i < QEL_FACE_REG_POINT_NUM; ++i) {
    EXPECT_EQ(coords.points[i].x, 0);
    EXPECT_EQ(coords.points[i].y, 0);
  }
  qel_kst_tak_FaceRegCoords aligned;
  facereg::AlignedFace face;
  EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedCoords(&front_, &aligned), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedFace(&front_, &frame.image, &face.image), QEL_OK);
  EXPECT_LE(heap_->highWater(), uint32_t(frontBytes()));
  std::printf("PG: instance %zu bytes, its heap need %d, front %d; high water %u\n",
              sizeof(qel_kst_tak_FaceRegPG), qel_kst_tak_FaceRegPG_getBufferSize(), frontBytes(),
              heap_->highWater());
  // A face's work is all given back (the probe of the free space comes
  // after the high water was read: it raises it).
  const uint32_t freeBefore = heap_->largestBlock();
  ASSERT_EQ(qel_kst_tak_FaceReg_process(&front_, &frame.image, &box, 1), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front_, &coords), QEL_OK);
  EXPECT_EQ(heap_->largestBlock(), freeBefore);

  // Heaps too small for the instance's work: every size answers an error
  // (never a crash, never a success with half a result) or succeeds; the
  // landmark buffer of getCoords is checked, and coords stay as they were.
  const int32_t full = frontBytes();
  for (int32_t bytes = full / 8; bytes < full; bytes += full / 23) {
    TestHeap small{uint32_t(bytes)};
    qel_kst_tak_FaceReg f{};
    if (qel_kst_tak_construct_FaceReg(&f, small.get(), QEL_FACE_REG_TYPE_PG) != QEL_OK) continue;
    const QelResult init = qel_kst_tak_FaceReg_init(&f);
    const QelResult rc = qel_kst_tak_FaceReg_process(&f, &frame.image, &box, 1);
    EXPECT_TRUE(rc == QEL_OK || (rc & QEL_ERROR_MALLOC) ||
                (init != QEL_OK && rc == QEL_ERROR_STATE))
        << bytes << ": " << std::hex << rc;
    qel_kst_tak_FaceRegCoords c;
    std::memset(&c, 0x5A, sizeof c);
    // Hold the heap's last bytes so that the landmark buffer cannot be had.
    std::vector<void*> held;
    while (void* p = qel_kst_tak_Heap_malloc(small.get(), 64)) held.push_back(p);
    while (void* p = qel_kst_tak_Heap_malloc(small.get(), 8)) held.push_back(p);
    EXPECT_EQ(qel_kst_tak_FaceReg_getCoords(&f, &c), QEL_ERROR_MALLOC);
    EXPECT_EQ(c.points[0].x, 0x5A5A5A5A);
    for (void* p : held) qel_kst_tak_Heap_free(small.get(), p);
    qel_kst_tak_destruct_FaceReg(&f);
  }
}

// ---- Real faces -------------------------------------------------------------------

struct ValFace {
  facereg::LabelledFace label;
  aligntest::GreyFrame grey;
  RectInt32 box{};
  int32_t direction = 1;
};

// The finder's box nearest the labelled eye midpoint, as the engine passes it.
bool foundBox(const Frame& frame, const facereg::LabelledFace& f, RectInt32* box, int32_t* dir) {
  qel::fpf::EngineFinder finder(frame.width, frame.height);
  std::vector<qel_kst_tak_FaceFinderFace> found;
  if (!finder.ok() || !finder.find(frame.image, &found)) return false;
  const double ex = (f.pts[0][0] + f.pts[1][0]) / 2, ey = (f.pts[0][1] + f.pts[1][1]) / 2;
  const double iod = std::hypot(f.pts[1][0] - f.pts[0][0], f.pts[1][1] - f.pts[0][1]);
  double best = 0.6 * iod;
  bool any = false;
  for (const auto& face : found) {
    const double d = std::hypot(face.x + face.size / 2.0 - ex, face.y + face.size * 0.31 - ey);
    if (d > best || face.size < 1.5 * iod || face.size > 4 * iod) continue;
    best = d;
    *box =
        RectInt32{face.x & ~1, face.y & ~1, (face.x + face.size) & ~1, (face.y + face.size) & ~1};
    *dir = face.direction;
    any = true;
  }
  return any;
}

const std::vector<ValFace>& valFaces() {
  static const std::vector<ValFace> faces = [] {
    std::vector<ValFace> out;
    for (const auto& f : facereg::labelledFaces("val", 0.1, 0.2, 120)) {
      ValFace v{f, {}, {}, 1};
      if (!aligntest::loadGreyJpeg(facereg::facesDir() + "/" + f.file, v.grey)) continue;
      Frame frame(v.grey.width, v.grey.height);
      frame.luma = v.grey.pixels;
      frame.wrap();
      if (!foundBox(frame, f, &v.box, &v.direction)) continue;
      out.push_back(std::move(v));
      if (out.size() == 60) break;
    }
    return out;
  }();
  return faces;
}

// Mean distance of the 20 points to the teachers', in inter-ocular distances.
double nme20(const qel_kst_tak_FaceRegCoords& c, const facereg::LabelledFace& f) {
  const double iod = std::hypot(f.pts[1][0] - f.pts[0][0], f.pts[1][1] - f.pts[0][1]);
  double s = 0;
  for (int32_t i = 0; i < kPgPoints; ++i)
    s += std::hypot(c.points[i].x + 0.5 - f.pts[i][0], c.points[i].y + 0.5 - f.pts[i][1]);
  return s / kPgPoints / iod;
}

class FaceRegPGVal : public FaceRegPGFront {
 protected:
  void SetUp() override {
    std::ifstream probe(facereg::facesDir() + "/annotations.jsonl");
    if (!probe) GTEST_SKIP() << "face data not found at " << facereg::facesDir();
    if (!aligntest::jpegDecoderAvailable()) GTEST_SKIP() << "no JPEG decoder for the pictures";
    FaceRegPGFront::SetUp();
    ASSERT_EQ(qel_kst_tak_FaceReg_init(&front_), QEL_OK);
    ASSERT_GE(valFaces().size(), 40u);
  }
};

TEST_F(FaceRegPGVal, LandmarksLieNearTheTeachersOnTheFindersFaces) {
  double pgSum = 0, boxSum = 0;
  int used = 0, closer = 0;
  for (const ValFace& v : valFaces()) {
    Frame frame(v.grey.width, v.grey.height);
    frame.luma = v.grey.pixels;
    frame.wrap();
    qel_kst_tak_FaceRegCoords c;
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&front_, &frame.image, &v.box, v.direction), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front_, &c), QEL_OK);
    const double e = nme20(c, v.label);
    // The model points placed on the face model alone (matches put back at
    // their predictions): what the matching improves on.
    qel_kst_tak_FaceRegPG_RegResult& r = pg()->result;
    r.model2 = {32768, 0, 0, 0, 32768, 0};
    std::memset(r.param2.offsets, 0, sizeof(int32_t) * 2 * kPgPoints);
    qel_kst_tak_FaceRegCoords start;
    ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front_, &start), QEL_OK);
    const double e0 = nme20(start, v.label);
    pgSum += e;
    boxSum += e0;
    closer += e < e0;
    ++used;
    EXPECT_LT(e, 0.5) << v.label.file;
    EXPECT_LE(heap_->highWater(), uint32_t(frontBytes()));
  }
  const double mean = pgSum / used, start = boxSum / used;
  std::printf(
      "PG on %d val faces (finder boxes): NME of 20 points %.4f, face model alone %.4f, closer on "
      "%d\n",
      used, mean, start, closer);
  EXPECT_LT(mean, 0.09);  // 0.073 with the committed tables
  EXPECT_LT(mean, start);
  EXPECT_GE(closer, used * 3 / 4);
}

// Outputs of the first faces as a 64-bit build computed them; a 32-bit build
// must give the very same words (the residual's single-precision arithmetic
// included).
TEST_F(FaceRegPGVal, SameResultsOnBothAbis) {
  struct Stored {
    int32_t points[8];  // x, y of points 0, 1, 2, 19
    qel_kst_tak_Mvec6F32 model;
  };
  static const Stored kStored[] = {
#include "tests/face/register/FaceRegPGStored.inc"
  };
  const size_t n = std::min(valFaces().size(), std::size(kStored));
  std::string got;
  for (size_t k = 0; k < std::min<size_t>(valFaces().size(), 6); ++k) {
    const ValFace& v = valFaces()[k];
    Frame frame(v.grey.width, v.grey.height);
    frame.luma = v.grey.pixels;
    frame.wrap();
    qel_kst_tak_FaceRegCoords c;
    qel_kst_tak_Mvec6F32 m;
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&front_, &frame.image, &v.box, v.direction), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front_, &c), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_getMvec(&front_, &m), QEL_OK);
    const int32_t idx[4] = {0, 1, 2, 19};
    char line[256];
    std::snprintf(line, sizeof line,
                  "    {{%d, %d, %d, %d, %d, %d, %d, %d}, {%d, %d, %d, %d, %d, %d}},\n",
                  c.points[idx[0]].x, c.points[idx[0]].y, c.points[idx[1]].x, c.points[idx[1]].y,
                  c.points[idx[2]].x, c.points[idx[2]].y, c.points[idx[3]].x, c.points[idx[3]].y,
                  m.a, m.b, m.c, m.d, m.e, m.f);
    got += line;
    if (k >= n) continue;
    for (int32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(c.points[idx[i]].x, kStored[k].points[2 * i]) << k << " point " << idx[i];
      EXPECT_EQ(c.points[idx[i]].y, kStored[k].points[2 * i + 1]) << k << " point " << idx[i];
    }
    EXPECT_EQ(std::memcmp(&m, &kStored[k].model, sizeof m), 0) << k;
  }
  if (n < 6 || ::testing::Test::HasFailure())
    std::printf("stored outputs of this build:\n%s", got.c_str());
  EXPECT_EQ(n, 6u);
}

}  // namespace
