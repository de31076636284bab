// Faces and heaps for the smile and blink scorer tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "image/Image.h"
#include "runtime/Heap.h"

namespace attrtest {

// A caller buffer with its engine heap; the buffer is 16-byte aligned so the
// heap holds exactly size bytes.
struct TestHeap {
  explicit TestHeap(uint32_t size) : buffer(size / 16 + 2) {
    qel_kst_tak_construct_Heap(&heap, buffer.data(), size);
  }
  ~TestHeap() { qel_kst_tak_destruct_Heap(&heap); }
  TestHeap(const TestHeap&) = delete;
  TestHeap& operator=(const TestHeap&) = delete;

  struct alignas(16) Chunk {
    uint8_t b[16];
  };
  std::vector<Chunk> buffer;
  qel_kst_tak_Heap heap;
};

// True when the heap is consistent and one block can take all of it again:
// everything allocated has been given back.
inline bool allFree(qel_kst_tak_Heap& heap) {
  if (qel_kst_tak_Heap_checks(&heap) != 1) return false;
  if (heap.start == nullptr) return true;
  const uint32_t all = static_cast<uint32_t>(heap.end - heap.start) - 16;
  void* p = qel_kst_tak_Heap_malloc(&heap, all);
  if (p == nullptr) return false;
  qel_kst_tak_Heap_free(&heap, p);
  return true;
}

// A "UINT8" face over caller pixels of the given pitch.
struct TestFace {
  TestFace(int32_t w, int32_t h, int32_t pitch = 0)
      : pitch(pitch > 0 ? pitch : w), pixels(size_t(this->pitch) * (h > 0 ? h : 0) + 1) {
    qel_kst_tak_construct_Image(&image, nullptr);
    image.width = w;
    image.height = h;
    image.format = QEL_FORMAT_UINT8;
    image.isExternal = 1;
    image.plane0 = pixels.data();
    image.pitch0 = this->pitch;
  }
  uint8_t& at(int32_t x, int32_t y) { return pixels[size_t(y) * pitch + x]; }
  void fill(std::mt19937& rng, int lo, int hi) {
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < image.width; ++x)
        at(x, y) = static_cast<uint8_t>(lo + rng() % (hi - lo + 1));
    }
  }
  // Smooth random shapes, closer to a face than noise: a few blobs.
  void blobs(std::mt19937& rng) {
    std::vector<double> acc(size_t(image.width) * image.height, 100.0);
    for (int b = 0; b < 12; ++b) {
      const double cx = rng() % 60, cy = rng() % 60, r = 3 + rng() % 10,
                   a = double(rng() % 120) - 60;
      for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
          const double d2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (r * r);
          if (d2 < 1) acc[size_t(y) * image.width + x] += a * (1 - d2);
        }
      }
    }
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < image.width; ++x) {
        const double v = acc[size_t(y) * image.width + x] + double(rng() % 9) - 4;
        at(x, y) = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  int32_t pitch;
  std::vector<uint8_t> pixels;
  qel_kst_tak_Image image;
};

}  // namespace attrtest
