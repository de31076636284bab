#include "runtime/Environment.h"

#include <cstring>
#include <utility>

namespace {

// Aligned allocation, shared by both copies.  The alignment is 4 for requests
// of 4 or less and otherwise the next power of two from 8 up.  The raw block
// is over-allocated by a + 4 bytes; the result is (raw + a) rounded down to a,
// 4 to a bytes above raw, and the 32-bit word just below it holds the distance
// back to raw.
uint32_t effectiveAlignment(int32_t align) {
  if (align <= 4) return 4;
  uint32_t a = 8;
  while (a < static_cast<uint32_t>(align)) a <<= 1;
  return a;
}

template <class Env, class Malloc>
void* mallocAligned(Env* env, uint32_t size, int32_t align, Malloc heapMalloc) {
  const uint32_t a = effectiveAlignment(align);
  if (size > UINT32_MAX - a - 4) return nullptr;  // the padded request would wrap
  auto* raw = static_cast<uint8_t*>(heapMalloc(&env->heap, size + a + 4));
  if (raw == nullptr) return nullptr;
  const uintptr_t result = (reinterpret_cast<uintptr_t>(raw) + a) & ~uintptr_t{a - 1};
  const uint32_t distance = static_cast<uint32_t>(result - reinterpret_cast<uintptr_t>(raw));
  std::memcpy(reinterpret_cast<uint8_t*>(result) - 4, &distance, 4);
  return reinterpret_cast<void*>(result);
}

template <class Env, class Free>
QelResult freeAligned(Env* env, void* p, Free heapFree) {
  if (p == nullptr) return heapFree(&env->heap, nullptr);
  uint32_t distance;
  std::memcpy(&distance, static_cast<uint8_t*>(p) - 4, 4);
  return heapFree(&env->heap, static_cast<uint8_t*>(p) - distance);
}

}  // namespace

QEL_API QelResult qel_kst_tak_construct_Environment(qel_kst_tak_Environment* env, void* buffer,
                                                    uint32_t size) {
  std::memset(env, 0, sizeof *env);
  return qel_kst_tak_construct_Heap(&env->heap, buffer, size);
}
QEL_API QelResult qel_kst_tak_destruct_Environment(qel_kst_tak_Environment* env) {
  return qel_kst_tak_destruct_Heap(&env->heap);
}
QEL_API void qel_kst_tak_swap_Environment(qel_kst_tak_Environment* a, qel_kst_tak_Environment* b) {
  std::swap(*a, *b);
}
QEL_API void* qel_kst_tak_Env_mallocAlignment(qel_kst_tak_Environment* env, uint32_t size,
                                              int32_t align) {
  return mallocAligned(env, size, align, qel_kst_tak_Heap_malloc);
}
QEL_API QelResult qel_kst_tak_Env_freeAlignment(qel_kst_tak_Environment* env, void* p) {
  return freeAligned(env, p, qel_kst_tak_Heap_free);
}

QEL_API QelResult qel_construct_Environment(qel_Environment* env, void* buffer, uint32_t size) {
  std::memset(env, 0, sizeof *env);
  return qel_construct_Heap(&env->heap, buffer, size);
}
QEL_API QelResult qel_destruct_Environment(qel_Environment* env) {
  return qel_destruct_Heap(&env->heap);
}
QEL_API void qel_swap_Environment(qel_Environment* a, qel_Environment* b) {
  std::swap(*a, *b);
}
QEL_API void* qel_Env_mallocAlignment(qel_Environment* env, uint32_t size, int32_t align) {
  return mallocAligned(env, size, align, qel_Heap_malloc);
}
QEL_API QelResult qel_Env_freeAlignment(qel_Environment* env, void* p) {
  return freeAligned(env, p, qel_Heap_free);
}
