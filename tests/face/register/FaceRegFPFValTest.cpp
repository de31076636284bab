// FPF registration on real faces of the labelled data's `val` split, with
// boxes placed as the face finder places them (eye centres at 0.29 and 0.71
// of the box's width, 0.31 of its height; even coordinates as the engine
// passes them): the search moves the landmarks closer to the teachers' than
// the mean shape on the box (measured on a flat frame with the same box); a
// face turned by a quarter or half turn with its box and direction gives the
// turned landmarks; a face warped by a known similarity about its box gives
// the landmarks warped alike; on clean val faces chosen by rule, with the
// boxes the face finder itself gives as the engine runs it, the landmarks lie
// within a bound of the teachers' points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "align/JpegFrames.h"
#include "face/register/FaceReg.h"
#include "tests/face/register/FaceRegTestSupport.h"
#include "tests/face/register/FinderBoxes.h"
#include "tools/fpf/FpfFinder.h"

namespace {

using facereg::finderBox;
using facereg::Frame;
using facereg::TestHeap;

// Mean landmark distance to the labels, in inter-ocular distances of the
// labels (eye centres are points 0 and 1).
double meanError(const qel_kst_tak_FaceRegCoords& c, const facereg::LabelledFace& f) {
  const double iod = std::hypot(f.pts[1][0] - f.pts[0][0], f.pts[1][1] - f.pts[0][1]);
  double sum = 0;
  for (int i = 0; i < QEL_FACE_REG_POINT_NUM; ++i) {
    // Frame landmarks are whole pixels rounded down: the pixel's centre.
    sum += std::hypot(c.points[i].x + 0.5 - f.pts[i][0], c.points[i].y + 0.5 - f.pts[i][1]);
  }
  return sum / QEL_FACE_REG_POINT_NUM / iod;
}

TEST(FaceRegFPFVal, SearchBringsLandmarksCloserThanTheMeanShapeOnTheBox) {
  const std::string dir = facereg::facesDir();
  std::ifstream probe(dir + "/annotations.jsonl");
  if (!probe) GTEST_SKIP() << "face data not found at " << dir;
  if (!aligntest::jpegDecoderAvailable()) GTEST_SKIP() << "no JPEG decoder for the test pictures";
  const auto faces = facereg::labelledFaces("val", 0.12, 0.15, 300);
  ASSERT_GE(faces.size(), 100u);

  TestHeap heap(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF));
  qel_kst_tak_FaceReg front;
  ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), QEL_FACE_REG_TYPE_FPF), QEL_OK);
  double startSum = 0, fitSum = 0;
  int better = 0, used = 0;
  for (const auto& f : faces) {
    aligntest::GreyFrame grey;
    if (!aligntest::loadGreyJpeg(dir + "/" + f.file, grey)) continue;
    if (grey.width < 5 || grey.height < 5) continue;
    const RectInt32 box = finderBox(f);
    if (box.right - box.left < 16) continue;
    Frame flat(grey.width, grey.height, 128);
    qel_kst_tak_FaceRegCoords start, fit;
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&front, &flat.image, &box, 1), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front, &start), QEL_OK);
    Frame frame(grey.width, grey.height);
    frame.luma = grey.pixels;
    frame.wrap();
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&front, &frame.image, &box, 1), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front, &fit), QEL_OK);
    const double e0 = meanError(start, f), e1 = meanError(fit, f);
    startSum += e0;
    fitSum += e1;
    better += e1 < e0;
    ++used;
  }
  qel_kst_tak_destruct_FaceReg(&front);
  ASSERT_GE(used, 100);
  const double start = startSum / used, fit = fitSum / used;
  std::printf(
      "val faces %d: mean error / iod: mean shape on the box %.4f, fitted %.4f; "
      "closer on %d\n",
      used, start, fit, better);
  EXPECT_LT(fit, start);
}

// Val faces with their pictures, for the tests that turn and warp them.
struct LoadedFace {
  facereg::LabelledFace label;
  RectInt32 box;
  aligntest::GreyFrame grey;
};

const std::vector<LoadedFace>& loadedFaces() {
  static const std::vector<LoadedFace> faces = [] {
    std::vector<LoadedFace> out;
    for (const auto& f : facereg::labelledFaces("val", 0.12, 0.15, 60)) {
      LoadedFace lf{f, finderBox(f), {}};
      if (lf.box.right - lf.box.left < 40) continue;
      if (!aligntest::loadGreyJpeg(facereg::facesDir() + "/" + f.file, lf.grey)) continue;
      out.push_back(std::move(lf));
      if (out.size() == 30) break;
    }
    return out;
  }();
  return faces;
}

class FaceRegFPFValFaces : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream probe(facereg::facesDir() + "/annotations.jsonl");
    if (!probe) GTEST_SKIP() << "face data not found at " << facereg::facesDir();
    if (!aligntest::jpegDecoderAvailable()) GTEST_SKIP() << "no JPEG decoder for the pictures";
    ASSERT_GE(loadedFaces().size(), 20u);
    ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front_, heap_.get(), QEL_FACE_REG_TYPE_FPF), QEL_OK);
  }
  void TearDown() override { qel_kst_tak_destruct_FaceReg(&front_); }
  qel_kst_tak_FaceRegCoords run(Frame& frame, const RectInt32& box, int32_t direction) {
    qel_kst_tak_FaceRegCoords c;
    EXPECT_EQ(qel_kst_tak_FaceReg_process(&front_, &frame.image, &box, direction), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceReg_getCoords(&front_, &c), QEL_OK);
    return c;
  }
  TestHeap heap_{uint32_t(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF))};
  qel_kst_tak_FaceReg front_{};
};

Frame frameOf(const aligntest::GreyFrame& g) {
  Frame f(g.width, g.height);
  f.luma = g.pixels;
  f.wrap();
  return f;
}

TEST_F(FaceRegFPFValFaces, QuarterAndHalfTurnsTurnTheLandmarks) {
  for (int32_t direction : {2, 4, 8}) {
    double sum = 0;
    int32_t worst = 0, n = 0, within = 0;
    double searchSum = 0;
    for (const LoadedFace& lf : loadedFaces()) {
      Frame upright = frameOf(lf.grey);
      const auto reference = run(upright, lf.box, 1);
      const int32_t w = upright.width, h = upright.height;
      const bool quarter = direction == 2 || direction == 8;
      Frame turned(quarter ? h : w, quarter ? w : h);
      for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
          int32_t nx = w - 1 - x, ny = h - 1 - y;      // 4: upside down
          if (direction == 2) nx = y, ny = w - 1 - x;  // top towards the left
          if (direction == 8) nx = h - 1 - y, ny = x;  // top towards the right
          turned.at(nx, ny) = upright.at(x, y);
        }
      }
      const RectInt32& b = lf.box;
      RectInt32 tb{w - b.right, h - b.bottom, w - b.left, h - b.top};
      if (direction == 2) tb = {b.top, w - b.right, b.bottom, w - b.left};
      if (direction == 8) tb = {h - b.bottom, b.left, h - b.top, b.right};
      const auto c = run(turned, tb, direction);
      for (int i = 0; i < QEL_FACE_REG_POINT_NUM; ++i) {
        int32_t ox = w - 1 - c.points[i].x, oy = h - 1 - c.points[i].y;
        if (direction == 2) ox = w - 1 - c.points[i].y, oy = c.points[i].x;
        if (direction == 8) ox = c.points[i].y, oy = h - 1 - c.points[i].x;
        const int32_t d =
            std::max(std::abs(ox - reference.points[i].x), std::abs(oy - reference.points[i].y));
        worst = std::max(worst, d);
        sum += d;
        within += d <= 1;
        // In pixels of the finest search patch: 128 across twice the box.
        searchSum += d / (2.0 * (b.right - b.left) / 128);
        ++n;
      }
    }
    std::printf(
        "direction %d: landmarks against the upright run: mean %.3f px (%.3f search "
        "pixels), worst %d px, %.1f %% within a pixel\n",
        direction, sum / n, searchSum / n, worst, 100.0 * within / n);
    // The turned box samples the frame up to a pixel away from the upright
    // one (exclusive box edges, clipping rounds halves up, landmarks are
    // rounded down), which the discrete search turns into steps of about a
    // search pixel on average.
    EXPECT_LE(searchSum / n, 1.25) << direction;
  }
}

TEST_F(FaceRegFPFValFaces, FaceWarpedByAKnownSimilarityGivesTheWarpedLandmarks) {
  struct Case {
    double angle, scale, dx, dy;  // about the box centre; shift in box sides
  };
  const Case cases[] = {
      {0.10, 1.0, 0, 0},
      {-0.15, 1.0, 0, 0},
      {0, 1.12, 0, 0},
      {0.06, 0.92, 0.04, -0.03},
  };
  for (const Case& k : cases) {
    double consistency = 0, upright = 0, warped = 0;
    int n = 0;
    for (const LoadedFace& lf : loadedFaces()) {
      Frame f = frameOf(lf.grey);
      const RectInt32& b = lf.box;
      const double side = b.right - b.left;
      const double cx = (b.left + b.right) / 2.0, cy = (b.top + b.bottom) / 2.0;
      const double ca = k.scale * std::cos(k.angle), sa = k.scale * std::sin(k.angle);
      const double tx = k.dx * side, ty = k.dy * side;
      auto forward = [&](double x, double y, double* ox, double* oy) {
        *ox = cx + ca * (x - cx) - sa * (y - cy) + tx;
        *oy = cy + sa * (x - cx) + ca * (y - cy) + ty;
      };
      // The warped frame by bilinear sampling through the inverse.
      Frame g(f.width, f.height, 128);
      const double det = ca * ca + sa * sa;
      for (int32_t y = 0; y < g.height; ++y) {
        for (int32_t x = 0; x < g.width; ++x) {
          const double ux = x - cx - tx, uy = y - cy - ty;
          const double sx = cx + (ca * ux + sa * uy) / det, sy = cy + (-sa * ux + ca * uy) / det;
          const int32_t x0 = int32_t(std::floor(sx)), y0 = int32_t(std::floor(sy));
          if (x0 < 0 || y0 < 0 || x0 + 1 >= f.width || y0 + 1 >= f.height) continue;
          const double fx = sx - x0, fy = sy - y0;
          const double v = (1 - fy) * ((1 - fx) * f.at(x0, y0) + fx * f.at(x0 + 1, y0)) +
                           fy * ((1 - fx) * f.at(x0, y0 + 1) + fx * f.at(x0 + 1, y0 + 1));
          g.at(x, y) = uint8_t(std::lround(v));
        }
      }
      const auto c0 = run(f, b, 1);
      const auto c1 = run(g, b, 1);  // the same box: the pose fit finds the rest
      const double iod = lf.label.iod;
      double e = 0, e0 = 0, e1 = 0;
      for (int i = 0; i < QEL_FACE_REG_POINT_NUM; ++i) {
        double x, y, lx, ly;
        forward(c0.points[i].x + 0.5, c0.points[i].y + 0.5, &x, &y);
        e += std::hypot(c1.points[i].x + 0.5 - x, c1.points[i].y + 0.5 - y);
        forward(lf.label.pts[i][0], lf.label.pts[i][1], &lx, &ly);
        e1 += std::hypot(c1.points[i].x + 0.5 - lx, c1.points[i].y + 0.5 - ly);
        e0 += std::hypot(c0.points[i].x + 0.5 - lf.label.pts[i][0],
                         c0.points[i].y + 0.5 - lf.label.pts[i][1]);
      }
      consistency += e / QEL_FACE_REG_POINT_NUM / iod;
      upright += e0 / QEL_FACE_REG_POINT_NUM / iod;
      warped += e1 / QEL_FACE_REG_POINT_NUM / iod;
      ++n;
    }
    std::printf(
        "similarity angle %.2f scale %.2f shift %.2f %.2f: error / iod upright %.4f, "
        "warped %.4f; warped against the warped upright result %.4f\n",
        k.angle, k.scale, k.dx, k.dy, upright / n, warped / n, consistency / n);
    EXPECT_LT(consistency / n, 0.06);
    EXPECT_LT(warped / n, upright / n + 0.02);
  }
}

// Bounds of the finder-box test, in inter-ocular distances: the mean error
// over the faces, that of the eye centres, and the worst face.
constexpr double kFinderFaceMean = 0.08;
constexpr double kFinderFaceEyes = 0.045;
constexpr double kFinderFaceWorst = 0.12;

TEST(FaceRegFPFVal, FinderFacesLandWithinABoundOfTheTeachers) {
  const std::string dir = facereg::facesDir();
  std::ifstream probe(dir + "/annotations.jsonl");
  if (!probe) GTEST_SKIP() << "face data not found at " << dir;
  if (!aligntest::jpegDecoderAvailable()) GTEST_SKIP() << "no JPEG decoder for the test pictures";
  // The rule: in the order of the annotations, val faces where the teachers
  // agree closely (0.06 inter-ocular distances), near-frontal (yaw proxy
  // within 0.08), at least 40 pixels between the eyes, that the finder finds;
  // the first 16 of them.
  TestHeap heap(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF));
  qel_kst_tak_FaceReg front;
  ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), QEL_FACE_REG_TYPE_FPF), QEL_OK);
  double sum = 0, worst = 0, eyeSum = 0;
  int used = 0;
  facereg::RuleValFaces faces;
  while (faces.next()) {
    const facereg::LabelledFace& f = faces.face();
    Frame& frame = faces.frame();
    qel_kst_tak_FaceRegCoords c;
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&front, &frame.image, &faces.box(), faces.direction()),
              QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front, &c), QEL_OK);
    const double e = meanError(c, f);
    eyeSum += facereg::eyeCentreError(c, f);
    sum += e;
    worst = std::max(worst, e);
    ++used;
    EXPECT_LT(e, kFinderFaceWorst) << f.file;
  }
  qel_kst_tak_destruct_FaceReg(&front);
  ASSERT_GE(used, 12) << "too few val faces found by the rule";
  std::printf(
      "%d val faces on the finder's boxes: mean error / iod %.4f (eye centres %.4f), "
      "worst %.4f\n",
      used, sum / used, eyeSum / used, worst);
  EXPECT_LT(sum / used, kFinderFaceMean);
  EXPECT_LT(eyeSum / used, kFinderFaceEyes);
}

}  // namespace
