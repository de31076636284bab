// A condition variable bound to a reentrant Lock: every wait releases and
// re-acquires that lock's mutex.  Timed waits measure on the monotonic clock,
// so a change of the wall clock neither stretches nor cuts them.  Waits may
// return without a signal; callers re-test their predicate in a loop.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/Lock.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_Condition qel_kst_tak_Condition;
typedef QelResult (*qel_kst_tak_ConditionOperation)(qel_kst_tak_Condition* cond);
typedef QelResult (*qel_kst_tak_ConditionTimedOperation)(qel_kst_tak_Condition* cond,
                                                         int32_t millis);

struct qel_kst_tak_Condition {
  qel_kst_tak_Heap* heap;
  pthread_cond_t* handle;  // heap block holding the platform condition variable
  qel_kst_tak_Lock* lock;  // the bound lock
  qel_kst_tak_ConditionOperation await;
  qel_kst_tak_ConditionTimedOperation awaitMillis;
  qel_kst_tak_ConditionOperation signal;
  qel_kst_tak_ConditionOperation signalAll;
  qel_kst_tak_ConditionOperation destroy;
};

}  // extern "C"

QEL_API int32_t qel_kst_tak_Condition_getBufferSize(void);
QEL_API QelResult qel_kst_tak_construct_Condition(qel_kst_tak_Condition* cond,
                                                  qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_Condition(qel_kst_tak_Condition* cond);
// Binds the condition to an initialised reentrant lock; a spin lock is
// refused with QEL_ERROR_UNSUPPORTED, a lock without init with QEL_ERROR_STATE.
QEL_API QelResult qel_kst_tak_Condition_init(qel_kst_tak_Condition* cond, qel_kst_tak_Lock* lock);
// The caller holds the bound lock (once) around every wait and signal.
QEL_API QelResult qel_kst_tak_Condition_await(qel_kst_tak_Condition* cond);
// QEL_TIMEOUT (not an error) when millis ran out; a negative millis waits 0.
QEL_API QelResult qel_kst_tak_Condition_awaitMillis(qel_kst_tak_Condition* cond, int32_t millis);
QEL_API QelResult qel_kst_tak_Condition_signal(qel_kst_tak_Condition* cond);
QEL_API QelResult qel_kst_tak_Condition_signalAll(qel_kst_tak_Condition* cond);

QEL_API int32_t qel_kst_tak_ConditionImpl_getBufferSize(void);
QEL_API QelResult qel_kst_tak_ConditionImpl_init(qel_kst_tak_Condition* cond,
                                                 qel_kst_tak_Lock* lock);
QEL_API QelResult qel_kst_tak_ConditionImpl_await(qel_kst_tak_Condition* cond);
QEL_API QelResult qel_kst_tak_ConditionImpl_awaitMillis(qel_kst_tak_Condition* cond,
                                                        int32_t millis);
QEL_API QelResult qel_kst_tak_ConditionImpl_signal(qel_kst_tak_Condition* cond);
QEL_API QelResult qel_kst_tak_ConditionImpl_signalAll(qel_kst_tak_Condition* cond);
QEL_API QelResult qel_kst_tak_ConditionImpl_destroy(qel_kst_tak_Condition* cond);

namespace qel {

// The absolute deadline millis (taken as unsigned) after the clock reading
// now, with the nanoseconds carried into the seconds.
timespec conditionDeadline(timespec now, int32_t millis);

}  // namespace qel
