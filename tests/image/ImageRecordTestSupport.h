// Shared pieces of the image record, descriptor, copy and clear tests: a Heap
// of either copy on a test buffer, the two image records behind one traits
// type, and plane buffers with guard bytes around them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "image/Image.h"
#include "runtime/Heap.h"

namespace imagetest {

// The engine copy and the codec copy seen through one interface, so a typed
// test runs the same cases against both.
struct EngineCopy {
  using Image = qel_kst_tak_Image;
  using Heap = qel_kst_tak_Heap;
  static constexpr bool kCodec = false;
  static void constructHeap(Heap* h, void* buffer, uint32_t size) {
    qel_kst_tak_construct_Heap(h, buffer, size);
  }
  static void* malloc(Heap* h, uint32_t size) { return qel_kst_tak_Heap_malloc(h, size); }
  static QelResult free(Heap* h, void* p) { return qel_kst_tak_Heap_free(h, p); }
  static QelResult construct(Image* i, Heap* h) { return qel_kst_tak_construct_Image(i, h); }
  static QelResult init(Image* i, int32_t w, int32_t h, void* planes, int32_t f) {
    return qel_kst_tak_Image_init(i, w, h, planes, f);
  }
  static uint32_t size(int32_t w, int32_t h, int32_t f, uint32_t which) {
    return qel_kst_tak_Image_getSize(w, h, f, which);
  }
};

struct CodecCopy {
  using Image = qel_Image;
  using Heap = qel_Heap;
  static constexpr bool kCodec = true;
  static void constructHeap(Heap* h, void* buffer, uint32_t size) {
    qel_construct_Heap(h, buffer, size);
  }
  static void* malloc(Heap* h, uint32_t size) { return qel_Heap_malloc(h, size); }
  static QelResult free(Heap* h, void* p) { return qel_Heap_free(h, p); }
  static QelResult construct(Image* i, Heap* h) {
    if (i != nullptr) *i = Image{};
    return qel_construct_Image(i, h);
  }
  static QelResult init(Image* i, int32_t w, int32_t h, void* planes, int32_t f) {
    return qel_Image_init(i, w, h, planes, f);
  }
  static uint32_t size(int32_t w, int32_t h, int32_t f, uint32_t which) {
    return qel_Image_getSize(w, h, f, which);
  }
};

// A Heap of one copy on its own buffer, with a probe for the largest block it
// can still hand out (a leak makes that smaller).
template <class Copy>
class HeapFixture {
 public:
  explicit HeapFixture(uint32_t bytes = 1u << 20) : buffer_(bytes + 64) {
    Copy::constructHeap(&heap_, buffer_.data(), bytes);
    initialLargest_ = largestBlock();
  }
  typename Copy::Heap* heap() { return &heap_; }

  uint32_t largestBlock() {
    uint32_t lo = 0, hi = uint32_t(buffer_.size());
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo + 1) / 2;
      void* p = Copy::malloc(&heap_, mid);
      if (p != nullptr) {
        Copy::free(&heap_, p);
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  }
  // True when every block has gone back to the Heap.
  bool allReturned() { return largestBlock() == initialLargest_; }

 private:
  std::vector<uint8_t> buffer_;
  typename Copy::Heap heap_{};
  uint32_t initialLargest_ = 0;
};

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 32;

// A plane of caller memory with guard bytes before and after it.
class GuardedPlane {
 public:
  explicit GuardedPlane(size_t bytes) : bytes_(bytes), buffer_(bytes + 2 * kGuardBytes, kGuard) {}
  uint8_t* data() { return buffer_.data() + kGuardBytes; }
  size_t size() const { return bytes_; }
  // Whole buffer, guards included, for before/after comparisons.
  const std::vector<uint8_t>& all() const { return buffer_; }
  std::vector<uint8_t>& all() { return buffer_; }
  bool guardsIntact() const {
    for (size_t i = 0; i < kGuardBytes; ++i) {
      if (buffer_[i] != kGuard || buffer_[kGuardBytes + bytes_ + i] != kGuard) return false;
    }
    return true;
  }

 private:
  size_t bytes_;
  std::vector<uint8_t> buffer_;
};

// Deterministic byte stream for filling planes.
inline uint32_t nextRandom(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

inline void fillRandom(uint8_t* p, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(nextRandom(seed));
}

}  // namespace imagetest
