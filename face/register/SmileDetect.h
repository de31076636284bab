// The smile scorer: a front that holds one scoring variant and answers a
// score from 0 (not smiling) to 255 (smiling) for a 60 x 60 grey aligned
// face.  Variant 0 is the random forest over the contrast-normalised centre
// of the face; variant 1 the template scorer over landmark windows
// (SmileDetectSVM.h).
#pragma once

#include <cstdint>

#include "face/register/RandomForest.h"
#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

// The 40 aligned landmarks of a face (defined with the registration front).
struct qel_kst_tak_FaceRegCoords;

// Variant codes of the front.
enum : int32_t {
  QEL_SMILE_DETECT_RF = 0,   // random forest
  QEL_SMILE_DETECT_SVM = 1,  // template scorer
};

// Side of the aligned face the scorers read, and the centre the forest sees.
inline constexpr int32_t kSmileFaceSide = 60;
inline constexpr int32_t kSmileBorder = 9;
inline constexpr int32_t kSmileCentreSide = kSmileFaceSide - 2 * kSmileBorder;      // 42
inline constexpr int32_t kSmileFeatureCount = kSmileCentreSide * kSmileCentreSide;  // 1764
inline constexpr int32_t kSmileTreeCount = 60;

extern "C" {

typedef QelResult (*qel_kst_tak_SmileDetect_destructFunc)(void* instance);
typedef QelResult (*qel_kst_tak_SmileDetect_initFunc)(void* instance);
typedef QelResult (*qel_kst_tak_SmileDetect_detectSmileFunc)(
    void* instance, const qel_kst_tak_Image* face, const qel_kst_tak_FaceRegCoords* landmarks,
    int32_t* score);

typedef struct qel_kst_tak_SmileDetect {
  void* instance;  // the variant object
  qel_kst_tak_SmileDetect_destructFunc destruct;
  qel_kst_tak_SmileDetect_initFunc init;
  qel_kst_tak_SmileDetect_detectSmileFunc detectSmile;
  void* instanceBlock;     // the heap block holding the instance; NULL when empty
  qel_kst_tak_Heap* heap;  // where the instance block comes from
} qel_kst_tak_SmileDetect;

// The random-forest variant keeps nothing between calls but its heap.
typedef struct qel_kst_tak_SmileDetectRF {
  qel_kst_tak_Heap* heap;
} qel_kst_tak_SmileDetectRF;

}  // extern "C"

// ---- Front ------------------------------------------------------------------

// Heap bytes a front of this type takes (instance block and the work blocks of
// one detectSmile, headers included); 0 for a type that cannot be built.
QEL_API int32_t qel_kst_tak_SmileDetect_getBufferSize(int32_t type);
// Builds the variant of type on the heap.  QEL_ERROR_PARAM for an unknown
// type, QEL_ERROR_MALLOC when the heap cannot hold the instance; the front is
// then empty.
QEL_API QelResult qel_kst_tak_construct_SmileDetect(qel_kst_tak_SmileDetect* front,
                                                    qel_kst_tak_Heap* heap, int32_t type);
QEL_API QelResult qel_kst_tak_destruct_SmileDetect(qel_kst_tak_SmileDetect* front);
// QEL_ERROR_STATE on an empty front; otherwise the variant's code.
QEL_API QelResult qel_kst_tak_SmileDetect_init(qel_kst_tak_SmileDetect* front);
QEL_API QelResult qel_kst_tak_SmileDetect_detectSmile(qel_kst_tak_SmileDetect* front,
                                                      const qel_kst_tak_Image* face,
                                                      const qel_kst_tak_FaceRegCoords* landmarks,
                                                      int32_t* score);

// ---- Random-forest variant --------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_SmileDetectRF(qel_kst_tak_SmileDetectRF* instance,
                                                      qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_SmileDetectRF(void* instance);
QEL_API QelResult qel_kst_tak_SmileDetectRF_init(void* instance);
// Scores face (60 x 60 "UINT8"; anything else QEL_ERROR_PARAM).  A face of one
// grey level scores 0.  QEL_ERROR_MALLOC without room for the work vector,
// QEL_ERROR_SYSTEM when the forest casts no vote; score is then unwritten.
// The landmarks are not read and may be NULL.
QEL_API QelResult qel_kst_tak_SmileDetectRF_detectSmile(void* instance,
                                                        const qel_kst_tak_Image* face,
                                                        const qel_kst_tak_FaceRegCoords* landmarks,
                                                        int32_t* score);
// Heap bytes of one detectSmile (the work vector's block).
QEL_API int32_t qel_kst_tak_SmileDetectRF_getBufferSize(void);

// ---- Internals shared with the tests and the trainer ------------------------

namespace qel {

// Contrast-normalised centre of a 60 x 60 "UINT8" face: the 42 x 42 pixels
// inside a 9-pixel border, each about 32 (v - mean) / sd + 128 clamped to
// 0..255, row by row into vector.  Answers 0 for a face of one grey level
// (vector then holds the raw pixels), 1 otherwise.
int32_t smileNormaliseCentre(const qel_kst_tak_Image* face, int32_t* vector);

// Score of a normalised vector: 255 x class-1 votes / all votes (integer
// division).  QEL_ERROR_SYSTEM with score unwritten when no vote is cast.
QelResult smileScoreVector(const ForestModel& forest, const int32_t* vector, int32_t* score);

// True for a 60 x 60 "UINT8" face with pixels.
bool smileFaceUsable(const qel_kst_tak_Image* face);

}  // namespace qel
