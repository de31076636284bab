// The memory (and, in the codec, the host file functions) of one engine or
// codec instance.  The Heap is the first member, so an Environment pointer
// serves wherever a Heap pointer is expected.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/IFCallback.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_Environment {
  qel_kst_tak_Heap heap;
  uint32_t reserved;
} qel_kst_tak_Environment;

typedef struct qel_Environment {
  qel_Heap heap;
  qel_IFCallback callback;
} qel_Environment;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_Environment(qel_kst_tak_Environment* env, void* buffer,
                                                    uint32_t size);
QEL_API QelResult qel_kst_tak_destruct_Environment(qel_kst_tak_Environment* env);
QEL_API void qel_kst_tak_swap_Environment(qel_kst_tak_Environment* a, qel_kst_tak_Environment* b);
QEL_API void* qel_kst_tak_Env_mallocAlignment(qel_kst_tak_Environment* env, uint32_t size,
                                              int32_t align);
QEL_API QelResult qel_kst_tak_Env_freeAlignment(qel_kst_tak_Environment* env, void* p);

QEL_API QelResult qel_construct_Environment(qel_Environment* env, void* buffer, uint32_t size);
QEL_API QelResult qel_destruct_Environment(qel_Environment* env);
QEL_API void qel_swap_Environment(qel_Environment* a, qel_Environment* b);
QEL_API void* qel_Env_mallocAlignment(qel_Environment* env, uint32_t size, int32_t align);
QEL_API QelResult qel_Env_freeAlignment(qel_Environment* env, void* p);
