// Shared helpers of the composition tests: a heap over a test-owned buffer,
// images on it, and a check that a heap has every block back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "image/Image.h"
#include "runtime/Heap.h"

namespace composetest {

class TestHeap {
 public:
  explicit TestHeap(uint32_t bytes) : buffer_(bytes) {
    qel_kst_tak_construct_Heap(&heap_, buffer_.data(), bytes);
  }
  ~TestHeap() { qel_kst_tak_destruct_Heap(&heap_); }
  TestHeap(const TestHeap&) = delete;
  TestHeap& operator=(const TestHeap&) = delete;

  qel_kst_tak_Heap* get() { return &heap_; }

  // The largest block the heap can hand out now.
  uint32_t largestFree() {
    uint32_t lo = 0, hi = uint32_t(buffer_.size());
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

  // Takes blocks until no more than `leave` bytes can be allocated.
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

  uint32_t highWater() { return qel_kst_tak_Heap_getMaxUsedSize(&heap_); }

 private:
  std::vector<uint8_t> buffer_;
  qel_kst_tak_Heap heap_{};
};

// An owned engine image on a heap, released on destruction.
class TestImage {
 public:
  TestImage(qel_kst_tak_Heap* heap, int32_t w, int32_t h, ImageFormat format) {
    qel_kst_tak_construct_Image(&image_, heap);
    ok_ = qel_kst_tak_Image_init(&image_, w, h, nullptr, format) == 0;
    if (ok_) {
      const uint32_t bytes = qel_kst_tak_Image_getSize(w, h, format, 0);
      std::memset(image_.plane0, 0, bytes);
    }
  }
  ~TestImage() { qel_kst_tak_Image_init(&image_, 0, 0, nullptr, QEL_FORMAT_NONE); }
  TestImage(const TestImage&) = delete;
  TestImage& operator=(const TestImage&) = delete;

  bool ok() const { return ok_; }
  qel_kst_tak_Image* get() { return &image_; }
  qel_kst_tak_Image* operator->() { return &image_; }
  uint8_t& y(int32_t x, int32_t yy) { return image_.plane0[intptr_t{yy} * image_.pitch0 + x]; }
  uint8_t& uv(int32_t byteX, int32_t row) {
    return image_.plane1[intptr_t{row} * image_.pitch1 + byteX];
  }
  void fillRandom(uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t bytes = qel_kst_tak_Image_getSize(image_.width, image_.height, image_.format, 0);
    for (uint32_t i = 0; i < bytes; ++i) image_.plane0[i] = uint8_t(rng());
  }

 private:
  qel_kst_tak_Image image_{};
  bool ok_ = false;
};

}  // namespace composetest
