/*
 * Answers the processor count through a replaceable query held in one atomic pointer, clamped to
 * 1..INT32_MAX, and pins the calling thread by turning a 32-bit mask into a kernel CPU set.
 */
#include "runtime/Syscall.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

long platformProcessorCount() {
  return sysconf(_SC_NPROCESSORS_ONLN);
}

std::atomic<qel::ProcessorCountQuery> processorCountQuery{nullptr};

}  // namespace

void qel::setProcessorCountQuery(ProcessorCountQuery query) {
  processorCountQuery.store(query, std::memory_order_seq_cst);
}

QEL_API int32_t qel_kst_tak_Syscall_getNumberOfProcessors(qel_kst_tak_Heap*) {
  // Loaded once, so the null test and the call see the same pointer.
  qel::ProcessorCountQuery query = processorCountQuery.load(std::memory_order_seq_cst);
  const long count = query != nullptr ? query() : platformProcessorCount();
  if (count < 1) return 1;
  return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

QEL_API QelResult qel_kst_tak_Syscall_setThreadAffinityMask(qel_kst_tak_Heap*, uint32_t mask) {
  // The kernel thread id, not the process id, so only the calling thread moves.
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  cpu_set_t set;
  CPU_ZERO(&set);
  // Mask 5 selects processors 0 and 2; those above 31 cannot be named.
  for (int cpu = 0; cpu < 32; ++cpu) {
    if ((mask >> cpu) & 1u) CPU_SET(cpu, &set);
  }
  return sched_setaffinity(tid, sizeof set, &set) != 0 ? QEL_ERROR_SYSTEM : QEL_OK;
}
