// The face-to-average-face motion detector: a twin of the coarse-to-fine
// motion detector whose base pyramid and base feature points are the built-in
// average face instead of a first image.  It measures how a 30 x 30 grey face
// crop lies relative to the average face, as a similarity model.
//
// It runs the motion detector's own code (the pyramid, the feature lists, the
// level estimation and the fits) over its own record; it differs only in the
// solvers it carries (no rotation-only or scale-only fit), the model types
// begin accepts, the feature search (candidate block means from an integral
// image of the input level, costs by calcBlockSadOffset), the voting costs
// (calcBlockSadDc, no early exit) and the dense search's comparison (no scale
// shift: the levels are tiny).
//
// Calling order: construct; setAvgFaceState; write the 30 x 30 face crop into
// level 0 of inputImages ("UINT8"); detectMvec (no hint, no second reference);
// read resultMvec, which maps average-face pixels to crop pixels; end.
#pragma once

#include <cstdint>

#include "align/FeatPntList.h"
#include "align/Lsm.h"
#include "align/Mvec6F32.h"
#include "align/MvecDetect.h"
#include "align/MvecOps.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

// The solver states this detector carries, in its order.
typedef struct qel_kst_tak_FaceRegPG_LsmStates {
  qel_kst_tak_Lsm0 lsm0;
  qel_kst_tak_Lsm2 lsm2;
  qel_kst_tak_Lsm4 lsm4;
  qel_kst_tak_Lsm6 lsm6;
  qel_kst_tak_LsmRolling lsmRolling;
} qel_kst_tak_FaceRegPG_LsmStates;

// The fields of the motion detector in the same order and with the same
// meaning up to lsmOps, then its own solver states, the model operations and
// the heap.
typedef struct qel_kst_tak_FaceRegPG_MvecDetect {
  int32_t harrisWindow;
  int32_t blockSize;
  int32_t mvecType;
  int32_t minMatchNum;
  int32_t normalizeFlag;
  int32_t featThresholdFlag;
  int32_t featGain;
  int32_t minDecimation;
  int32_t workWidth;
  int32_t workHeight;
  RectInt32 cropRect;
  int32_t levelNum;
  int32_t featPntNum[QEL_MVEC_DETECT_MAX_LEVELS];
  int32_t searchRange[QEL_MVEC_DETECT_MAX_LEVELS];
  int32_t spreadThreshold;
  qel_kst_tak_Mvec6F32 resultMvec;
  void* resultModel;
  void* workModel;
  qel_kst_tak_Image* baseImages;
  qel_kst_tak_FeatPntList* baseFeatPnts;
  qel_kst_tak_Image* secondImages;
  qel_kst_tak_FeatPntList* secondFeatPnts;
  qel_kst_tak_Image* inputImages;
  int32_t baseSpread;
  qel_kst_tak_LsmOps lsmOps;
  qel_kst_tak_FaceRegPG_LsmStates lsmStates;
  qel_kst_tak_MvecOps mvecOps;
  qel_kst_tak_Heap* heap;
  int32_t begunLevelNum;  // levels allocated by begin, 0 when not begun
  int32_t begunMvecType;  // model type bound by begin
} qel_kst_tak_FaceRegPG_MvecDetect;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_FaceRegPG_MvecDetect(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, qel_kst_tak_Heap* heap);
QEL_API int32_t qel_kst_tak_FaceRegPG_MvecDetect_setInputImageParam(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, int32_t maxSide, int32_t width, int32_t height);
QEL_API int32_t qel_kst_tak_FaceRegPG_MvecDetect_setResoParam(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, int32_t minSize, int32_t maxPoints,
    int32_t minPoints, int32_t range, int32_t coarsePercent);
// As the motion detector's begin, but only the model types 0, 2, 4, 6 and 7:
// any other type ends the detector and gives 0x80000004.
QEL_API QelResult
qel_kst_tak_FaceRegPG_MvecDetect_begin(qel_kst_tak_FaceRegPG_MvecDetect* detector);
// Releases what begin and the measurements allocated; the base images laid
// over the built-in average face are not owned and stay untouched.
QEL_API QelResult qel_kst_tak_FaceRegPG_MvecDetect_end(qel_kst_tak_FaceRegPG_MvecDetect* detector);
QEL_API QelResult qel_kst_tak_FaceRegPG_MvecDetect_detectMvec(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, const void* hint, const void* second);
QEL_API QelResult qel_kst_tak_FaceRegPG_MvecDetect_detectMvecAtEachResolution(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, int32_t level, const void* hint,
    const void* second);
QEL_API QelResult qel_kst_tak_FaceRegPG_MvecDetect_createMultiResoImages(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, int32_t which);
QEL_API QelResult qel_kst_tak_FaceRegPG_MvecDetect_createFeatPntList(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, int32_t which);
QEL_API QelResult
qel_kst_tak_FaceRegPG_MvecDetect_setBaseImage(qel_kst_tak_FaceRegPG_MvecDetect* detector);
QEL_API QelResult
qel_kst_tak_FaceRegPG_MvecDetect_outputMvec(qel_kst_tak_FaceRegPG_MvecDetect* detector);
// Mean of the blockSize x blockSize block centred on (x, y), as the motion
// detector's calcBlockMean.
QEL_API int32_t qel_kst_tak_FaceRegPG_MvecDetect_calcBlockMean(const qel_kst_tak_Image* image,
                                                               int32_t x, int32_t y,
                                                               int32_t blockSize);
// The motion detector's zero-mean block cost without its early exit: the full
// sum is always returned.  0 for unsupported sizes, 0x40000000 when a block
// does not lie inside its image.
QEL_API int32_t qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadDc(
    const qel_kst_tak_Image* baseImage, int32_t x, int32_t y, int32_t baseMean,
    const qel_kst_tak_Image* image, int32_t x2, int32_t y2, int32_t bound, int32_t blockSize);
// Sum over two blockSize x blockSize blocks, given by their top-left bytes and
// row pitches, of |A - offset - B|; for 15 x 15 blocks 0x40000000 as soon as
// the sum after a row exceeds bound.  0 for sizes other than 4, 5, 7 and 15
// and for a missing block.
QEL_API int32_t qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadOffset(
    const uint8_t* blockA, int32_t pitchA, const uint8_t* blockB, int32_t pitchB, int32_t offset,
    int32_t blockSize, int32_t bound);
// Sets the detector up for the built-in average face: similarity model, two
// levels (30 x 30 and 14 x 14), block size 7, begun, identity result, the
// average face copied into the input's level 0, the base pyramid laid over the
// built-in images and the built-in base points loaded.  0, or the code of the
// step that failed.
QEL_API QelResult
qel_kst_tak_FaceRegPG_MvecDetect_setAvgFaceState(qel_kst_tak_FaceRegPG_MvecDetect* detector);

namespace qel {

// Heap bytes that setAvgFaceState, one detectMvec and end take at most, block
// headers included (for the owner's buffer size).
int32_t faceRegPGMvecDetectBufferSize();

}  // namespace qel
