// The heap's free space as the fuzz targets measure it: a leak after a call
// shows as a smaller largest block than before it.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "runtime/Heap.h"

namespace fuzz {

// The largest block of at most limit bytes the heap can hand out now.
inline uint32_t largestBlock(qel_kst_tak_Heap* heap, uint32_t limit) {
  uint32_t lo = 0, hi = limit;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo + 1) / 2;
    void* p = qel_kst_tak_Heap_malloc(heap, mid);
    if (p != nullptr) {
      qel_kst_tak_Heap_free(heap, p);
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// Stops the run when the heap cannot hand out a block of the given size: the
// free space a call must leave behind (a leak or a heap sized too small).
inline void requireBlock(qel_kst_tak_Heap* heap, uint32_t bytes) {
  void* p = qel_kst_tak_Heap_malloc(heap, bytes);
  if (p == nullptr) __builtin_trap();
  qel_kst_tak_Heap_free(heap, p);
}

// Stops the run unless the heap is one free block again: everything the
// engine took is back (a leak leaves it split).
inline void requireWhole(qel_kst_tak_Heap* heap) {
  void* all = qel_kst_tak_Heap_malloc(heap, static_cast<uint32_t>(heap->end - heap->start) - 16);
  if (all == nullptr) std::abort();
  qel_kst_tak_Heap_free(heap, all);
}

}  // namespace fuzz
