// PG landmark registration: 20 landmarks in three steps.  A 30 x 30 cut of
// the face box is registered to a built-in average face by a small motion
// detector (FaceRegPGMvecDetect.h), giving a face model; 7 x 7 templates of
// 20 model points are matched in a 30 x 30 crop through that model, with a
// search over mouth-shape hypotheses and a search over the aspect of the
// model points; the matching is repeated in a 60 x 60 crop placed by the
// first result.  Registration type 1 of the front (FaceReg.h).
//
// Outputs: a model from the 60 x 60 crop into the frame, and the 20
// landmarks through it (points 20..39 are 0).
#pragma once

#include <cstdint>

#include "align/Mvec6F32.h"
#include "face/register/FaceReg.h"
#include "face/register/FaceRegPGRegistrator.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

inline constexpr int32_t QEL_PG_HYPOTHESIS_NUM = 12;  // mouth hypotheses of pass 1
inline constexpr int32_t QEL_PG_PASS_NUM = 2;

extern "C" {

typedef struct qel_kst_tak_FaceRegPG_Module {
  qel_kst_tak_FaceRegPG_Registrator registrator30;
  qel_kst_tak_FaceRegPG_Registrator registrator60;
  const qel_kst_tak_Image* frame;  // the frame of the current face (not owned)
  RectInt32 box;
  int32_t direction;
  const int32_t* activeList;  // points in play, -1 ended (a constant list)
  int32_t* sqrtTable;         // QEL_PG_SQRT_TABLE_SIZE entries, owned
  int32_t* secondTable;       // lent to the templates; stays empty
  // Pass parameters, pass 1 then pass 2.
  int32_t cropInterpolation[QEL_PG_PASS_NUM];
  int32_t matchRadius[QEL_PG_PASS_NUM];
  int32_t fitIterations[QEL_PG_PASS_NUM];
  int32_t hypothesisCount[QEL_PG_PASS_NUM];
  int32_t aspectSearch[QEL_PG_PASS_NUM];
  int32_t** hypotheses[QEL_PG_PASS_NUM];  // arrays of Q6 offset vectors (2 x 20 words), owned
  int32_t topologyWeight;
  int32_t matcherFlag;
  int32_t hasFaceModel;
  qel_kst_tak_Mvec6F32 faceModel;  // 30 x 30 crop pixels to frame pixels
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceRegPG_Module;

typedef struct qel_kst_tak_FaceRegPG_RegResult {
  qel_kst_tak_FaceRegPG_RegParam param1;  // point parameters of the 30 x 30 pass
  qel_kst_tak_FaceRegPG_RegParam param2;  // and of the 60 x 60 pass
  qel_kst_tak_Mvec6F32 model1;
  qel_kst_tak_Mvec6F32 model2;
  qel_kst_tak_Mvec6F32 aspect1;
  qel_kst_tak_Mvec6F32 aspect2;
  QelResult error;  // the code of the last registration
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceRegPG_RegResult;

typedef struct qel_kst_tak_FaceRegPG {
  qel_kst_tak_FaceRegPG_RegResult result;
  qel_kst_tak_FaceRegPG_Module module;
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceRegPG;

}  // extern "C"

// ---- Instance (the front's slots) ---------------------------------------------

QEL_API QelResult qel_kst_tak_construct_FaceRegPG(qel_kst_tak_FaceRegPG* pg,
                                                  qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceRegPG(qel_kst_tak_FaceRegPG* pg);
// Templates, square-root table, parameters and point parameters; may be
// repeated (what an earlier init allocated is released first).
QEL_API QelResult qel_kst_tak_FaceRegPG_init(qel_kst_tak_FaceRegPG* pg);
// Registers the face in rect (a box inside +-16384 with right > left and
// bottom > top: else QEL_ERROR_PARAM and nothing changes).  Before init:
// QEL_ERROR_STATE.  A frame format that cannot be cropped: 0x80000010.
QEL_API QelResult qel_kst_tak_FaceRegPG_process(qel_kst_tak_FaceRegPG* pg,
                                                const qel_kst_tak_Image* frame,
                                                const RectInt32* rect, int32_t direction);
// The 20 landmarks in frame pixels, 0 in points 20..39.  QEL_ERROR_MALLOC
// (coords unchanged) when the heap cannot lend the landmark buffer.
QEL_API QelResult qel_kst_tak_FaceRegPG_getCoords(qel_kst_tak_FaceRegPG* pg,
                                                  qel_kst_tak_FaceRegCoords* coords);
// The model from the aligned face's unit square into the frame.
QEL_API QelResult qel_kst_tak_FaceRegPG_getMvec(qel_kst_tak_FaceRegPG* pg,
                                                qel_kst_tak_Mvec6F32* mvec);
// The aligned face cut with nearest sampling; the crop's code.
QEL_API QelResult qel_kst_tak_FaceRegPG_getAlignedFace(qel_kst_tak_FaceRegPG* pg,
                                                       const qel_kst_tak_Image* frame,
                                                       qel_kst_tak_Image* alignedFace);
// Heap bytes the variant takes besides its instance record: what init
// allocates and what one face (process and the getters) takes at most.
QEL_API int32_t qel_kst_tak_FaceRegPG_getBufferSize(void);

// ---- Module -------------------------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_FaceRegPG_Module(qel_kst_tak_FaceRegPG_Module* module,
                                                         qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceRegPG_Module(qel_kst_tak_FaceRegPG_Module* module);
QEL_API QelResult qel_kst_tak_FaceRegPG_Module_init(qel_kst_tak_FaceRegPG_Module* module);
QEL_API QelResult
qel_kst_tak_FaceRegPG_Module_setDefaultParameters(qel_kst_tak_FaceRegPG_Module* module);
QEL_API QelResult qel_kst_tak_FaceRegPG_Module_setFace(qel_kst_tak_FaceRegPG_Module* module,
                                                       const qel_kst_tak_Image* frame,
                                                       const RectInt32* rect, int32_t direction);
// Stores the frame and the face model widened 1.5 times about the crop's
// centre.
QEL_API QelResult qel_kst_tak_FaceRegPG_Module_setFaceMvec(qel_kst_tak_FaceRegPG_Module* module,
                                                           const qel_kst_tak_Image* frame,
                                                           const qel_kst_tak_Mvec6F32* model);
QEL_API QelResult qel_kst_tak_FaceRegPG_Module_doRegistration(
    qel_kst_tak_FaceRegPG_Module* module, qel_kst_tak_FaceRegPG_RegResult* result);
// Matches the registrator's eyes and mouth in the crop of param through
// model with radius r; with count >= 1 the mouth searches the hypotheses.
QEL_API QelResult qel_kst_tak_FaceRegPG_Module_match(qel_kst_tak_FaceRegPG_Module* module,
                                                     const qel_kst_tak_FaceRegPG_Registrator* reg,
                                                     qel_kst_tak_FaceRegPG_RegParam* param,
                                                     const qel_kst_tak_Mvec6F32* model, int32_t r,
                                                     int32_t count, int32_t* const* hypotheses);
// One point list (-1 ended) with its margins (rx, ry per entry) in areas
// (one grid per registrator point).
QEL_API QelResult qel_kst_tak_FaceRegPG_Module_matchEye(
    qel_kst_tak_FaceRegPG_Module* module, const qel_kst_tak_FaceRegPG_Registrator* reg,
    qel_kst_tak_FaceRegPG_RegParam* param, const qel_kst_tak_Mvec6F32* model, const int32_t* list,
    const int32_t* margins, int32_t r, qel_kst_tak_FaceRegPG_MatchingResultArea2* areas);
QEL_API QelResult qel_kst_tak_FaceRegPG_Module_matchMouth(
    qel_kst_tak_FaceRegPG_Module* module, const qel_kst_tak_FaceRegPG_Registrator* reg,
    qel_kst_tak_FaceRegPG_RegParam* param, const qel_kst_tak_Mvec6F32* model, const int32_t* list,
    const int32_t* margins, int32_t r, int32_t count, int32_t* const* hypotheses, int32_t weight,
    qel_kst_tak_FaceRegPG_MatchingResultArea2* areas);
// Landmarks 0..19 through the final model (20..39 are 0).
QEL_API QelResult qel_kst_tak_FaceRegPG_Module_getPoints(
    const qel_kst_tak_FaceRegPG_Module* module, const qel_kst_tak_FaceRegPG_RegResult* result,
    qel_kst_tak_FaceRegCoords* out);
// The model from 60 x 60 crop pixels into the frame.
QEL_API QelResult qel_kst_tak_FaceRegPG_Module_outputMvec(
    const qel_kst_tak_FaceRegPG_Module* module, const qel_kst_tak_FaceRegPG_RegResult* result,
    qel_kst_tak_Mvec6F32* out);

QEL_API QelResult qel_kst_tak_construct_FaceRegPG_RegResult(qel_kst_tak_FaceRegPG_RegResult* result,
                                                            qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceRegPG_RegResult(qel_kst_tak_FaceRegPG_RegResult* result);
QEL_API QelResult qel_kst_tak_FaceRegPG_RegResult_init(qel_kst_tak_FaceRegPG_RegResult* result,
                                                       const qel_kst_tak_FaceRegPG_Module* module);

namespace qel {

// The point lists of the matcher (-1 ended) and their margins.
extern const int32_t kPgActivePoints[];
extern const int32_t kPgFirstEye[];
extern const int32_t kPgSecondEye[];
extern const int32_t kPgMouth[];

}  // namespace qel
