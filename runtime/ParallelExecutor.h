// A pool of worker threads fed through a waiting queue.  Each worker takes a
// task, runs its function on the task's argument bytes and puts the task into
// the finished queue, from which the owner takes it back (or join collects
// every outstanding task).  The owner thread makes every call; the workers
// run only the worker loop.  A shutdown cancels the tasks not yet run.
#pragma once

#include <cstdint>

#include "runtime/AtomicInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/LinkedBlockingQueue.h"
#include "runtime/ResultCode.h"
#include "runtime/Thread.h"

extern "C" {

// What a task runs: the address of its argument area in, its status out.
typedef int32_t (*qel_kst_tak_TaskFunction)(void* args);

// The header of a task block; the task's argument bytes follow it in the
// same block.
typedef struct qel_kst_tak_Task {
  int32_t status;  // 0 when created; the function's result once run; 2 when cancelled
  qel_kst_tak_TaskFunction function;
} qel_kst_tak_Task;

typedef struct qel_kst_tak_ParallelExecutor {
  qel_kst_tak_Heap* heap;
  // Workers wanted: -1 (after construct) means the online processors minus
  // the caller-runs flag.  The owner may set it and callerRuns before init.
  int32_t initialWorkers;
  // Non-zero: join runs waiting tasks on the calling thread, which then
  // counts as one worker.
  int32_t callerRuns;
  int32_t shutdown;  // written by the owner, read by the workers: an atomic word
  int32_t maxWorkers;
  int32_t startedWorkers;
  qel_kst_tak_AtomicInt32 runningWorkers;
  qel_kst_tak_AtomicInt32 outstandingTasks;  // submitted and not yet taken back
  qel_kst_tak_LinkedBlockingQueue waiting;   // submitted tasks
  qel_kst_tak_LinkedBlockingQueue finished;  // tasks run or cancelled
  qel_kst_tak_Thread* threads;               // maxWorkers records; NULL before init
} qel_kst_tak_ParallelExecutor;

}  // extern "C"

// Heap bytes of the thread array, the given number of tasks and the two
// queues; -1 for an argument out of range.
QEL_API int32_t qel_kst_tak_ParallelExecutor_getBufferSize(int32_t workers, int32_t capacity,
                                                           int32_t argBytes, int32_t tasks);
QEL_API QelResult qel_kst_tak_construct_ParallelExecutor(qel_kst_tak_ParallelExecutor* executor,
                                                         qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_ParallelExecutor_init(qel_kst_tak_ParallelExecutor* executor,
                                                    int32_t maxWorkers, int32_t capacity);
// Shuts down, collects every outstanding task, stops and joins the workers.
QEL_API QelResult qel_kst_tak_destruct_ParallelExecutor(qel_kst_tak_ParallelExecutor* executor);

QEL_API qel_kst_tak_Task* qel_kst_tak_ParallelExecutor_newTask_v1(
    qel_kst_tak_ParallelExecutor* executor, qel_kst_tak_TaskFunction fn, int32_t argBytes);
QEL_API qel_kst_tak_Task* qel_kst_tak_ParallelExecutor_newTask(
    qel_kst_tak_ParallelExecutor* executor, qel_kst_tak_TaskFunction fn, const void* args,
    int32_t argBytes);
QEL_API QelResult qel_kst_tak_ParallelExecutor_deleteTask(qel_kst_tak_ParallelExecutor* executor,
                                                          qel_kst_tak_Task* task);

// Submits fn on a copy of the argument bytes; with a NULL executor runs it at
// once on the calling thread and answers its result.
QEL_API QelResult qel_kst_tak_ParallelExecutor_fork(qel_kst_tak_ParallelExecutor* executor,
                                                    qel_kst_tak_TaskFunction fn, void* args,
                                                    int32_t argBytes);
QEL_API QelResult qel_kst_tak_ParallelExecutor_fork_v1(qel_kst_tak_ParallelExecutor* executor,
                                                       qel_kst_tak_Task* task);

// Submission without starting workers: 1 when the task was queued, else 0.
QEL_API int32_t qel_kst_tak_ParallelExecutor_put(qel_kst_tak_ParallelExecutor* executor,
                                                 qel_kst_tak_Task* task);
QEL_API int32_t qel_kst_tak_ParallelExecutor_offer(qel_kst_tak_ParallelExecutor* executor,
                                                   qel_kst_tak_Task* task);
QEL_API int32_t qel_kst_tak_ParallelExecutor_offerMillis(qel_kst_tak_ParallelExecutor* executor,
                                                         qel_kst_tak_Task* task, int32_t millis);
// A finished task handed back to the caller, who reads its status and frees
// it with deleteTask; NULL when none.
QEL_API qel_kst_tak_Task* qel_kst_tak_ParallelExecutor_take(qel_kst_tak_ParallelExecutor* executor);
QEL_API qel_kst_tak_Task* qel_kst_tak_ParallelExecutor_poll(qel_kst_tak_ParallelExecutor* executor);
QEL_API qel_kst_tak_Task* qel_kst_tak_ParallelExecutor_pollMillis(
    qel_kst_tak_ParallelExecutor* executor, int32_t millis);

// Waits for every outstanding task and frees it; the OR of their statuses.
QEL_API QelResult qel_kst_tak_ParallelExecutor_join(qel_kst_tak_ParallelExecutor* executor);
QEL_API QelResult qel_kst_tak_ParallelExecutor_shutdown(qel_kst_tak_ParallelExecutor* executor);

QEL_API int32_t
qel_kst_tak_ParallelExecutor_getNumberOfTasks(qel_kst_tak_ParallelExecutor* executor);
QEL_API int32_t
qel_kst_tak_ParallelExecutor_getNumberOfWaitingTasks(qel_kst_tak_ParallelExecutor* executor);
QEL_API int32_t
qel_kst_tak_ParallelExecutor_getNumberOfFinishedTasks(qel_kst_tak_ParallelExecutor* executor);
QEL_API int32_t
qel_kst_tak_ParallelExecutor_getNumberOfWorkers(qel_kst_tak_ParallelExecutor* executor);
QEL_API int32_t
qel_kst_tak_ParallelExecutor_getNumberOfActualWorkers(qel_kst_tak_ParallelExecutor* executor);

// The worker loop, run by every worker thread with the executor as argument.
QEL_API uint32_t qel_kst_tak_ParallelExecutor_runWorker(void* executor);

namespace qel {

// The executor's heap bytes from the sizes of its parts: per worker its
// thread record and the handle cell its started thread draws, the tasks
// (header and argument bytes each) and per queue its own bytes and an atomic.
// -1 for an argument out of range or a total beyond int32.
constexpr int32_t parallelExecutorBytes(int32_t workers, int32_t capacity, int32_t argBytes,
                                        int32_t tasks, int64_t threadBytes, int64_t handleBytes,
                                        int64_t taskHeaderBytes, int32_t queueBytes,
                                        int64_t atomicBytes) {
  if (workers < 1 || capacity < 1 || argBytes < 0 || tasks < 0 || queueBytes < 0) return -1;
  const int64_t total = (threadBytes + handleBytes) * workers +
                        int64_t{tasks} * (argBytes + taskHeaderBytes) +
                        2 * (queueBytes + atomicBytes);
  return total > INT32_MAX ? -1 : static_cast<int32_t>(total);
}

}  // namespace qel
