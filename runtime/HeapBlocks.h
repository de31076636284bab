// Typed allocation of counted arrays from the engine Heap, and the bytes such
// a block takes in the heap (header and granule rounding included), so that
// every getBufferSize adds up exactly what its module allocates.
#pragma once

#include <cstdint>

#include "runtime/Heap.h"
#include "runtime/HeapCore.h"
#include "runtime/ResultCode.h"

namespace qel {

// Largest payload asked for in one block.
inline constexpr int64_t kHeapMaxBlockBytes = 0x7FFFFFFF - 64;

// Heap bytes of one block of payload bytes; 0 for none.
constexpr int64_t heapBlockBytes(int64_t payload) {
  if (payload <= 0) return 0;
  return kHeapHeaderSize + (payload + kHeapGranule - 1) / kHeapGranule * kHeapGranule;
}

// count elements of T from the heap; NULL for a missing heap, a count of 0,
// a size beyond kHeapMaxBlockBytes or an exhausted heap.
template <class T>
T* heapArrayAlloc(qel_kst_tak_Heap* heap, int64_t count) {
  const int64_t bytes = count * static_cast<int64_t>(sizeof(T));
  if (heap == nullptr || count <= 0 || bytes > kHeapMaxBlockBytes) return nullptr;
  return static_cast<T*>(qel_kst_tak_Heap_malloc(heap, static_cast<uint32_t>(bytes)));
}

// Gives a block back (NULL is fine) and clears the pointer; the heap's code.
template <class T>
QelResult heapArrayFree(qel_kst_tak_Heap* heap, T*& p) {
  if (p == nullptr) return QEL_OK;
  const QelResult code =
      qel_kst_tak_Heap_free(heap, const_cast<void*>(static_cast<const void*>(p)));
  p = nullptr;
  return code;
}

// Clamps a buffer-size sum to the int32 that getBufferSize functions answer:
// -1 when it does not fit.
constexpr int32_t clampBufferSize(int64_t bytes) {
  return bytes < 0 || bytes > 0x7FFFFFFF ? -1 : static_cast<int32_t>(bytes);
}

}  // namespace qel
