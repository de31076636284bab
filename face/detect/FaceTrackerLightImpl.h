// The histogram tracker: follows a square window from one image to the next
// by colour.  It keeps a reference histogram pair of the window, sampled on a
// 16 x 16 grid, and in a new image compares 25 windows shifted by quarter
// window sides on a 5 x 5 grid with it, moving the window to the
// similarity-weighted mean shift (mean shift), at most twice per image, plus
// one coarse pass that also leans towards the best single window when
// `stability` is 0.
#pragma once

#include <cstdint>

#include "face/detect/FaceTrackerLightYUVHist.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_FaceTrackerLightImpl {
  qel_kst_tak_FaceTrackerLightYUVHist reference;  // of the tracked window
  int32_t yDropBits;                              // 0
  int32_t uvDropBits;                             // 2
  int32_t yTopBins;                               // 16
  int32_t uvTopBins;                              // 32
  RectInt32 window;                               // the tracked window
  int32_t windowSide;                             // right - left of window
  int32_t isSet;                                  // 1 once a reference is taken
  int32_t stability;                              // 1 skips the coarse pass
  int32_t gridSide;                               // samples per window side, 16
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceTrackerLightImpl;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_FaceTrackerLightImpl(
    qel_kst_tak_FaceTrackerLightImpl* tracker, qel_kst_tak_Heap* heap);
QEL_API QelResult
qel_kst_tak_destruct_FaceTrackerLightImpl(qel_kst_tak_FaceTrackerLightImpl* tracker);
// (Re)builds the reference histograms; the image size is not needed.
QEL_API QelResult qel_kst_tak_FaceTrackerLightImpl_init(qel_kst_tak_FaceTrackerLightImpl* tracker,
                                                        int32_t width, int32_t height);
// Takes the reference from the square window rect (its width is the side).
QEL_API QelResult qel_kst_tak_FaceTrackerLightImpl_set(qel_kst_tak_FaceTrackerLightImpl* tracker,
                                                       const qel_kst_tak_Image* image,
                                                       const RectInt32* rect);
// Finds the window in image and writes it and its Q15 similarity to the
// reference.  Without a reference: 0 and nothing written.  When the
// candidates' histograms cannot be built or the image cannot be read, the
// code and nothing written.
QEL_API QelResult qel_kst_tak_FaceTrackerLightImpl_track(qel_kst_tak_FaceTrackerLightImpl* tracker,
                                                         const qel_kst_tak_Image* image,
                                                         int32_t* similarity, RectInt32* rect);

namespace qel {

// Heap bytes of the reference histograms of a constructed tracker; a track
// takes as much again for its candidates, for the time of the call.
constexpr int64_t faceTrackerLightImplHeapBytes() {
  return faceTrackerYuvHistHeapBytes(0, 2, 2, 16, 32);
}

}  // namespace qel
