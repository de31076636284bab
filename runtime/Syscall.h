// The two operating-system queries the engine's threads need: how many
// processors are online, and pinning the calling thread to some of them.
// Neither keeps state; the heap argument is accepted for symmetry with the
// other runtime objects and not used.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

// Processors online as the platform reports them; 1 when the platform
// reports fewer than 1 or the query fails.
QEL_API int32_t qel_kst_tak_Syscall_getNumberOfProcessors(qel_kst_tak_Heap* heap);
// Restricts the calling thread to the processors whose bits are set in mask
// (bit c = processor c).  QEL_ERROR_SYSTEM when the platform refuses.
QEL_API QelResult qel_kst_tak_Syscall_setThreadAffinityMask(qel_kst_tak_Heap* heap, uint32_t mask);

namespace qel {

// The platform's raw answer: a count, or a negative value when the query failed.
using ProcessorCountQuery = long (*)();

// Replaces the platform query behind qel_kst_tak_Syscall_getNumberOfProcessors,
// so tests can play machines of any size; nullptr restores the platform's.
void setProcessorCountQuery(ProcessorCountQuery query);

}  // namespace qel
