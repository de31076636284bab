/*
 * Exports the operations on one 32-bit word kept inside the caller's struct. Each access goes
 * through a temporary std::atomic_ref from word(), with one shared memory order. The add family
 * funnels into fetchAdd, which returns the old value, and addFetch, which derives the new one from
 * it. Null objects are turned away before word() is reached, because word() dereferences its
 * argument unchecked.
 */
#include "runtime/AtomicInt32.h"

#include <atomic>

namespace {

constexpr std::memory_order kOrder = std::memory_order_seq_cst;

std::atomic_ref<int32_t> word(qel_kst_tak_AtomicInt32* atomic) {
  return std::atomic_ref<int32_t>(atomic->value);
}

// Two's-complement sum without signed overflow.
int32_t wrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Atomic fetch-and-add wraps by definition; the result is the value before.
int32_t fetchAdd(qel_kst_tak_AtomicInt32* atomic, int32_t delta) {
  return atomic != nullptr ? word(atomic).fetch_add(delta, kOrder) : 0;
}

// The new value is computed from what fetchAdd returned, not read back, so another thread's later
// change cannot slip into the answer. Adding 1 to 2147483647 yields -2147483648. The null test is
// needed here too: fetchAdd would answer 0 and the sum would then be delta.
int32_t addFetch(qel_kst_tak_AtomicInt32* atomic, int32_t delta) {
  return atomic != nullptr ? wrappingAdd(fetchAdd(atomic, delta), delta) : 0;
}

// Sequentially consistent stores and loads: on x86 the store is a locked
// exchange, a full barrier, so no separate fences are needed around it.
void store(qel_kst_tak_AtomicInt32* atomic, int32_t value) {
  word(atomic).store(value, kOrder);
}

}  // namespace

QEL_API int32_t qel_kst_tak_AtomicInt32_getBufferSize(void) {
  return 0;
}

// Leaves the word unwritten, so its value is whatever the memory held until init or set stores
// one.
QEL_API QelResult qel_kst_tak_construct_AtomicInt32(qel_kst_tak_AtomicInt32*, qel_kst_tak_Heap*) {
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_destruct_AtomicInt32(qel_kst_tak_AtomicInt32*) {
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_AtomicInt32_init(qel_kst_tak_AtomicInt32* atomic, int32_t value) {
  if (atomic == nullptr) return QEL_ERROR_PARAM;
  store(atomic, value);
  return QEL_OK;
}

QEL_API int32_t qel_kst_tak_AtomicInt32_get(qel_kst_tak_AtomicInt32* atomic) {
  if (atomic == nullptr) return 0;
  return word(atomic).load(kOrder);
}

QEL_API void qel_kst_tak_AtomicInt32_set(qel_kst_tak_AtomicInt32* atomic, int32_t value) {
  if (atomic != nullptr) store(atomic, value);
}

QEL_API int32_t qel_kst_tak_AtomicInt32_compareAndSet(qel_kst_tak_AtomicInt32* atomic,
                                                      int32_t expect, int32_t update) {
  if (atomic == nullptr) return 0;
  // The strong form does not fail spuriously, so for a non-null object 0 means the word differed
  // from expect. On failure the value found goes into the local copy of expect, which the caller
  // does not see.
  return word(atomic).compare_exchange_strong(expect, update, kOrder) ? 1 : 0;
}

QEL_API int32_t qel_kst_tak_AtomicInt32_getAndSet(qel_kst_tak_AtomicInt32* atomic, int32_t value) {
  return atomic != nullptr ? word(atomic).exchange(value, kOrder) : 0;
}

QEL_API int32_t qel_kst_tak_AtomicInt32_getAndIncrement(qel_kst_tak_AtomicInt32* atomic) {
  return fetchAdd(atomic, 1);
}

QEL_API int32_t qel_kst_tak_AtomicInt32_getAndDecrement(qel_kst_tak_AtomicInt32* atomic) {
  return fetchAdd(atomic, -1);
}

QEL_API int32_t qel_kst_tak_AtomicInt32_getAndAdd(qel_kst_tak_AtomicInt32* atomic, int32_t delta) {
  return fetchAdd(atomic, delta);
}

QEL_API int32_t qel_kst_tak_AtomicInt32_incrementAndGet(qel_kst_tak_AtomicInt32* atomic) {
  return addFetch(atomic, 1);
}

QEL_API int32_t qel_kst_tak_AtomicInt32_decrementAndGet(qel_kst_tak_AtomicInt32* atomic) {
  return addFetch(atomic, -1);
}

QEL_API int32_t qel_kst_tak_AtomicInt32_addAndGet(qel_kst_tak_AtomicInt32* atomic, int32_t delta) {
  return addFetch(atomic, delta);
}
