#include "runtime/LinkedBlockingQueue.h"

#include <cstring>

namespace {

using Queue = qel_kst_tak_LinkedBlockingQueue;
using Node = qel_kst_tak_LinkedBlockingQueueNode;

// How an insertion or removal treats a full or empty queue.
enum class Wait { kForever, kNever, kMillis };

QelResult constructParts(Queue* queue, qel_kst_tak_Heap* heap) {
  QelResult code = qel_kst_tak_construct_AtomicInt32(&queue->count, heap);
  if (code == QEL_OK) code = qel_kst_tak_construct_AtomicInt32(&queue->ringCursor, heap);
  if (code == QEL_OK) code = qel_kst_tak_construct_Lock(&queue->putLock, heap);
  if (code == QEL_OK) code = qel_kst_tak_construct_Lock(&queue->takeLock, heap);
  if (code == QEL_OK) code = qel_kst_tak_construct_Condition(&queue->notFull, heap);
  if (code == QEL_OK) code = qel_kst_tak_construct_Condition(&queue->notEmpty, heap);
  return code;
}

QelResult construct(Queue* queue, qel_kst_tak_Heap* heap) {
  std::memset(queue, 0, sizeof *queue);
  queue->heap = heap;
  return constructParts(queue, heap);
}

// Conditions go before the locks they are bound to.
QelResult destructParts(Queue* queue) {
  QelResult code = qel_kst_tak_destruct_Condition(&queue->notEmpty);
  if (code == QEL_OK) code = qel_kst_tak_destruct_Condition(&queue->notFull);
  if (code == QEL_OK) code = qel_kst_tak_destruct_Lock(&queue->takeLock);
  if (code == QEL_OK) code = qel_kst_tak_destruct_Lock(&queue->putLock);
  if (code == QEL_OK) code = qel_kst_tak_destruct_AtomicInt32(&queue->ringCursor);
  if (code == QEL_OK) code = qel_kst_tak_destruct_AtomicInt32(&queue->count);
  return code;
}

QelResult initParts(Queue* queue) {
  QelResult code = qel_kst_tak_AtomicInt32_init(&queue->count, 0);
  if (code == QEL_OK) code = qel_kst_tak_AtomicInt32_init(&queue->ringCursor, 0);
  if (code == QEL_OK) code = qel_kst_tak_Lock_init(&queue->putLock, QEL_LOCK_REENTRANT);
  if (code == QEL_OK) code = qel_kst_tak_Lock_init(&queue->takeLock, QEL_LOCK_REENTRANT);
  if (code == QEL_OK) code = qel_kst_tak_Condition_init(&queue->notFull, &queue->putLock);
  if (code == QEL_OK) code = qel_kst_tak_Condition_init(&queue->notEmpty, &queue->takeLock);
  return code;
}

// Nodes are taken in ring order; the cursor cycles 0 .. capacity + 1.
Node* takeNode(Queue* queue) {
  for (;;) {
    const int32_t c = qel_kst_tak_AtomicInt32_get(&queue->ringCursor);
    const int32_t next = c > queue->capacity ? 0 : c + 1;
    if (qel_kst_tak_AtomicInt32_compareAndSet(&queue->ringCursor, c, next)) return &queue->ring[c];
  }
}

// Waits once on the condition: QEL_OK on a wake-up (the caller re-tests the
// count); QEL_TIMEOUT or a failure code when the caller must give up.
QelResult waitOnce(qel_kst_tak_Condition* cond, Wait wait, int32_t millis) {
  if (wait == Wait::kForever) return qel_kst_tak_Condition_await(cond);
  if (wait == Wait::kNever || millis <= 0) return QEL_TIMEOUT;
  return qel_kst_tak_Condition_awaitMillis(cond, millis);
}

// Wakes one waiter on the other side, under that side's lock.
void signalOtherSide(qel_kst_tak_Lock* lock, qel_kst_tak_Condition* cond) {
  if (qel_kst_tak_Lock_lock(lock) != QEL_OK) return;
  qel_kst_tak_Condition_signal(cond);
  qel_kst_tak_Lock_unlock(lock);
}

// The answer says only whether the item moved.  A failing signal or unlock
// after the move cannot undo it: an item once linked is queued, and a caller
// told otherwise would reuse or free an item a consumer is about to receive;
// an item once unlinked has left the queue and would be lost if not delivered.

int32_t insert(Queue* queue, void* item, Wait wait, int32_t millis) {
  if (queue == nullptr || item == nullptr || queue->ring == nullptr) return 0;
  if (qel_kst_tak_Lock_lock(&queue->putLock) != QEL_OK) return 0;
  bool linked = false;
  int32_t before = 0;
  for (;;) {
    if (qel_kst_tak_AtomicInt32_get(&queue->count) < queue->capacity) {
      Node* node = takeNode(queue);
      node->item = item;
      node->next = nullptr;
      queue->tail->next = node;
      queue->tail = node;
      before = qel_kst_tak_AtomicInt32_getAndIncrement(&queue->count);
      linked = true;
      // Room remains: another producer may go on.
      if (before + 1 < queue->capacity) qel_kst_tak_Condition_signal(&queue->notFull);
      break;
    }
    if (waitOnce(&queue->notFull, wait, millis) != QEL_OK) break;
  }
  qel_kst_tak_Lock_unlock(&queue->putLock);
  if (linked && before == 0) signalOtherSide(&queue->takeLock, &queue->notEmpty);
  return linked ? 1 : 0;
}

void* remove(Queue* queue, Wait wait, int32_t millis) {
  if (queue == nullptr || queue->ring == nullptr) return nullptr;
  if (qel_kst_tak_Lock_lock(&queue->takeLock) != QEL_OK) return nullptr;
  void* item = nullptr;
  int32_t before = 0;
  for (;;) {
    if (qel_kst_tak_AtomicInt32_get(&queue->count) > 0) {
      Node* first = queue->head->next;
      queue->head = first;
      item = first->item;
      first->item = nullptr;  // first is the new sentinel
      before = qel_kst_tak_AtomicInt32_getAndDecrement(&queue->count);
      // Items remain: another consumer may go on.
      if (before > 1) qel_kst_tak_Condition_signal(&queue->notEmpty);
      break;
    }
    if (waitOnce(&queue->notEmpty, wait, millis) != QEL_OK) break;
  }
  qel_kst_tak_Lock_unlock(&queue->takeLock);
  if (item != nullptr && before == queue->capacity) {
    signalOtherSide(&queue->putLock, &queue->notFull);
  }
  return item;
}

}  // namespace

QEL_API int32_t qel_kst_tak_LinkedBlockingQueue_getBufferSize(int32_t capacity) {
  return qel::linkedBlockingQueueBytes(
      capacity, sizeof(Node), qel_kst_tak_AtomicInt32_getBufferSize(),
      qel_kst_tak_Lock_getBufferSize(QEL_LOCK_REENTRANT), qel_kst_tak_Condition_getBufferSize());
}

QEL_API QelResult qel_kst_tak_construct_LinkedBlockingQueue(Queue* queue, qel_kst_tak_Heap* heap) {
  if (queue == nullptr) return QEL_ERROR_PARAM;
  return construct(queue, heap);
}

QEL_API QelResult qel_kst_tak_destruct_LinkedBlockingQueue(Queue* queue) {
  if (queue == nullptr) return QEL_ERROR_PARAM;
  if (queue->head != queue->tail) return QEL_ERROR_STATE;  // items still queued
  // The parts first and the ring last, so a failure leaves a record that a
  // retry can finish without releasing anything twice.
  QelResult code = destructParts(queue);
  if (code != QEL_OK) return code;
  code = qel_kst_tak_Heap_free(queue->heap, queue->ring);
  if (code != QEL_OK) return code;
  std::memset(queue, 0, sizeof *queue);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_LinkedBlockingQueue_init(Queue* queue, int32_t capacity) {
  if (queue == nullptr || capacity < 1) return QEL_ERROR_PARAM;
  qel_kst_tak_Heap* heap = queue->heap;
  QelResult code = qel_kst_tak_destruct_LinkedBlockingQueue(queue);
  if (code != QEL_OK) return code;
  code = construct(queue, heap);
  if (code != QEL_OK) return code;
  code = initParts(queue);
  if (code != QEL_OK) return code;

  const uint64_t ringBytes = (uint64_t{static_cast<uint32_t>(capacity)} + 2) * sizeof(Node);
  if (ringBytes > UINT32_MAX) return QEL_ERROR_MALLOC;
  queue->ring = static_cast<Node*>(qel_kst_tak_Heap_malloc(heap, static_cast<uint32_t>(ringBytes)));
  if (queue->ring == nullptr) return QEL_ERROR_MALLOC;
  queue->capacity = capacity;
  Node* sentinel = takeNode(queue);
  sentinel->item = nullptr;
  sentinel->next = nullptr;
  queue->head = sentinel;
  queue->tail = sentinel;
  return QEL_OK;
}

QEL_API int32_t qel_kst_tak_LinkedBlockingQueue_getCapacity(Queue* queue) {
  return queue != nullptr ? queue->capacity : -1;
}

QEL_API int32_t qel_kst_tak_LinkedBlockingQueue_size(Queue* queue) {
  return queue != nullptr ? qel_kst_tak_AtomicInt32_get(&queue->count) : -1;
}

QEL_API int32_t qel_kst_tak_LinkedBlockingQueue_put(Queue* queue, void* item) {
  return insert(queue, item, Wait::kForever, 0);
}

QEL_API int32_t qel_kst_tak_LinkedBlockingQueue_offer(Queue* queue, void* item) {
  return insert(queue, item, Wait::kNever, 0);
}

QEL_API int32_t qel_kst_tak_LinkedBlockingQueue_offerMillis(Queue* queue, void* item,
                                                            int32_t millis) {
  return insert(queue, item, Wait::kMillis, millis);
}

QEL_API void* qel_kst_tak_LinkedBlockingQueue_take(Queue* queue) {
  return remove(queue, Wait::kForever, 0);
}

QEL_API void* qel_kst_tak_LinkedBlockingQueue_poll(Queue* queue) {
  return remove(queue, Wait::kNever, 0);
}

QEL_API void* qel_kst_tak_LinkedBlockingQueue_pollMillis(Queue* queue, int32_t millis) {
  return remove(queue, Wait::kMillis, millis);
}
