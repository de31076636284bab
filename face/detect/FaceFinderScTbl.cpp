// Scaled offset table of the base window's corner points.
#include "face/detect/FaceFinderScTbl.h"

#include "runtime/HeapBlocks.h"

namespace qel {
namespace {

using ScTbl = qel_kst_tak_FaceFinderScTbl;

// Bounds the entries to 4096 x 4096 x 4 = 67108864 bytes, so the block size with its row pointers
// still fits 32 bits.
constexpr int32_t kMaxSize = 4096;

// Row pointers first (pointer-aligned), then the n x n entries.
int64_t blockBytes(int32_t n) {
  return int64_t{n} * static_cast<int64_t>(sizeof(int32_t*)) + int64_t{n} * n * 4;
}

// Integral-image offset of S(x) columns and S(y) rows, wrapping like the
// 32-bit offsets it stands for.
int32_t offsetOf(int32_t x, int32_t y, int32_t stride, int32_t scale) {
  // Each axis is rounded to whole samples before the stride is applied, so rounding moves a point
  // by whole columns and rows. At scale 65536 and stride 101, point (3, 2) becomes 6 + 4 x 101 =
  // 410.
  const int64_t v = scaledLength(x, scale) + int64_t{scaledLength(y, scale)} * stride;
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

}  // namespace
}  // namespace qel

using qel::ScTbl;

// A block the record already holds is forgotten, not freed, so a record in use must be cleared
// first.
QEL_API QelResult qel_kst_tak_construct_FaceFinderScTbl(ScTbl* sctbl, qel_kst_tak_Heap* heap) {
  if (sctbl == nullptr) return QEL_ERROR_PARAM;
  *sctbl = ScTbl{-1, nullptr, nullptr, heap};
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_destruct_FaceFinderScTbl(ScTbl* sctbl) {
  return qel_kst_tak_FaceFinderScTbl_clear(sctbl);
}

QEL_API QelResult qel_kst_tak_FaceFinderScTbl_clear(ScTbl* sctbl) {
  if (sctbl == nullptr) return QEL_ERROR_PARAM;
  // data and rows share the block that rows starts.
  qel::heapArrayFree(sctbl->heap, sctbl->rows);
  sctbl->data = nullptr;
  sctbl->size = -1;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceFinderScTbl_init(ScTbl* sctbl, int32_t n) {
  if (sctbl == nullptr || n < 1 || n > qel::kMaxSize) return QEL_ERROR_PARAM;
  // The old table goes only after n is accepted. If the allocation then fails, size stays -1 and
  // setScale answers QEL_ERROR_STATE.
  qel_kst_tak_FaceFinderScTbl_clear(sctbl);
  uint8_t* block = qel::heapArrayAlloc<uint8_t>(sctbl->heap, qel::blockBytes(n));
  if (block == nullptr) return QEL_ERROR_MALLOC;
  sctbl->rows = reinterpret_cast<int32_t**>(block);
  sctbl->data = reinterpret_cast<int32_t*>(block + ptrdiff_t{n} * sizeof(int32_t*));
  for (int32_t y = 0; y < n; ++y) {
    sctbl->rows[y] = sctbl->data + ptrdiff_t{y} * n;
    for (int32_t x = 0; x < n; ++x) sctbl->rows[y][x] = 0;
  }
  sctbl->size = n;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceFinderScTbl_setScale(ScTbl* sctbl, int32_t stride, int32_t scale,
                                                       int32_t orientation) {
  if (sctbl == nullptr) return QEL_ERROR_PARAM;
  if (sctbl->rows == nullptr || sctbl->size < 1) return QEL_ERROR_STATE;
  const int32_t n = sctbl->size;
  int32_t** t = sctbl->rows;
  for (int32_t y = 0; y < n; ++y) {
    for (int32_t x = 0; x < n; ++x) {
      // Orientations 2 and 8 swap the axes; 4 and 8 count from the far corner. With n = 3, stride
      // 10 and scale 32768, entry [0][1] is 1, 10, 21 and 12 for orientations 1, 2, 4 and 8.
      switch (orientation) {
        case 1:
          t[y][x] = qel::offsetOf(x, y, stride, scale);
          break;
        case 2:
          t[y][x] = qel::offsetOf(y, x, stride, scale);
          break;
        case 4:
          t[y][x] = qel::offsetOf(n - 1 - x, n - 1 - y, stride, scale);
          break;
        case 8:
          t[n - 1 - y][n - 1 - x] = qel::offsetOf(y, x, stride, scale);
          break;
        default:
          // Reached on the first entry, so a refused orientation leaves the table as it was.
          return QEL_ERROR_UNSUPPORTED;
      }
    }
  }
  return QEL_OK;
}

QEL_API int32_t qel_kst_tak_FaceFinderScTbl_getBufferSize(int32_t n) {
  if (n < 1 || n > qel::kMaxSize) return -1;
  return qel::clampBufferSize(qel::heapBlockBytes(qel::blockBytes(n)));
}
