/*
 * Implements a condition variable in two layers: the general functions dispatch through pointers
 * in the record, and the ConditionImpl functions do the pthread work. The order of use is
 * construct, which stores the heap, then init, which binds a lock and fills in the pointers, then
 * waits and signals, then destruct. Before init the pointers are null, and the general waits and
 * signals answer QEL_OK without doing anything. The ConditionImpl waits and signals called
 * directly on such a record answer QEL_ERROR_PARAM.
 */
#include "runtime/Condition.h"

#include <errno.h>

#include <cstring>

namespace {

// Timed waits and their deadlines use this clock.
constexpr clockid_t kWaitClock = CLOCK_MONOTONIC;

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerMilli = 1000000;

// Releases nothing: a handle still in the record would be lost, so the record must be raw or
// already destructed.
void clearCondition(qel_kst_tak_Condition* cond, qel_kst_tak_Heap* heap) {
  std::memset(cond, 0, sizeof *cond);
  cond->heap = heap;
}

// Why a lock cannot carry a condition, or QEL_OK when it can.
QelResult checkBindable(const qel_kst_tak_Lock* lock) {
  if (lock == nullptr) return QEL_ERROR_PARAM;
  // A spin lock is recognised by its tryLock pointer. This test comes first so that it gets its
  // own error code rather than the general QEL_ERROR_STATE below.
  if (lock->tryLock == qel_kst_tak_SpinLockImpl_tryLock) return QEL_ERROR_UNSUPPORTED;
  return qel::reentrantMutexOf(lock) != nullptr ? QEL_OK : QEL_ERROR_STATE;
}

// The clock must be set through an attribute, since a default condition variable measures
// deadlines on the realtime clock while awaitMillis reads kWaitClock. On false no live condition
// variable remains in handle, so the caller may free the block at once.
bool initMonotonicCondition(pthread_cond_t* handle) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  const bool ok =
      pthread_condattr_setclock(&attr, kWaitClock) == 0 && pthread_cond_init(handle, &attr) == 0;
  const bool attrDestroyed = pthread_condattr_destroy(&attr) == 0;
  if (ok && !attrDestroyed) pthread_cond_destroy(handle);
  return ok && attrDestroyed;
}

// The bound lock's mutex; nullptr when the lock was re-initialised into
// something a wait cannot use since the condition was bound.
pthread_mutex_t* boundMutex(const qel_kst_tak_Condition* cond) {
  return qel::reentrantMutexOf(cond->lock);
}

}  // namespace

// Example: now = 10 s 700000000 ns and millis = 2500 give n = 1200000000, so the deadline is 10 +
// 1 + 2 = 13 s and 200000000 ns. Keeping tv_nsec below one second is required by
// pthread_cond_timedwait.
timespec qel::conditionDeadline(timespec now, int32_t millis) {
  const uint32_t ms = static_cast<uint32_t>(millis);
  const int64_t n = int64_t{ms % 1000} * kNanosPerMilli + now.tv_nsec;
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(now.tv_sec + n / kNanosPerSecond + ms / 1000);
  deadline.tv_nsec = static_cast<long>(n % kNanosPerSecond);
  return deadline;
}

QEL_API int32_t qel_kst_tak_Condition_getBufferSize(void) {
  return qel_kst_tak_ConditionImpl_getBufferSize();
}

QEL_API QelResult qel_kst_tak_construct_Condition(qel_kst_tak_Condition* cond,
                                                  qel_kst_tak_Heap* heap) {
  if (cond == nullptr) return QEL_ERROR_PARAM;
  clearCondition(cond, heap);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_destruct_Condition(qel_kst_tak_Condition* cond) {
  if (cond == nullptr) return QEL_ERROR_PARAM;
  // A null pointer means init never completed, so there is nothing to release.
  if (cond->destroy != nullptr) {
    const QelResult code = cond->destroy(cond);
    if (code != QEL_OK) return code;  // record kept so the caller may retry
  }
  std::memset(cond, 0, sizeof *cond);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Condition_init(qel_kst_tak_Condition* cond, qel_kst_tak_Lock* lock) {
  if (cond == nullptr || lock == nullptr) return QEL_ERROR_PARAM;
  // Refused before anything changes: waiting needs the mutex of a reentrant lock.
  const QelResult bindable = checkBindable(lock);
  if (bindable != QEL_OK) return bindable;
  // Saved first because destruct zeroes the whole record, heap included. Init also reads destroy
  // through destruct, so the record must have been constructed before.
  qel_kst_tak_Heap* heap = cond->heap;
  const QelResult code = qel_kst_tak_destruct_Condition(cond);
  if (code != QEL_OK) return code;
  clearCondition(cond, heap);
  return qel_kst_tak_ConditionImpl_init(cond, lock);
}

QEL_API QelResult qel_kst_tak_Condition_await(qel_kst_tak_Condition* cond) {
  if (cond == nullptr) return QEL_ERROR_PARAM;
  return cond->await != nullptr ? cond->await(cond) : QEL_OK;
}

QEL_API QelResult qel_kst_tak_Condition_awaitMillis(qel_kst_tak_Condition* cond, int32_t millis) {
  if (cond == nullptr) return QEL_ERROR_PARAM;
  // The clamp matters because conditionDeadline reads millis as unsigned: -1 would become
  // 4294967295 ms, a wait of about 49 days.
  return cond->awaitMillis != nullptr ? cond->awaitMillis(cond, millis > 0 ? millis : 0) : QEL_OK;
}

QEL_API QelResult qel_kst_tak_Condition_signal(qel_kst_tak_Condition* cond) {
  if (cond == nullptr) return QEL_ERROR_PARAM;
  return cond->signal != nullptr ? cond->signal(cond) : QEL_OK;
}

QEL_API QelResult qel_kst_tak_Condition_signalAll(qel_kst_tak_Condition* cond) {
  if (cond == nullptr) return QEL_ERROR_PARAM;
  return cond->signalAll != nullptr ? cond->signalAll(cond) : QEL_OK;
}

QEL_API int32_t qel_kst_tak_ConditionImpl_getBufferSize(void) {
  return static_cast<int32_t>(sizeof(pthread_cond_t));
}

// Does not release an earlier handle; Condition_init does that before calling here. The record is
// filled in only after the handle is ready, so a failure leaves its pointers as they were.
QEL_API QelResult qel_kst_tak_ConditionImpl_init(qel_kst_tak_Condition* cond,
                                                 qel_kst_tak_Lock* lock) {
  if (cond == nullptr) return QEL_ERROR_PARAM;
  const QelResult bindable = checkBindable(lock);
  if (bindable != QEL_OK) return bindable;
  auto* handle = static_cast<pthread_cond_t*>(
      qel_kst_tak_Heap_malloc(cond->heap, qel_kst_tak_ConditionImpl_getBufferSize()));
  if (handle == nullptr) return QEL_ERROR_MALLOC;
  if (!initMonotonicCondition(handle)) {
    // The block is given back, and the result of freeing it is merged into the error code.
    return QEL_ERROR_SYSTEM | qel_kst_tak_Heap_free(cond->heap, handle);
  }
  cond->handle = handle;
  cond->lock = lock;
  cond->await = qel_kst_tak_ConditionImpl_await;
  cond->awaitMillis = qel_kst_tak_ConditionImpl_awaitMillis;
  cond->signal = qel_kst_tak_ConditionImpl_signal;
  cond->signalAll = qel_kst_tak_ConditionImpl_signalAll;
  cond->destroy = qel_kst_tak_ConditionImpl_destroy;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_ConditionImpl_await(qel_kst_tak_Condition* cond) {
  if (cond == nullptr || cond->handle == nullptr) return QEL_ERROR_PARAM;
  // Looked up on every wait rather than stored, since the lock may have been re-initialised after
  // binding.
  pthread_mutex_t* mutex = boundMutex(cond);
  if (mutex == nullptr) return QEL_ERROR_STATE;
  // Unlocking and going to sleep are one atomic step, so a signal sent under the lock cannot fall
  // between them. The mutex is held again on return.
  return pthread_cond_wait(cond->handle, mutex) != 0 ? QEL_ERROR_SYSTEM : QEL_OK;
}

QEL_API QelResult qel_kst_tak_ConditionImpl_awaitMillis(qel_kst_tak_Condition* cond,
                                                        int32_t millis) {
  if (cond == nullptr || cond->handle == nullptr) return QEL_ERROR_PARAM;
  pthread_mutex_t* mutex = boundMutex(cond);
  if (mutex == nullptr) return QEL_ERROR_STATE;
  timespec now{};
  if (clock_gettime(kWaitClock, &now) != 0) return QEL_ERROR_SYSTEM;
  const timespec deadline = qel::conditionDeadline(now, millis);
  // The deadline is absolute, but each call computes a new one: a caller looping on its predicate
  // must pass the remaining time, or the total wait grows.
  const int answer = pthread_cond_timedwait(cond->handle, mutex, &deadline);
  if (answer == 0) return QEL_OK;
  return answer == ETIMEDOUT ? QEL_TIMEOUT : QEL_ERROR_SYSTEM;
}

// Signals are not remembered: with no thread waiting this has no effect, so the predicate must be
// changed under the lock beforehand.
QEL_API QelResult qel_kst_tak_ConditionImpl_signal(qel_kst_tak_Condition* cond) {
  if (cond == nullptr || cond->handle == nullptr) return QEL_ERROR_PARAM;
  return pthread_cond_signal(cond->handle) != 0 ? QEL_ERROR_SYSTEM : QEL_OK;
}

QEL_API QelResult qel_kst_tak_ConditionImpl_signalAll(qel_kst_tak_Condition* cond) {
  if (cond == nullptr || cond->handle == nullptr) return QEL_ERROR_PARAM;
  return pthread_cond_broadcast(cond->handle) != 0 ? QEL_ERROR_SYSTEM : QEL_OK;
}

QEL_API QelResult qel_kst_tak_ConditionImpl_destroy(qel_kst_tak_Condition* cond) {
  if (cond == nullptr) return QEL_ERROR_PARAM;
  if (cond->handle == nullptr) return QEL_OK;
  // Must precede the free, as the condition variable lives inside that block.
  if (pthread_cond_destroy(cond->handle) != 0) return QEL_ERROR_SYSTEM;
  const QelResult freed = qel_kst_tak_Heap_free(cond->heap, cond->handle);
  if (freed != QEL_OK) return freed;
  cond->handle = nullptr;
  return QEL_OK;
}
