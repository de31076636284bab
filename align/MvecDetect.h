// The coarse-to-fine motion detector.  It measures the global motion of each
// new grey image against a base image (the first image it was given) as a
// motion model of its model type, over an image pyramid: dense translation
// matching at the coarsest level, feature-point block matching with two
// weighted least-squares passes at the finer ones.
//
// Calling order: construct; setInputImageParam (or set workWidth, workHeight
// and cropRect directly); setResoParam; optionally set blockSize and
// mvecType; begin; then per image: write level 0 of inputImages ("UINT8",
// workWidth x workHeight; look the image up afresh every time, the first
// image's pyramid becomes the base), detectMvec, read resultMvec; end.
#pragma once

#include <cstdint>

#include "align/FeatPntList.h"
#include "align/Lsm.h"
#include "align/Mvec6F32.h"
#include "align/MvecOps.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

#define QEL_MVEC_DETECT_MAX_LEVELS 16

extern "C" {

typedef struct qel_kst_tak_MvecDetect {
  int32_t harrisWindow;       // window of the corner response; must be 4
  int32_t blockSize;          // side of the matching block: 4, 5, 7 or 15
  int32_t mvecType;           // model and solver, QEL_MVEC_*
  int32_t minMatchNum;        // a fit needs more than this many weighted points
  int32_t normalizeFlag;      // 1: normalise level 0 of every pyramid
  int32_t featThresholdFlag;  // threshold flag of the feature-point builder
  int32_t featGain;           // strength gain of feature points, F32 (at least 1.0 is used)
  int32_t minDecimation;      // smallest decimation chosen by setInputImageParam
  int32_t workWidth;          // size of level 0
  int32_t workHeight;
  RectInt32 cropRect;                               // input pixels covered by level 0
  int32_t levelNum;                                 // pyramid levels, 1..16
  int32_t featPntNum[QEL_MVEC_DETECT_MAX_LEVELS];   // feature points per level, 0 finest
  int32_t searchRange[QEL_MVEC_DETECT_MAX_LEVELS];  // search radius per level, level pixels
  int32_t spreadThreshold;          // levels with points vote when baseSpread is below it
  qel_kst_tak_Mvec6F32 resultMvec;  // last result in input pixels (affine types)
  void* resultModel;                // last result, through mvecOps
  void* workModel;                  // running estimate in the current level's pixels
  qel_kst_tak_Image* baseImages;    // levelNum images each
  qel_kst_tak_FeatPntList* baseFeatPnts;
  qel_kst_tak_Image* secondImages;
  qel_kst_tak_FeatPntList* secondFeatPnts;
  qel_kst_tak_Image* inputImages;
  int32_t baseSpread;  // strength-weighted spread of the base points of level 0
  qel_kst_tak_LsmOps lsmOps;
  qel_kst_tak_LsmStates lsmStates;
  qel_kst_tak_MvecOps mvecOps;
  qel_kst_tak_Heap* heap;
  int32_t begunLevelNum;  // levels allocated by begin, 0 when not begun
  int32_t begunMvecType;  // model type bound by begin
} qel_kst_tak_MvecDetect;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_MvecDetect(qel_kst_tak_MvecDetect* detector,
                                                   qel_kst_tak_Heap* heap);
// Chooses the work size for width x height input images with the longer side
// at most maxSide; returns the decimation d (the owner shrinks cropRect by d
// into level 0), or (int32_t)0x80000001 for a missing detector, a size below
// 1 or a maxSide below 1.
QEL_API int32_t qel_kst_tak_MvecDetect_setInputImageParam(qel_kst_tak_MvecDetect* detector,
                                                          int32_t maxSide, int32_t width,
                                                          int32_t height);
// Plans the pyramid; 0, or -1 when the work size is not set.
QEL_API int32_t qel_kst_tak_MvecDetect_setResoParam(qel_kst_tak_MvecDetect* detector,
                                                    int32_t minSize, int32_t maxPoints,
                                                    int32_t minPoints, int32_t range,
                                                    int32_t coarsePercent);
// Heap bytes begin and the measurements of this detector's plan (work size,
// levels, points, ranges, block size and model type as set now) can take at
// most, block headers included; -1 without a plan or above the int32 range.
QEL_API int32_t qel_kst_tak_MvecDetect_getBufferSize(const qel_kst_tak_MvecDetect* detector);
// Allocates models, pyramids and lists.  0x80000002 when already begun or
// without work size or levels, 0x80000001 for an empty cropRect, 0x80000010
// for an unsupported model type, 0x80000004 when the heap is exhausted; a
// refused begin leaves nothing allocated.
QEL_API QelResult qel_kst_tak_MvecDetect_begin(qel_kst_tak_MvecDetect* detector);
QEL_API QelResult qel_kst_tak_MvecDetect_end(qel_kst_tak_MvecDetect* detector);
// Measures level 0 of inputImages against the base.  hint predicts the
// motion and second maps a second reference (secondImages) into the base,
// both models of the detector's type in input pixels, or NULL.  On failure
// resultMvec is the identity and the code is returned.
QEL_API QelResult qel_kst_tak_MvecDetect_detectMvec(qel_kst_tak_MvecDetect* detector,
                                                    const void* hint, const void* second);
QEL_API QelResult qel_kst_tak_MvecDetect_setBaseImage(qel_kst_tak_MvecDetect* detector);
// which: 0 input, 1 base, 2 second.
QEL_API QelResult qel_kst_tak_MvecDetect_createMultiResoImages(qel_kst_tak_MvecDetect* detector,
                                                               int32_t which);
// which: 1 base, 2 second.
QEL_API QelResult qel_kst_tak_MvecDetect_createFeatPntList(qel_kst_tak_MvecDetect* detector,
                                                           int32_t which);
QEL_API QelResult qel_kst_tak_MvecDetect_outputMvec(qel_kst_tak_MvecDetect* detector);
QEL_API QelResult qel_kst_tak_MvecDetect_detectMvecAtEachResolution(
    qel_kst_tak_MvecDetect* detector, int32_t level, const void* hint, const void* second);

// Mean of the blockSize x blockSize block centred on (x, y) (columns
// x - blockSize / 2 .. x - blockSize / 2 + blockSize - 1, rows likewise), by a
// fixed-point reciprocal; 0 for sizes other than 4, 5, 7 and 15 and for a
// block that does not lie inside the image.
QEL_API int32_t qel_kst_tak_MvecDetect_calcBlockMean(const qel_kst_tak_Image* image, int32_t x,
                                                     int32_t y, int32_t blockSize);
// Sum of |base - image - (baseMean - mean of the image block)| over the blocks
// at (x, y) and (x2, y2).  For 15 x 15 blocks the sum stops with 0x40000000 as
// soon as it exceeds bound after a row.  0 for unsupported sizes; 0x40000000
// when a block does not lie inside its image.
QEL_API int32_t qel_kst_tak_MvecDetect_calcBlockZsad(const qel_kst_tak_Image* baseImage, int32_t x,
                                                     int32_t y, int32_t baseMean,
                                                     const qel_kst_tak_Image* image, int32_t x2,
                                                     int32_t y2, int32_t bound, int32_t blockSize);

namespace qel {

constexpr int32_t kZsadWorst = 0x40000000;

// Size of pyramid level `level` for a level 0 of w x h.
struct LevelSize {
  int32_t width;
  int32_t height;
};
constexpr LevelSize pyramidLevelSize(int32_t w, int32_t h, int32_t level) {
  for (int32_t l = 0; l < level; ++l) {
    w = (w - 2) >> 1;
    h = (h - 2) >> 1;
  }
  return LevelSize{w, h};
}

}  // namespace qel
