// The face-registration front.  One front holds one registration variant and
// seven operation slots; the engine reaches every variant only through the
// functions below.  Per face it calls process (frame, face box, direction),
// then getAlignedCoords and getAlignedFace, and hands the 40 aligned
// landmarks and the 60 x 60 "UINT8" aligned face to the smile and blink
// scorers.
//
// Variant types: 0 SG, 1 PG, 2 reserved (0x80000010), 3 FPF.  Any other type: 0x80000001.
//
// Aligned landmark coordinates are pixels of the aligned face: x and y run
// over 0..width and 0..height of the face that getAlignedFace cuts, with the
// same geometry, so a landmark lies on the aligned-face pixel it names.
#pragma once

#include <cstdint>

#include "align/Mvec6F32.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

inline constexpr int32_t QEL_FACE_REG_POINT_NUM = 40;
inline constexpr int32_t QEL_FACE_REG_ALIGNED_SIZE = 60;  // side of the engine's aligned face

// Variant codes of the front's constructor.
enum : int32_t {
  QEL_FACE_REG_TYPE_SG = 0,
  QEL_FACE_REG_TYPE_PG = 1,
  QEL_FACE_REG_TYPE_RESERVED = 2,
  QEL_FACE_REG_TYPE_FPF = 3,
};

extern "C" {

typedef struct qel_kst_tak_FaceRegPoint {
  int32_t x;
  int32_t y;
} qel_kst_tak_FaceRegPoint;

// 40 landmarks, x then y of each (80 words).
typedef struct qel_kst_tak_FaceRegCoords {
  qel_kst_tak_FaceRegPoint points[QEL_FACE_REG_POINT_NUM];
} qel_kst_tak_FaceRegCoords;

// The seven operations of a variant, called with the variant instance.
typedef struct qel_kst_tak_FaceRegFunc {
  QelResult (*destruct)(void* instance);
  QelResult (*init)(void* instance);
  QelResult (*process)(void* instance, const qel_kst_tak_Image* frame, const RectInt32* rect,
                       int32_t direction);
  QelResult (*getMvec)(void* instance, qel_kst_tak_Mvec6F32* mvec);
  QelResult (*getCoords)(void* instance, qel_kst_tak_FaceRegCoords* coords);
  QelResult (*getAlignedFace)(void* instance, const qel_kst_tak_Image* frame,
                              qel_kst_tak_Image* alignedFace);
  // May be empty: the front then maps the frame landmarks itself.
  QelResult (*getAlignedCoords)(void* instance, qel_kst_tak_FaceRegCoords* coords);
} qel_kst_tak_FaceRegFunc;

typedef struct qel_kst_tak_FaceReg {
  void* instance;                 // the variant object
  qel_kst_tak_FaceRegFunc slots;  // filled by a successful construction
  void* instanceBlock;            // heap block holding the instance; NULL while the front is empty
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceReg;

}  // extern "C"

// Heap bytes a front of this type takes besides the front record: the
// instance block and everything the variant allocates at construction and
// during one face (process, getCoords, getMvec, getAlignedCoords,
// getAlignedFace).  0 for a type that cannot be constructed.
QEL_API int32_t qel_kst_tak_FaceReg_getBufferSize(int32_t type);

// Builds the variant.  QEL_ERROR_PARAM for a NULL front or heap, or a type
// outside 0..3; QEL_ERROR_UNSUPPORTED for type 2; QEL_ERROR_MALLOC
// when the instance or the variant's own tables cannot be allocated.  Every
// failure leaves the front empty with nothing held on the heap.
QEL_API QelResult qel_kst_tak_construct_FaceReg(qel_kst_tak_FaceReg* front, qel_kst_tak_Heap* heap,
                                                int32_t type);
// Releases the variant; an empty front is left as it is.  Always 0.
QEL_API QelResult qel_kst_tak_destruct_FaceReg(qel_kst_tak_FaceReg* front);

// The operations below answer QEL_ERROR_STATE on an empty front and
// QEL_ERROR_PARAM for NULL arguments; otherwise the variant's result.
QEL_API QelResult qel_kst_tak_FaceReg_init(qel_kst_tak_FaceReg* front);
// Fits the landmarks of the face in rect (left, top, right, bottom) with
// direction 1 upright, 2 and 8 quarter turns, 4 upside down.
QEL_API QelResult qel_kst_tak_FaceReg_process(qel_kst_tak_FaceReg* front,
                                              const qel_kst_tak_Image* frame, const RectInt32* rect,
                                              int32_t direction);
// The model from the aligned face's unit square into frame pixels.
QEL_API QelResult qel_kst_tak_FaceReg_getMvec(qel_kst_tak_FaceReg* front,
                                              qel_kst_tak_Mvec6F32* mvec);
// The landmarks in frame pixels.
QEL_API QelResult qel_kst_tak_FaceReg_getCoords(qel_kst_tak_FaceReg* front,
                                                qel_kst_tak_FaceRegCoords* coords);
// Cuts the aligned face out of frame into alignedFace, a "UINT8" image whose
// size and buffer the caller has set.
QEL_API QelResult qel_kst_tak_FaceReg_getAlignedFace(qel_kst_tak_FaceReg* front,
                                                     const qel_kst_tak_Image* frame,
                                                     qel_kst_tak_Image* alignedFace);
// The landmarks in pixels of the 60 x 60 aligned face.
QEL_API QelResult qel_kst_tak_FaceReg_getAlignedCoords(qel_kst_tak_FaceReg* front,
                                                       qel_kst_tak_FaceRegCoords* coords);

namespace qel {

// The aligned landmarks of a variant without its own getAlignedCoords: the
// frame landmarks through the inverse of the aligned-face model scaled to
// the 60 x 60 face.  Allocates one FaceRegCoords for the call
// (faceRegMapAlignedBytes of heap); QEL_ERROR_MALLOC when it cannot, and
// the inversion's 0x80000000 (coords unwritten) for a singular model.
QelResult faceRegMapAlignedCoords(qel_kst_tak_FaceReg* front, qel_kst_tak_FaceRegCoords* coords);
int64_t faceRegMapAlignedBytes();

}  // namespace qel
