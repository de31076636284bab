// The rolling-shutter motion model: six software Double values p0..p5 with
//   x' = x + p0 y^2 + p1 y + p2,   y' = p3 y^2 + p4 y + p5,
// so every image row is shifted horizontally and stretched vertically by a
// quadratic in its row coordinate.  All arithmetic goes through the engine's
// software Double routines; results are truncated toward zero when they
// become pixels.
#pragma once

#include <cstdint>

#include "align/Mvec6F32.h"
#include "runtime/Double.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_MvecRolling {
  uint64_t p[6];  // Double patterns p0..p5
} qel_kst_tak_MvecRolling;

}  // extern "C"

// A model block from the heap (contents undefined), NULL when exhausted.
QEL_API qel_kst_tak_MvecRolling* qel_kst_tak_create_MvecRolling(qel_kst_tak_Heap* heap);
// Gives the block back (a NULL model is ignored); returns 0.
QEL_API int32_t qel_kst_tak_destroy_MvecRolling(qel_kst_tak_Heap* heap,
                                                qel_kst_tak_MvecRolling* model);
QEL_API QelResult qel_kst_tak_MvecRolling_copy(qel_kst_tak_MvecRolling* destination,
                                               const qel_kst_tak_MvecRolling* source);
// p4 = 1.0, the others 0.0.
QEL_API QelResult qel_kst_tak_MvecRolling_setIdentity(qel_kst_tak_MvecRolling* model);
QEL_API QelResult qel_kst_tak_MvecRolling_setZero(qel_kst_tak_MvecRolling* model);
// Adds whole pixels to p2 and p5.
QEL_API QelResult qel_kst_tak_MvecRolling_shift(qel_kst_tak_MvecRolling* model, int32_t dx,
                                                int32_t dy);
// Composition is not supported: changes nothing, returns 0x80000010.
QEL_API QelResult qel_kst_tak_MvecRolling_mult(qel_kst_tak_MvecRolling* out,
                                               const qel_kst_tak_MvecRolling* a,
                                               const qel_kst_tak_MvecRolling* b);
QEL_API QelResult qel_kst_tak_MvecRolling_trans(const qel_kst_tak_MvecRolling* model, int32_t* x2,
                                                int32_t* y2, int32_t x, int32_t y);
// The same motion with the origin at (ox, oy); ox cancels out.
QEL_API QelResult qel_kst_tak_MvecRolling_changeOrigin(qel_kst_tak_MvecRolling* model, int32_t ox,
                                                       int32_t oy);
// The same motion for coordinates scaled by the F32 factors sx and sy; a zero
// factor is refused with 0x80000001 and changes nothing.
QEL_API QelResult qel_kst_tak_MvecRolling_scale(qel_kst_tak_MvecRolling* model, int32_t sx,
                                                int32_t sy);

namespace qel {

// The affine model that agrees with a rolling model on the row y = 0 and in
// its first-order terms: x' = x + p1 y + p2, y' = p4 y + p5 (the quadratic
// terms are dropped).  Used where an affine view of the estimate is needed,
// such as the translation that centres a dense search.
void MvecRolling_toMvec6F32(const qel_kst_tak_MvecRolling& model, qel_kst_tak_Mvec6F32& out);

}  // namespace qel
