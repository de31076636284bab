// The motion detector with each heap allocation of begin and of two
// measurements failed in turn: a run either measures the motion a run
// without a fault measures or answers a failure code, never success with
// another motion; after end the heap is whole, and the detector begins and
// measures again to the same motion.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "AlignTestSupport.h"
#include "align/MvecDetect.h"
#include "runtime/Heap.h"
#include "runtime/HeapFaults.h"

namespace {

using kstest::heapWhole;
using Mvec = qel_kst_tak_Mvec6F32;

constexpr int32_t kWidth = 320, kHeight = 240;

// Smooth texture, shifted by (dx, dy).
uint8_t texture(int32_t x, int32_t y, int32_t dx, int32_t dy) {
  const int32_t u = x - dx, v = y - dy;
  return static_cast<uint8_t>(((u * 5 + v * 3) ^ (u * v / 7)) & 0xFF);
}

struct Measured {
  QelResult code = 0;
  Mvec mvec{};
};

void setUp(qel_kst_tak_MvecDetect* d, qel_kst_tak_Heap* heap) {
  qel_kst_tak_construct_MvecDetect(d, heap);
  qel_kst_tak_MvecDetect_setInputImageParam(d, 1024, kWidth, kHeight);
  qel_kst_tak_MvecDetect_setResoParam(d, 48, 128, 32, 2, 10);
  d->blockSize = 7;
  d->mvecType = 6;
}

QelResult measureFrame(qel_kst_tak_MvecDetect* d, int32_t dx, int32_t dy) {
  qel_kst_tak_Image* in = &d->inputImages[0];
  QelResult rc = qel_kst_tak_Image_init(in, d->workWidth, d->workHeight, nullptr, QEL_FORMAT_UINT8);
  if (qelFailed(rc)) return rc;
  for (int32_t y = 0; y < d->workHeight; ++y) {
    for (int32_t x = 0; x < d->workWidth; ++x) {
      in->plane0[intptr_t{y} * in->pitch0 + x] = texture(x, y, dx, dy);
    }
  }
  return qel_kst_tak_MvecDetect_detectMvec(d, nullptr, nullptr);
}

// Begin, the base frame, the moved frame.
Measured run(qel_kst_tak_MvecDetect* d) {
  Measured m;
  m.code = qel_kst_tak_MvecDetect_begin(d);
  if (!qelFailed(m.code)) m.code |= measureFrame(d, 0, 0);
  if (!qelFailed(m.code)) m.code |= measureFrame(d, 3, -2);
  m.mvec = d->resultMvec;
  return m;
}

bool sameMvec(const Mvec& a, const Mvec& b) {
  return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d && a.e == b.e && a.f == b.f;
}

TEST(MvecDetectFaults, EveryAllocationFailedInTurn) {
  if (!qel::heapFaultsAvailable()) GTEST_SKIP() << "built without KESTRILON_HEAP_FAULTS";
  qel_kst_tak_MvecDetect plan;
  setUp(&plan, nullptr);
  const int32_t bytes = qel_kst_tak_MvecDetect_getBufferSize(&plan);
  ASSERT_GT(bytes, 0);
  // Room for the caller's input image beside the detector's own blocks.
  const uint32_t size = static_cast<uint32_t>(bytes) + kWidth * kHeight + 4096;
  std::vector<uint8_t> buffer(size);

  Measured clean;
  int64_t allocations = 0;
  {
    qel_kst_tak_Heap heap;
    qel_kst_tak_construct_Heap(&heap, buffer.data(), size);
    qel_kst_tak_MvecDetect d;
    setUp(&d, &heap);
    {
      qel::HeapFaultScope faults(buffer.data(), buffer.size(), 0);
      clean = run(&d);
      allocations = faults.count();
    }
    qel_kst_tak_MvecDetect_end(&d);
    qel_kst_tak_Image_init(&d.inputImages[0], 0, 0, nullptr, QEL_FORMAT_NONE);
    EXPECT_TRUE(heapWhole(&heap));
    qel_kst_tak_destruct_Heap(&heap);
  }
  ASSERT_EQ(clean.code, QEL_OK);
  ASSERT_GT(allocations, 0);
  ASSERT_FALSE(sameMvec(clean.mvec, Mvec{32768, 0, 0, 0, 32768, 0}));

  for (int64_t k = 1; k <= allocations; ++k) {
    qel_kst_tak_Heap heap;
    qel_kst_tak_construct_Heap(&heap, buffer.data(), size);
    qel_kst_tak_MvecDetect d;
    setUp(&d, &heap);
    Measured faulted;
    {
      qel::HeapFaultScope faults(buffer.data(), buffer.size(), k);
      faulted = run(&d);
      EXPECT_TRUE(faults.fired()) << k;
    }
    if (!qelFailed(faulted.code)) {
      EXPECT_TRUE(sameMvec(faulted.mvec, clean.mvec))
          << "allocation " << k << " failed, the measurement answered success";
    }
    qel_kst_tak_MvecDetect_end(&d);
    qel_kst_tak_Image_init(&d.inputImages[0], 0, 0, nullptr, QEL_FORMAT_NONE);
    EXPECT_TRUE(heapWhole(&heap)) << "after allocation " << k;
    const Measured again = run(&d);
    EXPECT_EQ(again.code, QEL_OK) << "after allocation " << k;
    EXPECT_TRUE(sameMvec(again.mvec, clean.mvec)) << "after allocation " << k;
    qel_kst_tak_MvecDetect_end(&d);
    qel_kst_tak_Image_init(&d.inputImages[0], 0, 0, nullptr, QEL_FORMAT_NONE);
    EXPECT_TRUE(heapWhole(&heap)) << "after allocation " << k;
    qel_kst_tak_destruct_Heap(&heap);
  }
}

}  // namespace
