/*
 * Evaluates and re-expresses a motion in which the row y alone decides how far x is displaced and
 * where y lands. A model is six coefficients stored as bit patterns; shift, changeOrigin and scale
 * rewrite them in place, and trans reads them to map one pixel. Integers enter the software
 * arithmetic through D and L and leave it only in trans and the affine conversion. Since create
 * fills nothing in, a model needs setIdentity, setZero or a copy before other use.
 */
#include "align/MvecRolling.h"

#include "align/AlignMath.h"
#include "align/DoubleOps.h"

namespace qel {
namespace {

using Rolling = qel_kst_tak_MvecRolling;

using namespace qel::dbl;

// The square of a coordinate, exact for every coordinate below 2^26.
Double squareD(int32_t v) {
  // Widening comes before the multiplication because a 32-bit product would already overflow at v
  // = 46341.
  return L(int64_t{v} * v);
}

}  // namespace

void MvecRolling_toMvec6F32(const qel_kst_tak_MvecRolling& model, qel_kst_tak_Mvec6F32& out) {
  // 32768 is 1.0 in F32: x passes through unscaled, and d is 0 because y' never depends on x.
  out.a = 32768;
  out.b = qel_kst_tak_DoubleToF32(model.p[1]);
  out.c = qel_kst_tak_DoubleToF32(model.p[2]);
  out.d = 0;
  out.e = qel_kst_tak_DoubleToF32(model.p[4]);
  out.f = qel_kst_tak_DoubleToF32(model.p[5]);
}

}  // namespace qel

using qel::dbl::D;
using Rolling = qel_kst_tak_MvecRolling;

QEL_API qel_kst_tak_MvecRolling* qel_kst_tak_create_MvecRolling(qel_kst_tak_Heap* heap) {
  return static_cast<Rolling*>(qel::heapAlloc(heap, sizeof(Rolling)));
}

QEL_API int32_t qel_kst_tak_destroy_MvecRolling(qel_kst_tak_Heap* heap,
                                                qel_kst_tak_MvecRolling* model) {
  qel::heapFree(heap, model);
  return 0;
}

QEL_API QelResult qel_kst_tak_MvecRolling_copy(qel_kst_tak_MvecRolling* destination,
                                               const qel_kst_tak_MvecRolling* source) {
  if (destination == nullptr || source == nullptr) return QEL_ERROR_PARAM;
  *destination = *source;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_MvecRolling_setIdentity(qel_kst_tak_MvecRolling* model) {
  if (model == nullptr) return QEL_ERROR_PARAM;
  for (auto& p : model->p) p = D(0);
  // The y formula has no implicit y term as x' has its x, so the unit must be stored here; all
  // zeros would send every row to y' = 0.
  model->p[4] = D(1);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_MvecRolling_setZero(qel_kst_tak_MvecRolling* model) {
  if (model == nullptr) return QEL_ERROR_PARAM;
  for (auto& p : model->p) p = D(0);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_MvecRolling_shift(qel_kst_tak_MvecRolling* model, int32_t dx,
                                                int32_t dy) {
  if (model == nullptr) return QEL_ERROR_PARAM;
  model->p[2] = qel::dbl::add(model->p[2], D(dx));
  model->p[5] = qel::dbl::add(model->p[5], D(dy));
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_MvecRolling_mult(qel_kst_tak_MvecRolling*,
                                               const qel_kst_tak_MvecRolling*,
                                               const qel_kst_tak_MvecRolling*) {
  return QEL_ERROR_UNSUPPORTED;
}

QEL_API QelResult qel_kst_tak_MvecRolling_trans(const qel_kst_tak_MvecRolling* model, int32_t* x2,
                                                int32_t* y2, int32_t x, int32_t y) {
  using namespace qel::dbl;
  using qel::Double;
  if (model == nullptr || x2 == nullptr || y2 == nullptr) return QEL_ERROR_PARAM;
  const uint64_t* p = model->p;
  const Double yy = qel::squareD(y);
  const Double dy = D(y);
  // Each sum is rounded, so regrouping the additions could change the truncated pixel.
  const Double px = add(add(add(mul(p[0], yy), mul(p[1], dy)), p[2]), D(x));
  const Double py = add(add(mul(p[3], yy), mul(p[4], dy)), p[5]);
  *x2 = qel_kst_tak_DoubleToInt32(px);
  *y2 = qel_kst_tak_DoubleToInt32(py);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_MvecRolling_changeOrigin(qel_kst_tak_MvecRolling* model, int32_t,
                                                       int32_t oy) {
  using namespace qel::dbl;
  using qel::Double;
  if (model == nullptr) return QEL_ERROR_PARAM;
  uint64_t* p = model->p;
  const Double o = D(oy);
  const Double oo = qel::squareD(oy);
  const Double two = D(2);
  // Substituting y = u + o and collecting powers of u gives the new terms. All four are computed
  // before any is stored, since p2 and p5 need the old p1 and p4.
  const Double p1 = add(mul(mul(two, p[0]), o), p[1]);
  const Double p2 = add(add(mul(p[0], oo), mul(p[1], o)), p[2]);
  const Double p4 = add(mul(mul(two, p[3]), o), p[4]);
  // The final subtraction moves the result to the new origin too: with p3 = 0, p4 = 1.5, p5 = 0
  // and oy = 100, p5 becomes 150 - 100 = 50.
  const Double p5 = sub(add(add(mul(p[3], oo), mul(p[4], o)), p[5]), o);
  p[1] = p1;
  p[2] = p2;
  p[4] = p4;
  p[5] = p5;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_MvecRolling_scale(qel_kst_tak_MvecRolling* model, int32_t sx,
                                                int32_t sy) {
  using namespace qel::dbl;
  using qel::Double;
  if (model == nullptr || sx == 0 || sy == 0) return QEL_ERROR_PARAM;
  uint64_t* p = model->p;
  const Double s = div(D(sx), D(32768));
  const Double t = div(D(sy), D(32768));
  // A coefficient is multiplied by its output axis factor and divided by t for each power of y.
  // With both factors 65536, s = t = 2: p0 and p3 halve, p1 stays, p2 and p5 double.
  p[0] = div(mul(p[0], s), mul(t, t));
  p[1] = div(mul(p[1], s), t);
  p[2] = mul(p[2], s);
  // In the y row one t cancels, which leaves p4 unchanged.
  p[3] = div(p[3], t);
  p[5] = mul(p[5], t);
  return QEL_OK;
}
