// The motion detector object: parameters, work size and level plan, begin and
// end, pyramids and base feature points, and the per-image measurement.  The
// operations themselves live in align/MvecDetectImpl.h, shared with the
// face-to-average-face twin; these are the engine detector's entry points.
#include "align/MvecDetect.h"

#include <algorithm>

#include "align/AlignMath.h"
#include "align/MvecDetectCore.h"
#include "align/MvecDetectImpl.h"

namespace qel {

// Visits each unordered pair once, with j below i, so n points give n(n - 1) / 2 terms. The result
// becomes baseSpread, which decides between the voting and the feature search.
int32_t featPointSpread(const qel_kst_tak_FeatPntList& list, int32_t w0, int32_t h0) {
  const int64_t n = list.count;
  if (n <= 1) return 0;
  const int64_t area = int64_t{w0} * h0;
  // Dividing by the area makes spreads comparable between level sizes. An empty area gives 0
  // instead of a division by zero, and an area above 2^25 also truncates k to 0.
  const int64_t k = area > 0 ? (int64_t{1} << 25) / area : 0;
  int64_t sum = 0;
  for (int32_t i = 1; i < list.count; ++i) {
    const qel_kst_tak_FeatPnt& a = list.points[i];
    for (int32_t j = 0; j < i; ++j) {
      const qel_kst_tak_FeatPnt& b = list.points[j];
      const int64_t dx = int64_t{a.x} - b.x, dy = int64_t{a.y} - b.y;
      const int64_t distance = ((dx * dx + dy * dy) * k) >> 10;
      // At 100 x 100, k is 3355; two points 10 pixels apart give distance 327, and with strengths
      // of 100 each the pair adds 99.
      sum += (int64_t{a.strength} * b.strength * distance) >> 15;
    }
  }
  // n is at least 2 here, so the divisor is never 0.
  return clampToInt32(sum / (n * (n - 1) / 2));
}

}  // namespace qel

using Policy = qel::detect::EnginePolicy;

QEL_API QelResult qel_kst_tak_construct_MvecDetect(qel_kst_tak_MvecDetect* detector,
                                                   qel_kst_tak_Heap* heap) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  // Overwrites the whole record without freeing anything, so a begun detector must go through end
  // first.
  qel::detect::construct(*detector, heap);
  return QEL_OK;
}

QEL_API int32_t qel_kst_tak_MvecDetect_setInputImageParam(qel_kst_tak_MvecDetect* detector,
                                                          int32_t maxSide, int32_t width,
                                                          int32_t height) {
  if (detector == nullptr) return static_cast<int32_t>(QEL_ERROR_PARAM);
  // Success is at least 1 and the error code is negative as int32, so the sign tells them apart.
  return qel::detect::setInputImageParam(*detector, maxSide, width, height);
}

QEL_API int32_t qel_kst_tak_MvecDetect_setResoParam(qel_kst_tak_MvecDetect* detector,
                                                    int32_t minSize, int32_t maxPoints,
                                                    int32_t minPoints, int32_t range,
                                                    int32_t coarsePercent) {
  if (detector == nullptr) return static_cast<int32_t>(QEL_ERROR_PARAM);
  return qel::detect::setResoParam(*detector, minSize, maxPoints, minPoints, range, coarsePercent);
}

QEL_API QelResult qel_kst_tak_MvecDetect_begin(qel_kst_tak_MvecDetect* detector) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  return qel::detect::begin<Policy>(*detector);
}

QEL_API QelResult qel_kst_tak_MvecDetect_end(qel_kst_tak_MvecDetect* detector) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  // Clears the pointers and begunLevelNum but keeps the plan, so begin can follow again.
  return qel::detect::end(*detector);
}

QEL_API QelResult qel_kst_tak_MvecDetect_detectMvec(qel_kst_tak_MvecDetect* detector,
                                                    const void* hint, const void* second) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  // A levelNum or mvecType changed since begin is refused with a state error.
  return qel::detect::detectMvec<Policy>(*detector, hint, second);
}

QEL_API QelResult qel_kst_tak_MvecDetect_setBaseImage(qel_kst_tak_MvecDetect* detector) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  // Swaps the input and base arrays, so the input pyramid must be complete beforehand.
  return qel::detect::setBaseImage(*detector);
}

QEL_API QelResult qel_kst_tak_MvecDetect_createMultiResoImages(qel_kst_tak_MvecDetect* detector,
                                                               int32_t which) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  // Works in place: a second call on the same pixels normalises them again.
  return qel::detect::createMultiResoImages(*detector, which);
}

QEL_API QelResult qel_kst_tak_MvecDetect_createFeatPntList(qel_kst_tak_MvecDetect* detector,
                                                           int32_t which) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  return qel::detect::createFeatPntList(*detector, which);
}

QEL_API QelResult qel_kst_tak_MvecDetect_outputMvec(qel_kst_tak_MvecDetect* detector) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  // Scales before moving the origin, because the crop offset is in input pixels. A 640-pixel crop
  // over a workWidth of 320 doubles translations.
  return qel::detect::outputMvec(*detector);
}

QEL_API int32_t qel_kst_tak_MvecDetect_getBufferSize(const qel_kst_tak_MvecDetect* detector) {
  if (detector == nullptr) return -1;
  const uint64_t total = qel::detect::bufferBytes(*detector);
  // The range is checked in 64 bits before the narrowing cast.
  return total == 0 || total > uint64_t(INT32_MAX) ? -1 : static_cast<int32_t>(total);
}
