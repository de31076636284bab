// Heap debug mode: with KESTRILON_HEAP_POISON under AddressSanitizer, block
// headers and free space are poisoned, so a write past a payload into the
// next header or into free space is reported like a heap overflow.  The heap
// unpoisons a header only for the moment it reads or writes it.
#pragma once

#include <cstddef>

#if defined(KESTRILON_HEAP_POISON) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QEL_HEAP_POISON_ACTIVE 1
#elif defined(KESTRILON_HEAP_POISON) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define QEL_HEAP_POISON_ACTIVE 1
#endif
#endif

namespace qel {

inline void heapPoison([[maybe_unused]] const void* p, [[maybe_unused]] size_t n) {
#ifdef QEL_HEAP_POISON_ACTIVE
  __asan_poison_memory_region(p, n);
#endif
}

inline void heapUnpoison([[maybe_unused]] const void* p, [[maybe_unused]] size_t n) {
#ifdef QEL_HEAP_POISON_ACTIVE
  __asan_unpoison_memory_region(p, n);
#endif
}

}  // namespace qel
