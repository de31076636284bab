// Square-root and reciprocal tables of the window scan and the cascades.
#include "face/detect/FaceFinderTbl.h"

#include "runtime/HeapBlocks.h"

namespace qel {
namespace {

using Tbl = qel_kst_tak_FaceFinderTbl;

constexpr int32_t kMaxSqrtCount = 524288;  // i x 4096 stays inside int32
constexpr int32_t kMaxInvSide = 32767;

// floor(sqrt(x)) for x >= 1 by Newton's iteration from above: a power of two
// at or above the root, then g' = (x / g + g) / 2 while it decreases.
int32_t newtonSqrt(int32_t x) {
  int32_t g = 1;
  int32_t h = x;
  while (g < h) {
    h >>= 1;
    g <<= 1;
  }
  for (int32_t next = (x / g + g) >> 1; next < g; next = (x / g + g) >> 1) g = next;
  return g;
}

// entries words of dividend / i for 1 <= i < entries; entry 0 holds 0.
int32_t* reciprocalTable(qel_kst_tak_Heap* heap, int32_t entries, int32_t dividend) {
  int32_t* table = heapArrayAlloc<int32_t>(heap, entries);
  if (table == nullptr) return nullptr;
  table[0] = 0;
  for (int32_t i = 1; i < entries; ++i) table[i] = dividend / i;
  return table;
}

}  // namespace
}  // namespace qel

using qel::Tbl;

QEL_API QelResult qel_kst_tak_construct_FaceFinderTbl(Tbl* tbl, qel_kst_tak_Heap* heap) {
  if (tbl == nullptr) return QEL_ERROR_PARAM;
  *tbl = Tbl{0, 0, nullptr, nullptr, nullptr, heap};
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_destruct_FaceFinderTbl(Tbl* tbl) {
  return qel_kst_tak_FaceFinderTbl_clear(tbl);
}

QEL_API QelResult qel_kst_tak_FaceFinderTbl_clear(Tbl* tbl) {
  if (tbl == nullptr) return QEL_ERROR_PARAM;
  qel::heapArrayFree(tbl->heap, tbl->sqrtTable);
  QelResult code = qel::heapArrayFree(tbl->heap, tbl->invTable30);
  code |= qel::heapArrayFree(tbl->heap, tbl->invTable15);
  return code;
}

QEL_API QelResult qel_kst_tak_FaceFinderTbl_init(Tbl* tbl, int32_t n, int32_t m) {
  if (tbl == nullptr || n < 1 || n > qel::kMaxSqrtCount || m < 1 || m > qel::kMaxInvSide) {
    return QEL_ERROR_PARAM;
  }
  qel_kst_tak_FaceFinderTbl_clear(tbl);
  tbl->sqrtCount = n;
  tbl->invSide = m;

  tbl->sqrtTable = qel::heapArrayAlloc<int32_t>(tbl->heap, int64_t{n} + 1);
  if (tbl->sqrtTable == nullptr) return QEL_ERROR_MALLOC;
  // Entries 0 and n are outside the table's range; they hold 0.
  tbl->sqrtTable[0] = 0;
  tbl->sqrtTable[n] = 0;
  for (int32_t i = 1; i < n; ++i) tbl->sqrtTable[i] = qel::newtonSqrt(i * 4096);

  tbl->invTable30 = qel::reciprocalTable(tbl->heap, m * m, 0x40000000);
  tbl->invTable15 = qel::reciprocalTable(tbl->heap, QEL_FACE_INV15_ENTRIES, 32768);
  return tbl->invTable30 != nullptr && tbl->invTable15 != nullptr ? QEL_OK : QEL_ERROR_MALLOC;
}

QEL_API int32_t qel_kst_tak_FaceFinderTbl_getBufferSize(int32_t n, int32_t m) {
  if (n < 1 || n > qel::kMaxSqrtCount || m < 1 || m > qel::kMaxInvSide) return -1;
  const int64_t bytes = qel::heapBlockBytes(4 * (int64_t{n} + 1)) +
                        qel::heapBlockBytes(4 * int64_t{m} * m) +
                        qel::heapBlockBytes(4 * int64_t{QEL_FACE_INV15_ENTRIES});
  return qel::clampBufferSize(bytes);
}
