// Lookup tables that spare the window scan and the cascades divisions and
// square roots: sqrtTable[i] = floor(64 x sqrt(i)) for 1 <= i < sqrtCount,
// invTable30[i] = 2^30 / i for 1 <= i < invSide x invSide and
// invTable15[i] = 32768 / i for 1 <= i < 2025.  Entry 0 of each table holds 0.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

// Entries of invTable15: the cascades read it at scaled rectangle areas below this.
inline constexpr int32_t QEL_FACE_INV15_ENTRIES = 2025;

extern "C" {

typedef struct qel_kst_tak_FaceFinderTbl {
  int32_t sqrtCount;    // n: sqrtTable has n + 1 entries, 1..n-1 filled
  int32_t invSide;      // m: invTable30 has m x m entries
  int32_t* sqrtTable;   // floor(sqrt(i x 4096))
  int32_t* invTable30;  // 0x40000000 / i
  int32_t* invTable15;  // 32768 / i
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceFinderTbl;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_FaceFinderTbl(qel_kst_tak_FaceFinderTbl* tbl,
                                                      qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceFinderTbl(qel_kst_tak_FaceFinderTbl* tbl);
// Frees the three tables; the OR of the heap's codes for the two reciprocal tables.
QEL_API QelResult qel_kst_tak_FaceFinderTbl_clear(qel_kst_tak_FaceFinderTbl* tbl);
// Releases what the record holds and builds the tables for n and m (the
// finder uses 6401 and 40).  QEL_ERROR_PARAM for n outside 1..524288 or m
// outside 1..32767; QEL_ERROR_MALLOC when a table cannot be allocated (the
// tables that were allocated stay).
QEL_API QelResult qel_kst_tak_FaceFinderTbl_init(qel_kst_tak_FaceFinderTbl* tbl, int32_t n,
                                                 int32_t m);
// Heap bytes (block headers included) that init takes; -1 for a refused n or m.
QEL_API int32_t qel_kst_tak_FaceFinderTbl_getBufferSize(int32_t n, int32_t m);
