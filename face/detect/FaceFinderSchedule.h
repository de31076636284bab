// The face finder's scan schedule, worked out from its parameters alone so
// that the finder, its queries and its buffer-size function share one
// definition.
//
// Window sizes run from the short side (or the maximum detect size) down by
// the scale factor while they stay at or above the minimum; every size is
// scanned at the integral-image sampling step (shrink) that keeps its window
// between 19 and 38 grid samples.  When a memory preference bounds the cells
// of one integral image, a size is scanned in 2^k x 2^k tiles, each widened
// to the right and bottom by two base windows at its sampling step.  The
// steps are ordered so that steps sharing a sampling step and tile follow one
// another and reuse one integral image: coarse steps first.
#pragma once

#include <cstdint>

#include "image/RectInt32.h"
#include "runtime/ResultCode.h"

namespace qel {

inline constexpr int32_t kFaceAccuracyCount = 6;
inline constexpr int32_t kFaceMemoryPreferenceDefault = 2;

// Q15 scale factor (next window size / size) and step factor (scan step /
// window size) of an accuracy 0..5; 0 for any other accuracy.
int32_t faceScaleFactorOf(int32_t accuracy);
int32_t faceStepFactorOf(int32_t accuracy);
// Cell limit of one integral image for a memory preference; 0 means none.
int32_t faceCellLimitOf(int32_t memoryPreference);

// What the schedule depends on.  Sizes and ratios below 0 are not set.
struct FaceScheduleParams {
  int32_t scaleFactor;     // Q15, below 32768
  int32_t stepFactor;      // Q15
  int32_t maxDetectSize;   // pixels, or -1
  int32_t minDetectSize;   // pixels, or -1
  int32_t minDetectRatio;  // Q15 of the short side, or -1
  int32_t cellLimit;       // 0: no tiling
  RectInt32 searchArea;    // used when left < right and top < bottom
};

// Window size range for a w x h image: maxSize, minSize and the Q15 ratio of
// the memory-bound minimum to the short side.  QEL_ERROR_PARAM for an image
// without pixels or a scale factor outside 1..32767.
QelResult faceSizeRange(const FaceScheduleParams& params, int32_t w, int32_t h, int32_t* maxSize,
                        int32_t* minSize, int32_t* ratio);

// The next window size of the series; the series ends (0) when the factor
// would not make the size smaller.
int32_t faceNextWindowSize(int32_t size, int32_t scaleFactor);

// The scan area of a w x h image: the search area when it is not empty, else
// the whole image.
RectInt32 faceScanArea(const FaceScheduleParams& params, int32_t w, int32_t h);

// Tiling exponent k of a window size's sampling step: the scan area is cut
// into 2^k x 2^k tiles of at most cellLimit cells each.
int32_t faceTileExponent(int32_t scanW, int32_t scanH, int32_t shrink, int32_t cellLimit);

// Counts (and, for the arrays given, writes) the scan steps of the schedule,
// unsorted.  An empty size range gives one step of size 0.  At most capacity
// entries are written when arrays are given.  The codes of faceSizeRange.
QelResult faceBuildSchedule(const FaceScheduleParams& params, int32_t w, int32_t h,
                            int32_t capacity, int32_t* count, int32_t* sizes, int32_t* shrinks,
                            int32_t* steps, RectInt32* rects);

// Grid of the integral image that a scan step over rect at sampling step
// shrink uses: the rect's extent in samples, trimmed to even.
inline int32_t faceGridSamples(int32_t span, int32_t shrink) {
  return span > 0 && shrink > 0 ? (span / shrink) & ~1 : 0;
}

// Heap bytes of the largest integral image any schedule of a w x h image can
// need with the cell limit (every sampling step a window of 19 pixels or
// more can take, whole-image scan).  -1 for sizes that cannot be allocated.
int64_t faceLargestIntegralImageBytes(int32_t w, int32_t h, int32_t cellLimit);

}  // namespace qel
