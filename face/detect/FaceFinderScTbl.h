// Scaled offset table of the base window: entry [y][x] is the integral-image
// offset, relative to the window's top-left entry, of base-window corner
// point (x, y) at the current scale and orientation.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_FaceFinderScTbl {
  int32_t size;    // n: the table is n x n; -1 when empty
  int32_t* data;   // n x n offsets (owned, one block with rows)
  int32_t** rows;  // n row pointers into data
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceFinderScTbl;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_FaceFinderScTbl(qel_kst_tak_FaceFinderScTbl* sctbl,
                                                        qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceFinderScTbl(qel_kst_tak_FaceFinderScTbl* sctbl);
QEL_API QelResult qel_kst_tak_FaceFinderScTbl_clear(qel_kst_tak_FaceFinderScTbl* sctbl);
// Clears and allocates an n x n table; QEL_ERROR_PARAM for n outside 1..4096.
QEL_API QelResult qel_kst_tak_FaceFinderScTbl_init(qel_kst_tak_FaceFinderScTbl* sctbl, int32_t n);
// Fills the table for the integral image's row stride and the Q15 scale in
// orientation 1, 2, 4 or 8 (else QEL_ERROR_UNSUPPORTED); QEL_ERROR_STATE
// without a table.
QEL_API QelResult qel_kst_tak_FaceFinderScTbl_setScale(qel_kst_tak_FaceFinderScTbl* sctbl,
                                                       int32_t stride, int32_t scale,
                                                       int32_t orientation);
// Heap bytes (block headers included) of an n x n table; -1 for a refused n.
QEL_API int32_t qel_kst_tak_FaceFinderScTbl_getBufferSize(int32_t n);

namespace qel {
// Length in grid samples of k base-window pixels at the Q15 scale.
constexpr int32_t scaledLength(int32_t k, int32_t scale) {
  return static_cast<int32_t>((static_cast<int64_t>(k) * scale + 16384) >> 15);
}
}  // namespace qel
