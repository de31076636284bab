// The rotation family of solvers: similarity (Lsm4), rotation with
// translation (Lsm3R) and uniform scale with translation (Lsm3S).  They share
// the sums S0..S7 and the translation fallback; the full fits need at least
// five points of positive weight.
#include "align/AlignMath.h"
#include "align/Lsm.h"
#include "align/LsmCore.h"

using namespace qel::lsm;
using qel::Double;
using Affine = qel_kst_tak_Mvec6F32;

namespace qel::lsm {
namespace {

constexpr int32_t kMinPoints = 5;

void addRotationSums(qel_kst_tak_LsmRotationSums& s, int32_t x, int32_t y, int32_t w, int32_t x2,
                     int32_t y2) {
  const int64_t r2 = int64_t{x} * x + int64_t{y} * y;
  const int64_t dot = int64_t{x} * x2 + int64_t{y} * y2;
  const int64_t cross = int64_t{y} * x2 - int64_t{x} * y2;
  accumulate(s.sumWR2, mul64(r2, w));
  accumulate(s.sumWX, int64_t{w} * x);
  accumulate(s.sumWY, int64_t{w} * y);
  accumulate(s.sumW, w);
  accumulate(s.sumWDot, mul64(dot, w));
  accumulate(s.sumWCross, mul64(cross, w));
  accumulate(s.sumWXp, int64_t{w} * x2);
  accumulate(s.sumWYp, int64_t{w} * y2);
}

// Identity, or the weighted mean translation when there is weight.
void meanTranslation(const qel_kst_tak_LsmRotationSums& s, Affine* model) {
  qel_kst_tak_Mvec6F32_setIdentity(model);
  if (s.sumW == 0) return;
  const Double w = L(s.sumW);
  int32_t c, f;
  if (!meanShift(sub(L(s.sumWXp), L(s.sumWX)), w, c)) return;
  if (!meanShift(sub(L(s.sumWYp), L(s.sumWY)), w, f)) return;
  model->c = c;
  model->f = f;
}

// The 4 x 4 similarity system x' = p x + q y + tx, y' = -q x + p y + ty;
// false when a pivot fails.  out = {p, q, tx, ty}.
bool solveSimilarity(const qel_kst_tak_LsmRotationSums& s, Double lo, Double hi, Double (&out)[4]) {
  const Double s0 = L(s.sumWR2), s1 = L(s.sumWX), s2 = L(s.sumWY), s3 = L(s.sumW);
  const Double minusS1 = L(difference(0, s.sumWX));
  const Double zero = D(0);
  Double m[4][4] = {
      {s0, zero, s1, s2}, {zero, s0, s2, minusS1}, {s1, s2, s3, zero}, {s2, minusS1, zero, s3}};
  Double rhs[1][4] = {{L(s.sumWDot), L(s.sumWCross), L(s.sumWXp), L(s.sumWYp)}};
  if (!eliminate(m, rhs, BoundedPivot{lo, hi})) return false;
  for (int k = 0; k < 4; ++k) out[k] = rhs[0][k];
  return true;
}

// Writes the rotation-family model {p, q, tx, -q, p, ty}; false when a value
// does not fit the model's words.
bool writeSimilarity(Double p, Double q, Double tx, Double ty, Affine* model) {
  Affine r;
  if (!toQ15(p, r.a) || !toQ15(q, r.b) || !toQ15(tx, r.c) || !toQ15(ty, r.f)) return false;
  r.d = wrapNeg(r.b);
  r.e = r.a;
  *model = r;
  return true;
}

template <class State>
void initRotationState(State* state) {
  if (state == nullptr) return;
  *state = State{};
  state->lo = lowerBound();
  state->hi = upperBound();
}

}  // namespace
}  // namespace qel::lsm

// ---- Lsm4: similarity --------------------------------------------------------

QEL_API void qel_kst_tak_Lsm4_init(qel_kst_tak_Lsm4* state) {
  initRotationState(state);
}

QEL_API void qel_kst_tak_Lsm4_add(qel_kst_tak_Lsm4* state, int32_t x, int32_t y, int32_t w,
                                  int32_t x2, int32_t y2) {
  if (state == nullptr) return;
  addRotationSums(state->sums, x, y, w, x2, y2);
  if (w > 0) ++state->count;
}

QEL_API void qel_kst_tak_Lsm4_solve(const qel_kst_tak_Lsm4* state, qel_kst_tak_Mvec6F32* model) {
  if (state == nullptr || model == nullptr) return;
  Double v[4];
  if (state->count < kMinPoints || !solveSimilarity(state->sums, state->lo, state->hi, v) ||
      !writeSimilarity(v[0], v[1], v[2], v[3], model)) {
    meanTranslation(state->sums, model);
  }
}

QEL_API void qel_kst_tak_Lsm4_solveLowerDOF(const qel_kst_tak_Lsm4* state,
                                            qel_kst_tak_Mvec6F32* model) {
  if (state == nullptr || model == nullptr) return;
  meanTranslation(state->sums, model);
}

// ---- Lsm3R: rotation and translation -----------------------------------------

QEL_API void qel_kst_tak_Lsm3R_init(qel_kst_tak_Lsm3R* state) {
  initRotationState(state);
}

QEL_API void qel_kst_tak_Lsm3R_add(qel_kst_tak_Lsm3R* state, int32_t x, int32_t y, int32_t w,
                                   int32_t x2, int32_t y2) {
  if (state == nullptr) return;
  addRotationSums(state->sums, x, y, w, x2, y2);
  if (w > 0) {
    accumulate(state->sumX, x);
    accumulate(state->sumY, y);
    ++state->count;
  }
}

namespace {

// The similarity fit with its scale removed: the rotation is kept and the
// translation rebuilt so that the centroid of the points keeps its
// displacement.  false when the fit fails or has no rotation left.
bool solveRotation(const qel_kst_tak_Lsm3R& s, Affine* model) {
  if (s.count < kMinPoints) return false;
  Double v[4];
  if (!solveSimilarity(s.sums, s.lo, s.hi, v)) return false;
  Double p = v[0], q = v[1], tx = v[2], ty = v[3];
  const Double n = L(s.count);
  const Double mx = div(L(s.sumX), n);
  const Double my = div(L(s.sumY), n);
  // Displacement of the centroid under the similarity.
  tx = sub(add(add(tx, mul(p, mx)), mul(q, my)), mx);
  ty = sub(add(sub(ty, mul(q, mx)), mul(p, my)), my);
  const Double norm = qel_kst_tak_Double_sqrt(add(mul(p, p), mul(q, q)));
  if (isZero(norm) || !isFinite(norm)) return false;
  p = div(p, norm);
  q = div(q, norm);
  tx = add(sub(sub(tx, mul(p, mx)), mul(q, my)), mx);
  ty = add(sub(add(ty, mul(q, mx)), mul(p, my)), my);
  return writeSimilarity(p, q, tx, ty, model);
}

}  // namespace

QEL_API void qel_kst_tak_Lsm3R_solve(const qel_kst_tak_Lsm3R* state, qel_kst_tak_Mvec6F32* model) {
  if (state == nullptr || model == nullptr) return;
  if (!solveRotation(*state, model)) meanTranslation(state->sums, model);
}

QEL_API void qel_kst_tak_Lsm3R_solveLowerDOF(const qel_kst_tak_Lsm3R* state,
                                             qel_kst_tak_Mvec6F32* model) {
  if (state == nullptr || model == nullptr) return;
  meanTranslation(state->sums, model);
}

// ---- Lsm3S: uniform scale and translation ------------------------------------

QEL_API void qel_kst_tak_Lsm3S_init(qel_kst_tak_Lsm3S* state) {
  initRotationState(state);
}

QEL_API void qel_kst_tak_Lsm3S_add(qel_kst_tak_Lsm3S* state, int32_t x, int32_t y, int32_t w,
                                   int32_t x2, int32_t y2) {
  if (state == nullptr) return;
  addRotationSums(state->sums, x, y, w, x2, y2);
  if (w > 0) ++state->count;
}

namespace {

// x' = s x + tx, y' = s y + ty; the cross sum S5 is not used.
bool solveScaling(const qel_kst_tak_Lsm3S& st, Affine* model) {
  if (st.count < kMinPoints) return false;
  const qel_kst_tak_LsmRotationSums& s = st.sums;
  const Double s1 = L(s.sumWX), s2 = L(s.sumWY), s3 = L(s.sumW), zero = D(0);
  Double m[3][3] = {{L(s.sumWR2), s1, s2}, {s1, s3, zero}, {s2, zero, s3}};
  Double rhs[1][3] = {{L(s.sumWDot), L(s.sumWXp), L(s.sumWYp)}};
  if (!eliminate(m, rhs, BoundedPivot{st.lo, st.hi})) return false;
  Affine r{0, 0, 0, 0, 0, 0};
  if (!toQ15(rhs[0][0], r.a) || !toQ15(rhs[0][1], r.c) || !toQ15(rhs[0][2], r.f)) return false;
  r.e = r.a;
  *model = r;
  return true;
}

}  // namespace

QEL_API void qel_kst_tak_Lsm3S_solve(const qel_kst_tak_Lsm3S* state, qel_kst_tak_Mvec6F32* model) {
  if (state == nullptr || model == nullptr) return;
  if (!solveScaling(*state, model)) meanTranslation(state->sums, model);
}

QEL_API void qel_kst_tak_Lsm3S_solveLowerDOF(const qel_kst_tak_Lsm3S* state,
                                             qel_kst_tak_Mvec6F32* model) {
  if (state == nullptr || model == nullptr) return;
  meanTranslation(state->sums, model);
}
