// The processor count (with the platform query replaced, as the executor's
// tests do) and the affinity of the calling thread.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "runtime/Syscall.h"

namespace {

// Restores the platform's query when a test ends.
struct ProcessorQueryGuard {
  explicit ProcessorQueryGuard(qel::ProcessorCountQuery q) { qel::setProcessorCountQuery(q); }
  ~ProcessorQueryGuard() { qel::setProcessorCountQuery(nullptr); }
};

long platformAnswer;
long fakeQuery() {
  return platformAnswer;
}

TEST(SyscallTest, ProcessorCountIsThePlatformsAnswerAndAtLeastOne) {
  struct Case {
    long answer;
    int32_t count;
  };
  const Case cases[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 2}, {8, 8}, {64, 64}};
  ProcessorQueryGuard guard(fakeQuery);
  for (const Case& c : cases) {
    platformAnswer = c.answer;
    EXPECT_EQ(qel_kst_tak_Syscall_getNumberOfProcessors(nullptr), c.count) << c.answer;
  }
}

TEST(SyscallTest, WithoutReplacementTheOnlineProcessorsAreCounted) {
  qel::setProcessorCountQuery(nullptr);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(qel_kst_tak_Syscall_getNumberOfProcessors(nullptr), online < 1 ? 1 : online);
}

// Runs on a thread of its own so the test program's threads keep their
// processors.
TEST(SyscallTest, AffinityMaskPinsOnlyTheCallingThread) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int cpu = -1;
  for (int c = 0; c < 32 && cpu < 0; ++c) {
    if (CPU_ISSET(c, &before)) cpu = c;
  }
  if (cpu < 0) GTEST_SKIP() << "no allowed processor below 32";

  std::thread pinned([cpu] {
    EXPECT_EQ(qel_kst_tak_Syscall_setThreadAffinityMask(nullptr, 1u << cpu), QEL_OK);
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &now));
    // No processor at all is refused by the platform.
    EXPECT_EQ(qel_kst_tak_Syscall_setThreadAffinityMask(nullptr, 0), QEL_ERROR_SYSTEM);
  });
  pinned.join();

  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

}  // namespace
