// FPF landmark registration: 40 landmarks fitted by a coarse-to-fine search
// of 9 x 9 patch templates around the mean shape placed on the face box, the
// shape kept on the first vectors of a learned shape basis.  Registration
// type 3 of the front (FaceReg.h).
//
// Shapes live in a normalised square frame (0..1 on both axes) that the box
// model maps onto a square of twice the face box's side, centred on it; the
// face box covers 0.25..0.75.  The instance keeps the last face's shape (Q15,
// in the frame of the mean shape) and the model from that frame into frame
// pixels (the box model after the fitted pose).
#pragma once

#include <cstdint>

#include "align/Mvec6F32.h"
#include "face/register/FaceReg.h"
#include "face/register/FaceRegFPFTables.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Double.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_FaceRegFPF {
  int32_t shape[qel::kFpfCoordNum];  // Q15, the landmarks of the last process
  qel_kst_tak_Mvec6F32 model;        // normalised frame (Q15 units) to frame pixels
  // [log2 patch size][point][template]: views over the constant table (sets
  // 3..8; 0..2 stay empty) and the heap copies the search reads.
  qel_kst_tak_Image templateViews[qel::kFpfLog2Num][qel::kFpfPointNum][qel::kFpfTemplatesPerPoint];
  qel_kst_tak_Image templates[qel::kFpfLog2Num][qel::kFpfPointNum][qel::kFpfTemplatesPerPoint];
  uint64_t currentShape[qel::kFpfCoordNum];    // Double, scratch of process
  int32_t shapeQ30[qel::kFpfCoordNum];         // scratch of process
  uint64_t referenceShape[qel::kFpfCoordNum];  // Double, the mean shape
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceRegFPF;

}  // extern "C"

// Copies the templates onto the heap.  QEL_ERROR_PARAM for NULL arguments;
// QEL_ERROR_MALLOC when a copy cannot be had (the copies made so far stay
// until destruct, which must still be called).
QEL_API QelResult qel_kst_tak_construct_FaceRegFPF(qel_kst_tak_FaceRegFPF* fpf,
                                                   qel_kst_tak_Heap* heap);
// Releases every template view and copy.  Always 0.
QEL_API QelResult qel_kst_tak_destruct_FaceRegFPF(qel_kst_tak_FaceRegFPF* fpf);
// Heap bytes the variant takes besides its instance record: the template
// copies and the work block of one process call.
QEL_API int32_t qel_kst_tak_FaceRegFPF_getBufferSize(void);
// Nothing to prepare: 0.
QEL_API QelResult qel_kst_tak_FaceRegFPF_initialize(qel_kst_tak_FaceRegFPF* fpf);

// Fits the landmarks of the face in rect with the face finder's direction.
// QEL_ERROR_PARAM (nothing changed) for NULL arguments or a rect that is
// empty or reaches beyond +-16384.  A frame that cannot be sampled (its
// clipping code) or a work block the heap cannot give (QEL_ERROR_MALLOC)
// leaves the mean shape placed on the box as the result.
QEL_API QelResult qel_kst_tak_FaceRegFPF_process(qel_kst_tak_FaceRegFPF* fpf,
                                                 const qel_kst_tak_Image* frame,
                                                 const RectInt32* rect, int32_t direction);
// The landmarks in frame pixels, rounded down.
QEL_API QelResult qel_kst_tak_FaceRegFPF_getCoords(qel_kst_tak_FaceRegFPF* fpf,
                                                   qel_kst_tak_FaceRegCoords* coords);
// The model from the aligned face's unit square into frame pixels.
QEL_API QelResult qel_kst_tak_FaceRegFPF_getMvec(qel_kst_tak_FaceRegFPF* fpf,
                                                 qel_kst_tak_Mvec6F32* mvec);
// Samples the aligned face ("UINT8", at least 1 x 1) out of frame.
QEL_API QelResult qel_kst_tak_FaceRegFPF_getAlignedFace(qel_kst_tak_FaceRegFPF* fpf,
                                                        const qel_kst_tak_Image* frame,
                                                        qel_kst_tak_Image* alignedFace);
// The landmarks in pixels of the 60 x 60 aligned face, rounded to the
// nearest pixel: the aligned pixel (i, j) is the one whose sample the
// landmark is nearest to.
QEL_API QelResult qel_kst_tak_FaceRegFPF_getAlignedCoords(qel_kst_tak_FaceRegFPF* fpf,
                                                          qel_kst_tak_FaceRegCoords* coords);
// Kept for callers of the full interface; they do nothing and answer 0.
QEL_API QelResult qel_kst_tak_FaceRegFPF_setAveFace(qel_kst_tak_FaceRegFPF* fpf, void* unused);
QEL_API QelResult qel_kst_tak_FaceRegFPF_getFacePartsCoords(qel_kst_tak_FaceRegFPF* fpf,
                                                            void* unused);

namespace qel {

// Patch side bound of the search (2^7).
inline constexpr int32_t kFpfMaxPatchSide = 128;

// The box model: the normalised frame onto a square of twice the box's side
// centred on it, turned by the face direction.
void fpfBoxModel(const RectInt32& rect, int32_t direction, qel_kst_tak_Mvec6F32* box);

// Replaces every pixel of a "UINT8" patch by its contrast-normalised value:
// mean and spread measured on the central half of the patch, mapped to 128
// plus 64 per standard deviation, clamped to 0..255.  table: 256 entries of
// scratch.
void fpfNormalisePatch(qel_kst_tak_Image* patch, int32_t* table);

// Bytes of the work block one process call allocates.
int64_t fpfWorkBytes();

// The search step of one level: every point of the current shape moves to
// the offset within the radius (patch pixels) where its template of patch
// size 2^log2 matches the patch best; a point whose template window at its
// current position leaves the patch stays.  Equal costs keep the offset
// nearer to (0, 0), then the one met first (rows, then columns).
void fpfSearchPoints(qel_kst_tak_FaceRegFPF* fpf, const qel_kst_tak_Image& patch, int32_t log2,
                     int32_t radius);

}  // namespace qel
