// Integer helpers of the alignment modules.  Model arithmetic is defined on
// 32-bit values; where a 32-bit intermediate could wrap for the coordinates and
// factors callers use, it is done in 64 bits and the stored result is clamped
// to the 32-bit range, which keeps the 32-bit result wherever it does not wrap.
#pragma once

#include <cstdint>
#include <limits>

#include "runtime/FixedPoint.h"
#include "runtime/Heap.h"

namespace qel {

// Two's-complement wrapping operations on int32, for the places where the
// result is meant to be the low 32 bits.
constexpr int32_t wrapNeg(int32_t v) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(v));
}
constexpr int32_t wrapShl(int32_t v, int n) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}

// Arithmetic right shift of a wide value (floor division by 2^n).
constexpr int64_t sar(int64_t v, int n) {
  return v >> n;
}

// Heap allocation that treats a missing heap like an exhausted one and sizes
// that do not fit 32 bits like a refusal.
inline void* heapAlloc(qel_kst_tak_Heap* heap, uint64_t size) {
  if (heap == nullptr || size == 0 || size > std::numeric_limits<uint32_t>::max()) return nullptr;
  return qel_kst_tak_Heap_malloc(heap, static_cast<uint32_t>(size));
}
inline void heapFree(qel_kst_tak_Heap* heap, void* p) {
  if (heap != nullptr && p != nullptr) qel_kst_tak_Heap_free(heap, p);
}

constexpr int32_t absInt32(int32_t v) {
  return v < 0 ? wrapNeg(v) : v;
}

}  // namespace qel
