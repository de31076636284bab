// A lock with two implementations behind one front, chosen at init:
//   type 0  reentrant: a recursive platform mutex in a heap block;
//   type 1  spin: one word taken and released by compare-and-swap, for very
//           short sections; not recursive and never bound to a Condition.
// Until init fills the operation slots every operation succeeds doing nothing.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_Lock qel_kst_tak_Lock;
typedef QelResult (*qel_kst_tak_LockTryOperation)(qel_kst_tak_Lock* lock, int32_t* acquired);
typedef QelResult (*qel_kst_tak_LockOperation)(qel_kst_tak_Lock* lock);

struct qel_kst_tak_Lock {
  qel_kst_tak_Heap* heap;
  union {
    pthread_mutex_t* mutex;  // reentrant: heap block holding the recursive mutex
    uint32_t flag;           // spin: 0 free, 1 held
  } impl;
  qel_kst_tak_LockTryOperation tryLock;
  qel_kst_tak_LockOperation lock;
  qel_kst_tak_LockOperation unlock;
  qel_kst_tak_LockOperation destroy;  // empty for the spin lock
};

}  // extern "C"

enum : int32_t {
  QEL_LOCK_REENTRANT = 0,
  QEL_LOCK_SPIN = 1,
};

// Heap bytes a lock of the type draws; -1 for an unknown type.
QEL_API int32_t qel_kst_tak_Lock_getBufferSize(int32_t type);
QEL_API QelResult qel_kst_tak_construct_Lock(qel_kst_tak_Lock* lock, qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_Lock(qel_kst_tak_Lock* lock);
QEL_API QelResult qel_kst_tak_Lock_init(qel_kst_tak_Lock* lock, int32_t type);
// acquired = 1 when the lock was taken, 0 when it is busy.
QEL_API QelResult qel_kst_tak_Lock_tryLock(qel_kst_tak_Lock* lock, int32_t* acquired);
QEL_API QelResult qel_kst_tak_Lock_lock(qel_kst_tak_Lock* lock);
QEL_API QelResult qel_kst_tak_Lock_unlock(qel_kst_tak_Lock* lock);

QEL_API int32_t qel_kst_tak_ReentrantLockImpl_getBufferSize(void);
QEL_API QelResult qel_kst_tak_ReentrantLockImpl_init(qel_kst_tak_Lock* lock);
QEL_API QelResult qel_kst_tak_ReentrantLockImpl_tryLock(qel_kst_tak_Lock* lock, int32_t* acquired);
QEL_API QelResult qel_kst_tak_ReentrantLockImpl_lock(qel_kst_tak_Lock* lock);
QEL_API QelResult qel_kst_tak_ReentrantLockImpl_unlock(qel_kst_tak_Lock* lock);
QEL_API QelResult qel_kst_tak_ReentrantLockImpl_destroy(qel_kst_tak_Lock* lock);

QEL_API int32_t qel_kst_tak_SpinLockImpl_getBufferSize(void);
QEL_API QelResult qel_kst_tak_SpinLockImpl_init(qel_kst_tak_Lock* lock);
QEL_API QelResult qel_kst_tak_SpinLockImpl_tryLock(qel_kst_tak_Lock* lock, int32_t* acquired);
QEL_API QelResult qel_kst_tak_SpinLockImpl_lock(qel_kst_tak_Lock* lock);
QEL_API QelResult qel_kst_tak_SpinLockImpl_unlock(qel_kst_tak_Lock* lock);

namespace qel {

// The mutex of an initialised reentrant lock, else nullptr (a spin lock or a
// lock whose init has not run): what a Condition may wait with.
pthread_mutex_t* reentrantMutexOf(const qel_kst_tak_Lock* lock);

}  // namespace qel
