// The affine motion model in Q15 fixed point.  A point (x, y) in whole pixels
// maps to
//   x' = (a x + b y + c + 16384) >> 15,   y' = (d x + e y + f + 16384) >> 15,
// with a, b, d, e factors (32768 = 1.0) and c, f translations in Q15 pixels.
// A frame's model maps pixels of the first frame into that frame.
//
// Compositions are out = A after B (B applied first).  The integer operations
// keep the model's 32-bit fixed-point roundings; intermediates that could wrap
// for large translations or factors are taken in 64 bits and every stored word
// is clamped to the int32 range.  inv2 and multDouble go through the engine's
// software Double routines.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/FixedPoint.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_Mvec6F32 {
  int32_t a;  // x' from x, F32
  int32_t b;  // x' from y, F32
  int32_t c;  // x translation, Q15 pixels
  int32_t d;  // y' from x, F32
  int32_t e;  // y' from y, F32
  int32_t f;  // y translation, Q15 pixels
} qel_kst_tak_Mvec6F32;

}  // extern "C"

// A model block from the heap (contents undefined), NULL when it is exhausted.
QEL_API qel_kst_tak_Mvec6F32* qel_kst_tak_create_Mvec6F32(qel_kst_tak_Heap* heap);
// Gives the block back; a NULL model is ignored.  Returns 1.
QEL_API int32_t qel_kst_tak_destroy_Mvec6F32(qel_kst_tak_Heap* heap, qel_kst_tak_Mvec6F32* model);

QEL_API QelResult qel_kst_tak_Mvec6F32_setIdentity(qel_kst_tak_Mvec6F32* model);
QEL_API QelResult qel_kst_tak_Mvec6F32_setZero(qel_kst_tak_Mvec6F32* model);
QEL_API QelResult qel_kst_tak_Mvec6F32_copy(qel_kst_tak_Mvec6F32* destination,
                                            const qel_kst_tak_Mvec6F32* source);
// Adds whole pixels to the output: c += dx << 15, f += dy << 15.
QEL_API QelResult qel_kst_tak_Mvec6F32_shift(qel_kst_tak_Mvec6F32* model, int32_t dx, int32_t dy);
QEL_API QelResult qel_kst_tak_Mvec6F32_trans(const qel_kst_tak_Mvec6F32* model, int32_t* x2,
                                             int32_t* y2, int32_t x, int32_t y);
// The same motion in coordinates whose origin lies at (ox, oy) of the old ones.
QEL_API QelResult qel_kst_tak_Mvec6F32_changeOrigin(qel_kst_tak_Mvec6F32* model, int32_t ox,
                                                    int32_t oy);
// The same motion in coordinates scaled by the F32 factors sx and sy; a zero
// factor is refused with 0x80000001 and changes nothing.
QEL_API QelResult qel_kst_tak_Mvec6F32_scale(qel_kst_tak_Mvec6F32* model, int32_t sx, int32_t sy);

// A after B with every coefficient pre-shifted by 5 bits.
QEL_API QelResult qel_kst_tak_Mvec6F32_mult(qel_kst_tak_Mvec6F32* out,
                                            const qel_kst_tak_Mvec6F32* a,
                                            const qel_kst_tak_Mvec6F32* b);
// A after B with the full linear part and B's translation in Q5.
QEL_API QelResult qel_kst_tak_Mvec6F32_mult2(qel_kst_tak_Mvec6F32* out,
                                             const qel_kst_tak_Mvec6F32* a,
                                             const qel_kst_tak_Mvec6F32* b);
// A after B with the translation formed in Q20.
QEL_API QelResult qel_kst_tak_Mvec6F32_mult3(qel_kst_tak_Mvec6F32* out,
                                             const qel_kst_tak_Mvec6F32* a,
                                             const qel_kst_tak_Mvec6F32* b);
// A after the integer inverse of B; 0x80000000 and out unchanged when B is
// singular.
QEL_API QelResult qel_kst_tak_Mvec6F32_div(qel_kst_tak_Mvec6F32* out, const qel_kst_tak_Mvec6F32* a,
                                           const qel_kst_tak_Mvec6F32* b);
// Integer inverse; the translation is taken in whole pixels.  0x80000000 and
// out unchanged when the reduced determinant is 0.
QEL_API QelResult qel_kst_tak_Mvec6F32_inv(qel_kst_tak_Mvec6F32* out,
                                           const qel_kst_tak_Mvec6F32* model);
// Inverse through software Double; out may be the model.
QEL_API QelResult qel_kst_tak_Mvec6F32_inv2(qel_kst_tak_Mvec6F32* out,
                                            const qel_kst_tak_Mvec6F32* model);
// A after B through software Double; out may be A or B.
QEL_API QelResult qel_kst_tak_Mvec6F32_multDouble(qel_kst_tak_Mvec6F32* out,
                                                  const qel_kst_tak_Mvec6F32* a,
                                                  const qel_kst_tak_Mvec6F32* b);
