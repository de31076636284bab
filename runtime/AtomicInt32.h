// A signed 32-bit word with lock-free, sequentially consistent operations.
// Arithmetic wraps modulo 2^32.  The object draws no heap memory.  A NULL
// object answers 0 and changes nothing (init answers QEL_ERROR_PARAM).
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_AtomicInt32 {
  int32_t value;
} qel_kst_tak_AtomicInt32;

}  // extern "C"

QEL_API int32_t qel_kst_tak_AtomicInt32_getBufferSize(void);
QEL_API QelResult qel_kst_tak_construct_AtomicInt32(qel_kst_tak_AtomicInt32* atomic,
                                                    qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_AtomicInt32(qel_kst_tak_AtomicInt32* atomic);
QEL_API QelResult qel_kst_tak_AtomicInt32_init(qel_kst_tak_AtomicInt32* atomic, int32_t value);
QEL_API int32_t qel_kst_tak_AtomicInt32_get(qel_kst_tak_AtomicInt32* atomic);
QEL_API void qel_kst_tak_AtomicInt32_set(qel_kst_tak_AtomicInt32* atomic, int32_t value);
// 1 when the word held expect and now holds update, else 0.
QEL_API int32_t qel_kst_tak_AtomicInt32_compareAndSet(qel_kst_tak_AtomicInt32* atomic,
                                                      int32_t expect, int32_t update);
QEL_API int32_t qel_kst_tak_AtomicInt32_getAndSet(qel_kst_tak_AtomicInt32* atomic, int32_t value);
QEL_API int32_t qel_kst_tak_AtomicInt32_getAndIncrement(qel_kst_tak_AtomicInt32* atomic);
QEL_API int32_t qel_kst_tak_AtomicInt32_getAndDecrement(qel_kst_tak_AtomicInt32* atomic);
QEL_API int32_t qel_kst_tak_AtomicInt32_getAndAdd(qel_kst_tak_AtomicInt32* atomic, int32_t delta);
QEL_API int32_t qel_kst_tak_AtomicInt32_incrementAndGet(qel_kst_tak_AtomicInt32* atomic);
QEL_API int32_t qel_kst_tak_AtomicInt32_decrementAndGet(qel_kst_tak_AtomicInt32* atomic);
QEL_API int32_t qel_kst_tak_AtomicInt32_addAndGet(qel_kst_tak_AtomicInt32* atomic, int32_t delta);
