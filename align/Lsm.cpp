// Identity, translation, affine and rolling-shutter solvers, and the binding
// of a model type to its solver.
#include "align/Lsm.h"

#include "align/LsmCore.h"
#include "align/MvecOps.h"

using namespace qel::lsm;
using qel::Double;

// ---- Lsm0: identity ----------------------------------------------------------

QEL_API void qel_kst_tak_Lsm0_init(qel_kst_tak_Lsm0*) {}
// The identity has no parameters to estimate, so point pairs are ignored.
QEL_API void qel_kst_tak_Lsm0_add(qel_kst_tak_Lsm0*, int32_t, int32_t, int32_t, int32_t, int32_t) {}
QEL_API void qel_kst_tak_Lsm0_solve(const qel_kst_tak_Lsm0*, qel_kst_tak_Mvec6F32* model) {
  qel_kst_tak_Mvec6F32_setIdentity(model);
}
// There is no simpler model to fall back to, so this equals solve.
QEL_API void qel_kst_tak_Lsm0_solveLowerDOF(const qel_kst_tak_Lsm0*, qel_kst_tak_Mvec6F32* model) {
  qel_kst_tak_Mvec6F32_setIdentity(model);
}

// ---- Lsm2: translation -------------------------------------------------------

QEL_API void qel_kst_tak_Lsm2_init(qel_kst_tak_Lsm2* state) {
  // add only accumulates, so the sums must be zeroed here before the first pair of a new fit.
  if (state != nullptr) *state = qel_kst_tak_Lsm2{};
}

// Takes a pair (x, y) to (x2, y2) with weight w. Products are formed in 64 bits before they reach
// the sums.
QEL_API void qel_kst_tak_Lsm2_add(qel_kst_tak_Lsm2* state, int32_t x, int32_t y, int32_t w,
                                  int32_t x2, int32_t y2) {
  if (state == nullptr) return;
  accumulate(state->sumW, w);
  accumulate(state->sumWX, int64_t{w} * x);
  accumulate(state->sumWY, int64_t{w} * y);
  accumulate(state->sumWXp, int64_t{w} * x2);
  accumulate(state->sumWYp, int64_t{w} * y2);
}

// The best translation is the weighted mean of the displacements. For x, pairs 10 to 13 with
// weight 1 and 20 to 25 with weight 3 give sums 70 and 88, so meanShift receives 18 and 4, a shift
// of 4.5 pixels.
QEL_API void qel_kst_tak_Lsm2_solve(const qel_kst_tak_Lsm2* state, qel_kst_tak_Mvec6F32* model) {
  if (state == nullptr || model == nullptr) return;
  qel_kst_tak_Mvec6F32_setIdentity(model);
  // Without weight there is no mean, and the identity set above stays.
  if (state->sumW == 0) return;
  const Double w = L(state->sumW);
  int32_t c, f;
  // c and f are held in locals until both succeed, so a failure in y does not leave a model
  // shifted in x alone.
  if (!meanShift(L(difference(state->sumWXp, state->sumWX)), w, c)) return;
  if (!meanShift(L(difference(state->sumWYp, state->sumWY)), w, f)) return;
  model->c = c;
  model->f = f;
}

QEL_API void qel_kst_tak_Lsm2_solveLowerDOF(const qel_kst_tak_Lsm2*, qel_kst_tak_Mvec6F32* model) {
  qel_kst_tak_Mvec6F32_setIdentity(model);
}

// ---- Lsm6: affine ------------------------------------------------------------

QEL_API void qel_kst_tak_Lsm6_init(qel_kst_tak_Lsm6* state) {
  if (state == nullptr) return;
  *state = qel_kst_tak_Lsm6{};
  // The pivot limits travel in the state and solve reads them from there, so zeroing the record is
  // no substitute for this init.
  state->lo = lowerBound();
  state->hi = upperBound();
}

// The first six sums fill the symmetric matrix of the normal equations, the last six its two
// right-hand sides. Third-order products go through mul64.
QEL_API void qel_kst_tak_Lsm6_add(qel_kst_tak_Lsm6* state, int32_t x, int32_t y, int32_t w,
                                  int32_t x2, int32_t y2) {
  if (state == nullptr) return;
  const int64_t wx = int64_t{w} * x;
  const int64_t wy = int64_t{w} * y;
  accumulate(state->sumWXX, mul64(int64_t{x} * x, w));
  accumulate(state->sumWYY, mul64(int64_t{y} * y, w));
  accumulate(state->sumW, w);
  accumulate(state->sumWXY, mul64(int64_t{x} * y, w));
  accumulate(state->sumWY, wy);
  accumulate(state->sumWX, wx);
  accumulate(state->sumWXXp, mul64(wx, x2));
  accumulate(state->sumWYXp, mul64(wy, x2));
  accumulate(state->sumWXp, int64_t{w} * x2);
  accumulate(state->sumWXYp, mul64(wx, y2));
  accumulate(state->sumWYYp, mul64(wy, y2));
  accumulate(state->sumWYp, int64_t{w} * y2);
}

// Least-squares fit of x2 = a * x + b * y + c and y2 = d * x + e * y + f. Both equations share one
// matrix, so a single elimination solves them together and leaves the coefficients in the two rows
// of rhs.
QEL_API void qel_kst_tak_Lsm6_solve(const qel_kst_tak_Lsm6* state, qel_kst_tak_Mvec6F32* model) {
  if (state == nullptr || model == nullptr) return;
  const qel_kst_tak_Lsm6& s = *state;
  Double m[3][3] = {{L(s.sumWXX), L(s.sumWXY), L(s.sumWX)},
                    {L(s.sumWXY), L(s.sumWYY), L(s.sumWY)},
                    {L(s.sumWX), L(s.sumWY), L(s.sumW)}};
  Double rhs[2][3] = {{L(s.sumWXXp), L(s.sumWYXp), L(s.sumWXp)},
                      {L(s.sumWXYp), L(s.sumWYYp), L(s.sumWYp)}};
  // Filled step by step by the condition below, which may stop halfway; the caller's model is
  // written only after all six values have converted.
  qel_kst_tak_Mvec6F32 r;
  // Points that all lie on one line make the matrix singular. If elimination or a conversion
  // fails, the translation is solved instead from the same sums, with no second pass over the
  // pairs.
  if (!eliminate(m, rhs, BoundedPivot{s.lo, s.hi}) || !toQ15(rhs[0][0], r.a) ||
      !toQ15(rhs[0][1], r.b) || !toQ15(rhs[0][2], r.c) || !toQ15(rhs[1][0], r.d) ||
      !toQ15(rhs[1][1], r.e) || !toQ15(rhs[1][2], r.f)) {
    qel_kst_tak_Lsm6_solveLowerDOF(state, model);
    return;
  }
  *model = r;
}

// Same mean displacement as Lsm2, taken from the first-order sums of the affine state; with zero
// total weight the result is the identity.
QEL_API void qel_kst_tak_Lsm6_solveLowerDOF(const qel_kst_tak_Lsm6* state,
                                            qel_kst_tak_Mvec6F32* model) {
  if (state == nullptr || model == nullptr) return;
  qel_kst_tak_Mvec6F32_setIdentity(model);
  if (state->sumW == 0) return;
  const Double w = L(state->sumW);
  int32_t c, f;
  if (!meanShift(L(difference(state->sumWXp, state->sumWX)), w, c)) return;
  if (!meanShift(L(difference(state->sumWYp, state->sumWY)), w, f)) return;
  model->c = c;
  model->f = f;
}

// ---- LsmRolling: rolling shutter ---------------------------------------------

QEL_API void qel_kst_tak_LsmRolling_init(qel_kst_tak_LsmRolling* state) {
  if (state != nullptr) *state = qel_kst_tak_LsmRolling{};
}

// Collects moments of y up to the fourth power, because the model is quadratic in y. The x part is
// summed as the displacement d, the y part as the position y2 itself.
QEL_API void qel_kst_tak_LsmRolling_add(qel_kst_tak_LsmRolling* state, int32_t x, int32_t y,
                                        int32_t w, int32_t x2, int32_t y2) {
  if (state == nullptr) return;
  // Widened first, so the difference of two distant coordinates cannot overflow.
  const int64_t d = int64_t{x2} - x;
  const int64_t wy = int64_t{w} * y;
  // Each power is built from the one before. Even with w = 1, y to the fourth exceeds 32 bits from
  // y = 216 on.
  const int64_t wy2 = mul64(wy, y);
  const int64_t wy3 = mul64(wy2, y);
  const int64_t wy4 = mul64(wy3, y);
  accumulate(state->sumWY4, wy4);
  accumulate(state->sumWY3, wy3);
  accumulate(state->sumWY2, wy2);
  accumulate(state->sumWY, wy);
  accumulate(state->sumW, w);
  accumulate(state->sumWY2D, mul64(wy2, d));
  accumulate(state->sumWYD, mul64(wy, d));
  accumulate(state->sumWD, mul64(w, d));
  accumulate(state->sumWY2Yp, mul64(wy2, y2));
  accumulate(state->sumWYYp, mul64(wy, y2));
  accumulate(state->sumWYp, int64_t{w} * y2);
}

// Fits x2 - x = p[0] * y * y + p[1] * y + p[2] and y2 = p[3] * y * y + p[4] * y + p[5]. The pairs
// need at least three different y values, otherwise the matrix is singular.
QEL_API void qel_kst_tak_LsmRolling_solve(const qel_kst_tak_LsmRolling* state,
                                          qel_kst_tak_MvecRolling* model) {
  if (state == nullptr || model == nullptr) return;
  const qel_kst_tak_LsmRolling& s = *state;
  Double m[3][3] = {{L(s.sumWY4), L(s.sumWY3), L(s.sumWY2)},
                    {L(s.sumWY3), L(s.sumWY2), L(s.sumWY)},
                    {L(s.sumWY2), L(s.sumWY), L(s.sumW)}};
  Double rhs[2][3] = {{L(s.sumWY2D), L(s.sumWYD), L(s.sumWD)},
                      {L(s.sumWY2Yp), L(s.sumWYYp), L(s.sumWYp)}};
  bool ok = eliminate(m, rhs, NonZeroPivot{});
  // No pivot limits are passed here, so the six results are checked afterwards; one infinity or
  // NaN rejects the whole fit.
  for (int k = 0; ok && k < 3; ++k) ok = isFinite(rhs[0][k]) && isFinite(rhs[1][k]);
  if (!ok) {
    qel_kst_tak_LsmRolling_solveLowerDOF(state, model);
    return;
  }
  // Written only after the checks, and kept as Double instead of being converted as in the affine
  // solver.
  for (int k = 0; k < 3; ++k) {
    model->p[k] = rhs[0][k];
    model->p[3 + k] = rhs[1][k];
  }
}

// Fits a pure shift: the identity supplies the other coefficients, and only the two constant terms
// are replaced.
QEL_API void qel_kst_tak_LsmRolling_solveLowerDOF(const qel_kst_tak_LsmRolling* state,
                                                  qel_kst_tak_MvecRolling* model) {
  if (state == nullptr || model == nullptr) return;
  qel_kst_tak_MvecRolling_setIdentity(model);
  if (state->sumW == 0) return;
  const Double w = L(state->sumW);
  model->p[2] = div(L(state->sumWD), w);
  // y2 was summed as a position, so the y sum is subtracted to get the shift. With weights of 1, y
  // values 10 and 30 moving to 12 and 34 give (46 - 40) / 2 = 3.
  model->p[5] = div(sub(L(state->sumWYp), L(state->sumWY)), w);
}

// ---- Binding -----------------------------------------------------------------

namespace qel {
namespace {

// Slot functions for one solver: exactly the slot signatures, converting the
// opaque state and model pointers back to the solver's own record types.
template <class State, class Model, void (*Init)(State*),
          void (*Add)(State*, int32_t, int32_t, int32_t, int32_t, int32_t),
          void (*Solve)(const State*, Model*), void (*Lower)(const State*, Model*)>
struct SolverSlots {
  // The cast holds only for the state type that bind stored, so a slot must be called with the
  // state pointer from its own ops record.
  static void init(void* s) { Init(static_cast<State*>(s)); }
  static void add(void* s, int32_t x, int32_t y, int32_t w, int32_t x2, int32_t y2) {
    Add(static_cast<State*>(s), x, y, w, x2, y2);
  }
  static void solve(const void* s, void* m) {
    Solve(static_cast<const State*>(s), static_cast<Model*>(m));
  }
  static void solveLowerDOF(const void* s, void* m) {
    Lower(static_cast<const State*>(s), static_cast<Model*>(m));
  }
  // Stores the address of the state, not a copy; the state must stay in place for as long as the
  // ops are used.
  static qel_kst_tak_LsmOps bind(State& state) {
    return qel_kst_tak_LsmOps{&state, &init, &add, &solve, &solveLowerDOF};
  }
};

// Builds the four function names from Name, so a new solver must follow the same naming and
// signatures to compile.
#define QEL_LSM_SLOTS(Name, Model)                                                            \
  SolverSlots<qel_kst_tak_##Name, Model, qel_kst_tak_##Name##_init, qel_kst_tak_##Name##_add, \
              qel_kst_tak_##Name##_solve, qel_kst_tak_##Name##_solveLowerDOF>

using Affine = qel_kst_tak_Mvec6F32;

}  // namespace

// The overload is picked by the state type. The solvers bound with Affine write a
// qel_kst_tak_Mvec6F32, so the model pointer passed to solve must point to one.
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_Lsm0& state) {
  return QEL_LSM_SLOTS(Lsm0, Affine)::bind(state);
}
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_Lsm2& state) {
  return QEL_LSM_SLOTS(Lsm2, Affine)::bind(state);
}
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_Lsm3R& state) {
  return QEL_LSM_SLOTS(Lsm3R, Affine)::bind(state);
}
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_Lsm3S& state) {
  return QEL_LSM_SLOTS(Lsm3S, Affine)::bind(state);
}
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_Lsm4& state) {
  return QEL_LSM_SLOTS(Lsm4, Affine)::bind(state);
}
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_Lsm6& state) {
  return QEL_LSM_SLOTS(Lsm6, Affine)::bind(state);
}
// The one binding here with a different model record: solve expects a qel_kst_tak_MvecRolling.
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_LsmRolling& state) {
  return QEL_LSM_SLOTS(LsmRolling, qel_kst_tak_MvecRolling)::bind(state);
}

// Selects the state member and functions for a model type at run time. It does not call init, so
// the caller has to run that slot before adding pairs.
QelResult bindLsmOps(qel_kst_tak_LsmOps& ops, qel_kst_tak_LsmStates& states, int32_t mvecType) {
  switch (mvecType) {
    case QEL_MVEC_IDENTITY:
      ops = lsmOpsOf(states.lsm0);
      return QEL_OK;
    case QEL_MVEC_TRANSLATION:
      ops = lsmOpsOf(states.lsm2);
      return QEL_OK;
    case QEL_MVEC_ROTATION:
      ops = lsmOpsOf(states.lsm3R);
      return QEL_OK;
    case QEL_MVEC_SCALING:
      ops = lsmOpsOf(states.lsm3S);
      return QEL_OK;
    case QEL_MVEC_SIMILARITY:
      ops = lsmOpsOf(states.lsm4);
      return QEL_OK;
    case QEL_MVEC_AFFINE:
      ops = lsmOpsOf(states.lsm6);
      return QEL_OK;
    case QEL_MVEC_ROLLING:
      ops = lsmOpsOf(states.lsmRolling);
      return QEL_OK;
    default:
      // Clears the record, so slots from an earlier binding do not remain after an unknown type.
      ops = qel_kst_tak_LsmOps{};
      return QEL_ERROR_UNSUPPORTED;
  }
}

#undef QEL_LSM_SLOTS

}  // namespace qel
