/*
 * Binds the shared heap template to two record types and exports each as a set of C functions; the
 * two sets differ only in record type and locking, so a heap must stay with the set that
 * constructed it.
 */
#include "runtime/Heap.h"

#include "runtime/HeapCore.h"

namespace {
using EngineHeap = qel::HeapCore<qel_kst_tak_Heap, true>;
using CodecHeap = qel::HeapCore<qel_Heap, false>;
}  // namespace

// Answers QEL_OK even for a null or too small buffer; the heap then has no free block and malloc
// gives NULL.
QEL_API QelResult qel_kst_tak_construct_Heap(qel_kst_tak_Heap* heap, void* buffer, uint32_t size) {
  EngineHeap::construct(heap, buffer, size);
  return QEL_OK;
}
QEL_API QelResult qel_kst_tak_destruct_Heap(qel_kst_tak_Heap* heap) {
  EngineHeap::destruct(heap);
  return QEL_OK;
}
QEL_API void* qel_kst_tak_Heap_malloc(qel_kst_tak_Heap* heap, uint32_t size) {
  return EngineHeap::malloc(heap, size);
}
QEL_API QelResult qel_kst_tak_Heap_free(qel_kst_tak_Heap* heap, void* p) {
  return EngineHeap::free(heap, p);
}
// Includes headers and rounding and does not drop on free: in a roomy 64-bit heap, a first malloc
// of 10 gives 16 + 16 = 32.
QEL_API uint32_t qel_kst_tak_Heap_getMaxUsedSize(const qel_kst_tak_Heap* heap) {
  return EngineHeap::maxUsedSize(heap);
}
// Walks the block lists without taking the lock, so no other thread may malloc or free meanwhile.
QEL_API int32_t qel_kst_tak_Heap_checks(const qel_kst_tak_Heap* heap) {
  return EngineHeap::checks(heap);
}

QEL_API QelResult qel_construct_Heap(qel_Heap* heap, void* buffer, uint32_t size) {
  CodecHeap::construct(heap, buffer, size);
  return QEL_OK;
}
QEL_API QelResult qel_destruct_Heap(qel_Heap* heap) {
  CodecHeap::destruct(heap);
  return QEL_OK;
}
QEL_API void* qel_Heap_malloc(qel_Heap* heap, uint32_t size) {
  return CodecHeap::malloc(heap, size);
}
QEL_API QelResult qel_Heap_free(qel_Heap* heap, void* p) {
  return CodecHeap::free(heap, p);
}
QEL_API uint32_t qel_Heap_getMaxUsedSize(const qel_Heap* heap) {
  return CodecHeap::maxUsedSize(heap);
}
QEL_API int32_t qel_Heap_checks(const qel_Heap* heap) {
  return CodecHeap::checks(heap);
}
