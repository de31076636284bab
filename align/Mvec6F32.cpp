/*
 * Composes, inverts, shifts and applies affine motion models, x' = a x + b y + c and y' = d x + e
 * y + f, held as six Q15 words where 32768 is a factor of one or one pixel. The integer routes
 * drop low bits by shifts, each in its own way, so their results can differ in the last bits; inv2
 * and multDouble work in software Double instead. Products and inverses are built in locals and
 * stored at the end, so out may be one of the operands. A model that cannot be inverted leaves out
 * unchanged.
 */
#include "align/Mvec6F32.h"

#include "align/AlignMath.h"
#include "align/DoubleOps.h"

namespace qel {
namespace {

using Mvec = qel_kst_tak_Mvec6F32;

constexpr int32_t kOne = 32768;

Mvec identity() {
  return Mvec{kOne, 0, 0, 0, kOne, 0};
}

// Linear part of A after B, formed in full and shifted once (mult2, mult3).
void composeLinear(Mvec& out, const Mvec& a, const Mvec& b) {
  // The matrix product A B, so B acts on a point first. out is written while a and b are still
  // being read, so it must be neither of them; both callers pass a local.
  out.a = clampToInt32((int64_t{a.a} * b.a + int64_t{a.b} * b.d) >> 15);
  out.b = clampToInt32((int64_t{a.a} * b.b + int64_t{a.b} * b.e) >> 15);
  out.d = clampToInt32((int64_t{a.d} * b.a + int64_t{a.e} * b.d) >> 15);
  out.e = clampToInt32((int64_t{a.d} * b.b + int64_t{a.e} * b.e) >> 15);
}

// mult2: B's translation in Q5; the diagonal factor of A pre-shifted by 5,
// the off-diagonal product post-shifted by 5.
Mvec compose2(const Mvec& a, const Mvec& b) {
  Mvec out;
  composeLinear(out, a, b);
  // The shift floors B's translation to 1/32 pixel. With A the identity, b.c = 1000 becomes 0 and
  // adds nothing, while b.c = -1 becomes -1 and adds 1024 x -1 = -1024.
  const int64_t bc = b.c >> 10;
  const int64_t bf = b.f >> 10;
  out.c = clampToInt32(int64_t{a.a >> 5} * bc + ((a.b * bf) >> 5) + a.c);
  out.f = clampToInt32(((a.d * bc) >> 5) + int64_t{a.e >> 5} * bf + a.f);
  return out;
}

// The determinant of M in Q21, from factors reduced to Q12.
int64_t reducedDeterminant(const Mvec& m) {
  // For the identity a and e become 4096, their product is 2^24, and the last shift gives 2^21,
  // which is 1.0 in Q21.
  const int64_t a = (int64_t{m.a} + 4) >> 3;
  const int64_t e = (int64_t{m.e} + 4) >> 3;
  return ((a * e) - ((int64_t{m.b} * m.d + 32) >> 6)) >> 3;
}

// Integer inverse into out; false when the reduced determinant is 0.
bool invertInteger(Mvec& out, const Mvec& m) {
  const int64_t det = reducedDeterminant(m);
  if (det == 0) return false;
  // For a scale of 2, det is 2^23 and k is 128, so r.a = (65536 x 128 + 256) >> 9 = 16384, one
  // half.
  const int64_t k = (int64_t{1} << 30) / det;  // 1 / det in Q9, truncated toward zero
  Mvec r;
  r.a = clampToInt32((m.e * k + 256) >> 9);
  r.b = clampToInt32(-((m.b * k + 256) >> 9));
  r.d = clampToInt32(-((m.d * k + 256) >> 9));
  r.e = clampToInt32((m.a * k + 256) >> 9);
  // The translation is inverted in whole pixels.
  const int64_t cx = (int64_t{m.c} + 16384) >> 15;
  const int64_t fy = (int64_t{m.f} + 16384) >> 15;
  // Whole pixels times Q15 factors are already Q15, so no shift follows. A shift of 0.4 pixel (c =
  // 13107) rounds to cx = 0 and is missing from the inverse; inv2 keeps such fractions.
  r.c = clampToInt32(-(r.a * cx + r.b * fy));
  r.f = clampToInt32(-(r.d * cx + r.e * fy));
  out = r;
  return true;
}

}  // namespace
}  // namespace qel

using qel::clampToInt32;
using Mvec = qel_kst_tak_Mvec6F32;

QEL_API qel_kst_tak_Mvec6F32* qel_kst_tak_create_Mvec6F32(qel_kst_tak_Heap* heap) {
  // No coefficients are set here; setIdentity, setZero or another writer has to fill the model
  // before it is read.
  return static_cast<Mvec*>(qel::heapAlloc(heap, sizeof(Mvec)));
}

QEL_API int32_t qel_kst_tak_destroy_Mvec6F32(qel_kst_tak_Heap* heap, qel_kst_tak_Mvec6F32* model) {
  qel::heapFree(heap, model);
  return 1;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_setIdentity(qel_kst_tak_Mvec6F32* model) {
  if (model == nullptr) return QEL_ERROR_PARAM;
  *model = qel::identity();
  return QEL_OK;
}

// The zero model sends every point to (0, 0). Its determinant is 0, so inv, inv2 and div reject
// it.
QEL_API QelResult qel_kst_tak_Mvec6F32_setZero(qel_kst_tak_Mvec6F32* model) {
  if (model == nullptr) return QEL_ERROR_PARAM;
  *model = Mvec{0, 0, 0, 0, 0, 0};
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_copy(qel_kst_tak_Mvec6F32* destination,
                                            const qel_kst_tak_Mvec6F32* source) {
  if (destination == nullptr || source == nullptr) return QEL_ERROR_PARAM;
  *destination = *source;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_shift(qel_kst_tak_Mvec6F32* model, int32_t dx, int32_t dy) {
  if (model == nullptr) return QEL_ERROR_PARAM;
  // dx and dy are whole pixels. The product needs 64 bits: dx = 65536 already gives 2^31, one more
  // than int32 holds.
  model->c = clampToInt32(int64_t{model->c} + int64_t{dx} * 32768);
  model->f = clampToInt32(int64_t{model->f} + int64_t{dy} * 32768);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_trans(const qel_kst_tak_Mvec6F32* model, int32_t* x2,
                                             int32_t* y2, int32_t x, int32_t y) {
  if (model == nullptr || x2 == nullptr || y2 == nullptr) return QEL_ERROR_PARAM;
  const Mvec& m = *model;
  // Adding 16384, half a pixel, before the floor shift rounds to the nearest pixel with halves
  // going up: 0.5 gives 1 and -0.5 gives 0.
  const int64_t px = int64_t{m.a} * x + int64_t{m.b} * y + m.c + 16384;
  const int64_t py = int64_t{m.d} * x + int64_t{m.e} * y + m.f + 16384;
  *x2 = clampToInt32(px >> 15);
  *y2 = clampToInt32(py >> 15);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_changeOrigin(qel_kst_tak_Mvec6F32* model, int32_t ox,
                                                    int32_t oy) {
  if (model == nullptr) return QEL_ERROR_PARAM;
  Mvec& m = *model;
  // Re-expresses the model for points measured from (ox, oy): add the origin, apply the model,
  // subtract the origin. A scale of 2 with ox = 10 gains 20 - 10 = 10 pixels in c; an identity
  // linear part gains nothing.
  m.c = clampToInt32(int64_t{m.c} + int64_t{m.a} * ox + int64_t{m.b} * oy - int64_t{ox} * 32768);
  m.f = clampToInt32(int64_t{m.f} + int64_t{m.d} * ox + int64_t{m.e} * oy - int64_t{oy} * 32768);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_scale(qel_kst_tak_Mvec6F32* model, int32_t sx, int32_t sy) {
  if (model == nullptr || sx == 0 || sy == 0) return QEL_ERROR_PARAM;
  Mvec& m = *model;
  // S M S^-1 for S = diag(sx, sy); ratios in Q8, translations via Q7 x Q7.
  const int64_t xOverY = (int64_t{sx} * 256) / sy;
  // Both ratios are needed, hence the refusal of a zero sx or sy. With sx twice sy they are 512
  // and 128, so b doubles and d halves; a and e stay, as their factors cancel.
  const int64_t yOverX = (int64_t{sy} * 256) / sx;
  m.b = clampToInt32((xOverY * m.b) >> 8);
  // The two shifts total 15 bits, so sx = 32768 means a scale of one. They come before the
  // product, so the low 7 bits of sx and the low 8 of c are lost.
  m.c = clampToInt32(int64_t{sx >> 7} * (m.c >> 8));
  m.d = clampToInt32((yOverX * m.d) >> 8);
  m.f = clampToInt32(int64_t{sy >> 7} * (m.f >> 8));
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_mult(qel_kst_tak_Mvec6F32* out,
                                            const qel_kst_tak_Mvec6F32* a,
                                            const qel_kst_tak_Mvec6F32* b) {
  if (out == nullptr || a == nullptr || b == nullptr) return QEL_ERROR_PARAM;
  // Operands in Q10; each product goes back to Q15 on its own.
  const int64_t aa = a->a >> 5, ab = a->b >> 5, ad = a->d >> 5, ae = a->e >> 5;
  const int64_t ba = b->a >> 5, bb = b->b >> 5, bc = b->c >> 5;
  const int64_t bd = b->d >> 5, be = b->e >> 5, bf = b->f >> 5;
  Mvec r;
  // Q10 x Q10 is Q20, and the shift by 5 returns it to Q15. Factors from 0 to 31 become 0 in the
  // operands, so very small rotations vanish here.
  r.a = clampToInt32(((aa * ba) >> 5) + ((ab * bd) >> 5));
  r.b = clampToInt32(((aa * bb) >> 5) + ((ab * be) >> 5));
  r.c = clampToInt32(((aa * bc) >> 5) + ((ab * bf) >> 5) + a->c);
  r.d = clampToInt32(((ad * ba) >> 5) + ((ae * bd) >> 5));
  r.e = clampToInt32(((ad * bb) >> 5) + ((ae * be) >> 5));
  r.f = clampToInt32(((ad * bc) >> 5) + ((ae * bf) >> 5) + a->f);
  *out = r;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_mult2(qel_kst_tak_Mvec6F32* out,
                                             const qel_kst_tak_Mvec6F32* a,
                                             const qel_kst_tak_Mvec6F32* b) {
  if (out == nullptr || a == nullptr || b == nullptr) return QEL_ERROR_PARAM;
  *out = qel::compose2(*a, *b);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_mult3(qel_kst_tak_Mvec6F32* out,
                                             const qel_kst_tak_Mvec6F32* a,
                                             const qel_kst_tak_Mvec6F32* b) {
  if (out == nullptr || a == nullptr || b == nullptr) return QEL_ERROR_PARAM;
  Mvec r;
  qel::composeLinear(r, *a, *b);
  const int64_t bc = b->c, bf = b->f;
  // The off-diagonal product keeps all bits of both operands, so small rotations still move
  // distant points. With a->b = 20 and b->f at 1000 pixels it contributes 20000, about 0.61 pixel,
  // where mult contributes 0.
  r.c = clampToInt32(((int64_t{a->a >> 5} * (bc >> 5) + ((a->b * bf) >> 10)) >> 5) + a->c);
  r.f = clampToInt32(((((a->d * bc) >> 10) + int64_t{a->e >> 5} * (bf >> 5)) >> 5) + a->f);
  *out = r;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_div(qel_kst_tak_Mvec6F32* out, const qel_kst_tak_Mvec6F32* a,
                                           const qel_kst_tak_Mvec6F32* b) {
  if (out == nullptr || a == nullptr || b == nullptr) return QEL_ERROR_PARAM;
  Mvec inverse;
  // The quotient is A after the inverse of B, so composing it with B on the right gives back A
  // approximately. The inverse carries the whole-pixel rounding of B's translation into the
  // result.
  if (!qel::invertInteger(inverse, *b)) return QEL_ERROR_GENERAL;
  *out = qel::compose2(*a, inverse);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_inv(qel_kst_tak_Mvec6F32* out,
                                           const qel_kst_tak_Mvec6F32* model) {
  if (out == nullptr || model == nullptr) return QEL_ERROR_PARAM;
  return qel::invertInteger(*out, *model) ? QEL_OK : QEL_ERROR_GENERAL;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_inv2(qel_kst_tak_Mvec6F32* out,
                                            const qel_kst_tak_Mvec6F32* model) {
  using namespace qel::dbl;
  using qel::Double;
  if (out == nullptr || model == nullptr) return QEL_ERROR_PARAM;
  // Factors become real numbers and translations pixels.
  const Double ra = qel_kst_tak_F32ToDouble(model->a);
  const Double rb = qel_kst_tak_F32ToDouble(model->b);
  const Double rc = qel_kst_tak_F32ToDouble(model->c);
  const Double rd = qel_kst_tak_F32ToDouble(model->d);
  const Double re = qel_kst_tak_F32ToDouble(model->e);
  const Double rf = qel_kst_tak_F32ToDouble(model->f);
  const Double det = sub(mul(ra, re), mul(rb, rd));
  // Only an exact zero is refused, so models whose reduced determinant rounds to 0 in inv can
  // still be inverted here.
  if (isZero(det)) return QEL_ERROR_GENERAL;
  const Double k = div(D(1), det);
  const Double ia = mul(re, k);
  const Double ib = neg(mul(rb, k));
  const Double id = neg(mul(rd, k));
  const Double ie = mul(ra, k);
  // The translation uses the inverse factors before they are converted to Q15, so their rounding
  // is not multiplied by a large shift.
  const Double ic = neg(add(mul(ia, rc), mul(ib, rf)));
  const Double iff = neg(add(mul(id, rc), mul(ie, rf)));
  *out =
      Mvec{qel_kst_tak_DoubleToF32(ia), qel_kst_tak_DoubleToF32(ib), qel_kst_tak_DoubleToF32(ic),
           qel_kst_tak_DoubleToF32(id), qel_kst_tak_DoubleToF32(ie), qel_kst_tak_DoubleToF32(iff)};
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Mvec6F32_multDouble(qel_kst_tak_Mvec6F32* out,
                                                  const qel_kst_tak_Mvec6F32* a,
                                                  const qel_kst_tak_Mvec6F32* b) {
  using namespace qel::dbl;
  if (out == nullptr || a == nullptr || b == nullptr) return QEL_ERROR_PARAM;
  auto g = [](int32_t v) { return qel_kst_tak_F32ToDouble(v); };
  // One output coefficient: Q(G(p) x G(q) + G(r) x G(s)).
  auto term = [&](int32_t p, int32_t q, int32_t r, int32_t s) {
    return qel_kst_tak_DoubleToF32(add(mul(g(p), g(q)), mul(g(r), g(s))));
  };
  Mvec m;
  m.a = term(a->a, b->a, a->b, b->d);
  m.b = term(a->a, b->b, a->b, b->e);
  // A's own translation is added as an integer, outside the Double sum, and in 64 bits so that the
  // clamp sees the true total.
  m.c = clampToInt32(int64_t{a->c} + term(a->a, b->c, a->b, b->f));
  m.d = term(a->d, b->a, a->e, b->d);
  m.e = term(a->d, b->b, a->e, b->e);
  m.f = clampToInt32(int64_t{a->f} + term(a->d, b->c, a->e, b->f));
  *out = m;
  return QEL_OK;
}
