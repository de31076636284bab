/*
 * Places 20 landmarks on a face by measuring how the face cut from the frame is shifted, turned
 * and scaled against a mean face. Each process call turns the face box into a model from mean-face
 * to frame pixels, cuts the face through it into the detector's input, measures the motion and
 * stores box and motion composed. The getters work from that stored model alone, so they answer
 * for the last processed face. Initializing or replacing the mean face clears the started flag,
 * which makes the next process feed the mean face in first as the detector's base. Matrix entries
 * are Q15.
 */
#include "face/register/FaceRegSG.h"

#include <algorithm>

#include "face/register/FaceRegAvgFaceTables.h"
#include "face/register/FaceRegClip.h"
#include "image/ImageCopy.h"
#include "runtime/FixedPoint.h"

namespace qel {

// getCoords sends these pixels through the model as they stand, whatever the mean face's size, so
// a face given to setAveFace has to show its features at the same pixel positions.
const int32_t kFaceRegSGPoints[QEL_FACE_REG_SG_POINT_NUM][2] = {
    {19, 20}, {40, 20}, {21, 43}, {38, 43}, {13, 13}, {24, 14}, {35, 14},
    {46, 13}, {5, 21},  {13, 20}, {23, 20}, {36, 20}, {46, 20}, {54, 21},
    {30, 32}, {26, 35}, {33, 35}, {30, 41}, {30, 46}, {30, 57}};

namespace {

using SG = qel_kst_tak_FaceRegSG;

// The detector's plan: levels while the side exceeds 4 pixels, 64 points at
// level 0 and at least 48 below, radius 2, the coarsest level's share 1 %.
constexpr int32_t kPlanMinSize = 4;
constexpr int32_t kPlanMaxPoints = 64;
constexpr int32_t kPlanMinPoints = 48;
constexpr int32_t kPlanRange = 2;
constexpr int32_t kPlanCoarsePercent = 1;
constexpr int32_t kBlockSize = 7;

// Sizes the detector for a w x h mean face.
void planDetector(qel_kst_tak_MvecDetect& d, int32_t w, int32_t h) {
  // restartDetector and getBufferSize share this plan, so the reported bytes rest on the same
  // settings the detector begins with; change a setting here and both follow.
  d.workWidth = w;
  d.workHeight = h;
  d.cropRect = RectInt32{0, 0, w, h};
  d.mvecType = QEL_MVEC_SIMILARITY;
  d.blockSize = kBlockSize;
  qel_kst_tak_MvecDetect_setResoParam(&d, kPlanMinSize, kPlanMaxPoints, kPlanMinPoints, kPlanRange,
                                      kPlanCoarsePercent);
}

// Ends the detector if it runs and begins it again for the mean face.
QelResult restartDetector(SG& sg) {
  // The end comes before the plan is rewritten, so a running detector is torn down with the sizes
  // it was begun with.
  QelResult rc = qel_kst_tak_MvecDetect_end(&sg.detector);
  planDetector(sg.detector, sg.meanFace.width, sg.meanFace.height);
  rc |= qel_kst_tak_MvecDetect_begin(&sg.detector);
  return rc;
}

// The detector's level-0 input, looked up afresh (the first measurement
// exchanges the input and base pyramids); NULL when it has not begun.
qel_kst_tak_Image* detectorInput(SG& sg) {
  return sg.detector.inputImages != nullptr ? &sg.detector.inputImages[0] : nullptr;
}

int32_t scaled(int64_t v) {
  return clampToInt32(v);
}

}  // namespace

// The result reads x' = a x + b y + c, y' = d x + e y + f. For an upright rect 100, 200, 220, 320
// on a 60 x 60 grid, a is 2 x 32768 = 65536 and c is 100 x 32768, so grid column 10 lands on frame
// column 120.
qel_kst_tak_Mvec6F32 faceRegSGBoxModel(const RectInt32& rect, int32_t direction, int32_t w,
                                       int32_t h) {
  const int64_t left = rect.left, top = rect.top, right = rect.right, bottom = rect.bottom;
  const int64_t cx = (left + right) / 2, cy = (top + bottom) / 2;
  // Whole halves make the box side even: left 1 and right 4 give centre 2 and half width 1, a box
  // from 1 to 3.
  const int64_t hw = (right - left) / 2, hh = (bottom - top) / 2;
  const int64_t t = cy - hh, b = cy + hh;
  // Keeps the divisions below defined when the mean face has no size.
  const int64_t W = std::max(w, 1), H = std::max(h, 1);
  // Mean-face pixel 0 of a reversed axis lands one pixel inside the far box
  // edge (the 32768 terms).
  constexpr int64_t one = 32768;  // 1.0 in Q15; products instead of shifts of negative values
  switch (direction) {
    // Grid x runs up the frame and grid y runs to the right. With the box above, grid (10, 0)
    // lands on x = 100, y = 319 - 20 = 299.
    case 2:
      return {0, scaled(hw * 2 * one / W), scaled((cx - hw) * one), scaled((t - b) * one / H),
              0, scaled(b * one - one)};
    // Both axes are reversed: grid (0, 0) lands on (219, 319) of the same box.
    case 4:
      return {scaled(-2 * hw * one / W),     0,
              scaled((cx + hw) * one - one), 0,
              scaled((t - b) * one / H),     scaled(b * one - one)};
    // Grid x runs down the frame and grid y runs to the left, starting at column 219 of the same
    // box.
    case 8:
      return {0,
              scaled(-2 * hw * one / W),
              scaled((cx + hw) * one - one),
              scaled((b - t) * one / H),
              0,
              scaled(t * one)};
    // Direction 1 and every value without a case of its own count as upright.
    default:
      return {scaled(hw * 2 * one / W), 0, scaled((cx - hw) * one), 0, scaled((b - t) * one / H),
              scaled(t * one)};
  }
}

}  // namespace qel

QEL_API QelResult qel_kst_tak_construct_FaceRegSG(qel_kst_tak_FaceRegSG* sg,
                                                  qel_kst_tak_Heap* heap) {
  if (sg == nullptr) return QEL_ERROR_PARAM;
  sg->heap = heap;
  sg->started = 0;
  // Until the first process, getCoords therefore answers the table points themselves.
  qel_kst_tak_Mvec6F32_setIdentity(&sg->model);
  qel_kst_tak_construct_MvecDetect(&sg->detector, heap);
  qel_kst_tak_construct_Image(&sg->meanFace, heap);
  // Never written: the detector takes a copy of it.
  return qel_kst_tak_Image_init(&sg->meanFace, qel::kSgMeanFaceSide, qel::kSgMeanFaceSide,
                                const_cast<uint8_t*>(qel::sgMeanFace60), QEL_FORMAT_UINT8);
}

QEL_API QelResult qel_kst_tak_destruct_FaceRegSG(qel_kst_tak_FaceRegSG* sg) {
  if (sg == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_Image_init(&sg->meanFace, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_kst_tak_MvecDetect_end(&sg->detector);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceRegSG_initialize(qel_kst_tak_FaceRegSG* sg) {
  if (sg == nullptr) return QEL_ERROR_PARAM;
  sg->started = 0;
  // A second start begins the detector afresh.
  return qel::restartDetector(*sg);
}

QEL_API QelResult qel_kst_tak_FaceRegSG_setAveFace(qel_kst_tak_FaceRegSG* sg,
                                                   const qel_kst_tak_Image* image) {
  // The mean face itself is refused as a source because it is emptied below before the copy is
  // taken.
  if (sg == nullptr || image == nullptr || image == &sg->meanFace) return QEL_ERROR_PARAM;
  if (image->format != QEL_FORMAT_UINT8 || image->width < 1 || image->height < 1 ||
      image->plane0 == nullptr) {
    return QEL_ERROR_PARAM;
  }
  // Detaches the mean face from the constant built-in table, which must never be written, before
  // the copy fills it.
  QelResult rc = qel_kst_tak_Image_init(&sg->meanFace, 0, 0, nullptr, QEL_FORMAT_UINT8);
  rc |= qel_kst_tak_Image_copy(&sg->meanFace, image);
  // Cleared even when the copy failed, since the detector's base no longer matches the mean face.
  sg->started = 0;
  return rc;
}

QEL_API QelResult qel_kst_tak_FaceRegSG_process(qel_kst_tak_FaceRegSG* sg,
                                                const qel_kst_tak_Image* frame,
                                                const RectInt32* rect, int32_t direction) {
  if (sg == nullptr || frame == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  const qel_kst_tak_Mvec6F32 box =
      qel::faceRegSGBoxModel(*rect, direction, sg->meanFace.width, sg->meanFace.height);
  QelResult rc = QEL_OK;
  // Restarting here as well as in initialize matters after setAveFace, whose image may have
  // another size than the detector was begun with.
  if (sg->started == 0) {
    // The mean face becomes the detector's base.
    rc |= qel::restartDetector(*sg);
    if (qel_kst_tak_Image* input = qel::detectorInput(*sg); input != nullptr) {
      qel_kst_tak_Image_copy(input, &sg->meanFace);
      rc |= qel_kst_tak_MvecDetect_detectMvec(&sg->detector, nullptr, nullptr);
      // Set only after a clean start, so a failed one is repeated from the restart on the next
      // call.
      sg->started = rc == QEL_OK ? 1 : 0;
    }
  }
  // The input has to be looked up again: after the exchange the pointer used above would lead to
  // the base, and the face would be cut over the mean face.
  if (qel_kst_tak_Image* input = qel::detectorInput(*sg); input != nullptr) {
    // The mean face's size and format, then the face cut over it.
    qel_kst_tak_Image_copy(input, &sg->meanFace);
    qel_kst_tak_FaceRegSG_clipFace(input, frame, &box);
    rc |= qel_kst_tak_MvecDetect_detectMvec(&sg->detector, nullptr, nullptr);
  } else {
    rc |= QEL_ERROR_STATE;
  }
  // Runs after errors too, so the getters can answer from a model whose process reported a
  // failure; callers need to look at the code.
  rc |= qel_kst_tak_Mvec6F32_mult(&sg->model, &box, &sg->detector.resultMvec);
  return rc;
}

QEL_API QelResult qel_kst_tak_FaceRegSG_getCoords(const qel_kst_tak_FaceRegSG* sg,
                                                  qel_kst_tak_FaceRegCoords* coords) {
  if (sg == nullptr || coords == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_Mvec6F32 m;
  const QelResult rc = qel_kst_tak_Mvec6F32_copy(&m, &sg->model);
  for (int32_t i = 0; i < QEL_FACE_REG_POINT_NUM; ++i) {
    if (i >= QEL_FACE_REG_SG_POINT_NUM) {
      coords->points[i] = {0, 0};
      continue;
    }
    const int64_t x = qel::kFaceRegSGPoints[i][0], y = qel::kFaceRegSGPoints[i][1];
    // The table values are 64-bit, which keeps the products from overflowing. Adding 16384, half
    // of 1.0 in Q15, before the shift rounds to the nearest pixel: 120.5 becomes 121 and 120.25
    // becomes 120.
    coords->points[i].x = qel::clampToInt32((m.a * x + m.b * y + m.c + 16384) >> 15);
    coords->points[i].y = qel::clampToInt32((m.d * x + m.e * y + m.f + 16384) >> 15);
  }
  return rc;
}

QEL_API QelResult qel_kst_tak_FaceRegSG_getMvec(const qel_kst_tak_FaceRegSG* sg,
                                                qel_kst_tak_Mvec6F32* mvec) {
  if (sg == nullptr || mvec == nullptr) return QEL_ERROR_PARAM;
  const QelResult rc = qel_kst_tak_Mvec6F32_copy(mvec, &sg->model);
  // Only the four factors grow, because c and f are frame positions that do not depend on the
  // grid's scale. A factor of 65536 becomes 3932160.
  const int64_t n = QEL_FACE_REG_ALIGNED_SIZE;
  mvec->a = qel::clampToInt32(mvec->a * n);
  mvec->b = qel::clampToInt32(mvec->b * n);
  mvec->d = qel::clampToInt32(mvec->d * n);
  mvec->e = qel::clampToInt32(mvec->e * n);
  return rc;
}

// The model belongs to the last processed face, so frame should be the image that process was
// given.
QEL_API QelResult qel_kst_tak_FaceRegSG_getAlignedFace(const qel_kst_tak_FaceRegSG* sg,
                                                       const qel_kst_tak_Image* frame,
                                                       qel_kst_tak_Image* alignedFace) {
  if (sg == nullptr || frame == nullptr || alignedFace == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_Mvec6F32 m;
  qel_kst_tak_FaceRegSG_getMvec(sg, &m);
  // An empty face is not cut (face clipping answers it without writing).
  if (alignedFace->width > 0 && alignedFace->height > 0) {
    m.a /= alignedFace->width;
    m.b /= alignedFace->width;
    m.d /= alignedFace->height;
    m.e /= alignedFace->height;
  }
  return qel_kst_tak_FaceRegSG_clipFace(alignedFace, frame, &m);
}

QEL_API int32_t qel_kst_tak_FaceRegSG_getBufferSize(void) {
  qel_kst_tak_MvecDetect d;
  // A detector without a heap is enough here: it is planned and asked for its size but never
  // begun.
  qel_kst_tak_construct_MvecDetect(&d, nullptr);
  qel::planDetector(d, qel::kSgMeanFaceSide, qel::kSgMeanFaceSide);
  return qel_kst_tak_MvecDetect_getBufferSize(&d);
}
