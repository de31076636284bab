// A heap over a test-owned buffer of exactly the given size, with the probes
// the tests use to see that an operation gave back everything it took and to
// starve an operation of memory.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/Heap.h"
#include "runtime/HeapCore.h"

namespace kstest {

// Whether the heap is one free block again: everything given back (a leak
// leaves it split).
inline bool heapWhole(qel_kst_tak_Heap* heap) {
  const uint32_t whole = uint32_t(heap->end - heap->start) - qel::kHeapHeaderSize;
  void* p = qel_kst_tak_Heap_malloc(heap, whole);
  if (p == nullptr) return false;
  qel_kst_tak_Heap_free(heap, p);
  return true;
}

// Where the heap's bytes lie in the test's buffer.  Exact: the buffer is the
// heap, so that an overrun past its end reaches the sanitizer.  Aligned: the
// heap starts at the first 16-byte boundary of a slightly longer buffer, so
// that a heap of n bytes holds n bytes of blocks whatever alignment the
// system allocator gave (for tests that size heaps to the byte).
enum class HeapStart { Exact, Aligned };

class TestHeap {
 public:
  explicit TestHeap(uint32_t bytes, HeapStart start = HeapStart::Exact)
      : buffer_(start == HeapStart::Aligned ? size_t{bytes} + 64 : size_t{bytes}), bytes_(bytes) {
    uint8_t* base = buffer_.data();
    if (start == HeapStart::Aligned) {
      const uintptr_t aligned = (reinterpret_cast<uintptr_t>(base) + 15) & ~uintptr_t{15};
      base = reinterpret_cast<uint8_t*>(aligned);
    }
    qel_kst_tak_construct_Heap(&heap_, base, bytes);
  }
  ~TestHeap() { qel_kst_tak_destruct_Heap(&heap_); }
  TestHeap(const TestHeap&) = delete;
  TestHeap& operator=(const TestHeap&) = delete;

  qel_kst_tak_Heap* get() { return &heap_; }
  qel_kst_tak_Heap* heap() { return &heap_; }

  // The largest block the heap can hand out now (a leak shows as a smaller
  // value than before).
  uint32_t largestFree() {
    uint32_t lo = 0, hi = bytes_;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo + 1) / 2;
      void* p = qel_kst_tak_Heap_malloc(&heap_, mid);
      if (p != nullptr) {
        qel_kst_tak_Heap_free(&heap_, p);
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  }

  // Takes blocks until no more than `leave` bytes can be allocated; returns
  // what it took so that the caller can give it back.
  std::vector<void*> exhaust(uint32_t leave) {
    std::vector<void*> taken;
    for (;;) {
      const uint32_t largest = largestFree();
      if (largest <= leave) break;
      void* p = qel_kst_tak_Heap_malloc(&heap_, largest - leave);
      if (p == nullptr) break;
      taken.push_back(p);
    }
    return taken;
  }
  void giveBack(std::vector<void*>& taken) {
    for (void* p : taken) qel_kst_tak_Heap_free(&heap_, p);
    taken.clear();
  }

  // The furthest any block ever reached.
  uint32_t highWater() const { return qel_kst_tak_Heap_getMaxUsedSize(&heap_); }

  bool allFree() { return heapWhole(&heap_); }

 private:
  std::vector<uint8_t> buffer_;
  uint32_t bytes_;
  qel_kst_tak_Heap heap_{};
};

}  // namespace kstest
