#include "runtime/ParallelExecutor.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "runtime/Syscall.h"

namespace {

using Executor = qel_kst_tak_ParallelExecutor;
using Task = qel_kst_tak_Task;

// Stops the workers: put once into the waiting queue, each worker that takes
// it puts it back before it ends.  Only its address matters.
const unsigned char kTaskEndMarker = 0;
void* taskEndMarker() {
  return const_cast<unsigned char*>(&kTaskEndMarker);
}

void* argumentsOf(Task* task) {
  return reinterpret_cast<uint8_t*>(task) + sizeof(Task);
}

std::atomic_ref<int32_t> shutdownFlag(Executor* executor) {
  return std::atomic_ref<int32_t>(executor->shutdown);
}
bool isShutDown(Executor* executor) {
  return shutdownFlag(executor).load(std::memory_order_seq_cst) != 0;
}

// The task's function on its own argument bytes.
int32_t runTask(Task* task) {
  return task->function(argumentsOf(task));
}

QelResult constructParts(Executor* executor, qel_kst_tak_Heap* heap) {
  QelResult code = qel_kst_tak_construct_AtomicInt32(&executor->runningWorkers, heap);
  if (code == QEL_OK) code = qel_kst_tak_construct_AtomicInt32(&executor->outstandingTasks, heap);
  if (code == QEL_OK) code = qel_kst_tak_construct_LinkedBlockingQueue(&executor->waiting, heap);
  if (code == QEL_OK) code = qel_kst_tak_construct_LinkedBlockingQueue(&executor->finished, heap);
  return code;
}

QelResult construct(Executor* executor, qel_kst_tak_Heap* heap) {
  std::memset(executor, 0, sizeof *executor);
  executor->heap = heap;
  const QelResult code = constructParts(executor, heap);
  if (code != QEL_OK) return code;
  executor->initialWorkers = -1;
  executor->callerRuns = 0;
  return QEL_OK;
}

// The first failure is returned at once.
QelResult destructParts(Executor* executor) {
  QelResult code = qel_kst_tak_destruct_AtomicInt32(&executor->runningWorkers);
  if (code == QEL_OK) code = qel_kst_tak_destruct_AtomicInt32(&executor->outstandingTasks);
  if (code == QEL_OK) code = qel_kst_tak_destruct_LinkedBlockingQueue(&executor->waiting);
  if (code == QEL_OK) code = qel_kst_tak_destruct_LinkedBlockingQueue(&executor->finished);
  return code;
}

int32_t callerRunsCount(const Executor* executor) {
  return executor->callerRuns != 0 ? 1 : 0;
}

// How many worker threads should run now: the wanted count (by default the
// online processors less the caller), at most the thread array and the
// waiting queue's capacity less the caller.
int32_t workerTarget(Executor* executor) {
  const int32_t r = callerRunsCount(executor);
  const int32_t n = executor->initialWorkers >= 0
                        ? executor->initialWorkers
                        : qel_kst_tak_Syscall_getNumberOfProcessors(executor->heap) - r;
  return std::min({n, executor->maxWorkers,
                   qel_kst_tak_LinkedBlockingQueue_getCapacity(&executor->waiting) - r});
}

// Starts workers until the target is met; the first failing start ends it.
QelResult startMissingWorkers(Executor* executor) {
  if (executor->threads == nullptr) return QEL_OK;
  while (executor->startedWorkers < workerTarget(executor)) {
    const QelResult code =
        qel_kst_tak_Thread_start(&executor->threads[executor->startedWorkers],
                                 qel_kst_tak_ParallelExecutor_runWorker, executor);
    if (code != QEL_OK) return code;
    ++executor->startedWorkers;
  }
  return QEL_OK;
}

QelResult allocateThreads(Executor* executor, int32_t count) {
  const uint64_t bytes = uint64_t{static_cast<uint32_t>(count)} * sizeof(qel_kst_tak_Thread);
  if (bytes > UINT32_MAX) return QEL_ERROR_MALLOC;
  auto* threads = static_cast<qel_kst_tak_Thread*>(
      qel_kst_tak_Heap_malloc(executor->heap, static_cast<uint32_t>(bytes)));
  if (threads == nullptr) return QEL_ERROR_MALLOC;
  std::memset(threads, 0, static_cast<size_t>(bytes));
  for (int32_t i = 0; i < count; ++i) qel_kst_tak_construct_Thread(&threads[i], executor->heap);
  executor->threads = threads;
  return QEL_OK;
}

// Ends every started worker with the end marker, joins them in index order,
// checks that the marker is all that is left, and releases the thread array.
QelResult stopWorkers(Executor* executor) {
  QelResult result = QEL_OK;
  if (qel_kst_tak_LinkedBlockingQueue_put(&executor->waiting, taskEndMarker()) == 0) {
    result |= QEL_ERROR_STATE;
  }
  bool allJoined = true;
  for (int32_t i = 0; i < executor->startedWorkers; ++i) {
    qel_kst_tak_Thread* thread = &executor->threads[i];
    const QelResult code = qel_kst_tak_Thread_join(thread);
    if (thread->handle != nullptr) {  // still running: the join itself failed
      result |= code | QEL_ERROR_STATE;
      allJoined = false;
      break;
    }
    result |= code;  // a worker's own result word
  }
  if (allJoined) {
    executor->startedWorkers = 0;
    if (qel_kst_tak_LinkedBlockingQueue_poll(&executor->waiting) != taskEndMarker() ||
        qel_kst_tak_LinkedBlockingQueue_poll(&executor->waiting) != nullptr) {
      result |= QEL_ERROR_STATE;
    }
  }
  for (int32_t i = 0; i < executor->maxWorkers; ++i) {
    result |= qel_kst_tak_destruct_Thread(&executor->threads[i]);
  }
  result |= qel_kst_tak_Heap_free(executor->heap, executor->threads);
  executor->threads = nullptr;
  return result;
}

// Counts the task as outstanding while the queue operation runs; a task the
// queue refused is not counted.
template <class Submit>
int32_t submit(Executor* executor, Task* task, Submit queueOperation) {
  if (executor == nullptr || task == nullptr) return 0;
  qel_kst_tak_AtomicInt32_incrementAndGet(&executor->outstandingTasks);
  const int32_t queued = queueOperation(&executor->waiting, task);
  if (queued == 0) qel_kst_tak_AtomicInt32_decrementAndGet(&executor->outstandingTasks);
  return queued;
}

// A task handed back is no longer outstanding.
template <class Collect>
Task* collect(Executor* executor, Collect queueOperation) {
  if (executor == nullptr) return nullptr;
  auto* task = static_cast<Task*>(queueOperation(&executor->finished));
  if (task != nullptr) qel_kst_tak_AtomicInt32_decrementAndGet(&executor->outstandingTasks);
  return task;
}

// fork_v1's work; *queued tells whether the executor now holds the task.
QelResult forkTask(Executor* executor, Task* task, bool* queued) {
  *queued = false;
  const QelResult started = startMissingWorkers(executor);
  qel_kst_tak_AtomicInt32_incrementAndGet(&executor->outstandingTasks);
  if (qel_kst_tak_LinkedBlockingQueue_offer(&executor->waiting, task) == 0) {
    qel_kst_tak_AtomicInt32_decrementAndGet(&executor->outstandingTasks);
    return started | QEL_ERROR_STATE;
  }
  *queued = true;
  return started;
}

// A task that join has run or received is taken back: its status goes into
// *result and its block is freed (the heap's code is answered).  The count
// drops first, so a block that cannot be freed never leaves a task counted
// that no queue holds.
QelResult collectTask(Executor* executor, Task* task, QelResult* result) {
  qel_kst_tak_AtomicInt32_decrementAndGet(&executor->outstandingTasks);
  *result |= static_cast<uint32_t>(task->status);
  return qel_kst_tak_ParallelExecutor_deleteTask(executor, task);
}

}  // namespace

QEL_API int32_t qel_kst_tak_ParallelExecutor_getBufferSize(int32_t workers, int32_t capacity,
                                                           int32_t argBytes, int32_t tasks) {
  return qel::parallelExecutorBytes(workers, capacity, argBytes, tasks, sizeof(qel_kst_tak_Thread),
                                    qel_kst_tak_Thread_getBufferSize(), sizeof(Task),
                                    qel_kst_tak_LinkedBlockingQueue_getBufferSize(capacity),
                                    qel_kst_tak_AtomicInt32_getBufferSize());
}

QEL_API QelResult qel_kst_tak_construct_ParallelExecutor(Executor* executor,
                                                         qel_kst_tak_Heap* heap) {
  if (executor == nullptr) return QEL_ERROR_PARAM;
  return construct(executor, heap);
}

QEL_API QelResult qel_kst_tak_ParallelExecutor_init(Executor* executor, int32_t maxWorkers,
                                                    int32_t capacity) {
  if (executor == nullptr || maxWorkers < 1 || capacity < 1) return QEL_ERROR_PARAM;
  if (executor->initialWorkers == 0 && executor->callerRuns == 0) return QEL_ERROR_PARAM;
  qel_kst_tak_Heap* heap = executor->heap;
  const int32_t initialWorkers = executor->initialWorkers;
  const int32_t callerRuns = executor->callerRuns;
  QelResult code = qel_kst_tak_destruct_ParallelExecutor(executor);
  if (code != QEL_OK) return code;
  code = construct(executor, heap);
  if (code != QEL_OK) return code;
  executor->initialWorkers = initialWorkers;
  executor->callerRuns = callerRuns;

  executor->maxWorkers = maxWorkers;
  shutdownFlag(executor).store(0, std::memory_order_seq_cst);
  qel_kst_tak_AtomicInt32_init(&executor->runningWorkers, 0);
  qel_kst_tak_AtomicInt32_init(&executor->outstandingTasks, 0);
  code = qel_kst_tak_LinkedBlockingQueue_init(&executor->waiting, capacity);
  if (code != QEL_OK) return code;
  code = qel_kst_tak_LinkedBlockingQueue_init(&executor->finished, capacity);
  if (code != QEL_OK) return code;
  if (callerRuns != 0) qel_kst_tak_AtomicInt32_incrementAndGet(&executor->runningWorkers);

  code = allocateThreads(executor, maxWorkers);
  if (code != QEL_OK) return code;
  const QelResult started = startMissingWorkers(executor);
  if (started == QEL_OK) return QEL_OK;
  return started | stopWorkers(executor);
}

QEL_API QelResult qel_kst_tak_destruct_ParallelExecutor(Executor* executor) {
  if (executor == nullptr) return QEL_ERROR_PARAM;
  QelResult result = QEL_OK;
  if (executor->threads != nullptr) {
    result = qel_kst_tak_ParallelExecutor_shutdown(executor);
    result |= qel_kst_tak_ParallelExecutor_join(executor);
    result |= stopWorkers(executor);
    if (executor->callerRuns != 0 &&
        qel_kst_tak_AtomicInt32_decrementAndGet(&executor->runningWorkers) != 0) {
      result |= QEL_ERROR_STATE;
    }
  }
  // Without a thread array the queues may still hold blocks (an init that
  // failed after initialising them); they are released in either case.
  const QelResult parts = destructParts(executor);
  if (parts != QEL_OK) return result | parts;
  std::memset(executor, 0, sizeof *executor);
  return result;
}

QEL_API Task* qel_kst_tak_ParallelExecutor_newTask_v1(Executor* executor,
                                                      qel_kst_tak_TaskFunction fn,
                                                      int32_t argBytes) {
  if (executor == nullptr || fn == nullptr || argBytes < 0) return nullptr;
  const uint64_t bytes = uint64_t{sizeof(Task)} + static_cast<uint32_t>(argBytes);
  if (bytes > UINT32_MAX) return nullptr;
  auto* task =
      static_cast<Task*>(qel_kst_tak_Heap_malloc(executor->heap, static_cast<uint32_t>(bytes)));
  if (task == nullptr) return nullptr;
  std::memset(task, 0, static_cast<size_t>(bytes));
  task->status = 0;
  task->function = fn;
  return task;
}

QEL_API Task* qel_kst_tak_ParallelExecutor_newTask(Executor* executor, qel_kst_tak_TaskFunction fn,
                                                   const void* args, int32_t argBytes) {
  if (executor == nullptr || fn == nullptr || (args == nullptr && argBytes != 0)) return nullptr;
  Task* task = qel_kst_tak_ParallelExecutor_newTask_v1(executor, fn, argBytes);
  if (task != nullptr && argBytes > 0) {
    std::memcpy(argumentsOf(task), args, static_cast<size_t>(argBytes));
  }
  return task;
}

QEL_API QelResult qel_kst_tak_ParallelExecutor_deleteTask(Executor* executor, Task* task) {
  if (executor == nullptr || task == nullptr) return QEL_ERROR_PARAM;
  return qel_kst_tak_Heap_free(executor->heap, task);
}

QEL_API QelResult qel_kst_tak_ParallelExecutor_fork(Executor* executor, qel_kst_tak_TaskFunction fn,
                                                    void* args, int32_t argBytes) {
  if (fn == nullptr || (args == nullptr && argBytes != 0) || argBytes < 0) return QEL_ERROR_PARAM;
  if (executor == nullptr) return static_cast<uint32_t>(fn(args));  // serial fallback
  if (isShutDown(executor)) return QEL_TASK_CANCELLED;
  Task* task = qel_kst_tak_ParallelExecutor_newTask(executor, fn, args, argBytes);
  if (task == nullptr) return QEL_ERROR_MALLOC;
  bool queued = false;
  QelResult code = forkTask(executor, task, &queued);
  // Nobody else knows a task this call created and could not queue.
  if (!queued) code |= qel_kst_tak_ParallelExecutor_deleteTask(executor, task);
  return code;
}

QEL_API QelResult qel_kst_tak_ParallelExecutor_fork_v1(Executor* executor, Task* task) {
  if (executor == nullptr || task == nullptr) return QEL_ERROR_PARAM;
  bool queued = false;
  return forkTask(executor, task, &queued);
}

QEL_API int32_t qel_kst_tak_ParallelExecutor_put(Executor* executor, Task* task) {
  return submit(executor, task, [](qel_kst_tak_LinkedBlockingQueue* q, Task* t) {
    return qel_kst_tak_LinkedBlockingQueue_put(q, t);
  });
}

QEL_API int32_t qel_kst_tak_ParallelExecutor_offer(Executor* executor, Task* task) {
  return submit(executor, task, [](qel_kst_tak_LinkedBlockingQueue* q, Task* t) {
    return qel_kst_tak_LinkedBlockingQueue_offer(q, t);
  });
}

QEL_API int32_t qel_kst_tak_ParallelExecutor_offerMillis(Executor* executor, Task* task,
                                                         int32_t millis) {
  return submit(executor, task, [millis](qel_kst_tak_LinkedBlockingQueue* q, Task* t) {
    return qel_kst_tak_LinkedBlockingQueue_offerMillis(q, t, millis);
  });
}

QEL_API Task* qel_kst_tak_ParallelExecutor_take(Executor* executor) {
  return collect(executor, qel_kst_tak_LinkedBlockingQueue_take);
}

QEL_API Task* qel_kst_tak_ParallelExecutor_poll(Executor* executor) {
  return collect(executor, qel_kst_tak_LinkedBlockingQueue_poll);
}

QEL_API Task* qel_kst_tak_ParallelExecutor_pollMillis(Executor* executor, int32_t millis) {
  return collect(executor, [millis](qel_kst_tak_LinkedBlockingQueue* q) {
    return qel_kst_tak_LinkedBlockingQueue_pollMillis(q, millis);
  });
}

QEL_API QelResult qel_kst_tak_ParallelExecutor_join(Executor* executor) {
  if (executor == nullptr) return QEL_OK;
  QelResult result = QEL_OK;
  // The caller works too: it runs what is still waiting.
  while (executor->callerRuns != 0) {
    auto* task = static_cast<Task*>(qel_kst_tak_LinkedBlockingQueue_poll(&executor->waiting));
    if (task == nullptr) break;
    task->status = runTask(task);
    if (qel_kst_tak_LinkedBlockingQueue_offer(&executor->finished, task) == 0) {
      // The finished queue is full.  The task has run and is counted, and no
      // queue holds it: join takes it back here rather than drop it, which
      // would leave the count waiting for it forever.
      result |= QEL_ERROR_STATE;
      const QelResult freed = collectTask(executor, task, &result);
      if (freed != QEL_OK) return result | freed;
    }
  }
  while (qel_kst_tak_AtomicInt32_get(&executor->outstandingTasks) > 0) {
    auto* task = static_cast<Task*>(qel_kst_tak_LinkedBlockingQueue_take(&executor->finished));
    if (task == nullptr) return result | QEL_ERROR_SYSTEM;  // the wait itself failed
    const QelResult freed = collectTask(executor, task, &result);
    if (freed != QEL_OK) return result | freed;
  }
  return result;
}

QEL_API QelResult qel_kst_tak_ParallelExecutor_shutdown(Executor* executor) {
  if (executor == nullptr) return QEL_ERROR_PARAM;
  shutdownFlag(executor).store(1, std::memory_order_seq_cst);
  for (;;) {
    auto* task = static_cast<Task*>(qel_kst_tak_LinkedBlockingQueue_poll(&executor->waiting));
    if (task == nullptr) return QEL_OK;
    task->status = QEL_TASK_CANCELLED;
    if (qel_kst_tak_LinkedBlockingQueue_offer(&executor->finished, task) == 0) {
      // The finished queue is full.  The task goes back to the waiting queue
      // (the owner is its only other producer, so the slot just freed is
      // still there); a worker cancels it once join makes room.  Dropping it
      // would leave it counted with no queue holding it, and join would wait
      // for it forever.
      if (qel_kst_tak_LinkedBlockingQueue_offer(&executor->waiting, task) == 0) {
        qel_kst_tak_AtomicInt32_decrementAndGet(&executor->outstandingTasks);
      }
      return QEL_ERROR_STATE;
    }
  }
}

QEL_API int32_t qel_kst_tak_ParallelExecutor_getNumberOfTasks(Executor* executor) {
  return executor != nullptr ? qel_kst_tak_AtomicInt32_get(&executor->outstandingTasks) : -1;
}

QEL_API int32_t qel_kst_tak_ParallelExecutor_getNumberOfWaitingTasks(Executor* executor) {
  return executor != nullptr ? qel_kst_tak_LinkedBlockingQueue_size(&executor->waiting) : -1;
}

QEL_API int32_t qel_kst_tak_ParallelExecutor_getNumberOfFinishedTasks(Executor* executor) {
  return executor != nullptr ? qel_kst_tak_LinkedBlockingQueue_size(&executor->finished) : -1;
}

QEL_API int32_t qel_kst_tak_ParallelExecutor_getNumberOfWorkers(Executor* executor) {
  return executor != nullptr ? executor->startedWorkers + callerRunsCount(executor) : -1;
}

QEL_API int32_t qel_kst_tak_ParallelExecutor_getNumberOfActualWorkers(Executor* executor) {
  return executor != nullptr ? qel_kst_tak_AtomicInt32_get(&executor->runningWorkers) : -1;
}

QEL_API uint32_t qel_kst_tak_ParallelExecutor_runWorker(void* arg) {
  auto* executor = static_cast<Executor*>(arg);
  qel_kst_tak_AtomicInt32_incrementAndGet(&executor->runningWorkers);
  for (;;) {
    void* item = qel_kst_tak_LinkedBlockingQueue_take(&executor->waiting);
    if (item == nullptr) {
      // The wait failed in the platform: this worker ends, and its join
      // reports the failure.
      qel_kst_tak_AtomicInt32_decrementAndGet(&executor->runningWorkers);
      return QEL_ERROR_SYSTEM;
    }
    if (item == taskEndMarker()) {
      qel_kst_tak_LinkedBlockingQueue_put(&executor->waiting, item);  // for the next worker
      qel_kst_tak_AtomicInt32_decrementAndGet(&executor->runningWorkers);
      return QEL_OK;
    }
    auto* task = static_cast<Task*>(item);
    task->status = isShutDown(executor) ? static_cast<int32_t>(QEL_TASK_CANCELLED) : runTask(task);
    qel_kst_tak_LinkedBlockingQueue_put(&executor->finished, task);
  }
}
