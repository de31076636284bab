/*
 * Counts malloc calls per armed buffer and makes a chosen one fail, using a fixed table of slots
 * behind a spin lock. A test arms a buffer, runs code whose mallocs pass through the check, reads
 * the count and the fired flag, then disarms to give the slot back. Without the build switch, the
 * same functions are stubs that arm, count and fail nothing.
 */
#include "runtime/HeapFaults.h"

#if KESTRILON_HEAP_FAULTS

#include <atomic>

namespace {

// A few buffers at a time are enough for any test; the slots are guarded by
// one spin lock, since engine heaps are used from several threads.
constexpr int kSlots = 8;

struct Slot {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  int64_t failAt = 0;
  int64_t count = 0;
  bool fired = false;
};

Slot slots[kSlots];
std::atomic<int> armedSlots{0};
std::atomic_flag guard = ATOMIC_FLAG_INIT;

struct Guard {
  Guard() {
    while (guard.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Guard() { guard.clear(std::memory_order_release); }
};

// Matches the exact start address, not the range; the caller must already hold the guard.
Slot* find(const void* buffer) {
  for (Slot& s : slots) {
    if (s.begin != nullptr && s.begin == buffer) return &s;
  }
  return nullptr;
}

}  // namespace

namespace qel {

bool heapFaultsAvailable() {
  return true;
}

bool heapFaultsArm(const void* buffer, size_t size, int64_t failAt) {
  if (buffer == nullptr || size == 0) return false;
  Guard g;
  Slot* slot = find(buffer);
  if (slot == nullptr) {
    for (Slot& s : slots) {
      if (s.begin == nullptr) {
        slot = &s;
        break;
      }
    }
  }
  if (slot == nullptr) return false;
  // Re-arming a buffer reuses its slot, so it must not raise the total again: one disarm lowers it
  // only once.
  if (slot->begin == nullptr) armedSlots.fetch_add(1, std::memory_order_relaxed);
  slot->begin = static_cast<const uint8_t*>(buffer);
  slot->end = slot->begin + size;
  slot->failAt = failAt;
  slot->count = 0;
  slot->fired = false;
  return true;
}

int64_t heapFaultsCount(const void* buffer) {
  Guard g;
  const Slot* s = find(buffer);
  return s != nullptr ? s->count : 0;
}

bool heapFaultsFired(const void* buffer) {
  Guard g;
  const Slot* s = find(buffer);
  return s != nullptr && s->fired;
}

void heapFaultsDisarm(const void* buffer) {
  Guard g;
  if (Slot* s = find(buffer)) {
    *s = Slot{};
    armedSlots.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool heapFaultsShouldFail(const void* heapStart) {
  // Spares mallocs the spin lock while no slot is armed.
  if (armedSlots.load(std::memory_order_relaxed) == 0) return false;
  const auto* p = static_cast<const uint8_t*>(heapStart);
  Guard g;
  for (Slot& s : slots) {
    if (s.begin == nullptr || p < s.begin || p >= s.end) continue;
    ++s.count;
    // The count is raised before this test, so with failAt 3 the third call fails and the fourth
    // is served; 0 never matches.
    if (s.count == s.failAt) {
      s.fired = true;
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace qel

#else

namespace qel {

bool heapFaultsAvailable() {
  return false;
}
bool heapFaultsArm(const void*, size_t, int64_t) {
  return false;
}
int64_t heapFaultsCount(const void*) {
  return 0;
}
bool heapFaultsFired(const void*) {
  return false;
}
void heapFaultsDisarm(const void*) {}
bool heapFaultsShouldFail(const void*) {
  return false;
}

}  // namespace qel

#endif
