// A bounded first-in first-out queue of non-NULL pointers.  Its nodes come
// from a fixed ring drawn at init (capacity + 2 nodes: the items, the
// sentinel and one spare, so the node under the ring cursor is always free).
// Producers serialise on the put lock, consumers on the take lock, and the
// count is atomic, so one producer and one consumer run at the same time; no
// thread ever holds both locks.
#pragma once

#include <cstdint>

#include "runtime/AtomicInt32.h"
#include "runtime/Condition.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/Lock.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_LinkedBlockingQueueNode {
  void* item;
  struct qel_kst_tak_LinkedBlockingQueueNode* next;
} qel_kst_tak_LinkedBlockingQueueNode;

typedef struct qel_kst_tak_LinkedBlockingQueue {
  qel_kst_tak_Heap* heap;
  int32_t capacity;                           // at least 1 once initialised
  qel_kst_tak_LinkedBlockingQueueNode* ring;  // capacity + 2 nodes; NULL before init
  qel_kst_tak_LinkedBlockingQueueNode* head;  // sentinel before the first item
  qel_kst_tak_LinkedBlockingQueueNode* tail;  // last node; head when empty
  qel_kst_tak_AtomicInt32 count;
  qel_kst_tak_AtomicInt32 ringCursor;  // ring index the next insertion uses
  qel_kst_tak_Lock putLock;
  qel_kst_tak_Lock takeLock;
  qel_kst_tak_Condition notFull;   // bound to the put lock
  qel_kst_tak_Condition notEmpty;  // bound to the take lock
} qel_kst_tak_LinkedBlockingQueue;

}  // extern "C"

// Heap bytes a queue of the capacity draws; -1 for a capacity below 1.
QEL_API int32_t qel_kst_tak_LinkedBlockingQueue_getBufferSize(int32_t capacity);
QEL_API QelResult qel_kst_tak_construct_LinkedBlockingQueue(qel_kst_tak_LinkedBlockingQueue* queue,
                                                            qel_kst_tak_Heap* heap);
// QEL_ERROR_STATE with nothing released while items are queued.
QEL_API QelResult qel_kst_tak_destruct_LinkedBlockingQueue(qel_kst_tak_LinkedBlockingQueue* queue);
QEL_API QelResult qel_kst_tak_LinkedBlockingQueue_init(qel_kst_tak_LinkedBlockingQueue* queue,
                                                       int32_t capacity);
QEL_API int32_t qel_kst_tak_LinkedBlockingQueue_getCapacity(qel_kst_tak_LinkedBlockingQueue* queue);
QEL_API int32_t qel_kst_tak_LinkedBlockingQueue_size(qel_kst_tak_LinkedBlockingQueue* queue);

// Insertions answer 1 when the item was queued, else 0: put waits while the
// queue is full, offer never waits, offerMillis waits up to millis for every
// wake-up that still finds the queue full.
QEL_API int32_t qel_kst_tak_LinkedBlockingQueue_put(qel_kst_tak_LinkedBlockingQueue* queue,
                                                    void* item);
QEL_API int32_t qel_kst_tak_LinkedBlockingQueue_offer(qel_kst_tak_LinkedBlockingQueue* queue,
                                                      void* item);
QEL_API int32_t qel_kst_tak_LinkedBlockingQueue_offerMillis(qel_kst_tak_LinkedBlockingQueue* queue,
                                                            void* item, int32_t millis);
// Removals answer the first item, or NULL when none came: take waits while
// the queue is empty, poll never waits, pollMillis waits as offerMillis does.
QEL_API void* qel_kst_tak_LinkedBlockingQueue_take(qel_kst_tak_LinkedBlockingQueue* queue);
QEL_API void* qel_kst_tak_LinkedBlockingQueue_poll(qel_kst_tak_LinkedBlockingQueue* queue);
QEL_API void* qel_kst_tak_LinkedBlockingQueue_pollMillis(qel_kst_tak_LinkedBlockingQueue* queue,
                                                         int32_t millis);

namespace qel {

// The heap bytes of a queue from the sizes of its parts: capacity + 2 nodes,
// and per lock side an atomic, a reentrant lock and a condition.  -1 for a
// capacity below 1 or a total beyond int32.
constexpr int32_t linkedBlockingQueueBytes(int32_t capacity, int64_t nodeBytes, int64_t atomicBytes,
                                           int64_t lockBytes, int64_t conditionBytes) {
  if (capacity < 1) return -1;
  const int64_t total =
      (int64_t{capacity} + 2) * nodeBytes + 2 * (atomicBytes + lockBytes + conditionBytes);
  return total > INT32_MAX ? -1 : static_cast<int32_t>(total);
}

}  // namespace qel
