/*
 * Routes the public lock calls through function pointers in the record, which init fills with
 * either the pthread mutex set or the spin word set. Construct must run first, because it zeroes
 * the record and stores the heap; init then tears down what the record held and installs the
 * chosen set. Both kinds share one union, so the installed pointers tell which member is live.
 * When destroy fails, the record is kept and destruct or init reports the failure.
 */
#include "runtime/Lock.h"

#include <errno.h>

#include <atomic>
#include <cstring>

namespace {

// Overwrites the record without releasing what it holds, so a live mutex has to go through
// destruct first.
void clearLock(qel_kst_tak_Lock* lock, qel_kst_tak_Heap* heap) {
  std::memset(lock, 0, sizeof *lock);
  lock->heap = heap;
}

// The word is a plain uint32_t in a C record; this view makes the access atomic, so shared use has
// to go through it.
std::atomic_ref<uint32_t> spinFlag(qel_kst_tak_Lock* lock) {
  return std::atomic_ref<uint32_t>(lock->impl.flag);
}

// A failed exchange writes the value it saw into expect. Taking expect by value keeps that from
// the caller, so a retry still compares with the original value.
bool compareAndSwap(std::atomic_ref<uint32_t> word, uint32_t expect, uint32_t update) {
  return word.compare_exchange_strong(expect, update, std::memory_order_seq_cst);
}

// Builds a recursive mutex in the block; any failing step is a platform failure.
bool initRecursiveMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  const bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                  pthread_mutex_init(mutex, &attr) == 0;
  // Runs even when a step above failed, since the attribute object was already initialised.
  const bool attrDestroyed = pthread_mutexattr_destroy(&attr) == 0;
  // The mutex was built, but false is about to be returned and the caller will free its block, so
  // it is torn down first.
  if (ok && !attrDestroyed) pthread_mutex_destroy(mutex);
  return ok && attrDestroyed;
}

}  // namespace

pthread_mutex_t* qel::reentrantMutexOf(const qel_kst_tak_Lock* lock) {
  // The tryLock slot serves as the type tag. In a spin lock the union holds the flag, which must
  // not be read as a pointer.
  if (lock == nullptr || lock->tryLock != qel_kst_tak_ReentrantLockImpl_tryLock) return nullptr;
  return lock->impl.mutex;
}

QEL_API int32_t qel_kst_tak_Lock_getBufferSize(int32_t type) {
  switch (type) {
    case QEL_LOCK_REENTRANT:
      return qel_kst_tak_ReentrantLockImpl_getBufferSize();
    case QEL_LOCK_SPIN:
      return qel_kst_tak_SpinLockImpl_getBufferSize();
    default:
      return -1;
  }
}

QEL_API QelResult qel_kst_tak_construct_Lock(qel_kst_tak_Lock* lock, qel_kst_tak_Heap* heap) {
  if (lock == nullptr) return QEL_ERROR_PARAM;
  clearLock(lock, heap);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_destruct_Lock(qel_kst_tak_Lock* lock) {
  if (lock == nullptr) return QEL_ERROR_PARAM;
  // The slot is empty for a spin lock and for one only constructed; those have nothing to release
  // and are just zeroed.
  if (lock->destroy != nullptr) {
    const QelResult code = lock->destroy(lock);
    if (code != QEL_OK) return code;  // record kept so the caller may retry
  }
  std::memset(lock, 0, sizeof *lock);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Lock_init(qel_kst_tak_Lock* lock, int32_t type) {
  if (lock == nullptr) return QEL_ERROR_PARAM;
  // Saved first because destruct zeroes the whole record, heap pointer included.
  qel_kst_tak_Heap* heap = lock->heap;
  const QelResult code = qel_kst_tak_destruct_Lock(lock);
  if (code != QEL_OK) return code;
  clearLock(lock, heap);
  switch (type) {
    case QEL_LOCK_REENTRANT:
      return qel_kst_tak_ReentrantLockImpl_init(lock);
    case QEL_LOCK_SPIN:
      return qel_kst_tak_SpinLockImpl_init(lock);
    default:
      return QEL_ERROR_UNSUPPORTED;  // left constructed: every operation a no-op
  }
}

QEL_API QelResult qel_kst_tak_Lock_tryLock(qel_kst_tak_Lock* lock, int32_t* acquired) {
  if (lock == nullptr || acquired == nullptr) return QEL_ERROR_PARAM;
  return lock->tryLock != nullptr ? lock->tryLock(lock, acquired) : QEL_OK;
}

QEL_API QelResult qel_kst_tak_Lock_lock(qel_kst_tak_Lock* lock) {
  if (lock == nullptr) return QEL_ERROR_PARAM;
  return lock->lock != nullptr ? lock->lock(lock) : QEL_OK;
}

QEL_API QelResult qel_kst_tak_Lock_unlock(qel_kst_tak_Lock* lock) {
  if (lock == nullptr) return QEL_ERROR_PARAM;
  return lock->unlock != nullptr ? lock->unlock(lock) : QEL_OK;
}

QEL_API int32_t qel_kst_tak_ReentrantLockImpl_getBufferSize(void) {
  return static_cast<int32_t>(sizeof(pthread_mutex_t));
}

QEL_API QelResult qel_kst_tak_ReentrantLockImpl_init(qel_kst_tak_Lock* lock) {
  if (lock == nullptr) return QEL_ERROR_PARAM;
  auto* mutex = static_cast<pthread_mutex_t*>(
      qel_kst_tak_Heap_malloc(lock->heap, qel_kst_tak_ReentrantLockImpl_getBufferSize()));
  if (mutex == nullptr) return QEL_ERROR_MALLOC;
  // The record is still unchanged here, so after Lock_init a failure leaves the slots empty. The
  // OR merges a failing free into the returned code.
  if (!initRecursiveMutex(mutex))
    return QEL_ERROR_SYSTEM | qel_kst_tak_Heap_free(lock->heap, mutex);
  lock->impl.mutex = mutex;
  lock->tryLock = qel_kst_tak_ReentrantLockImpl_tryLock;
  lock->lock = qel_kst_tak_ReentrantLockImpl_lock;
  lock->unlock = qel_kst_tak_ReentrantLockImpl_unlock;
  lock->destroy = qel_kst_tak_ReentrantLockImpl_destroy;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_ReentrantLockImpl_tryLock(qel_kst_tak_Lock* lock, int32_t* acquired) {
  if (lock == nullptr || acquired == nullptr || lock->impl.mutex == nullptr) return QEL_ERROR_PARAM;
  // The mutex is recursive, so a thread that already holds it succeeds again and owes one more
  // unlock; EBUSY means another thread has it.
  const int answer = pthread_mutex_trylock(lock->impl.mutex);
  if (answer == 0) {
    *acquired = 1;
  } else if (answer == EBUSY) {
    *acquired = 0;
  } else {
    return QEL_ERROR_SYSTEM;
  }
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_ReentrantLockImpl_lock(qel_kst_tak_Lock* lock) {
  if (lock == nullptr || lock->impl.mutex == nullptr) return QEL_ERROR_PARAM;
  return pthread_mutex_lock(lock->impl.mutex) != 0 ? QEL_ERROR_SYSTEM : QEL_OK;
}

QEL_API QelResult qel_kst_tak_ReentrantLockImpl_unlock(qel_kst_tak_Lock* lock) {
  if (lock == nullptr || lock->impl.mutex == nullptr) return QEL_ERROR_PARAM;
  // After two locks by one thread the first unlock only lowers the count. A thread that is not the
  // owner gets QEL_ERROR_SYSTEM.
  return pthread_mutex_unlock(lock->impl.mutex) != 0 ? QEL_ERROR_SYSTEM : QEL_OK;
}

QEL_API QelResult qel_kst_tak_ReentrantLockImpl_destroy(qel_kst_tak_Lock* lock) {
  if (lock == nullptr) return QEL_ERROR_PARAM;
  if (lock->impl.mutex == nullptr) return QEL_OK;
  // A mutex that is still held refuses; nothing is released then.
  if (pthread_mutex_destroy(lock->impl.mutex) != 0) return QEL_ERROR_SYSTEM;
  const QelResult freed = qel_kst_tak_Heap_free(lock->heap, lock->impl.mutex);
  if (freed != QEL_OK) return freed;
  // Makes a repeated destroy return at the null check instead of freeing the block twice.
  lock->impl.mutex = nullptr;
  return QEL_OK;
}

QEL_API int32_t qel_kst_tak_SpinLockImpl_getBufferSize(void) {
  // The flag lives inside the record, so no heap is drawn.
  return 0;
}

QEL_API QelResult qel_kst_tak_SpinLockImpl_init(qel_kst_tak_Lock* lock) {
  if (lock == nullptr) return QEL_ERROR_PARAM;
  // A sequentially consistent store: a full barrier on x86.
  spinFlag(lock).store(0, std::memory_order_seq_cst);
  lock->tryLock = qel_kst_tak_SpinLockImpl_tryLock;
  lock->lock = qel_kst_tak_SpinLockImpl_lock;
  lock->unlock = qel_kst_tak_SpinLockImpl_unlock;
  lock->destroy = nullptr;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_SpinLockImpl_tryLock(qel_kst_tak_Lock* lock, int32_t* acquired) {
  if (lock == nullptr || acquired == nullptr) return QEL_ERROR_PARAM;
  *acquired = compareAndSwap(spinFlag(lock), 0, 1) ? 1 : 0;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_SpinLockImpl_lock(qel_kst_tak_Lock* lock) {
  if (lock == nullptr) return QEL_ERROR_PARAM;
  std::atomic_ref<uint32_t> flag = spinFlag(lock);
  // Busy-waits without yielding. A holder that locks again never leaves this loop, because the
  // flag stays 1 until an unlock.
  while (!compareAndSwap(flag, 0, 1)) {
  }
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_SpinLockImpl_unlock(qel_kst_tak_Lock* lock) {
  if (lock == nullptr) return QEL_ERROR_PARAM;
  // Only a held lock can be released.  A strong compare-and-swap from 1 to 0
  // succeeds at once for the holder; retrying it on a free lock would spin
  // forever, so unlocking a free lock is refused instead.
  return compareAndSwap(spinFlag(lock), 1, 0) ? QEL_OK : QEL_ERROR_STATE;
}
