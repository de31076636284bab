// SG registration, registration variant 0 of the front: the similarity
// motion between a built-in 60 x 60 mean face and the face cut from the
// frame, measured by a motion detector of its own, places a fixed table of 20
// landmarks (points 0 to 19 of the front's 40; the others are 0).
//
// Calling order: construct; initialize (each engine start); per face
// process, then getCoords, getMvec, getAlignedFace in any order; destruct.
#pragma once

#include <cstdint>

#include "align/Mvec6F32.h"
#include "align/MvecDetect.h"
#include "face/register/FaceReg.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

inline constexpr int32_t QEL_FACE_REG_SG_POINT_NUM = 20;

extern "C" {

typedef struct qel_kst_tak_FaceRegSG {
  qel_kst_tak_Image meanFace;       // laid over the built-in mean face until setAveFace
  qel_kst_tak_MvecDetect detector;  // similarity, 60 x 60 levels
  qel_kst_tak_Mvec6F32 model;       // mean-face pixels to frame pixels, from the last process
  int32_t started;                  // 1 once the detector holds the mean face as its base
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceRegSG;

}  // extern "C"

// Keeps the heap, builds the detector and lays the mean face over the
// built-in table; the result of that last step.
QEL_API QelResult qel_kst_tak_construct_FaceRegSG(qel_kst_tak_FaceRegSG* sg,
                                                  qel_kst_tak_Heap* heap);
// Lets go of the mean face and ends the detector.  0.
QEL_API QelResult qel_kst_tak_destruct_FaceRegSG(qel_kst_tak_FaceRegSG* sg);
// Sizes the detector to the mean face (similarity, block 7, levels down to
// 4 pixels) and begins it; the next process makes the mean face its base.
// 0, or the detector's code when it cannot begin (heap exhausted).
QEL_API QelResult qel_kst_tak_FaceRegSG_initialize(qel_kst_tak_FaceRegSG* sg);
// Replaces the mean face by an owned copy of image (a "UINT8" image with
// pixels; anything else is refused with 0x80000001 and changes nothing); the
// next process takes it as the detector's base.  The copy comes from the
// heap on top of what getBufferSize reports.
QEL_API QelResult qel_kst_tak_FaceRegSG_setAveFace(qel_kst_tak_FaceRegSG* sg,
                                                   const qel_kst_tak_Image* image);
// Registers the face in rect (left, top, right, bottom) of frame, direction
// 1 upright, 2 and 8 quarter turns, 4 upside down.  The OR of the detector's
// codes; the model is composed from whatever the detector holds.
QEL_API QelResult qel_kst_tak_FaceRegSG_process(qel_kst_tak_FaceRegSG* sg,
                                                const qel_kst_tak_Image* frame,
                                                const RectInt32* rect, int32_t direction);
// The 20 table points through the model into points 0 to 19, 0 in 20 to 39.
QEL_API QelResult qel_kst_tak_FaceRegSG_getCoords(const qel_kst_tak_FaceRegSG* sg,
                                                  qel_kst_tak_FaceRegCoords* coords);
// The model from the aligned face's unit square (a, b, d, e times 60).
QEL_API QelResult qel_kst_tak_FaceRegSG_getMvec(const qel_kst_tak_FaceRegSG* sg,
                                                qel_kst_tak_Mvec6F32* mvec);
// The aligned face cut from frame into alignedFace (size and buffer set by
// the caller) through the getMvec model scaled to its pixels.
QEL_API QelResult qel_kst_tak_FaceRegSG_getAlignedFace(const qel_kst_tak_FaceRegSG* sg,
                                                       const qel_kst_tak_Image* frame,
                                                       qel_kst_tak_Image* alignedFace);
// Heap bytes initialize and one face take: the detector's plan for the
// 60 x 60 mean face.
QEL_API int32_t qel_kst_tak_FaceRegSG_getBufferSize(void);

namespace qel {

// The SG landmark table, in mean-face pixels (x, y).
extern const int32_t kFaceRegSGPoints[QEL_FACE_REG_SG_POINT_NUM][2];

// The box model of process step 1: rect and direction onto a w x h grid.
qel_kst_tak_Mvec6F32 faceRegSGBoxModel(const RectInt32& rect, int32_t direction, int32_t w,
                                       int32_t h);

}  // namespace qel
