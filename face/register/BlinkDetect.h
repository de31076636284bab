// The blink scorer: a front that holds one scoring variant and answers a score
// from 0 (eyes open) to 255 (eyes closed) for a 60 x 60 grey aligned face.
// Both variants share one feature stage (contrast normalisation, a 3 x 3
// blur, a cross erosion and nine values per pixel of the eye band); variant 0
// walks a random forest over them, variant 1 sums weighted stumps and answers
// only 0 or 255.  The feature stage leaves its eroded work image in the face,
// so the smile scorer must read the face first.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

// The 40 aligned landmarks of a face (defined with the registration front).
struct qel_kst_tak_FaceRegCoords;

// Variant codes of the front.
enum : int32_t {
  QEL_BLINK_DETECT_RF = 0,  // random forest
  QEL_BLINK_DETECT_AB = 1,  // boosted stumps
};

inline constexpr int32_t kBlinkFaceSide = 60;
inline constexpr int32_t kBlinkBorder = 9;
// The eye band: rows 9 .. 29 and columns 9 .. 50 of the face.
inline constexpr int32_t kBlinkBandRows = kBlinkFaceSide / 2 - kBlinkBorder;  // 21
inline constexpr int32_t kBlinkBandCols = kBlinkFaceSide - 2 * kBlinkBorder;  // 42
inline constexpr int32_t kBlinkValuesPerPixel = 9;
inline constexpr int32_t kBlinkFeatureCount =
    kBlinkBandRows * kBlinkBandCols * kBlinkValuesPerPixel;  // 7938
inline constexpr int32_t kBlinkTreeCount = 100;
inline constexpr int32_t kBlinkStumpCount = 100;

extern "C" {

typedef QelResult (*qel_kst_tak_BlinkDetect_destructFunc)(void* instance);
typedef QelResult (*qel_kst_tak_BlinkDetect_initFunc)(void* instance);
typedef QelResult (*qel_kst_tak_BlinkDetect_detectBlinkFunc)(
    void* instance, qel_kst_tak_Image* face, const qel_kst_tak_FaceRegCoords* landmarks,
    int32_t* score);

typedef struct qel_kst_tak_BlinkDetect {
  void* instance;  // the variant object
  qel_kst_tak_BlinkDetect_destructFunc destruct;
  qel_kst_tak_BlinkDetect_initFunc init;
  qel_kst_tak_BlinkDetect_detectBlinkFunc detectBlink;
  void* instanceBlock;     // the heap block holding the instance; NULL when empty
  qel_kst_tak_Heap* heap;  // where the instance block comes from
} qel_kst_tak_BlinkDetect;

typedef struct qel_kst_tak_BlinkDetectRF {
  qel_kst_tak_Heap* heap;
} qel_kst_tak_BlinkDetectRF;

typedef struct qel_kst_tak_BlinkDetectAB {
  qel_kst_tak_Heap* heap;
} qel_kst_tak_BlinkDetectAB;

}  // extern "C"

// ---- Front ------------------------------------------------------------------

// Heap bytes a front of this type takes (instance block and the work blocks of
// one detectBlink, headers included); 0 for an unknown type.
QEL_API int32_t qel_kst_tak_BlinkDetect_getBufferSize(int32_t type);
// Builds the variant of type on the heap.  QEL_ERROR_PARAM for an unknown
// type, QEL_ERROR_MALLOC when the heap cannot hold the instance; the front is
// then empty.
QEL_API QelResult qel_kst_tak_construct_BlinkDetect(qel_kst_tak_BlinkDetect* front,
                                                    qel_kst_tak_Heap* heap, int32_t type);
QEL_API QelResult qel_kst_tak_destruct_BlinkDetect(qel_kst_tak_BlinkDetect* front);
// QEL_ERROR_STATE on an empty front; otherwise the variant's code.
QEL_API QelResult qel_kst_tak_BlinkDetect_init(qel_kst_tak_BlinkDetect* front);
QEL_API QelResult qel_kst_tak_BlinkDetect_detectBlink(qel_kst_tak_BlinkDetect* front,
                                                      qel_kst_tak_Image* face,
                                                      const qel_kst_tak_FaceRegCoords* landmarks,
                                                      int32_t* score);

// ---- Variants ---------------------------------------------------------------
// detectBlink: face must be 60 x 60 "UINT8" (else QEL_ERROR_PARAM, nothing
// changed).  A face of one grey level scores 0 and is left as it was; any
// other face is left holding the eroded work image.  QEL_ERROR_MALLOC without
// room for the work blocks; score is then unwritten.  The landmarks are not
// read and may be NULL.

QEL_API QelResult qel_kst_tak_construct_BlinkDetectRF(qel_kst_tak_BlinkDetectRF* instance,
                                                      qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_BlinkDetectRF(void* instance);
QEL_API QelResult qel_kst_tak_BlinkDetectRF_init(void* instance);
// QEL_ERROR_SYSTEM, score unwritten, when the forest casts no vote.
QEL_API QelResult qel_kst_tak_BlinkDetectRF_detectBlink(void* instance, qel_kst_tak_Image* face,
                                                        const qel_kst_tak_FaceRegCoords* landmarks,
                                                        int32_t* score);
// Heap bytes of one detectBlink: the descriptor vector and two work images.
QEL_API int32_t qel_kst_tak_BlinkDetectRF_getBufferSize(void);

QEL_API QelResult qel_kst_tak_construct_BlinkDetectAB(qel_kst_tak_BlinkDetectAB* instance,
                                                      qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_BlinkDetectAB(void* instance);
QEL_API QelResult qel_kst_tak_BlinkDetectAB_init(void* instance);
QEL_API QelResult qel_kst_tak_BlinkDetectAB_detectBlink(void* instance, qel_kst_tak_Image* face,
                                                        const qel_kst_tak_FaceRegCoords* landmarks,
                                                        int32_t* score);
QEL_API int32_t qel_kst_tak_BlinkDetectAB_getBufferSize(void);
