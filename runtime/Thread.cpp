#include "runtime/Thread.h"

#include <cstring>

namespace {

// The platform wants void* (*)(void*); the engine's thread functions return a
// 32-bit word.  The word travels back through the platform's result pointer.
void* threadTrampoline(void* raw) {
  auto* thread = static_cast<qel_kst_tak_Thread*>(raw);
  const uint32_t word = thread->function(thread->arg);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(word));
}

// Nothing cancels these threads, so every value delivered is a result word
// (on 32-bit even 0xFFFFFFFF, the platform's cancellation value).
uint32_t resultWord(void* delivered) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(delivered));
}

void clearThread(qel_kst_tak_Thread* thread, qel_kst_tak_Heap* heap) {
  std::memset(thread, 0, sizeof *thread);
  thread->heap = heap;
}

}  // namespace

QEL_API int32_t qel_kst_tak_Thread_getBufferSize(void) {
  return qel_kst_tak_ThreadImpl_getBufferSize();
}

QEL_API uintptr_t qel_kst_tak_Thread_getId(void) {
  return qel_kst_tak_ThreadImpl_getId();
}

QEL_API QelResult qel_kst_tak_construct_Thread(qel_kst_tak_Thread* thread, qel_kst_tak_Heap* heap) {
  if (thread == nullptr) return QEL_ERROR_PARAM;
  clearThread(thread, heap);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_destruct_Thread(qel_kst_tak_Thread* thread) {
  if (thread == nullptr) return QEL_ERROR_PARAM;
  if (thread->destroy != nullptr) {
    const QelResult code = thread->destroy(thread);
    // The destroy failed when the thread is still held (its join or the
    // release of its cell failed); the record stays so the caller may retry.
    // A thread's own result word is no failure of the destruction.
    if (thread->handle != nullptr) return code;
  }
  std::memset(thread, 0, sizeof *thread);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Thread_start(qel_kst_tak_Thread* thread,
                                           qel_kst_tak_ThreadFunction fn, void* arg) {
  if (thread == nullptr || fn == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_Heap* heap = thread->heap;
  const QelResult code = qel_kst_tak_destruct_Thread(thread);  // waits for a thread still held
  if (code != QEL_OK) return code;
  qel_kst_tak_construct_Thread(thread, heap);
  return qel_kst_tak_ThreadImpl_start(thread, fn, arg);
}

QEL_API QelResult qel_kst_tak_Thread_join(qel_kst_tak_Thread* thread) {
  if (thread == nullptr) return QEL_ERROR_PARAM;
  if (thread->join == nullptr) return QEL_OK;
  return thread->join(thread);
}

QEL_API int32_t qel_kst_tak_ThreadImpl_getBufferSize(void) {
  return static_cast<int32_t>(sizeof(pthread_t));
}

QEL_API uintptr_t qel_kst_tak_ThreadImpl_getId(void) {
  return static_cast<uintptr_t>(pthread_self());
}

QEL_API QelResult qel_kst_tak_ThreadImpl_start(qel_kst_tak_Thread* thread,
                                               qel_kst_tak_ThreadFunction fn, void* arg) {
  if (thread == nullptr || fn == nullptr) return QEL_ERROR_PARAM;
  auto* cell = static_cast<pthread_t*>(
      qel_kst_tak_Heap_malloc(thread->heap, qel_kst_tak_ThreadImpl_getBufferSize()));
  if (cell == nullptr) return QEL_ERROR_MALLOC;
  // Written before the thread exists, so the new thread reads them safely.
  thread->function = fn;
  thread->arg = arg;
  if (pthread_create(cell, nullptr, threadTrampoline, thread) != 0) {
    thread->function = nullptr;
    thread->arg = nullptr;
    return QEL_ERROR_SYSTEM | qel_kst_tak_Heap_free(thread->heap, cell);
  }
  thread->handle = cell;
  thread->join = qel_kst_tak_ThreadImpl_join;
  thread->destroy = qel_kst_tak_ThreadImpl_destroy;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_ThreadImpl_join(qel_kst_tak_Thread* thread) {
  if (thread == nullptr) return QEL_ERROR_PARAM;
  if (thread->handle == nullptr) return QEL_OK;
  void* delivered = nullptr;
  if (pthread_join(*thread->handle, &delivered) != 0) return QEL_ERROR_SYSTEM;
  // The thread is reaped: its handle is dead even when the cell cannot be
  // released, so it is dropped from the record either way and a second join
  // never reaps a dead handle.
  const QelResult freed = qel_kst_tak_Heap_free(thread->heap, thread->handle);
  thread->handle = nullptr;
  return freed | resultWord(delivered);
}

QEL_API QelResult qel_kst_tak_ThreadImpl_destroy(qel_kst_tak_Thread* thread) {
  return qel_kst_tak_ThreadImpl_join(thread);
}
