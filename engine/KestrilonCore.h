// Helpers shared by the engine core's source files: heap blocks, record
// access and the checks the core's operations share.
#pragma once

#include <cstdint>

#include "engine/Kestrilon.h"
#include "runtime/HeapCore.h"

namespace qel {

// Heap bytes that one block of payload bytes can take: its header, the
// payload rounded up to the granule and a remainder too small to split off.
constexpr uint64_t kestrilonBlockBytes(uint64_t payload) {
  if (payload == 0) return 0;
  return kHeapHeaderSize + (payload + kHeapGranule - 1) / kHeapGranule * kHeapGranule +
         kHeapMinSplit;
}

// count elements of T from the heap, NULL for a count below 1, a size
// beyond 32 bits or an exhausted heap.
template <class T>
T* kestrilonAlloc(qel_kst_tak_Heap* heap, int64_t count) {
  if (heap == nullptr || count < 1) return nullptr;
  const uint64_t bytes = uint64_t(count) * sizeof(T);
  if (bytes > 0xFFFFFFF0u) return nullptr;
  return static_cast<T*>(qel_kst_tak_Heap_malloc(heap, static_cast<uint32_t>(bytes)));
}

inline void kestrilonFree(qel_kst_tak_Heap* heap, void* p) {
  if (heap != nullptr && p != nullptr) qel_kst_tak_Heap_free(heap, p);
}

// True once init has allocated the frame slots and records.
inline bool kestrilonReady(const qel_kst_tak_Kestrilon* e) {
  return e != nullptr && e->heap != nullptr && e->frames != nullptr && e->frameInfos != nullptr &&
         e->targets != nullptr;
}

// The face box of a face record: every corner rounded down to even.
inline RectInt32 kestrilonFaceBox(const qel_kst_tak_FaceFinderFace& f) {
  const int64_t x = f.x, y = f.y, s = f.size;
  auto even = [](int64_t v) {
    v = v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v);
    return static_cast<int32_t>(v & ~int64_t{1});
  };
  return RectInt32{even(x), even(y), even(x + s), even(y + s)};
}

// Sets a fresh or released target record as the records of a new engine hold.
inline void kestrilonResetTarget(qel_kst_tak_KestrilonTarget* t, int32_t direction) {
  t->rect = RectInt32{0, 0, 0, 0};
  t->id = -1;
  t->offsetX = 0;
  t->offsetY = 0;
  t->direction = direction;
  t->isFace = 0;
  t->imageIndex = 0;
  t->next = nullptr;
}

// Number of records a list walk visits: faceNum + addTargetNum, 0 when the
// counts are not usable.
inline int32_t kestrilonListCount(const qel_kst_tak_Kestrilon* e) {
  const int64_t n = int64_t{e->faceNum} + e->addTargetNum;
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

}  // namespace qel
