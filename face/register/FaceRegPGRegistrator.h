// The PG registration's point fitting: a registrator holds the model points
// and templates of one crop size; a point-parameter record holds, for one
// crop, the per-point offsets (Q6, added to the model points), the list of
// points in play and the per-point match records.
//
// Models map crop pixels to crop pixels; points and offsets are Q6.  The
// group search matches a leader point and its followers together over a
// common displacement, reading their residuals from margin grids
// (FaceRegPGTemplate.h); the fit is a weighted least-squares similarity from
// the predicted to the matched positions; the topology error measures how
// far the matches lie from the model's points; the aspect search stretches
// the model points about point 14 while that error falls.
#pragma once

#include <cstdint>

#include "align/Mvec6F32.h"
#include "face/detect/FaceFinderImage32.h"
#include "face/register/FaceRegPGTemplate.h"
#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_FaceRegPG_Registrator {
  int32_t count;                              // -1 when empty
  const int32_t* points;                      // 2 x count, Q6, lent
  qel_kst_tak_FaceRegPG_Template* templates;  // count templates, owned
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceRegPG_Registrator;

typedef struct qel_kst_tak_FaceRegPG_RegParam {
  const qel_kst_tak_Image* image;                 // the crop (not owned)
  const qel_kst_tak_FaceFinderImage32* integral;  // its integral images (not owned)
  int32_t* list;                                  // active point indices, -1 ended
  int32_t count;                                  // points; -1 when empty
  int32_t activeCount;                            // -1 when empty
  int32_t* offsets;                               // 2 x count, Q6, optional
  qel_kst_tak_FaceRegPG_MatchRecord* records;     // count records
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceRegPG_RegParam;

}  // extern "C"

// ---- Registrator --------------------------------------------------------------

// The built-in set of crop size 30 or 60 with its 20 points; other sizes
// QEL_ERROR_UNSUPPORTED.
QEL_API QelResult qel_kst_tak_FaceRegPG_TemplateData_set(qel_kst_tak_FaceRegPG_Registrator* reg,
                                                         int32_t cropSize);
QEL_API QelResult qel_kst_tak_construct_FaceRegPG_Registrator(
    qel_kst_tak_FaceRegPG_Registrator* reg, qel_kst_tak_Heap* heap);
QEL_API QelResult
qel_kst_tak_destruct_FaceRegPG_Registrator(qel_kst_tak_FaceRegPG_Registrator* reg);
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_clear(qel_kst_tak_FaceRegPG_Registrator* reg);
// count < 1: QEL_ERROR_STATE (as the registrator's set answers it); NULL
// arrays QEL_ERROR_PARAM; no templates from the heap: QEL_ERROR_MALLOC.
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_set(
    qel_kst_tak_FaceRegPG_Registrator* reg, int32_t count, const int32_t* points,
    const int32_t* widths, const int32_t* heights, const int32_t* offsets, const int32_t* values);
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_setSqrtTable(
    qel_kst_tak_FaceRegPG_Registrator* reg, const int32_t* sqrtTable, const int32_t* secondTable);
// Point i (+ offsets when given) through model, Q6.  QEL_ERROR_PARAM for an
// index outside the points.
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_getPnt(
    const qel_kst_tak_FaceRegPG_Registrator* reg, int32_t i, const qel_kst_tak_Mvec6F32* model,
    const int32_t* offsets, int32_t* x, int32_t* y);
// The same rounded to whole pixels.
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_getPntI(
    const qel_kst_tak_FaceRegPG_Registrator* reg, int32_t i, const qel_kst_tak_Mvec6F32* model,
    const int32_t* offsets, int32_t* x, int32_t* y);
// Group search of the leader and its followers (-1 ended) over displacements
// -rx..rx by -ry..ry; areas holds one grid per registrator point.  cost: the
// best total (0xFFFFFFFF when nothing is searched or nothing is reached).
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_matching4(
    const qel_kst_tak_FaceRegPG_Registrator* reg, qel_kst_tak_FaceRegPG_RegParam* param,
    const qel_kst_tak_Mvec6F32* model, int32_t leader, const int32_t* followers, int32_t rx,
    int32_t ry, const qel_kst_tak_FaceRegPG_MatchingResultArea2* areas, uint32_t* cost);
// Weighted similarity from the active points' predictions through model to
// their matches.
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_solveWithLSM4(
    const qel_kst_tak_FaceRegPG_Registrator* reg, const qel_kst_tak_FaceRegPG_RegParam* param,
    const qel_kst_tak_Mvec6F32* model, qel_kst_tak_Mvec6F32* out);
// Sum over the active points of the squared Q6 distance (>> 5) between the
// match and the point through model; saturates at 2^31 - 1.
QEL_API int32_t qel_kst_tak_FaceRegPG_Registrator_calcTopologyError(
    const qel_kst_tak_FaceRegPG_Registrator* reg, const qel_kst_tak_FaceRegPG_RegParam* param,
    const qel_kst_tak_Mvec6F32* model);
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_aspectRegistration(
    const qel_kst_tak_FaceRegPG_Registrator* reg, const qel_kst_tak_FaceRegPG_RegParam* param,
    qel_kst_tak_Mvec6F32* outModel, qel_kst_tak_Mvec6F32* outAspect, int32_t* error);
// Per active point, the best window around its whole-pixel position within r.
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_matching(
    const qel_kst_tak_FaceRegPG_Registrator* reg, qel_kst_tak_FaceRegPG_RegParam* param,
    const qel_kst_tak_Mvec6F32* model, int32_t r);
// matching4 over plain grids: the leader's residual by get (positions it
// refuses are skipped), each follower's best by getMin within its margins
// (margins: rx, ry per follower).
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_matching3(
    const qel_kst_tak_FaceRegPG_Registrator* reg, qel_kst_tak_FaceRegPG_RegParam* param,
    const qel_kst_tak_Mvec6F32* model, int32_t leader, const int32_t* followers, int32_t rx,
    int32_t ry, const int32_t* margins, const qel_kst_tak_FaceRegPG_MatchingResultArea* areas,
    uint32_t* cost);
// Not provided: QEL_ERROR_UNSUPPORTED, nothing changed.
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_matching2(void);
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_matchingEachParts(void);
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_filterPoints(void);
QEL_API QelResult qel_kst_tak_FaceRegPG_Registrator_getErrorStatistics(void);

// ---- Point parameters ---------------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_FaceRegPG_RegParam(qel_kst_tak_FaceRegPG_RegParam* param,
                                                           qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceRegPG_RegParam(qel_kst_tak_FaceRegPG_RegParam* param);
QEL_API QelResult qel_kst_tak_FaceRegPG_RegParam_clear(qel_kst_tak_FaceRegPG_RegParam* param);
QEL_API QelResult qel_kst_tak_FaceRegPG_RegParam_init(qel_kst_tak_FaceRegPG_RegParam* param,
                                                      const qel_kst_tak_FaceRegPG_Registrator* reg,
                                                      int32_t withOffsets);
QEL_API int32_t
qel_kst_tak_FaceRegPG_RegParam_isInitialized(const qel_kst_tak_FaceRegPG_RegParam* param);
QEL_API QelResult qel_kst_tak_FaceRegPG_RegParam_setParameter(
    qel_kst_tak_FaceRegPG_RegParam* param, const qel_kst_tak_FaceRegPG_Registrator* reg,
    const qel_kst_tak_Image* image, const qel_kst_tak_FaceFinderImage32* integral,
    const int32_t* list, int32_t resetOffsets);
// Entries before -1 (at most count + 1 read): more than the point count, or
// an index outside the points, QEL_ERROR_PARAM.
QEL_API QelResult qel_kst_tak_FaceRegPG_RegParam_setIndexes(qel_kst_tak_FaceRegPG_RegParam* param,
                                                            const int32_t* list);

namespace qel {

// Heap bytes of one registrator's templates and of one point-parameter
// record's arrays (with offsets) for count points.
int64_t faceRegPGRegistratorBytes(int32_t count);
int64_t faceRegPGRegParamBytes(int32_t count);
// Heap bytes matching4 takes for a moment with this many followers.
int64_t faceRegPGMatching4Bytes(int32_t followers);

}  // namespace qel
