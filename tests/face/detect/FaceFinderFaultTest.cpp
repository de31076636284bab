// The face finder with each heap allocation of init and of two frames
// failed in turn: a run either finds the faces a run without a fault finds
// or answers a failure code, never success with other faces; the finder then
// runs again to the same faces, and the heap is whole after destruct.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "runtime/Heap.h"
#include "runtime/HeapCore.h"
#include "runtime/HeapFaults.h"
#include "tests/face/detect/FaceFinderTestSupport.h"

namespace {

using facetest::TestCascadeSet;
using facetest::TestImage;

constexpr int32_t kWidth = 160, kHeight = 120;

struct Found {
  QelResult code = 0;
  std::vector<int32_t> faces;  // x, y, size and direction of each face
  std::vector<int32_t> ids;
};

Found detectTwice(qel_kst_tak_FaceFinder* finder, const TestImage& img) {
  Found f;
  f.code = qel_kst_tak_FaceFinder_init(finder, kWidth, kHeight);
  // A frame found, then the same frame followed with the trackers kept.
  for (int frame = 0; frame < 2 && !qelFailed(f.code); ++frame) {
    f.code |= qel_kst_tak_FaceFinder_detect(finder, img.image());
  }
  int32_t n = 0;
  if (!qelFailed(f.code)) f.code |= qel_kst_tak_FaceFinder_getFaceNum(finder, &n);
  for (int32_t i = 0; i < n; ++i) {
    qel_kst_tak_FaceFinderFace face{};
    f.code |= qel_kst_tak_FaceFinder_getFace(finder, i, &face);
    f.faces.insert(f.faces.end(), {face.x, face.y, face.size, face.direction});
    f.ids.push_back(face.id);
  }
  return f;
}

void configure(qel_kst_tak_FaceFinder* finder, const TestCascadeSet& set) {
  finder->cascadeSetPtr = set.set();
  qel_kst_tak_FaceFinder_setMinDetectSize(finder, 20);
  qel_kst_tak_FaceFinder_setInclinationType(finder, 3);
  qel_kst_tak_FaceFinder_setUseColorMode(finder, 1);
  qel_kst_tak_FaceFinder_setMaxTrackNum(finder, 6);
}

bool heapWhole(qel_kst_tak_Heap* heap) {
  const uint32_t whole = static_cast<uint32_t>(heap->end - heap->start) - qel::kHeapHeaderSize;
  void* p = qel_kst_tak_Heap_malloc(heap, whole);
  if (p == nullptr) return false;
  qel_kst_tak_Heap_free(heap, p);
  return true;
}

TEST(FinderFaults, EveryAllocationFailedInTurn) {
  if (!qel::heapFaultsAvailable()) GTEST_SKIP() << "built without KESTRILON_HEAP_FAULTS";
  const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(kWidth, kHeight);
  ASSERT_GT(bytes, 0);
  std::vector<uint8_t> buffer(static_cast<size_t>(bytes));
  TestCascadeSet set(TestCascadeSet::kFullExtent);
  TestImage img(kWidth, kHeight);
  img.noise(0, 0, kWidth, kHeight, 7);
  for (int32_t row = 0; row < kHeight; row += 2) {
    for (int32_t x = 0; x < kWidth; x += 2) img.setChroma(x, row, 110, 150);
  }

  // k 0 is the run without a fault: it counts the allocations.
  Found clean;
  int64_t allocations = 1;
  for (int64_t k = 0; k <= allocations; ++k) {
    qel_kst_tak_Heap heap;
    qel_kst_tak_construct_Heap(&heap, buffer.data(), static_cast<uint32_t>(bytes));
    qel_kst_tak_FaceFinder finder;
    Found first;
    {
      qel::HeapFaultScope faults(buffer.data(), buffer.size(), k);
      const QelResult built = qel_kst_tak_construct_FaceFinder(&finder, &heap);
      configure(&finder, set);
      first = detectTwice(&finder, img);
      first.code |= built;
      if (k == 0) {
        allocations = faults.count();
        clean = first;
      } else {
        EXPECT_TRUE(faults.fired()) << k;
      }
    }
    if (k == 0) {
      ASSERT_EQ(clean.code, QEL_OK);
      ASSERT_FALSE(clean.faces.empty());
    } else if (!qelFailed(first.code)) {
      EXPECT_EQ(first.faces, clean.faces)
          << "allocation " << k << " failed, the finder answered success";
      EXPECT_EQ(first.ids, clean.ids) << "allocation " << k;
    }
    // Usable again: the trackers dropped (ids go on), the same two frames.
    qel_kst_tak_FaceFinder_clearTracker(&finder);
    const Found again = detectTwice(&finder, img);
    EXPECT_EQ(again.code, QEL_OK) << "after allocation " << k;
    EXPECT_EQ(again.faces, clean.faces) << "after allocation " << k;
    EXPECT_EQ(qel_kst_tak_destruct_FaceFinder(&finder), QEL_OK);
    EXPECT_TRUE(heapWhole(&heap)) << "after allocation " << k;
    qel_kst_tak_destruct_Heap(&heap);
  }
  EXPECT_GT(allocations, 1);
}

}  // namespace
