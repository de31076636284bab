// FPF registration on real faces of the labelled data's `val` split, with
// boxes placed as the face finder places them (eye centres at 0.29 and 0.71
// of the box's width, 0.31 of its height; even coordinates as the engine
// passes them): the search moves the landmarks closer to the teachers' than
// the mean shape on the box, whose error is measured on a flat frame with the
// same box.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "align/JpegFrames.h"
#include "face/register/FaceReg.h"
#include "tests/face/register/FaceRegTestSupport.h"

namespace {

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

RectInt32 finderBox(const facereg::LabelledFace& f) {
  const double ex = (f.pts[0][0] + f.pts[1][0]) / 2, ey = (f.pts[0][1] + f.pts[1][1]) / 2;
  const double side = std::hypot(f.pts[1][0] - f.pts[0][0], f.pts[1][1] - f.pts[0][1]) / 0.42;
  const int32_t left = static_cast<int32_t>(std::lround(ex - side / 2));
  const int32_t top = static_cast<int32_t>(std::lround(ey - 0.31 * side));
  const int32_t s = static_cast<int32_t>(std::lround(side));
  return RectInt32{left & ~1, top & ~1, (left + s) & ~1, (top + s) & ~1};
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

}  // namespace
