/*
 * Fits a motion model to a face by mapping template points into an image, searching around the
 * mapped positions and solving for the model that best explains the matches. The registrator holds
 * the fixed side (points and one template per point), while a RegParam holds the state of one
 * measurement: image, active point list, per-point offsets and match records. The searches write
 * the records, and the fit, the error measure and the aspect search read them back, so a search
 * must come before a solve. Set up the registrator first, then init the RegParam from it, because
 * its arrays are sized by the registrator's point count. Result codes of successive steps are
 * OR-ed together in several places, so a returned code may combine more than one failure.
 */
#include "face/register/FaceRegPGRegistrator.h"

#include <cstdint>

#include "align/Lsm.h"
#include "face/register/FaceRegPGTemplateData.h"
#include "runtime/FixedPoint.h"
#include "runtime/HeapBlocks.h"

namespace {

// Upper limit on the point count that Registrator_set accepts.
constexpr int32_t kMaxPoints = 1024;
constexpr int32_t kMaxFollowers3 = 32;  // followers of the plain-grid search

// Saturates instead of wrapping, so a point mapped far outside the image keeps its direction and
// does not reappear at a plausible position.
int32_t clamp32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

int64_t clampMagnitude(int64_t v, int64_t limit) {
  return v > limit ? limit : (v < -limit ? -limit : v);
}

// A constructed or cleared registrator has count -1, so every index fails here until a set
// succeeds.
bool validPoint(const qel_kst_tak_FaceRegPG_Registrator* reg, int32_t i) {
  return reg != nullptr && reg->points != nullptr && i >= 0 && i < reg->count;
}

// Point i through the model in Q6.  Large translations (c of 32 pixels and
// more) take the form that keeps the products small and truncates; the
// products are 64-bit here, so both forms give their value for any model.
void mapPoint(const qel_kst_tak_FaceRegPG_Registrator* reg, int32_t i,
              const qel_kst_tak_Mvec6F32* m, const int32_t* offsets, int32_t* x, int32_t* y) {
  // Points and offsets are in Q6 pixels; the offset is added before the model, so it is rotated
  // and scaled along with the point.
  int64_t X = reg->points[2 * i], Y = reg->points[2 * i + 1];
  if (offsets != nullptr) {
    X += offsets[2 * i];
    Y += offsets[2 * i + 1];
  }
  // The linear coefficients and translations are Q15. With a = 32768, b = 0, c = 0 and X = 640 (10
  // pixels) the second form gives 640 again. With c = 1048576 the first form gives (1048576 +
  // 327680) >> 9 = 2688, which is 42 pixels. The choice looks at c alone and applies to both
  // coordinates.
  if (m->c >= 1048576) {
    *x = clamp32((int64_t{m->c} + ((m->a * X + m->b * Y) >> 6)) >> 9);
    *y = clamp32((((m->d * X + m->e * Y) >> 6) + m->f) >> 9);
  } else {
    *x = clamp32(((int64_t{m->c} << 6) + m->a * X + m->b * Y + 16384) >> 15);
    *y = clamp32(((int64_t{m->f} << 6) + m->d * X + m->e * Y + 16384) >> 15);
  }
}

// Whole-pixel version of mapPoint, rounding to the nearest pixel with halves going up: a Q6 value
// of 95 gives 1 and 96 gives 2.
void mapPointI(const qel_kst_tak_FaceRegPG_Registrator* reg, int32_t i,
               const qel_kst_tak_Mvec6F32* m, const int32_t* offsets, int32_t* x, int32_t* y) {
  int32_t qx, qy;
  mapPoint(reg, i, m, offsets, &qx, &qy);
  *x = clamp32((int64_t{qx} + 32) >> 6);
  *y = clamp32((int64_t{qy} + 32) >> 6);
}

// activeCount is -1 before init and after clear, and 0 for an initialized but empty list, which
// counts as ready.
bool paramReady(const qel_kst_tak_FaceRegPG_RegParam* p) {
  return p != nullptr && p->records != nullptr && p->list != nullptr && p->activeCount >= 0;
}

// The fit's weight of a residual: 2^31 / max(r, 1), at most 2^31 - 1 so that
// it stays a positive int32 (a perfect match gets the largest weight).
int32_t residualWeight(uint32_t r) {
  // A residual of 2 gives 2^30. Residuals 0 and 1 both give 2^31, which the next line caps. A
  // residual of 0xFFFFFFFF, stored as -1 in a signed record, gives 0, so such a point has no pull
  // on the fit.
  const uint64_t w = (uint64_t{1} << 31) / (r > 1 ? r : 1);
  return w > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(w);
}

// Counts entries up to the first negative one. Reading stops after limit + 1 entries, and a return
// of limit + 1 tells the caller that the list has no terminator within the limit. A null list
// means a leader without followers.
int32_t followerCount(const int32_t* followers, int32_t limit) {
  int32_t n = 0;
  if (followers == nullptr) return 0;
  while (n <= limit && followers[n] >= 0) ++n;
  return n;
}

// A position outside the grid has no cell and is charged QEL_PG_RESIDUAL_NONE, so the sum can
// still be formed.
uint32_t cellResidual(const qel_kst_tak_FaceRegPG_MatchingCell* c) {
  return c == nullptr ? QEL_PG_RESIDUAL_NONE : c->residual;
}

}  // namespace

// ---- Registrator --------------------------------------------------------------

QelResult qel_kst_tak_FaceRegPG_TemplateData_set(qel_kst_tak_FaceRegPG_Registrator* reg,
                                                 int32_t cropSize) {
  if (reg == nullptr) return QEL_ERROR_PARAM;
  const qel::PgTemplateSet* set = nullptr;
  // Only crop sizes 30 and 60 have built-in templates; any other size is refused before the
  // registrator is touched, so its previous contents survive.
  if (cropSize == 30) set = &qel::pgTemplates30;
  if (cropSize == 60) set = &qel::pgTemplates60;
  if (set == nullptr) return QEL_ERROR_UNSUPPORTED;
  return qel_kst_tak_FaceRegPG_Registrator_set(reg, qel::kPgPointNum, set->points, set->widths,
                                               set->heights, set->offsets, set->values);
}

// Must run before set or clear, since both read the templates pointer and the heap stored here.
QelResult qel_kst_tak_construct_FaceRegPG_Registrator(qel_kst_tak_FaceRegPG_Registrator* reg,
                                                      qel_kst_tak_Heap* heap) {
  if (reg == nullptr) return QEL_ERROR_PARAM;
  reg->count = -1;
  reg->points = nullptr;
  reg->templates = nullptr;
  reg->heap = heap;
  return QEL_OK;
}

QelResult qel_kst_tak_destruct_FaceRegPG_Registrator(qel_kst_tak_FaceRegPG_Registrator* reg) {
  return qel_kst_tak_FaceRegPG_Registrator_clear(reg);
}

QelResult qel_kst_tak_FaceRegPG_Registrator_clear(qel_kst_tak_FaceRegPG_Registrator* reg) {
  if (reg == nullptr) return QEL_ERROR_PARAM;
  if (reg->templates != nullptr) {
    // The templates are destructed while count still holds their number, and before the array
    // containing them is freed.
    for (int32_t i = 0; i < reg->count; ++i)
      qel_kst_tak_destruct_FaceRegPG_Template(&reg->templates[i]);
  }
  const QelResult code = qel::heapArrayFree(reg->heap, reg->templates);
  reg->count = -1;
  // The point table is borrowed, so it is only forgotten here and not freed.
  reg->points = nullptr;
  return code;
}

QelResult qel_kst_tak_FaceRegPG_Registrator_set(qel_kst_tak_FaceRegPG_Registrator* reg,
                                                int32_t count, const int32_t* points,
                                                const int32_t* widths, const int32_t* heights,
                                                const int32_t* offsets, const int32_t* values) {
  if (reg == nullptr) return QEL_ERROR_PARAM;
  // The old contents go first, so a call rejected by the checks below leaves the registrator
  // empty, not in its earlier state.
  QelResult code = qel_kst_tak_FaceRegPG_Registrator_clear(reg);
  if (count < 1) return code | QEL_ERROR_STATE;
  if (count > kMaxPoints || points == nullptr || widths == nullptr || heights == nullptr ||
      offsets == nullptr || values == nullptr)
    return code | QEL_ERROR_PARAM;
  reg->templates = qel::heapArrayAlloc<qel_kst_tak_FaceRegPG_Template>(reg->heap, count);
  if (reg->templates == nullptr) return code | QEL_ERROR_MALLOC;
  for (int32_t i = 0; i < count; ++i) {
    // Every template is constructed even when an earlier one failed to set, so a later clear can
    // destruct the whole array. The failure is kept in code.
    qel_kst_tak_construct_FaceRegPG_Template(&reg->templates[i], reg->heap);
    // offsets[i] is the index in the shared values array at which the values of template i begin.
    code |= qel_kst_tak_FaceRegPG_Template_set(&reg->templates[i], widths[i], heights[i],
                                               values + offsets[i]);
  }
  reg->count = count;
  // The pointer is kept, not a copy, so the caller's point table must outlive its use by this
  // registrator.
  reg->points = points;
  return code;
}

// Hands the tables to the templates that exist now. Registrator_set builds new templates, so the
// tables have to be given again after each set.
QelResult qel_kst_tak_FaceRegPG_Registrator_setSqrtTable(qel_kst_tak_FaceRegPG_Registrator* reg,
                                                         const int32_t* sqrtTable,
                                                         const int32_t* secondTable) {
  if (reg == nullptr) return QEL_ERROR_PARAM;
  if (reg->templates == nullptr || reg->count < 1) return QEL_ERROR_STATE;
  for (int32_t i = 0; i < reg->count; ++i)
    qel_kst_tak_FaceRegPG_Template_setSqrtTable(&reg->templates[i], sqrtTable, secondTable);
  return QEL_OK;
}

// Gives the mapped point in Q6 pixels; getPntI gives the same point rounded to whole pixels.
QelResult qel_kst_tak_FaceRegPG_Registrator_getPnt(const qel_kst_tak_FaceRegPG_Registrator* reg,
                                                   int32_t i, const qel_kst_tak_Mvec6F32* model,
                                                   const int32_t* offsets, int32_t* x, int32_t* y) {
  if (model == nullptr || x == nullptr || y == nullptr || !validPoint(reg, i))
    return QEL_ERROR_PARAM;
  mapPoint(reg, i, model, offsets, x, y);
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_Registrator_getPntI(const qel_kst_tak_FaceRegPG_Registrator* reg,
                                                    int32_t i, const qel_kst_tak_Mvec6F32* model,
                                                    const int32_t* offsets, int32_t* x,
                                                    int32_t* y) {
  if (model == nullptr || x == nullptr || y == nullptr || !validPoint(reg, i))
    return QEL_ERROR_PARAM;
  mapPointI(reg, i, model, offsets, x, y);
  return QEL_OK;
}

// Moves a leader and its followers together over a (2rx + 1) x (2ry + 1) window and keeps the
// shift with the smallest summed residual. The residuals come from precomputed areas, which are
// indexed by point number and not by position in the follower list. With rx = ry = 2 this tries 25
// shifts.
QelResult qel_kst_tak_FaceRegPG_Registrator_matching4(
    const qel_kst_tak_FaceRegPG_Registrator* reg, qel_kst_tak_FaceRegPG_RegParam* param,
    const qel_kst_tak_Mvec6F32* model, int32_t leader, const int32_t* followers, int32_t rx,
    int32_t ry, const qel_kst_tak_FaceRegPG_MatchingResultArea2* areas, uint32_t* cost) {
  if (reg == nullptr || model == nullptr || areas == nullptr || cost == nullptr ||
      !validPoint(reg, leader))
    return QEL_ERROR_PARAM;
  // Equal counts make an index that is valid for the registrator valid for the records too.
  if (!paramReady(param) || param->count != reg->count) return QEL_ERROR_STATE;
  const int32_t n = followerCount(followers, reg->count);
  // followerCount returns one more than the limit for an unterminated list, which is rejected here
  // before the entries are used.
  if (n > reg->count) return QEL_ERROR_PARAM;
  for (int32_t k = 0; k < n; ++k)
    if (!validPoint(reg, followers[k])) return QEL_ERROR_PARAM;

  qel_kst_tak_FaceRegPG_MatchRecord* rec = param->records;
  mapPointI(reg, leader, model, param->offsets, &rec[leader].predictedX, &rec[leader].predictedY);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t p = followers[k];
    mapPointI(reg, p, model, param->offsets, &rec[p].predictedX, &rec[p].predictedY);
  }
  // Per follower: its prediction and the best cell seen (x, y, residual).
  int32_t* scratch = nullptr;
  if (n > 0) {
    scratch = qel::heapArrayAlloc<int32_t>(param->heap, int64_t{5} * n);
    if (scratch == nullptr) return QEL_ERROR_MALLOC;
  }
  // True only for a negative range, which leaves no shift to try. The predictions have been
  // written by now, but the matches have not.
  if (-ry > ry || -rx > rx) {
    *cost = 0xFFFFFFFFu;
    return qel::heapArrayFree(param->heap, scratch);
  }
  for (int32_t k = 0; k < n; ++k) {
    scratch[5 * k] = rec[followers[k]].predictedX;
    scratch[5 * k + 1] = rec[followers[k]].predictedY;
  }
  const int32_t lx = rec[leader].predictedX, ly = rec[leader].predictedY;
  // Totals in 64 bits: five residuals of up to 32 bits each must not wrap
  // into a small, winning total.
  uint64_t best = 0xFFFFFFFFu;
  // Rows run from top to bottom and columns from left to right; this order decides ties, because a
  // later shift must be strictly better to win.
  for (int32_t dy = -ry; dy <= ry; ++dy) {
    for (int32_t dx = -rx; dx <= rx; ++dx) {
      const qel_kst_tak_FaceRegPG_MatchingCell* lc =
          qel_kst_tak_FaceRegPG_MatchingResultArea2_cell(&areas[leader], lx + dx, ly + dy);
      uint64_t total = cellResidual(lc);
      for (int32_t k = 0; k < n; ++k) {
        const qel_kst_tak_FaceRegPG_MatchingCell* c =
            qel_kst_tak_FaceRegPG_MatchingResultArea2_cell(
                &areas[followers[k]], scratch[5 * k] + dx, scratch[5 * k + 1] + dy);
        total += cellResidual(c);
      }
      // A total of 0xFFFFFFFF or more never wins. If no shift does better, the records keep their
      // earlier matches and cost comes back as 0xFFFFFFFF.
      if (total < best) {
        best = total;
        // The leader is matched at the shifted grid position itself, whereas each follower takes
        // the candidate position stored in its cell and may therefore deviate from the common
        // shift.
        rec[leader].matchedX = lx + dx;
        rec[leader].matchedY = ly + dy;
        rec[leader].residual = static_cast<int32_t>(cellResidual(lc));
        for (int32_t k = 0; k < n; ++k) {
          const qel_kst_tak_FaceRegPG_MatchingCell* c =
              qel_kst_tak_FaceRegPG_MatchingResultArea2_cell(
                  &areas[followers[k]], scratch[5 * k] + dx, scratch[5 * k + 1] + dy);
          qel_kst_tak_FaceRegPG_MatchRecord& f = rec[followers[k]];
          // A cell outside its grid has no candidate: the point stays put.
          f.matchedX = c != nullptr ? c->x : scratch[5 * k] + dx;
          f.matchedY = c != nullptr ? c->y : scratch[5 * k + 1] + dy;
          f.residual = static_cast<int32_t>(cellResidual(c));
        }
      }
    }
  }
  *cost = static_cast<uint32_t>(best);
  return qel::heapArrayFree(param->heap, scratch);
}

// Fits the model that carries the points, as already placed by the given model, onto their
// matches. The result is thus a correction to apply after that model: the full mapping is out
// times model, as aspectRegistration composes it. With the identity as input, the fit is the full
// mapping.
QelResult qel_kst_tak_FaceRegPG_Registrator_solveWithLSM4(
    const qel_kst_tak_FaceRegPG_Registrator* reg, const qel_kst_tak_FaceRegPG_RegParam* param,
    const qel_kst_tak_Mvec6F32* model, qel_kst_tak_Mvec6F32* out) {
  if (reg == nullptr || model == nullptr || out == nullptr || reg->points == nullptr)
    return QEL_ERROR_PARAM;
  if (!paramReady(param)) return QEL_ERROR_STATE;
  qel_kst_tak_Lsm4 state;
  qel_kst_tak_Lsm4_init(&state);
  for (int32_t k = 0; k < param->activeCount; ++k) {
    const int32_t i = param->list[k];
    // Entries that do not fit the registrator or the records are skipped here, whereas
    // Registrator_matching reports them as an error.
    if (!validPoint(reg, i) || i >= param->count) continue;
    int32_t px, py;
    mapPointI(reg, i, model, param->offsets, &px, &py);
    const qel_kst_tak_FaceRegPG_MatchRecord& r = param->records[i];
    // Both sides are whole pixels, and the weight falls as the residual grows, so well-matched
    // points dominate the fit.
    qel_kst_tak_Lsm4_add(&state, px, py, residualWeight(static_cast<uint32_t>(r.residual)),
                         r.matchedX, r.matchedY);
  }
  qel_kst_tak_Lsm4_solve(&state, out);
  return QEL_OK;
}

// Sums the squared distances between mapped points and matches, without residual weights. The
// result saturates at INT32_MAX, and 0 stands both for a perfect fit and for unusable arguments.
int32_t qel_kst_tak_FaceRegPG_Registrator_calcTopologyError(
    const qel_kst_tak_FaceRegPG_Registrator* reg, const qel_kst_tak_FaceRegPG_RegParam* param,
    const qel_kst_tak_Mvec6F32* model) {
  if (reg == nullptr || model == nullptr || reg->points == nullptr || !paramReady(param)) return 0;
  int64_t sum = 0;
  for (int32_t k = 0; k < param->activeCount; ++k) {
    const int32_t i = param->list[k];
    if (!validPoint(reg, i) || i >= param->count) continue;
    int32_t X, Y;
    mapPoint(reg, i, model, param->offsets, &X, &Y);
    // Distances beyond 2^30 already saturate the sum; clamped, their
    // squares cannot overflow.
    const int64_t ex =
        clampMagnitude(64 * int64_t{param->records[i].matchedX} - X, int64_t{1} << 30);
    const int64_t ey =
        clampMagnitude(64 * int64_t{param->records[i].matchedY} - Y, int64_t{1} << 30);
    // The distances are in Q6, so a point one pixel off in x adds 64 * 64 >> 5 = 128, and one
    // pixel off in both directions adds 256. The shift applies per point, so squared distances
    // summing to less than 32 add nothing.
    sum += (ex * ex + ey * ey) >> 5;
    if (sum > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(sum);
}

// Greedy search for a stretch along the axes that lowers the topology error. Each trial stretch
// gets its own Lsm4 fit, so stretches are compared at their best placement. The full mapping is
// outModel times outAspect, and error belongs to that product.
QelResult qel_kst_tak_FaceRegPG_Registrator_aspectRegistration(
    const qel_kst_tak_FaceRegPG_Registrator* reg, const qel_kst_tak_FaceRegPG_RegParam* param,
    qel_kst_tak_Mvec6F32* outModel, qel_kst_tak_Mvec6F32* outAspect, int32_t* error) {
  if (reg == nullptr || outModel == nullptr || outAspect == nullptr || error == nullptr)
    return QEL_ERROR_PARAM;
  if (!paramReady(param)) return QEL_ERROR_STATE;
  // In Q15 these are factors of about 1.054 and 0.949 on the two axes, whose product is about 1. A
  // step therefore changes the axis ratio by 10/9 but hardly the area, and the two steps
  // practically undo each other.
  static const qel_kst_tak_Mvec6F32 kSteps[2] = {{34540, 0, 0, 0, 31086, 0},
                                                 {31086, 0, 0, 0, 34540, 0}};
  qel_kst_tak_Mvec6F32 A, M, MA;
  qel_kst_tak_Mvec6F32_setIdentity(&A);
  QelResult code = qel_kst_tak_FaceRegPG_Registrator_solveWithLSM4(reg, param, &A, &M);
  code |= qel_kst_tak_Mvec6F32_mult(&MA, &M, &A);
  // The unstretched fit sets the error that the first round has to beat.
  int32_t err = qel_kst_tak_FaceRegPG_Registrator_calcTopologyError(reg, param, &MA);
  // Each round multiplies the stretch by 1.054 at most; the error cannot
  // fall for ever, but a bound keeps a degenerate fit from looping long.
  for (int32_t round = 0; round < 64; ++round) {
    int32_t bestErr = INT32_MAX;
    bool have = false;
    qel_kst_tak_Mvec6F32 bestA{}, bestM{};
    for (int32_t k = 0; k < 2; ++k) {
      qel_kst_tak_Mvec6F32 A2, M2, M2A2;
      // The step is applied on top of the stretch reached so far, so rounds accumulate: two equal
      // steps give factors of about 1.111 and 0.9.
      code |= qel_kst_tak_Mvec6F32_mult(&A2, &kSteps[k], &A);
      code |= qel_kst_tak_FaceRegPG_Registrator_solveWithLSM4(reg, param, &A2, &M2);
      code |= qel_kst_tak_Mvec6F32_mult(&M2A2, &M2, &A2);
      const int32_t e = qel_kst_tak_FaceRegPG_Registrator_calcTopologyError(reg, param, &M2A2);
      // The first candidate is taken whatever its error, so bestA and bestM are filled even when
      // both errors saturate at INT32_MAX.
      if (!have || e < bestErr) {
        have = true;
        bestErr = e;
        bestA = A2;
        bestM = M2;
      }
    }
    // Stops as soon as neither direction is strictly better; an equal error also ends the search
    // and keeps the earlier, smaller stretch.
    if (!(bestErr < err)) break;
    err = bestErr;
    M = bestM;
    A = bestA;
  }
  *outModel = M;
  *outAspect = A;
  *error = err;
  return code;
}

// Searches each active point independently with its own template, within r pixels of its
// prediction in both directions. Unlike matching3 and matching4 it needs the image and its
// integral, not precomputed areas.
QelResult qel_kst_tak_FaceRegPG_Registrator_matching(const qel_kst_tak_FaceRegPG_Registrator* reg,
                                                     qel_kst_tak_FaceRegPG_RegParam* param,
                                                     const qel_kst_tak_Mvec6F32* model, int32_t r) {
  if (reg == nullptr || model == nullptr || reg->templates == nullptr) return QEL_ERROR_PARAM;
  if (!paramReady(param) || param->image == nullptr || param->integral == nullptr)
    return QEL_ERROR_STATE;
  for (int32_t k = 0; k < param->activeCount; ++k) {
    const int32_t i = param->list[k];
    if (!validPoint(reg, i) || i >= param->count) return QEL_ERROR_PARAM;
    int32_t px, py;
    mapPointI(reg, i, model, param->offsets, &px, &py);
    const QelResult code = qel_kst_tak_FaceRegPG_Template_match(
        &reg->templates[i], param->image, param->integral, px, py, r, r, &param->records[i]);
    // The first failure ends the loop; points earlier in the list have already been given new
    // records.
    if (code != QEL_OK) return code;
  }
  return QEL_OK;
}

// Like matching4, but on plain areas: for each leader shift, every follower searches for its own
// minimum around its equally shifted prediction. margins holds two values per follower, in list
// order, which set how far it may stray from the leader's shift.
QelResult qel_kst_tak_FaceRegPG_Registrator_matching3(
    const qel_kst_tak_FaceRegPG_Registrator* reg, qel_kst_tak_FaceRegPG_RegParam* param,
    const qel_kst_tak_Mvec6F32* model, int32_t leader, const int32_t* followers, int32_t rx,
    int32_t ry, const int32_t* margins, const qel_kst_tak_FaceRegPG_MatchingResultArea* areas,
    uint32_t* cost) {
  if (reg == nullptr || model == nullptr || areas == nullptr || cost == nullptr ||
      !validPoint(reg, leader))
    return QEL_ERROR_PARAM;
  if (!paramReady(param) || param->count != reg->count) return QEL_ERROR_STATE;
  const int32_t n = followerCount(followers, reg->count);
  // The limit protects the fixed-size array of trial records below, which saves this search a heap
  // allocation.
  if (n > kMaxFollowers3 || (n > 0 && margins == nullptr)) return QEL_ERROR_PARAM;
  for (int32_t k = 0; k < n; ++k)
    if (!validPoint(reg, followers[k])) return QEL_ERROR_PARAM;
  qel_kst_tak_FaceRegPG_MatchRecord* rec = param->records;
  mapPointI(reg, leader, model, param->offsets, &rec[leader].predictedX, &rec[leader].predictedY);
  for (int32_t k = 0; k < n; ++k)
    mapPointI(reg, followers[k], model, param->offsets, &rec[followers[k]].predictedX,
              &rec[followers[k]].predictedY);
  uint64_t best = 0xFFFFFFFFu;
  for (int32_t dy = -ry; dy <= ry; ++dy) {
    for (int32_t dx = -rx; dx <= rx; ++dx) {
      uint32_t lr = 0;
      const int32_t lx = rec[leader].predictedX + dx, ly = rec[leader].predictedY + dy;
      // A shift that puts the leader outside its area is dropped entirely, whatever the followers
      // would have cost.
      if (qel_kst_tak_FaceRegPG_MatchingResultArea_get(&areas[leader], lx, ly, &lr) != QEL_OK)
        continue;
      uint64_t total = lr;
      qel_kst_tak_FaceRegPG_MatchRecord found[kMaxFollowers3];
      for (int32_t k = 0; k < n; ++k) {
        const qel_kst_tak_FaceRegPG_MatchRecord& p = rec[followers[k]];
        // Starting from the current record keeps the prediction and any field the area search does
        // not write.
        found[k] = p;
        qel_kst_tak_FaceRegPG_MatchingResultArea_getMin(&areas[followers[k]], p.predictedX + dx,
                                                        p.predictedY + dy, margins[2 * k],
                                                        margins[2 * k + 1], &found[k]);
        total += static_cast<uint32_t>(found[k].residual);
      }
      if (total < best) {
        best = total;
        rec[leader].matchedX = lx;
        rec[leader].matchedY = ly;
        rec[leader].residual = static_cast<int32_t>(lr);
        // Follower records are committed only for a winning shift, so losing trials leave no trace
        // in them.
        for (int32_t k = 0; k < n; ++k) rec[followers[k]] = found[k];
      }
    }
  }
  *cost = static_cast<uint32_t>(best);
  return QEL_OK;
}

// This call and the three after it touch no state and answer that the operation is unsupported.
QelResult qel_kst_tak_FaceRegPG_Registrator_matching2(void) {
  return QEL_ERROR_UNSUPPORTED;
}
QelResult qel_kst_tak_FaceRegPG_Registrator_matchingEachParts(void) {
  return QEL_ERROR_UNSUPPORTED;
}
QelResult qel_kst_tak_FaceRegPG_Registrator_filterPoints(void) {
  return QEL_ERROR_UNSUPPORTED;
}
QelResult qel_kst_tak_FaceRegPG_Registrator_getErrorStatistics(void) {
  return QEL_ERROR_UNSUPPORTED;
}

// ---- Point parameters ---------------------------------------------------------

QelResult qel_kst_tak_construct_FaceRegPG_RegParam(qel_kst_tak_FaceRegPG_RegParam* param,
                                                   qel_kst_tak_Heap* heap) {
  if (param == nullptr) return QEL_ERROR_PARAM;
  param->image = nullptr;
  param->integral = nullptr;
  param->list = nullptr;
  param->count = -1;
  param->activeCount = -1;
  param->offsets = nullptr;
  param->records = nullptr;
  param->heap = heap;
  return QEL_OK;
}

QelResult qel_kst_tak_destruct_FaceRegPG_RegParam(qel_kst_tak_FaceRegPG_RegParam* param) {
  return qel_kst_tak_FaceRegPG_RegParam_clear(param);
}

QelResult qel_kst_tak_FaceRegPG_RegParam_clear(qel_kst_tak_FaceRegPG_RegParam* param) {
  if (param == nullptr) return QEL_ERROR_PARAM;
  // Only the three arrays made by init are freed; the image and its integral belong to the caller.
  QelResult code = qel::heapArrayFree(param->heap, param->offsets);
  code |= qel::heapArrayFree(param->heap, param->records);
  code |= qel::heapArrayFree(param->heap, param->list);
  param->count = -1;
  param->activeCount = -1;
  (void)code;
  // The codes of the frees are deliberately dropped, so a non-null parameter always gives QEL_OK.
  return QEL_OK;
}

// Allocates the per-point arrays for the registrator's current count and starts with no active
// points. It has to be repeated when the registrator is given a different number of points, since
// the searches and setParameter check the counts.
QelResult qel_kst_tak_FaceRegPG_RegParam_init(qel_kst_tak_FaceRegPG_RegParam* param,
                                              const qel_kst_tak_FaceRegPG_Registrator* reg,
                                              int32_t withOffsets) {
  if (param == nullptr || reg == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_FaceRegPG_RegParam_clear(param);
  if (reg->count < 1) return QEL_ERROR_STATE;
  const int32_t n = reg->count;
  if (withOffsets) {
    param->offsets = qel::heapArrayAlloc<int32_t>(param->heap, int64_t{2} * n);
    if (param->offsets != nullptr)
      for (int32_t i = 0; i < 2 * n; ++i) param->offsets[i] = 0;
  }
  param->records = qel::heapArrayAlloc<qel_kst_tak_FaceRegPG_MatchRecord>(param->heap, n);
  // One entry more than the points, so that a list naming all of them still has room for its -1
  // terminator.
  param->list = qel::heapArrayAlloc<int32_t>(param->heap, int64_t{n} + 1);
  if ((withOffsets && param->offsets == nullptr) || param->records == nullptr ||
      param->list == nullptr) {
    // Initialization is all or nothing: if one array is missing, the others are released again.
    qel_kst_tak_FaceRegPG_RegParam_clear(param);
    return QEL_ERROR_MALLOC;
  }
  for (int32_t i = 0; i < n; ++i) param->records[i] = {0, 0, 0, 0, -1};
  param->list[0] = -1;
  param->count = n;
  param->activeCount = 0;
  return QEL_OK;
}

int32_t qel_kst_tak_FaceRegPG_RegParam_isInitialized(const qel_kst_tak_FaceRegPG_RegParam* param) {
  return param != nullptr && param->records != nullptr ? 1 : 0;
}

// Points the parameter at a new image and active list while keeping its arrays. Image and integral
// are stored as pointers and must stay alive through the matching. Offsets from earlier work are
// kept unless resetOffsets is set.
QelResult qel_kst_tak_FaceRegPG_RegParam_setParameter(qel_kst_tak_FaceRegPG_RegParam* param,
                                                      const qel_kst_tak_FaceRegPG_Registrator* reg,
                                                      const qel_kst_tak_Image* image,
                                                      const qel_kst_tak_FaceFinderImage32* integral,
                                                      const int32_t* list, int32_t resetOffsets) {
  if (param == nullptr || reg == nullptr || list == nullptr) return QEL_ERROR_PARAM;
  if (resetOffsets && param->offsets == nullptr) return QEL_ERROR_STATE;
  if (param->records == nullptr || param->list == nullptr) return QEL_ERROR_STATE;
  if (reg->count != param->count) return QEL_ERROR_STATE;
  param->image = image;
  param->integral = integral;
  if (resetOffsets)
    for (int32_t i = 0; i < 2 * reg->count; ++i) param->offsets[i] = 0;
  // If the list is refused here, the new image and integral are already in place while the
  // previous list stays active.
  return qel_kst_tak_FaceRegPG_RegParam_setIndexes(param, list);
}

// Copies a list ended by -1. With count = 3, the list 2, 0, -1 gives activeCount 2. Repeated
// indexes are accepted and then count repeatedly in the fit and the error.
QelResult qel_kst_tak_FaceRegPG_RegParam_setIndexes(qel_kst_tak_FaceRegPG_RegParam* param,
                                                    const int32_t* list) {
  if (param == nullptr || list == nullptr) return QEL_ERROR_PARAM;
  if (param->list == nullptr || param->count < 0) return QEL_ERROR_STATE;
  int32_t n = 0;
  while (n <= param->count && list[n] != -1) ++n;
  if (n > param->count) return QEL_ERROR_PARAM;
  // All entries are checked before the first is copied, so a refused list leaves the old one
  // intact. Negative values other than -1 do not end the list and are refused here.
  for (int32_t k = 0; k < n; ++k)
    if (list[k] < 0 || list[k] >= param->count) return QEL_ERROR_PARAM;
  for (int32_t k = 0; k < n; ++k) param->list[k] = list[k];
  param->list[n] = -1;
  param->activeCount = n;
  return QEL_OK;
}

namespace qel {

// Covers the single block that Registrator_set takes for its template array.
int64_t faceRegPGRegistratorBytes(int32_t count) {
  return heapBlockBytes(int64_t{count} *
                        static_cast<int64_t>(sizeof(qel_kst_tak_FaceRegPG_Template)));
}

// Covers the three blocks of RegParam_init in its largest form, with offsets. For 100 points the
// offsets take 800 bytes and the list 404, before heapBlockBytes is applied.
int64_t faceRegPGRegParamBytes(int32_t count) {
  return heapBlockBytes(int64_t{2} * count * 4) +
         heapBlockBytes(int64_t{count} *
                        static_cast<int64_t>(sizeof(qel_kst_tak_FaceRegPG_MatchRecord))) +
         heapBlockBytes((int64_t{count} + 1) * 4);
}

// Scratch of one matching4 call, 20 bytes per follower before heapBlockBytes is applied. The call
// frees it before returning, so successive calls need this amount only once.
int64_t faceRegPGMatching4Bytes(int32_t followers) {
  return heapBlockBytes(int64_t{5} * followers * 4);
}

}  // namespace qel
