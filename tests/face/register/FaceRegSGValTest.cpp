// SG registration on real faces of the labelled data's `val` split, with the
// boxes the face finder itself gives as the engine runs it: on clean faces
// chosen by rule its 20 landmarks lie within a bound of the teachers' points,
// and closer than the table points on the box alone (the measurement's start,
// taken on a flat frame with the same box).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "align/JpegFrames.h"
#include "face/register/FaceReg.h"
#include "face/register/FaceRegSG.h"
#include "tests/face/register/FaceRegTestSupport.h"
#include "tests/face/register/FinderBoxes.h"

namespace {

using facereg::Frame;
using facereg::TestHeap;

// Bounds in inter-ocular distances: the mean over the faces, the eye
// centres' mean and the worst face (measured 0.0800, 0.0329 and 0.0861 when
// the bounds were set; the table on the box alone gives 0.132).
constexpr double kMean = 0.09;
constexpr double kEyes = 0.04;
constexpr double kWorst = 0.11;

// Mean distance of landmarks 0 to 19 to the labels (pixel centres), in
// inter-ocular distances of the labels.
double meanError20(const qel_kst_tak_FaceRegCoords& c, const facereg::LabelledFace& f) {
  const double iod = std::hypot(f.pts[1][0] - f.pts[0][0], f.pts[1][1] - f.pts[0][1]);
  double sum = 0;
  for (int i = 0; i < QEL_FACE_REG_SG_POINT_NUM; ++i)
    sum += std::hypot(c.points[i].x + 0.5 - f.pts[i][0], c.points[i].y + 0.5 - f.pts[i][1]);
  return sum / QEL_FACE_REG_SG_POINT_NUM / iod;
}

TEST(FaceRegSGVal, FinderFacesLandWithinABoundOfTheTeachers) {
  const std::string dir = facereg::facesDir();
  std::ifstream probe(dir + "/annotations.jsonl");
  if (!probe) GTEST_SKIP() << "face data not found at " << dir;
  // The rule: in the order of the annotations, val faces where the teachers
  // agree closely (0.06 inter-ocular distances), near-frontal (yaw proxy
  // within 0.08), at least 40 pixels between the eyes, that the finder finds;
  // the first 16 of them.
  const int32_t size = qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_SG);
  TestHeap heap{uint32_t(size)};
  qel_kst_tak_FaceReg front;
  ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), QEL_FACE_REG_TYPE_SG), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceReg_init(&front), QEL_OK);
  double sum = 0, startSum = 0, worst = 0, eyeSum = 0;
  int used = 0;
  facereg::RuleValFaces faces;
  while (faces.next()) {
    const facereg::LabelledFace& f = faces.face();
    Frame& frame = faces.frame();
    Frame flat(frame.width, frame.height, 128);
    qel_kst_tak_FaceRegCoords start, c;
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&front, &flat.image, &faces.box(), faces.direction()),
              QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front, &start), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&front, &frame.image, &faces.box(), faces.direction()),
              QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front, &c), QEL_OK);
    const double e = meanError20(c, f);
    eyeSum += facereg::eyeCentreError(c, f);
    sum += e;
    startSum += meanError20(start, f);
    worst = std::max(worst, e);
    ++used;
    EXPECT_LT(e, kWorst) << f.file;
  }
  EXPECT_LE(heap.highWater(), uint32_t(size));
  qel_kst_tak_destruct_FaceReg(&front);
  ASSERT_GE(used, 12) << "too few val faces found by the rule";
  std::printf(
      "%d val faces on the finder's boxes: 20-point error / iod %.4f (eye centres %.4f), "
      "worst %.4f; the table on the box alone %.4f\n",
      used, sum / used, eyeSum / used, worst, startSum / used);
  EXPECT_LT(sum / used, kMean);
  EXPECT_LT(eyeSum / used, kEyes);
  EXPECT_LT(sum, startSum);
}

}  // namespace
