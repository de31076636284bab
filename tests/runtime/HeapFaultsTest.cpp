// The test builds' heap fault injection: the Nth allocation of a buffer's
// heap fails, counted per buffer whichever copy of the heap record
// allocates, only that one fails, and other buffers are not touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/Heap.h"
#include "runtime/HeapFaults.h"

namespace {

TEST(HeapFaults, OnlyTheNthAllocationOfTheArmedBufferFails) {
  if (!qel::heapFaultsAvailable()) GTEST_SKIP() << "built without KESTRILON_HEAP_FAULTS";
  std::vector<uint8_t> armed(1 << 16), other(1 << 16);
  for (int64_t n : {1, 2, 5}) {
    qel_Heap codec;
    qel_construct_Heap(&codec, armed.data(), static_cast<uint32_t>(armed.size()));
    qel_kst_tak_Heap engine;
    qel_kst_tak_construct_Heap(&engine, other.data(), static_cast<uint32_t>(other.size()));
    qel::HeapFaultScope faults(armed.data(), armed.size(), n);
    ASSERT_TRUE(faults.armed());
    std::vector<void*> blocks;
    for (int64_t i = 1; i <= 8; ++i) {
      // Copies of the record count in the same slot: the heap is the buffer's.
      qel_Heap copy = codec;
      void* p = qel_Heap_malloc(i % 2 == 0 ? &copy : &codec, 64);
      if (i % 2 == 0) codec = copy;
      EXPECT_EQ(p == nullptr, i == n) << "allocation " << i << " with " << n << " armed";
      if (p != nullptr) blocks.push_back(p);
      // The other buffer's heap is served every time.
      void* q = qel_kst_tak_Heap_malloc(&engine, 32);
      EXPECT_NE(q, nullptr);
      qel_kst_tak_Heap_free(&engine, q);
    }
    EXPECT_EQ(faults.count(), 8);
    EXPECT_TRUE(faults.fired());
    for (void* p : blocks) EXPECT_EQ(qel_Heap_free(&codec, p), QEL_OK);
    // A zero-sized request is no allocation and is not counted.
    EXPECT_EQ(qel_Heap_malloc(&codec, 0), nullptr);
    EXPECT_EQ(faults.count(), 8);
    qel_kst_tak_destruct_Heap(&engine);
    qel_destruct_Heap(&codec);
  }
  // Disarmed, the buffer's heap is served and nothing is counted.
  qel_Heap codec;
  qel_construct_Heap(&codec, armed.data(), static_cast<uint32_t>(armed.size()));
  void* p = qel_Heap_malloc(&codec, 64);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(qel::heapFaultsCount(armed.data()), 0);
  qel_Heap_free(&codec, p);
  qel_destruct_Heap(&codec);
}

TEST(HeapFaults, CountingOnlyNeverFails) {
  if (!qel::heapFaultsAvailable()) GTEST_SKIP() << "built without KESTRILON_HEAP_FAULTS";
  std::vector<uint8_t> buffer(1 << 14);
  qel_kst_tak_Heap heap;
  qel_kst_tak_construct_Heap(&heap, buffer.data(), static_cast<uint32_t>(buffer.size()));
  qel::HeapFaultScope faults(buffer.data(), buffer.size(), 0);
  for (int i = 0; i < 20; ++i) {
    void* p = qel_kst_tak_Heap_malloc(&heap, 100);
    ASSERT_NE(p, nullptr);
    qel_kst_tak_Heap_free(&heap, p);
  }
  EXPECT_EQ(faults.count(), 20);
  EXPECT_FALSE(faults.fired());
  qel_kst_tak_destruct_Heap(&heap);
}

}  // namespace
