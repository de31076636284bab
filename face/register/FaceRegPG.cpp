/*
 * Registers a face in two passes, on a 30 x 30 and then on a 60 x 60 crop, by matching point
 * templates group by group and solving a transform from the matches. The instance needs construct,
 * init and process in that order before its getters mean anything. Process stores the face in the
 * module, corrects its placement against an average face and runs both passes, the second starting
 * from the first one's transform, aspect and offsets. The getters combine the module's face
 * placement with the second pass's result, so both must still belong to the same face.
 */
#include "face/register/FaceRegPG.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "face/register/FaceRegClip.h"
#include "face/register/FaceRegPGCrop.h"
#include "face/register/FaceRegPGMvecDetect.h"
#include "face/register/FaceRegPGTemplateData.h"
#include "runtime/HeapBlocks.h"

namespace qel {

// The union of the three groups below, 12 points in all. Each list ends at its first negative
// entry, and the group searches receive the head of a group apart from its three followers, so the
// order within a group matters.
const int32_t kPgActivePoints[] = {0, 1, 2, 3, 5, 6, 9, 10, 11, 12, 15, 16, -1};
const int32_t kPgFirstEye[] = {0, 5, 9, 10, -1};
const int32_t kPgSecondEye[] = {1, 6, 11, 12, -1};
const int32_t kPgMouth[] = {2, 3, 15, 16, -1};

}  // namespace qel

namespace {

constexpr int32_t kCrop1 = 30;
// Exactly twice kCrop1. The halved base model, the doubled translations and the doubled offsets
// between the passes all rely on this ratio.
constexpr int32_t kCrop2 = 60;
// A coordinate of 16384 is 2^29 in Q15, so the box corners fit 32 bits without clamping where the
// initial crop model is built.
constexpr int32_t kRectLimit = 16384;
constexpr int32_t kPoints = qel::kPgPointNum;
constexpr int32_t kVectorWords = 2 * kPoints;
constexpr int32_t kAspectCentre = 14;  // the point the aspect stretches about
// Farthest a mouth box reaches beyond prediction +- r over all hypotheses
// (whole pixels): the hypotheses move a point by 2 pixels at most, a few
// more through a stretched aspect.  Predictions beyond it find no cell.
constexpr int32_t kMouthReach = 6;

// Pairs in list order: entry k of a group takes margins 2k and 2k + 1 for its grid. The head of an
// eye group gets 0, 0 and its followers 1, 1; in the mouth group only the second point gets 1, 1.
constexpr int32_t kEyeMargins[] = {0, 0, 1, 1, 1, 1, 1, 1};
constexpr int32_t kMouthMargins[] = {0, 0, 1, 1, 0, 0, 0, 0};

// The heap block of one registration: the crop, its integral images and the
// average-face detector.
struct PgWork {
  // One image serves both passes: it is set up as 30 x 30 for the first and again as 60 x 60 for
  // the second.
  qel_kst_tak_Image crop;
  qel_kst_tak_FaceFinderImage32 integral;
  qel_kst_tak_FaceRegPG_MvecDetect detector;
};

// Saturates instead of wrapping, so an extreme model or offset keeps its sign.
int32_t clamp32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// Frames whose face the average-face measurement reads: "RGB888", the
// four-byte formats, "UINT8" and the planar and semi-planar YUV formats.  For
// any other the detector keeps the average face itself (an identity result).
bool measurableFormat(int32_t f) {
  return f == QEL_FORMAT_RGB888 || (f >= 3 && f <= 14) || f == QEL_FORMAT_UINT8 || f == 23 ||
         f == 24 || f == 25 || f == 26 || f == 27 || f == 28 || f == 35;
}

// Edges at the limit itself are accepted; a box without width or height is not, since its crop
// scale would be zero.
bool rectUsable(const RectInt32& r) {
  return r.left >= -kRectLimit && r.top >= -kRectLimit && r.right <= kRectLimit &&
         r.bottom <= kRectLimit && r.right > r.left && r.bottom > r.top;
}

// One is 32768 in Q15, and the translations c and f use the same unit, so 32768 there is one
// pixel.
qel_kst_tak_Mvec6F32 identity() {
  return {32768, 0, 0, 0, 32768, 0};
}

// The translation stays because pixel 0 maps to the same place in both grids. Only the step
// shrinks: 30 steps of a and 60 steps of a / 2 span the same stretch of the frame.
qel_kst_tak_Mvec6F32 halved(const qel_kst_tak_Mvec6F32& m) {
  return {m.a / 2, m.b / 2, m.c, m.d / 2, m.e / 2, m.f};
}

// The linear part has no unit and carries over between the grids, while a shift of 3 pixels on the
// 30 grid is 6 pixels on the 60 grid.
qel_kst_tak_Mvec6F32 translationDoubled(const qel_kst_tak_Mvec6F32& m) {
  return {m.a, m.b, clamp32(2 * int64_t{m.c}), m.d, m.e, clamp32(2 * int64_t{m.f})};
}

// The aspect as a stretch about the model's point 14 (Q6): the point keeps
// its place.
void recentre(qel_kst_tak_Mvec6F32* aspect, const qel_kst_tak_FaceRegPG_Registrator* reg) {
  // Without that point the translation is left as it came in.
  if (reg->points == nullptr || reg->count <= kAspectCentre) return;
  const int64_t px = reg->points[2 * kAspectCentre], py = reg->points[2 * kAspectCentre + 1];
  // The fixed point needs c = (1 - a) x px. With a = 36045 (about 1.1) and px = 640 (10 pixels),
  // (-3277 x 640) >> 6 = -32770, about -1 pixel, and 1.1 x 10 - 1 is 10 again. The shift by 6
  // takes out the point's Q6 and leaves Q15.
  aspect->c = clamp32(((32768 - int64_t{aspect->a}) * px) >> 6);
  aspect->f = clamp32(((32768 - int64_t{aspect->e}) * py) >> 6);
}

// The base of the 60 x 60 pass: the face model at twice the resolution, or
// the box crop without one.
QelResult baseModel60(const qel_kst_tak_FaceRegPG_Module* m, qel_kst_tak_Mvec6F32* base) {
  // The stored face model maps pixels of the 30 x 30 crop, hence the halving for the 60 x 60 one.
  if (m->hasFaceModel) {
    *base = halved(m->faceModel);
    return QEL_OK;
  }
  // The crop is sized by the width of the box alone; its height does not enter.
  const int32_t size = m->box.right - m->box.left;
  return qel_kst_tak_FaceRegPG_calcFaceCropParam(m->box.left, m->box.top, size, kCrop2, base,
                                                 m->direction);
}

// Releases the vectors before the array that holds their pointers. A count of -1 stands for a pass
// without hypotheses and is treated as 0, and a count kept in step with the stored vectors lets
// this work on a half-filled array.
void freeHypotheses(qel_kst_tak_FaceRegPG_Module* m) {
  for (int32_t p = 0; p < QEL_PG_PASS_NUM; ++p) {
    if (m->hypotheses[p] == nullptr) continue;
    const int32_t n = m->hypothesisCount[p] > 0 ? m->hypothesisCount[p] : 0;
    for (int32_t h = 0; h < n; ++h) qel::heapArrayFree(m->heap, m->hypotheses[p][h]);
    qel::heapArrayFree(m->heap, m->hypotheses[p]);
  }
}

// Adding a vector with sign 1 and later with -1 restores the offsets exactly, which matchMouth
// relies on between hypotheses.
void addVector(int32_t* offsets, const int32_t* v, int32_t sign) {
  for (int32_t i = 0; i < kVectorWords; ++i) offsets[i] += sign * v[i];
}

// Needs a negative terminator in the list, which is not counted.
int64_t listLength(const int32_t* list) {
  int64_t n = 0;
  while (list[n] >= 0) ++n;
  return n;
}

// Heap bytes of everything init keeps.
int64_t persistentBytes() {
  // Has to follow what init and setDefaultParameters allocate: whatever they come to keep on the
  // heap must be added here too, or the reported size falls short.
  int64_t bytes = 2 * qel::faceRegPGRegistratorBytes(kPoints);
  bytes += qel::heapBlockBytes(int64_t{QEL_PG_SQRT_TABLE_SIZE} * 4);
  bytes +=
      qel::heapBlockBytes(int64_t{QEL_PG_HYPOTHESIS_NUM} * static_cast<int64_t>(sizeof(int32_t*)));
  bytes += QEL_PG_HYPOTHESIS_NUM * qel::heapBlockBytes(int64_t{kVectorWords} * 4);
  bytes += 2 * qel::faceRegPGRegParamBytes(kPoints);
  return bytes;
}

// Heap bytes of one Module_match: the grid records, the cells of every point
// in play and the group searches' scratch, each counted as if nothing were
// given back in between (first fit never needs more).
int64_t matchBytes(int32_t r, int32_t hypotheses) {
  int64_t bytes = qel::heapBlockBytes(
      int64_t{kPoints} * static_cast<int64_t>(sizeof(qel_kst_tak_FaceRegPG_MatchingResultArea2)));
  // With r = 1 an eye point needs 2 x 1 + 1 = 3 cells a side and a mouth point 2 x (1 + 6) + 1 =
  // 15. The mouth is counted at this width even when no hypotheses are tried.
  const int32_t eyeSpan = 2 * r + 1, mouthSpan = 2 * (r + kMouthReach) + 1;
  bytes += 8 * qel::faceRegPGArea2Bytes(eyeSpan, eyeSpan, 1, 1);
  bytes += 4 * qel::faceRegPGArea2Bytes(mouthSpan, mouthSpan, 1, 1);
  // One search for each eye, then one per hypothesis and a final one for the winner, or a single
  // mouth search without hypotheses: 12 hypotheses make 15 searches, none makes 3.
  const int64_t searches = 2 + (hypotheses > 0 ? hypotheses + 1 : 1);
  bytes += searches * qel::faceRegPGMatching4Bytes(3);
  return bytes;
}

int64_t processBytes() {
  int64_t bytes = qel::heapBlockBytes(static_cast<int64_t>(sizeof(PgWork)));
  bytes += qel::faceRegPGMvecDetectBufferSize();
  // Both crops and both integral images are counted in full, as though the second pass got nothing
  // back from the first.
  bytes += qel::heapBlockBytes(kCrop1 * kCrop1) + qel::heapBlockBytes(kCrop2 * kCrop2);
  bytes += qel_kst_tak_FaceFinderImage32_getBufferSize(kCrop1, kCrop1);
  bytes += qel_kst_tak_FaceFinderImage32_getBufferSize(kCrop2, kCrop2);
  // The radius 1 repeats the default match radius, and the two calls stand for a first pass with
  // hypotheses and a second without. Changing those defaults means changing these arguments.
  bytes += matchBytes(1, QEL_PG_HYPOTHESIS_NUM) + matchBytes(1, 0);
  return bytes;
}

}  // namespace

// ---- Module -------------------------------------------------------------------

QelResult qel_kst_tak_construct_FaceRegPG_Module(qel_kst_tak_FaceRegPG_Module* module,
                                                 qel_kst_tak_Heap* heap) {
  if (module == nullptr) return QEL_ERROR_PARAM;
  // Clearing the record first leaves the table and hypothesis pointers null, so destruct can
  // follow a construct that failed or was never followed by init.
  std::memset(module, 0, sizeof(*module));
  module->heap = heap;
  QelResult code = qel_kst_tak_construct_FaceRegPG_Registrator(&module->registrator30, heap);
  // Codes are merged by OR here and throughout, so a later success cannot hide an earlier failure;
  // a merged value is only reliable when compared with QEL_OK.
  code |= qel_kst_tak_construct_FaceRegPG_Registrator(&module->registrator60, heap);
  for (int32_t p = 0; p < QEL_PG_PASS_NUM; ++p) {
    // The -1 entries mark parameters not yet set; setDefaultParameters replaces them.
    module->cropInterpolation[p] = -1;
    module->matchRadius[p] = -1;
    module->fitIterations[p] = -1;
    module->hypothesisCount[p] = -1;
  }
  module->topologyWeight = 2;
  module->matcherFlag = 0;
  module->faceModel = identity();
  return code;
}

QelResult qel_kst_tak_destruct_FaceRegPG_Module(qel_kst_tak_FaceRegPG_Module* module) {
  if (module == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_destruct_FaceRegPG_Registrator(&module->registrator30);
  qel_kst_tak_destruct_FaceRegPG_Registrator(&module->registrator60);
  freeHypotheses(module);
  // The module allocated this table for both registrators, so it is released here once.
  qel::heapArrayFree(module->heap, module->sqrtTable);
  qel::heapArrayFree(module->heap, module->secondTable);
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_Module_init(qel_kst_tak_FaceRegPG_Module* module) {
  if (module == nullptr) return QEL_ERROR_PARAM;
  QelResult code = qel_kst_tak_FaceRegPG_TemplateData_set(&module->registrator30, kCrop1);
  code |= qel_kst_tak_FaceRegPG_TemplateData_set(&module->registrator60, kCrop2);
  // Released before the new allocation, so a repeated init does not hold two tables at once.
  qel::heapArrayFree(module->heap, module->sqrtTable);
  qel::heapArrayFree(module->heap, module->secondTable);
  module->sqrtTable = qel::heapArrayAlloc<int32_t>(module->heap, QEL_PG_SQRT_TABLE_SIZE);
  if (module->sqrtTable == nullptr) return code | QEL_ERROR_MALLOC;
  qel_kst_tak_FaceRegPG_fillSqrtTable(module->sqrtTable);
  // A failed template load ends here with the table already filled; it stays with the module until
  // destruct or the next init, and the registrators are not given it.
  if (code != QEL_OK) return code;
  code |= qel_kst_tak_FaceRegPG_Registrator_setSqrtTable(&module->registrator30, module->sqrtTable,
                                                         module->secondTable);
  code |= qel_kst_tak_FaceRegPG_Registrator_setSqrtTable(&module->registrator60, module->sqrtTable,
                                                         module->secondTable);
  return code;
}

QelResult qel_kst_tak_FaceRegPG_Module_setDefaultParameters(qel_kst_tak_FaceRegPG_Module* module) {
  if (module == nullptr) return QEL_ERROR_PARAM;
  // Drops the vectors of an earlier call before the count is overwritten below, since the count
  // tells how many there are to free.
  freeHypotheses(module);
  // Only the first pass tries mouth hypotheses. The -1 of the second makes Module_match search the
  // mouth like an eye group.
  static const int32_t kCount[2] = {QEL_PG_HYPOTHESIS_NUM, -1};
  for (int32_t p = 0; p < QEL_PG_PASS_NUM; ++p) {
    module->cropInterpolation[p] = QEL_PG_CROP_NEAREST;
    module->matchRadius[p] = 1;
    module->fitIterations[p] = 0;
    module->hypothesisCount[p] = kCount[p];
    // The stretch is searched on the small crop only; the second pass inherits it.
    module->aspectSearch[p] = p == 0 ? 1 : 0;
  }
  module->topologyWeight = 2;
  module->matcherFlag = 1;
  module->activeList = qel::kPgActivePoints;
  module->hypothesisCount[0] = 0;  // counts the vectors held until all are in
  module->hypotheses[0] = qel::heapArrayAlloc<int32_t*>(module->heap, QEL_PG_HYPOTHESIS_NUM);
  if (module->hypotheses[0] == nullptr) return QEL_ERROR_MALLOC;
  // Offsets are in Q6, so 64 is one pixel. The entry with outer 0 and inner 0 is the zero vector,
  // which keeps the unchanged shape among the 12 candidates.
  static const int32_t kOuter[4] = {-128, -64, 0, 64};
  static const int32_t kInner[3] = {-64, 0, 64};
  for (int32_t g = 0; g < 4; ++g) {
    for (int32_t h = 0; h < 3; ++h) {
      int32_t* v = qel::heapArrayAlloc<int32_t>(module->heap, kVectorWords);
      // The count covers just the vectors stored so far, so destruct releases exactly those after
      // this return.
      if (v == nullptr) return QEL_ERROR_MALLOC;
      std::memset(v, 0, sizeof(int32_t) * kVectorWords);
      // Points 2 and 3 move by opposite amounts in x, while 15 and 16 move together in y. For g =
      // 0 and h = 2, point 2 moves by -2 pixels and point 3 by +2 in x, and points 15 and 16 by +1
      // in y.
      v[2 * 2] = kOuter[g];
      v[2 * 3] = -kOuter[g];
      v[2 * 15 + 1] = kInner[h];
      v[2 * 16 + 1] = kInner[h];
      module->hypotheses[0][module->hypothesisCount[0]++] = v;
    }
  }
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_Module_setFace(qel_kst_tak_FaceRegPG_Module* module,
                                               const qel_kst_tak_Image* frame,
                                               const RectInt32* rect, int32_t direction) {
  if (module == nullptr || frame == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  if (!rectUsable(*rect)) return QEL_ERROR_PARAM;
  // Only the pointer is kept, so the frame has to stay alive until doRegistration is done with it.
  module->frame = frame;
  module->box = *rect;
  module->direction = direction;
  // Cancels the model of the previous face; until setFaceMvec is called, baseModel60 works from
  // the new box.
  module->hasFaceModel = 0;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_Module_setFaceMvec(qel_kst_tak_FaceRegPG_Module* module,
                                                   const qel_kst_tak_Image* frame,
                                                   const qel_kst_tak_Mvec6F32* model) {
  if (module == nullptr || model == nullptr) return QEL_ERROR_PARAM;
  module->frame = frame;
  module->hasFaceModel = 1;
  // Widened to 64 bits, since multiplying a 32-bit term by 384 could overflow.
  const int64_t a = model->a, b = model->b, d = model->d, e = model->e;
  // Enlarges the crop 1.5 times (384 / 256) about its centre, pixel 15 of 30. With a = 32768 and b
  // = c = 0 the new scale is 1.5 and the new shift -7.5 pixels, so pixel 15 still maps to 22.5 -
  // 7.5 = 15 while pixel 0 moves out to -7.5. The 15 depends on kCrop1 being 30.
  module->faceModel = {
      clamp32((384 * a) >> 8), clamp32((384 * b) >> 8), clamp32(model->c - (15 * (a + b)) / 2),
      clamp32((384 * d) >> 8), clamp32((384 * e) >> 8), clamp32(model->f - (15 * (d + e)) / 2)};
  return QEL_OK;
}

// Builds a grid of residuals around the predicted place of each point, then lets matching4 choose
// the positions for the head and its followers together. The grids are cleared at the end and the
// cost is dropped, so what the search finds has to survive in param. It serves the mouth group too
// when there are no hypotheses.
QelResult qel_kst_tak_FaceRegPG_Module_matchEye(
    qel_kst_tak_FaceRegPG_Module* /*module*/, const qel_kst_tak_FaceRegPG_Registrator* reg,
    qel_kst_tak_FaceRegPG_RegParam* param, const qel_kst_tak_Mvec6F32* model, const int32_t* list,
    const int32_t* margins, int32_t r, qel_kst_tak_FaceRegPG_MatchingResultArea2* areas) {
  if (reg == nullptr || param == nullptr || model == nullptr || list == nullptr ||
      margins == nullptr || areas == nullptr || list[0] < 0)
    return QEL_ERROR_PARAM;
  QelResult code = QEL_OK;
  for (int32_t k = 0; list[k] >= 0 && code == QEL_OK; ++k) {
    const int32_t p = list[k];
    if (p >= reg->count) return QEL_ERROR_PARAM;
    int32_t px = 0, py = 0;
    code |= qel_kst_tak_FaceRegPG_Registrator_getPntI(reg, p, model, param->offsets, &px, &py);
    // The end of the range is exclusive, hence the + 1: r = 1 around 20 covers 19, 20 and 21.
    code |= qel_kst_tak_FaceRegPG_MatchingResultArea2_init(
        &areas[p], px - r, py - r, px + r + 1, py + r + 1, margins[2 * k], margins[2 * k + 1]);
    if (code == QEL_OK)
      code |= qel_kst_tak_FaceRegPG_Template_calcResidualArea2(&reg->templates[p], param->image,
                                                               param->integral, &areas[p]);
  }
  uint32_t cost = 0;
  if (code == QEL_OK)
    code |= qel_kst_tak_FaceRegPG_Registrator_matching4(reg, param, model, list[0], list + 1, r, r,
                                                        areas, &cost);
  // Runs after a failure as well, and then also over points whose grid was not set up; this relies
  // on the caller having constructed all the areas.
  for (int32_t k = 0; list[k] >= 0; ++k)
    qel_kst_tak_FaceRegPG_MatchingResultArea2_clear(&areas[list[k]]);
  return code;
}

// Computes the residuals once, over a box that takes in the windows of all hypotheses, so trying a
// hypothesis costs a search and a solve but no new template comparison. A count of 0 or less
// leaves a plain search on the offsets as given.
QelResult qel_kst_tak_FaceRegPG_Module_matchMouth(
    qel_kst_tak_FaceRegPG_Module* /*module*/, const qel_kst_tak_FaceRegPG_Registrator* reg,
    qel_kst_tak_FaceRegPG_RegParam* param, const qel_kst_tak_Mvec6F32* model, const int32_t* list,
    const int32_t* margins, int32_t r, int32_t count, int32_t* const* hypotheses, int32_t weight,
    qel_kst_tak_FaceRegPG_MatchingResultArea2* areas) {
  if (reg == nullptr || param == nullptr || model == nullptr || list == nullptr ||
      margins == nullptr || areas == nullptr || list[0] < 0 || hypotheses == nullptr)
    return QEL_ERROR_PARAM;
  // The hypotheses are added straight into the offsets, so the array must exist.
  if (param->offsets == nullptr) return QEL_ERROR_STATE;
  const int64_t n = listLength(list);
  // Bounds the writes to the two fixed arrays below.
  if (n > kPoints) return QEL_ERROR_PARAM;
  // Checked before the first vector is added, so this return cannot leave the offsets shifted.
  for (int32_t h = 0; h < count; ++h)
    if (hypotheses[h] == nullptr) return QEL_ERROR_PARAM;
  // 1. Boxes covering every hypothesis's predictions +- r.
  int32_t box[kPoints][4];  // x0, y0, x1, y1 (inclusive)
  // The prediction without a hypothesis, kept as the reference for limiting how far a box may
  // grow.
  int32_t centre[kPoints][2];
  QelResult code = QEL_OK;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t p = list[k];
    if (p >= reg->count) return QEL_ERROR_PARAM;
    int32_t px = 0, py = 0;
    code |= qel_kst_tak_FaceRegPG_Registrator_getPntI(reg, p, model, param->offsets, &px, &py);
    centre[k][0] = px;
    centre[k][1] = py;
    box[k][0] = px - r;
    box[k][1] = py - r;
    box[k][2] = px + r;
    box[k][3] = py + r;
  }
  if (code != QEL_OK) return code;
  for (int32_t h = 0; h < count; ++h) {
    addVector(param->offsets, hypotheses[h], 1);
    for (int32_t k = 0; k < n; ++k) {
      int32_t px = 0, py = 0;
      qel_kst_tak_FaceRegPG_Registrator_getPntI(reg, list[k], model, param->offsets, &px, &py);
      auto lo = [](int32_t v, int32_t limit) { return v < limit ? limit : v; };
      auto hi = [](int32_t v, int32_t limit) { return v > limit ? limit : v; };
      // A box grows at most kMouthReach beyond the base prediction +- r.
      const int32_t reach = r + kMouthReach;
      // With r = 1 the reach is 7. Around a base of 20 the box starts as 19..21; a hypothesis
      // predicting 22 widens it to 23, one predicting 30 only to 27. The side thus stays within
      // the 15 cells that matchBytes counts.
      box[k][0] = std::min(box[k][0], lo(px - r, centre[k][0] - reach));
      box[k][1] = std::min(box[k][1], lo(py - r, centre[k][1] - reach));
      box[k][2] = std::max(box[k][2], hi(px + r, centre[k][0] + reach));
      box[k][3] = std::max(box[k][3], hi(py + r, centre[k][1] + reach));
    }
    // Taken back so that the next hypothesis starts from the same base offsets.
    addVector(param->offsets, hypotheses[h], -1);
  }
  // 2. The grids over the boxes.
  for (int32_t k = 0; k < n && code == QEL_OK; ++k) {
    const int32_t p = list[k];
    // The boxes are inclusive and the grid's end is exclusive, hence the + 1.
    code |= qel_kst_tak_FaceRegPG_MatchingResultArea2_init(&areas[p], box[k][0], box[k][1],
                                                           box[k][2] + 1, box[k][3] + 1,
                                                           margins[2 * k], margins[2 * k + 1]);
    if (code == QEL_OK)
      code |= qel_kst_tak_FaceRegPG_Template_calcResidualArea2(&reg->templates[p], param->image,
                                                               param->integral, &areas[p]);
  }
  // 3. The hypothesis whose fit is most coherent and whose matches are best.
  int32_t kept = -1;
  // A hypothesis has to come in below this limit to be kept. If none does, kept stays -1 and the
  // final search runs on the base offsets.
  int64_t bestTotal = INT32_MAX;
  for (int32_t h = 0; h < count && code == QEL_OK; ++h) {
    addVector(param->offsets, hypotheses[h], 1);
    uint32_t cost = 0;
    code |= qel_kst_tak_FaceRegPG_Registrator_matching4(reg, param, model, list[0], list + 1, r, r,
                                                        areas, &cost);
    qel_kst_tak_Mvec6F32 M;
    // The solve works on the matches just made, since the topology error is measured against this
    // hypothesis's own transform.
    code |= qel_kst_tak_FaceRegPG_Registrator_solveWithLSM4(reg, param, model, &M);
    // Summed in 64 bits so that the weighting cannot overflow. With weight 2, error 100 and cost
    // 300 give 500 and beat error 150 with cost 210, which give 510, although the latter's matches
    // are cheaper.
    const int64_t total =
        int64_t{qel_kst_tak_FaceRegPG_Registrator_calcTopologyError(reg, param, &M)} * weight +
        cost;
    // Strictly less, so of equal totals the earlier hypothesis stays.
    if (total < bestTotal) {
      bestTotal = total;
      kept = h;
    }
    // Also reached when a step above failed, so the offsets are restored before the loop ends.
    addVector(param->offsets, hypotheses[h], -1);
  }
  // 4. The kept hypothesis stays in the offsets.
  if (code == QEL_OK) {
    // The search is repeated because param was last written by the final hypothesis tried, which
    // need not be the winner.
    if (kept >= 0) addVector(param->offsets, hypotheses[kept], 1);
    uint32_t cost = 0;
    code |= qel_kst_tak_FaceRegPG_Registrator_matching4(reg, param, model, list[0], list + 1, r, r,
                                                        areas, &cost);
  }
  // The returns further up all come before the first grid is set up, so no grid is missed here.
  for (int32_t k = 0; k < n; ++k) qel_kst_tak_FaceRegPG_MatchingResultArea2_clear(&areas[list[k]]);
  return code;
}

// Matches first eye, second eye and mouth in turn and stops at the first group that fails. The
// radius is limited to 0..16, which keeps a grid at no more than 33 cells a side for an eye point
// and 45 for a mouth point with hypotheses.
QelResult qel_kst_tak_FaceRegPG_Module_match(qel_kst_tak_FaceRegPG_Module* module,
                                             const qel_kst_tak_FaceRegPG_Registrator* reg,
                                             qel_kst_tak_FaceRegPG_RegParam* param,
                                             const qel_kst_tak_Mvec6F32* model, int32_t r,
                                             int32_t count, int32_t* const* hypotheses) {
  if (module == nullptr || reg == nullptr || param == nullptr || model == nullptr || r < 0 ||
      r > 16)
    return QEL_ERROR_PARAM;
  if (reg->count != kPoints || reg->templates == nullptr) return QEL_ERROR_STATE;
  auto* areas =
      qel::heapArrayAlloc<qel_kst_tak_FaceRegPG_MatchingResultArea2>(module->heap, kPoints);
  if (areas == nullptr) return QEL_ERROR_MALLOC;
  // All the areas are constructed up front, so the common clean-up below is valid whichever group
  // failed or was not reached.
  for (int32_t i = 0; i < kPoints; ++i)
    qel_kst_tak_construct_FaceRegPG_MatchingResultArea2(&areas[i], module->heap);
  QelResult code = qel_kst_tak_FaceRegPG_Module_matchEye(module, reg, param, model,
                                                         qel::kPgFirstEye, kEyeMargins, r, areas);
  if (code == QEL_OK)
    code |= qel_kst_tak_FaceRegPG_Module_matchEye(module, reg, param, model, qel::kPgSecondEye,
                                                  kEyeMargins, r, areas);
  if (code == QEL_OK) {
    // A count of -1 or a missing array selects the plain search in the other branch.
    if (count >= 1 && hypotheses != nullptr)
      code |= qel_kst_tak_FaceRegPG_Module_matchMouth(module, reg, param, model, qel::kPgMouth,
                                                      kMouthMargins, r, count, hypotheses,
                                                      module->topologyWeight, areas);
    else
      code |= qel_kst_tak_FaceRegPG_Module_matchEye(module, reg, param, model, qel::kPgMouth,
                                                    kMouthMargins, r, areas);
  }
  for (int32_t i = 0; i < kPoints; ++i)
    qel_kst_tak_destruct_FaceRegPG_MatchingResultArea2(&areas[i]);
  qel::heapArrayFree(module->heap, areas);
  return code;
}

// Bad arguments or a bad state return before anything in result changes; later outcomes are also
// stored in result->error. The models are replaced one by one as the passes succeed, so a caller
// must check the code before using them.
QelResult qel_kst_tak_FaceRegPG_Module_doRegistration(qel_kst_tak_FaceRegPG_Module* module,
                                                      qel_kst_tak_FaceRegPG_RegResult* result) {
  if (module == nullptr || result == nullptr) return QEL_ERROR_PARAM;
  if (module->frame == nullptr || !rectUsable(module->box)) return QEL_ERROR_STATE;
  if (module->sqrtTable == nullptr || module->registrator30.count != kPoints ||
      module->registrator60.count != kPoints || result->param1.records == nullptr ||
      result->param2.records == nullptr || result->param1.offsets == nullptr ||
      result->param2.offsets == nullptr || module->activeList == nullptr)
    return QEL_ERROR_STATE;
  qel_kst_tak_Heap* heap = module->heap;
  // 1. The work block (the heap may be too small for it: that is a result,
  // not a crash).
  auto* work = qel::heapArrayAlloc<PgWork>(heap, 1);
  if (work == nullptr) {
    result->error = QEL_ERROR_MALLOC;
    return QEL_ERROR_MALLOC;
  }
  QelResult code = qel_kst_tak_construct_Image(&work->crop, heap);
  code |= qel_kst_tak_construct_FaceFinderImage32(&work->integral, heap);
  const qel_kst_tak_Image* frame = module->frame;
  const RectInt32& box = module->box;

  // The initial model leaves the direction out. A box 120 pixels wide gives a = (120 << 15) / 30 =
  // 131072, which is 4 frame pixels per crop pixel.
  if (code == QEL_OK) {
    // 2. The face box onto 30 x 30 pixels, upright.
    const qel_kst_tak_Mvec6F32 initial = {
        static_cast<int32_t>((int64_t{box.right - box.left} << 15) / kCrop1),
        0,
        static_cast<int32_t>(int64_t{box.left} * 32768),
        0,
        static_cast<int32_t>((int64_t{box.bottom - box.top} << 15) / kCrop1),
        static_cast<int32_t>(int64_t{box.top} * 32768)};
    // 3. The face against the average face; its result is not checked (a
    // failed measurement leaves the identity).
    qel_kst_tak_FaceRegPG_MvecDetect* det = &work->detector;
    qel_kst_tak_construct_FaceRegPG_MvecDetect(det, heap);
    qel_kst_tak_FaceRegPG_MvecDetect_setAvgFaceState(det);
    // The initial model is scaled for 30 x 30 pixels, so the face is clipped only into a detector
    // image of just that size.
    if (det->inputImages != nullptr && det->inputImages[0].plane0 != nullptr &&
        det->inputImages[0].width == kCrop1 && det->inputImages[0].height == kCrop1 &&
        measurableFormat(frame->format))
      qel_kst_tak_FaceRegSG_clipFace(&det->inputImages[0], frame, &initial);
    qel_kst_tak_FaceRegPG_MvecDetect_detectMvec(det, nullptr, nullptr);
    qel_kst_tak_Mvec6F32 face;
    // The measured correction is in crop pixels, so it is the right-hand factor: it applies first,
    // and the initial model then takes the point to the frame. This has to happen before the
    // detector is ended.
    qel_kst_tak_Mvec6F32_mult(&face, &initial, &det->resultMvec);
    qel_kst_tak_FaceRegPG_MvecDetect_end(det);
    // Switches hasFaceModel on, so from here both passes, and the getters later on, work from the
    // measured model instead of the box.
    qel_kst_tak_FaceRegPG_Module_setFaceMvec(module, frame, &face);
  }

  qel_kst_tak_FaceRegPG_RegParam* p1 = &result->param1;
  qel_kst_tak_FaceRegPG_RegParam* p2 = &result->param2;
  // 4. Pass 1: 30 x 30.
  if (code == QEL_OK) {
    code |= qel_kst_tak_Image_init(&work->crop, kCrop1, kCrop1, nullptr, QEL_FORMAT_UINT8);
    if (code == QEL_OK) code |= qel_kst_tak_FaceFinderImage32_init(&work->integral, kCrop1, kCrop1);
  }
  if (code == QEL_OK) {
    qel_kst_tak_Mvec6F32 cropModel = module->faceModel;
    if (!module->hasFaceModel)
      code |= qel_kst_tak_FaceRegPG_calcFaceCropParam(box.left, box.top, box.right - box.left,
                                                      kCrop1, &cropModel, module->direction);
    if (code == QEL_OK)
      code |= qel_kst_tak_FaceRegPG_cropImage2(&work->crop, &work->integral, frame, &cropModel,
                                               module->cropInterpolation[0]);
  }
  if (code == QEL_OK) {
    // The first pass starts without any stretch; the search after the matching may set one.
    result->aspect1 = identity();
    code |= qel_kst_tak_FaceRegPG_RegParam_setParameter(p1, &module->registrator30, &work->crop,
                                                        &work->integral, module->activeList, 1);
  }
  if (code == QEL_OK)
    code |= qel_kst_tak_FaceRegPG_Module_match(module, &module->registrator30, p1, &result->aspect1,
                                               module->matchRadius[0], module->hypothesisCount[0],
                                               module->hypotheses[0]);
  if (code == QEL_OK && module->aspectSearch[0]) {
    int32_t error = 0;
    code |= qel_kst_tak_FaceRegPG_Registrator_aspectRegistration(
        &module->registrator30, p1, &result->model1, &result->aspect1, &error);
  }
  if (code == QEL_OK) {
    // The solver takes the aspect as input, so the aspect must have its final translation before
    // model1 is computed.
    recentre(&result->aspect1, &module->registrator30);
    code |= qel_kst_tak_FaceRegPG_Registrator_solveWithLSM4(&module->registrator30, p1,
                                                            &result->aspect1, &result->model1);
  }
  // 5. Pass 2: 60 x 60, placed by the first result.
  qel_kst_tak_Mvec6F32 T = translationDoubled(result->model1);
  if (code == QEL_OK) {
    code |= qel_kst_tak_Image_init(&work->crop, kCrop2, kCrop2, nullptr, QEL_FORMAT_UINT8);
    if (code == QEL_OK) code |= qel_kst_tak_FaceFinderImage32_init(&work->integral, kCrop2, kCrop2);
  }
  if (code == QEL_OK) {
    qel_kst_tak_Mvec6F32 base, cropModel;
    code |= baseModel60(module, &base);
    // The second crop is sampled through the first result, so that the second pass has only the
    // remaining error to measure.
    code |= qel_kst_tak_Mvec6F32_mult(&cropModel, &base, &T);
    if (code == QEL_OK)
      code |= qel_kst_tak_FaceRegPG_cropImage2(&work->crop, &work->integral, frame, &cropModel,
                                               module->cropInterpolation[1]);
  }
  if (code == QEL_OK)
    code |= qel_kst_tak_FaceRegPG_RegParam_setParameter(p2, &module->registrator60, &work->crop,
                                                        &work->integral, module->activeList, 1);
  if (code == QEL_OK) {
    // The stretch carries over as the starting aspect of this pass, its translation brought to the
    // 60 grid.
    result->aspect2 = translationDoubled(result->aspect1);
    // Offsets are lengths on the grid too: 32, half a pixel in the first pass, becomes 64, one
    // pixel, in the second.
    for (int32_t i = 0; i < 2 * kPoints; ++i) p2->offsets[i] = clamp32(2 * int64_t{p1->offsets[i]});
    const int32_t count2 = module->hypothesisCount[1];
    code |= qel_kst_tak_FaceRegPG_Module_match(module, &module->registrator60, p2, &result->aspect2,
                                               module->matchRadius[1], count2,
                                               count2 > 0 ? module->hypotheses[1] : nullptr);
  }
  if (code == QEL_OK) {
    // Replaces the doubled translation with one computed from the 60-grid point, after the
    // matching and before the solve.
    recentre(&result->aspect2, &module->registrator60);
    code |= qel_kst_tak_FaceRegPG_Registrator_solveWithLSM4(&module->registrator60, p2,
                                                            &result->aspect2, &result->model2);
    // The solved model is relative to a crop already placed by T. Folding T in lets the getters
    // use base x model2 without knowing T. The separate variable keeps the output apart from the
    // inputs of the product.
    qel_kst_tak_Mvec6F32 composed;
    code |= qel_kst_tak_Mvec6F32_mult(&composed, &T, &result->model2);
    result->model2 = composed;
  }
  // 6. Release.
  qel_kst_tak_destruct_FaceFinderImage32(&work->integral);
  // The image and the integral images live inside the work block, so their own memory is given up
  // before the block is freed.
  qel_kst_tak_Image_init(&work->crop, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel::heapArrayFree(heap, work);
  result->error = code;
  return code;
}

// The base is not stored in the result but rebuilt from the module. A setFace or setFaceMvec made
// after the registration would pair the old model2 with a new face's base.
QelResult qel_kst_tak_FaceRegPG_Module_outputMvec(const qel_kst_tak_FaceRegPG_Module* module,
                                                  const qel_kst_tak_FaceRegPG_RegResult* result,
                                                  qel_kst_tak_Mvec6F32* out) {
  if (module == nullptr || result == nullptr || out == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_Mvec6F32 base;
  const QelResult code = baseModel60(module, &base);
  return code | qel_kst_tak_Mvec6F32_mult(out, &base, &result->model2);
}

QelResult qel_kst_tak_FaceRegPG_Module_getPoints(const qel_kst_tak_FaceRegPG_Module* module,
                                                 const qel_kst_tak_FaceRegPG_RegResult* result,
                                                 qel_kst_tak_FaceRegCoords* out) {
  if (module == nullptr || result == nullptr || out == nullptr) return QEL_ERROR_PARAM;
  // Cleared first, so a state error gives all zeros, and so do entries beyond the points of this
  // model.
  std::memset(out, 0, sizeof(*out));
  if (module->registrator60.count != kPoints) return QEL_ERROR_STATE;
  qel_kst_tak_Mvec6F32 P;
  QelResult code = qel_kst_tak_FaceRegPG_Module_outputMvec(module, result, &P);
  const qel_kst_tak_Mvec6F32 id = identity();
  for (int32_t i = 0; i < kPoints; ++i) {
    int32_t x = 0, y = 0;
    // The identity gives the point in whole pixels of the 60 x 60 crop with the offsets of the
    // second pass; P then takes it to the frame.
    code |= qel_kst_tak_FaceRegPG_Registrator_getPntI(&module->registrator60, i, &id,
                                                      result->param2.offsets, &x, &y);
    // Adding 16384, half a pixel, before the shift rounds to the nearest pixel: with P.a = 65536,
    // x = 10, no y part and P.c = 16384 the place is 20.5 and the result 21.
    out->points[i].x = clamp32((int64_t{P.a} * x + int64_t{P.b} * y + P.c + 16384) >> 15);
    out->points[i].y = clamp32((int64_t{P.d} * x + int64_t{P.e} * y + P.f + 16384) >> 15);
  }
  return code;
}

// ---- Result record ------------------------------------------------------------

QelResult qel_kst_tak_construct_FaceRegPG_RegResult(qel_kst_tak_FaceRegPG_RegResult* result,
                                                    qel_kst_tak_Heap* heap) {
  if (result == nullptr) return QEL_ERROR_PARAM;
  QelResult code = qel_kst_tak_construct_FaceRegPG_RegParam(&result->param1, heap);
  code |= qel_kst_tak_construct_FaceRegPG_RegParam(&result->param2, heap);
  // Identity models make outputMvec return the base alone until a registration has run.
  result->model1 = result->model2 = result->aspect1 = result->aspect2 = identity();
  result->error = QEL_OK;
  result->heap = heap;
  return code;
}

QelResult qel_kst_tak_destruct_FaceRegPG_RegResult(qel_kst_tak_FaceRegPG_RegResult* result) {
  if (result == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_destruct_FaceRegPG_RegParam(&result->param1);
  qel_kst_tak_destruct_FaceRegPG_RegParam(&result->param2);
  return QEL_OK;
}

// Needs the module's templates loaded, because the two parameter blocks are set up from its
// registrators.
QelResult qel_kst_tak_FaceRegPG_RegResult_init(qel_kst_tak_FaceRegPG_RegResult* result,
                                               const qel_kst_tak_FaceRegPG_Module* module) {
  if (result == nullptr || module == nullptr) return QEL_ERROR_PARAM;
  QelResult code = qel_kst_tak_FaceRegPG_RegParam_init(&result->param1, &module->registrator30, 1);
  code |= qel_kst_tak_FaceRegPG_RegParam_init(&result->param2, &module->registrator60, 1);
  return code;
}

// ---- Instance -----------------------------------------------------------------

QelResult qel_kst_tak_construct_FaceRegPG(qel_kst_tak_FaceRegPG* pg, qel_kst_tak_Heap* heap) {
  if (pg == nullptr || heap == nullptr) return QEL_ERROR_PARAM;
  pg->heap = heap;
  QelResult code = qel_kst_tak_construct_FaceRegPG_RegResult(&pg->result, heap);
  // Runs even if the result record failed, so that destruct finds both parts constructed.
  code |= qel_kst_tak_construct_FaceRegPG_Module(&pg->module, heap);
  return code;
}

QelResult qel_kst_tak_destruct_FaceRegPG(qel_kst_tak_FaceRegPG* pg) {
  if (pg == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_destruct_FaceRegPG_RegResult(&pg->result);
  qel_kst_tak_destruct_FaceRegPG_Module(&pg->module);
  return QEL_OK;
}

// Templates come first, then the parameters, then the result records, which are set up from the
// loaded registrators. All three steps run even if one fails; process checks the state again
// before it works.
QelResult qel_kst_tak_FaceRegPG_init(qel_kst_tak_FaceRegPG* pg) {
  if (pg == nullptr) return QEL_ERROR_PARAM;
  QelResult code = qel_kst_tak_FaceRegPG_Module_init(&pg->module);
  code |= qel_kst_tak_FaceRegPG_Module_setDefaultParameters(&pg->module);
  code |= qel_kst_tak_FaceRegPG_RegResult_init(&pg->result, &pg->module);
  return code;
}

QelResult qel_kst_tak_FaceRegPG_process(qel_kst_tak_FaceRegPG* pg, const qel_kst_tak_Image* frame,
                                        const RectInt32* rect, int32_t direction) {
  if (pg == nullptr || frame == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  // A rejected box returns before setFace, so the getters go on describing the previous face.
  if (!rectUsable(*rect)) return QEL_ERROR_PARAM;
  if (pg->module.sqrtTable == nullptr || pg->result.param1.records == nullptr)
    return QEL_ERROR_STATE;
  QelResult code = qel_kst_tak_FaceRegPG_Module_setFace(&pg->module, frame, rect, direction);
  if (code != QEL_OK) return code;
  return qel_kst_tak_FaceRegPG_Module_doRegistration(&pg->module, &pg->result);
}

QelResult qel_kst_tak_FaceRegPG_getCoords(qel_kst_tak_FaceRegPG* pg,
                                          qel_kst_tak_FaceRegCoords* coords) {
  if (pg == nullptr || coords == nullptr) return QEL_ERROR_PARAM;
  // The points are built in a heap buffer, so coords stays untouched when there is no room for it.
  auto* buffer = qel::heapArrayAlloc<qel_kst_tak_FaceRegCoords>(pg->heap, 1);
  if (buffer == nullptr) return QEL_ERROR_MALLOC;
  qel_kst_tak_FaceRegPG_Module_getPoints(&pg->module, &pg->result, buffer);
  std::memcpy(coords, buffer, sizeof(*coords));
  qel::heapArrayFree(pg->heap, buffer);
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_getMvec(qel_kst_tak_FaceRegPG* pg, qel_kst_tak_Mvec6F32* mvec) {
  if (pg == nullptr || mvec == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_Mvec6F32 m;
  // This model counts in pixels of the 60 x 60 face. Multiplying the linear part by the side makes
  // 1.0 the full side: 3 frame pixels per step become 180 per unit when the side is 60. The
  // translation is where the corner lands and does not scale.
  const QelResult code = qel_kst_tak_FaceRegPG_Module_outputMvec(&pg->module, &pg->result, &m);
  *mvec = {clamp32(int64_t{m.a} * QEL_FACE_REG_ALIGNED_SIZE),
           clamp32(int64_t{m.b} * QEL_FACE_REG_ALIGNED_SIZE),
           m.c,
           clamp32(int64_t{m.d} * QEL_FACE_REG_ALIGNED_SIZE),
           clamp32(int64_t{m.e} * QEL_FACE_REG_ALIGNED_SIZE),
           m.f};
  return code;
}

QelResult qel_kst_tak_FaceRegPG_getAlignedFace(qel_kst_tak_FaceRegPG* pg,
                                               const qel_kst_tak_Image* frame,
                                               qel_kst_tak_Image* alignedFace) {
  if (pg == nullptr || frame == nullptr || alignedFace == nullptr) return QEL_ERROR_PARAM;
  // The sizes are used as divisors below, so neither may be zero.
  if (alignedFace->width < 1 || alignedFace->height < 1) return QEL_ERROR_PARAM;
  qel_kst_tak_Mvec6F32 m;
  qel_kst_tak_FaceRegPG_getMvec(pg, &m);
  m.a /= alignedFace->width;
  m.b /= alignedFace->width;
  m.d /= alignedFace->height;
  m.e /= alignedFace->height;
  return qel_kst_tak_FaceRegPG_cropImage(alignedFace, frame, &m, QEL_PG_CROP_NEAREST);
}

int32_t qel_kst_tak_FaceRegPG_getBufferSize(void) {
  // An upper bound that adds what init keeps, one full registration and the buffer of getCoords,
  // although that buffer is not held while a registration runs. The instance record itself is not
  // included.
  return qel::clampBufferSize(persistentBytes() + processBytes() +
                              qel::heapBlockBytes(sizeof(qel_kst_tak_FaceRegCoords)));
}
