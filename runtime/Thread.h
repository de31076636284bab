// A joinable thread.  The record is built in place by its owner; the platform
// thread handle lives in a heap block (the handle cell) that start draws and
// join releases.  The thread function's 32-bit result word comes back ORed
// into join's code.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

// What a thread runs: one untyped argument in, one 32-bit result word out.
typedef uint32_t (*qel_kst_tak_ThreadFunction)(void* arg);

typedef struct qel_kst_tak_Thread qel_kst_tak_Thread;
typedef QelResult (*qel_kst_tak_ThreadOperation)(qel_kst_tak_Thread* thread);

struct qel_kst_tak_Thread {
  qel_kst_tak_Heap* heap;            // where the handle cell comes from
  pthread_t* handle;                 // the handle cell; NULL when no thread is held
  qel_kst_tak_ThreadOperation join;  // filled once started
  qel_kst_tak_ThreadOperation destroy;
  // What the started thread runs.  They are read by the new thread, which
  // starts through a trampoline of the platform's own function type.
  qel_kst_tak_ThreadFunction function;
  void* arg;
};

}  // extern "C"

// Heap bytes one started Thread draws (the platform thread handle).
QEL_API int32_t qel_kst_tak_Thread_getBufferSize(void);
// Handle of the calling thread, pointer-sized so that no two live threads share one.
QEL_API uintptr_t qel_kst_tak_Thread_getId(void);
QEL_API QelResult qel_kst_tak_construct_Thread(qel_kst_tak_Thread* thread, qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_Thread(qel_kst_tak_Thread* thread);
QEL_API QelResult qel_kst_tak_Thread_start(qel_kst_tak_Thread* thread,
                                           qel_kst_tak_ThreadFunction fn, void* arg);
QEL_API QelResult qel_kst_tak_Thread_join(qel_kst_tak_Thread* thread);

QEL_API int32_t qel_kst_tak_ThreadImpl_getBufferSize(void);
QEL_API uintptr_t qel_kst_tak_ThreadImpl_getId(void);
QEL_API QelResult qel_kst_tak_ThreadImpl_start(qel_kst_tak_Thread* thread,
                                               qel_kst_tak_ThreadFunction fn, void* arg);
QEL_API QelResult qel_kst_tak_ThreadImpl_join(qel_kst_tak_Thread* thread);
QEL_API QelResult qel_kst_tak_ThreadImpl_destroy(qel_kst_tak_Thread* thread);
