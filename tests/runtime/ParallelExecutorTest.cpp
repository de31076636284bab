// The parallel executor: its size formula against the target's numbers,
// worker counts on machines of several sizes, tasks run on workers or on the
// caller, cancellation by shutdown reaching join, full finished queues that
// must not lose a counted task, and teardown that stops every worker and
// gives every block back, also after an init that ran out of heap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "runtime/ParallelExecutor.h"
#include "runtime/Syscall.h"
#include "tests/runtime/ConcurrencyTestSupport.h"

namespace {

using qel_test::eventually;
using qel_test::Gate;
using qel_test::TestHeap;
using qel_test::Watchdog;

// What the fake query answers. A test may change it between calls:
// ForkStartsTheWorkersThatAreMissing raises it from 1 to 8 after init, so that the next fork finds
// more processors.
std::atomic<long> fakeProcessors{1};
long fakeProcessorQuery() {
  return fakeProcessors.load();
}

// Adds amount to a counter, notes the thread, answers status.
struct CountArgs {
  // A task carries its own copy of this struct, but the copy still points at the test's counter
  // and thread variables. Those must live until the task has been collected or the executor
  // destructed.
  std::atomic<int>* counter;
  int32_t amount;
  int32_t status;
  std::atomic<uintptr_t>* thread;
};

// The returned status ends up in the task's status field, and join ORs it into its answer. A test
// that wants QEL_OK from join must therefore pass status 0.
int32_t countTask(void* raw) {
  auto* a = static_cast<CountArgs*>(raw);
  a->counter->fetch_add(a->amount);
  if (a->thread != nullptr) a->thread->store(qel_kst_tak_Thread_getId());
  return a->status;
}

// Holds a worker until the gate opens.
struct GateArgs {
  Gate* gate;
};

// Returns 0 so that a gate task adds nothing to the statuses join collects. While the gate is
// shut, the worker running this can take no other task, which lets tests hold the waiting queue
// still.
int32_t gateTask(void* raw) {
  static_cast<GateArgs*>(raw)->gate->wait();
  return 0;
}

// Needs no arguments, so it suits tasks without an argument area. The 7 shows up where fork runs
// it directly on the caller.
int32_t sevenTask(void*) {
  return 7;
}

// SetUp only constructs the executor. Each test calls init itself, because callerRuns and
// initialWorkers have to be set on the record before init reads them.
class Executor : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::setProcessorCountQuery(fakeProcessorQuery);
    fakeProcessors.store(4);
    ASSERT_EQ(qel_kst_tak_construct_ParallelExecutor(&ex, h.env()), QEL_OK);
  }
  void TearDown() override {
    // Destruct answers QEL_TASK_CANCELLED when it had to cancel a waiting task, so a test must
    // collect its tasks before it ends. A test that destructs ex itself normally constructs it
    // again for this call.
    EXPECT_EQ(qel_kst_tak_destruct_ParallelExecutor(&ex), QEL_OK);
    // Checked only after destruct, when the queues, thread array, handle cells and tasks must all
    // be back in the heap.
    EXPECT_TRUE(h.empty());
    EXPECT_TRUE(h.consistent());
    // The query is global to the process. Null brings back the platform's own, so later tests do
    // not see the fake count.
    qel::setProcessorCountQuery(nullptr);
  }

  QelResult init(long processors, int32_t maxWorkers, int32_t capacity) {
    // Stored before init because init derives the number of workers from it.
    fakeProcessors.store(processors);
    return qel_kst_tak_ParallelExecutor_init(&ex, maxWorkers, capacity);
  }
  // Every started worker has entered its loop (and the caller, when it runs tasks).
  void awaitRunningWorkers() {
    // The wanted number is fixed once init returns, while the actual number grows as each new
    // thread reaches its loop. That is why the helper polls instead of comparing once.
    const int32_t want = qel_kst_tak_ParallelExecutor_getNumberOfWorkers(&ex);
    ASSERT_TRUE(eventually(
        [&] { return qel_kst_tak_ParallelExecutor_getNumberOfActualWorkers(&ex) == want; }));
  }
  QelResult forkCount(int32_t amount, int32_t status = 0,
                      std::atomic<uintptr_t>* thread = nullptr) {
    // This local is gone when the helper returns, perhaps before a worker runs the task. It works
    // because the task holds a copy of the bytes.
    CountArgs args{&counter, amount, status, thread};
    return qel_kst_tak_ParallelExecutor_fork(&ex, countTask, &args, sizeof args);
  }
  QelResult forkGate() {
    GateArgs args{&gate};
    return qel_kst_tak_ParallelExecutor_fork(&ex, gateTask, &args, sizeof args);
  }
  int32_t waiting() { return qel_kst_tak_ParallelExecutor_getNumberOfWaitingTasks(&ex); }
  int32_t finished() { return qel_kst_tak_ParallelExecutor_getNumberOfFinishedTasks(&ex); }
  int32_t outstanding() { return qel_kst_tak_ParallelExecutor_getNumberOfTasks(&ex); }

  Watchdog watchdog;  // first in, last out: covers SetUp and TearDown too
  TestHeap h{1 << 17};
  qel_kst_tak_ParallelExecutor ex{};
  // Tasks reach counter and gate through pointers. TearDown stops the workers before the fixture's
  // members are destroyed, so no worker is left to use them afterwards.
  std::atomic<int> counter{0};
  Gate gate;
};

TEST(ParallelExecutorTest, SizeFormulaGivesTheTargetsNumbers) {
  // The 32-bit target: 16-byte Thread records with 4-byte handle cells, 8-byte
  // task headers, queues of 8 x capacity + 32 bytes and atomics without heap
  // bytes.  Without the handle cells (4 x 4 bytes) the engine's usual
  // (4, 4, 384, 4) would be 1760 and a started executor would not fit.
  const auto target = [](int32_t w, int32_t c, int32_t a, int32_t t) {
    // Per worker a thread record and its handle cell, per task a header and its arguments, and two
    // queues. For (4, 4, 384, 4) that is 4 x (16 + 4) + 4 x (384 + 8) + 2 x (8 x 4 + 32) = 80 +
    // 1568 + 128 = 1776.
    return qel::parallelExecutorBytes(w, c, a, t, 16, 4, 8,
                                      qel::linkedBlockingQueueBytes(c, 8, 0, 4, 4), 0);
  };
  EXPECT_EQ(target(4, 4, 384, 4), 1760 + 4 * 4);
  // No tasks: one worker takes 16 + 4 = 20 bytes, and each queue of capacity 1 takes 8 + 32 = 40.
  EXPECT_EQ(target(1, 1, 0, 0), 20 + 2 * 40);
  // Two workers take 2 x 20 = 40, five tasks 5 x (10 + 8) = 90, and two queues of capacity 3 take
  // 2 x 56 = 112, which is 242 in all.
  EXPECT_EQ(target(2, 3, 10, 5), 40 + 5 * 18 + 16 * 3 + 64);
}

TEST(ParallelExecutorTest, BufferSizeComesFromTheRealRecordsAndRefusesBadArguments) {
  // The same sum as in the test above, built from this platform's record sizes, so it stays right
  // when a struct grows or pointers are wider.
  const int32_t expected =
      4 * static_cast<int32_t>(sizeof(qel_kst_tak_Thread) + qel_kst_tak_Thread_getBufferSize()) +
      4 * (384 + static_cast<int32_t>(sizeof(qel_kst_tak_Task))) +
      2 * qel_kst_tak_LinkedBlockingQueue_getBufferSize(4);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getBufferSize(4, 4, 384, 4), expected);
  struct Case {
    int32_t workers, capacity, argBytes, tasks;
  };
  // The first five cases hold a zero or negative argument. The last three are valid one by one,
  // but their products pass the int32_t range and must give -1 rather than a wrapped size.
  const Case bad[] = {{0, 4, 384, 4},       {4, 0, 384, 4},      {4, 4, -1, 4},
                      {4, 4, 384, -1},      {-1, -1, -1, -1},    {INT32_MAX, 4, 0, 0},
                      {4, INT32_MAX, 0, 0}, {4, 4, INT32_MAX, 4}};
  for (const Case& c : bad) {
    EXPECT_EQ(
        qel_kst_tak_ParallelExecutor_getBufferSize(c.workers, c.capacity, c.argBytes, c.tasks), -1)
        << c.workers << " " << c.capacity << " " << c.argBytes << " " << c.tasks;
  }
  // Zero argument bytes and zero tasks are allowed, unlike zero workers or zero capacity. The
  // result then covers just the thread and the queues.
  EXPECT_GT(qel_kst_tak_ParallelExecutor_getBufferSize(1, 1, 0, 0), 0);
}

TEST_F(Executor, WorkersAreTheProcessorsCappedByMaxWorkersAndCapacity) {
  struct Case {
    long processors;
    int32_t maxWorkers, capacity, workers;
  };
  // The expected count is the smallest of processors, maxWorkers and capacity, but at least 1. {8,
  // 4, 2} gives 2 through the capacity, {3, 2, 4} gives 2 through maxWorkers, and a platform
  // answer of 0 still gives 1.
  const Case cases[] = {{2, 4, 4, 2}, {8, 4, 4, 4}, {8, 4, 2, 2},
                        {1, 4, 4, 1}, {3, 2, 4, 2}, {0, 4, 4, 1}};
  for (const Case& c : cases) {
    ASSERT_EQ(init(c.processors, c.maxWorkers, c.capacity), QEL_OK) << c.processors;
    EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfWorkers(&ex), c.workers) << c.processors;
    awaitRunningWorkers();
    EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfTasks(&ex), 0);
    // Workers wait on the empty queue until the executor is torn down.
    ASSERT_EQ(qel_kst_tak_destruct_ParallelExecutor(&ex), QEL_OK) << c.processors;
    EXPECT_TRUE(h.empty()) << c.processors;
    // Destruct leaves a zeroed record without a heap, so it is constructed again for the next case
    // and, after the last one, for TearDown.
    ASSERT_EQ(qel_kst_tak_construct_ParallelExecutor(&ex, h.env()), QEL_OK);
  }
}

TEST_F(Executor, CallerRunsCountsTheCallerAsOneWorker) {
  ex.callerRuns = 1;
  ASSERT_EQ(init(8, 4, 4), QEL_OK);
  // min(8 - 1, 4, 4 - 1) threads, plus the caller.
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfWorkers(&ex), 4);
  // startedWorkers counts threads only, whereas getNumberOfWorkers adds the caller when callerRuns
  // is set.
  EXPECT_EQ(ex.startedWorkers, 3);
  awaitRunningWorkers();
}

TEST_F(Executor, AnExplicitWorkerCountSurvivesReinit) {
  // Replaces the derived count, which would be min(8, 4, 4) = 4 here.
  ex.initialWorkers = 2;
  ASSERT_EQ(init(8, 4, 4), QEL_OK);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfWorkers(&ex), 2);
  // A second init without a destruct in between. It has to stop the old workers and give back
  // their blocks; anything left over would fail the heap checks in TearDown.
  ASSERT_EQ(init(8, 4, 4), QEL_OK);
  EXPECT_EQ(ex.initialWorkers, 2);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfWorkers(&ex), 2);
  awaitRunningWorkers();
}

TEST_F(Executor, InitRefusesBadArguments) {
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_init(nullptr, 4, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_init(&ex, 0, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_init(&ex, 4, 0), QEL_ERROR_PARAM);
  ex.initialWorkers = 0;  // nobody would run the tasks
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_init(&ex, 4, 4), QEL_ERROR_PARAM);
  // Refused arguments must be noticed before anything is allocated, so there is no thread array
  // and the heap is untouched.
  EXPECT_EQ(ex.threads, nullptr);
  EXPECT_TRUE(h.empty());
}

TEST_F(Executor, ForkedTasksRunOnWorkersAndJoinCollectsTheirStatuses) {
  ASSERT_EQ(init(4, 4, 4), QEL_OK);
  std::atomic<uintptr_t> thread{0};
  int expected = 0;
  // Each round forks as many tasks as a queue holds and collects them all, so the executor is
  // reused 20 times. The counter ends at 20 x (1 + 2 + 3 + 4) = 200.
  for (int round = 0; round < 20; ++round) {
    for (int i = 1; i <= 4; ++i) {
      ASSERT_EQ(forkCount(i, 0, &thread), QEL_OK);
      expected += i;
    }
    EXPECT_EQ(qel_kst_tak_ParallelExecutor_join(&ex), QEL_OK);
    EXPECT_EQ(outstanding(), 0);
  }
  EXPECT_EQ(counter.load(), expected);
  EXPECT_NE(thread.load(), qel_kst_tak_Thread_getId()) << "tasks run on worker threads";

  // The statuses of the tasks collected are ORed.
  ASSERT_EQ(forkCount(1, 0x10), QEL_OK);
  ASSERT_EQ(forkCount(1, 0x04), QEL_OK);
  ASSERT_EQ(forkCount(1, 0x01), QEL_OK);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_join(&ex), 0x15u);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_join(&ex), QEL_OK) << "nothing left to collect";
}

TEST_F(Executor, PutAndTakeHandTasksBackToTheOwner) {
  ex.initialWorkers = 1;
  // One worker and queues of capacity 1 make every step below predictable: one task can run and
  // one more can wait.
  ASSERT_EQ(init(4, 4, 1), QEL_OK);
  CountArgs args{&counter, 5, 3, nullptr};
  qel_kst_tak_Task* task = qel_kst_tak_ParallelExecutor_newTask(&ex, countTask, &args, sizeof args);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->status, 0);
  ASSERT_EQ(qel_kst_tak_ParallelExecutor_put(&ex, task), 1);
  qel_kst_tak_Task* back = qel_kst_tak_ParallelExecutor_take(&ex);
  // The same block travels through both queues, and the function's result is written into its
  // header. After take it belongs to the caller, who must delete it.
  EXPECT_EQ(back, task);
  EXPECT_EQ(back->status, 3);
  EXPECT_EQ(counter.load(), 5);
  EXPECT_EQ(outstanding(), 0);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_poll(&ex), nullptr);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_pollMillis(&ex, 20), nullptr);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_deleteTask(&ex, back), QEL_OK);

  // A busy worker and a full waiting queue: offers are refused and not counted.
  ASSERT_EQ(forkGate(), QEL_OK);
  // An empty waiting queue means the worker has taken the gate task. Without this wait the offer
  // below could find the single place still occupied.
  ASSERT_TRUE(eventually([&] { return waiting() == 0; }));
  task = qel_kst_tak_ParallelExecutor_newTask(&ex, countTask, &args, sizeof args);
  ASSERT_EQ(qel_kst_tak_ParallelExecutor_offer(&ex, task), 1);
  // Every attempt to queue this task is refused, so it remains the caller's to delete at the end
  // of the test.
  qel_kst_tak_Task* extra = qel_kst_tak_ParallelExecutor_newTask_v1(&ex, sevenTask, 0);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_offer(&ex, extra), 0);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_offerMillis(&ex, extra, 20), 0);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_fork_v1(&ex, extra), QEL_ERROR_STATE);
  // The gate task and the one waiting. Had a refused offer been counted, the later join would wait
  // for a task that never comes back.
  EXPECT_EQ(outstanding(), 2);
  gate.open();
  // The 20 seconds are only an upper limit; the call returns as soon as the worker hands in the
  // gate task.
  qel_kst_tak_Task* first = qel_kst_tak_ParallelExecutor_pollMillis(&ex, 20000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->status, 0) << "the gate task comes back first";
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_deleteTask(&ex, first), QEL_OK);
  // Only the count task is left to collect, so join answers its status of 3.
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_join(&ex), 3u);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_deleteTask(&ex, extra), QEL_OK);
}

TEST_F(Executor, ShutdownCancelsWaitingTasksAndJoinSeesIt) {
  ex.initialWorkers = 1;
  ASSERT_EQ(init(4, 4, 4), QEL_OK);
  ASSERT_EQ(forkGate(), QEL_OK);
  ASSERT_TRUE(eventually([&] { return waiting() == 0; }));  // the worker holds the gate task
  ASSERT_EQ(forkCount(1), QEL_OK);
  ASSERT_EQ(forkCount(1), QEL_OK);
  ASSERT_EQ(qel_kst_tak_ParallelExecutor_shutdown(&ex), QEL_OK);
  EXPECT_EQ(waiting(), 0);
  // Shutdown moves the two waiting tasks to the finished queue itself, although the only worker is
  // still held at the gate.
  EXPECT_EQ(finished(), 2);
  // The peak of heap use. It must not move during the refused fork below, which answers
  // QEL_TASK_CANCELLED.
  const uint32_t used = h.maxUsed();
  EXPECT_EQ(forkCount(1), QEL_TASK_CANCELLED);
  EXPECT_EQ(h.maxUsed(), used);

  // A task queued after the shutdown is cancelled by the worker that takes it.
  CountArgs args{&counter, 1, 0, nullptr};
  qel_kst_tak_Task* late = qel_kst_tak_ParallelExecutor_newTask(&ex, countTask, &args, sizeof args);
  // Put still accepts a task after shutdown, while fork does not. With the two cancelled tasks and
  // the gate task this makes four, which just fits the finished queue.
  ASSERT_EQ(qel_kst_tak_ParallelExecutor_put(&ex, late), 1);
  gate.open();
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_join(&ex), QEL_TASK_CANCELLED);
  EXPECT_EQ(counter.load(), 0) << "no cancelled task ran";
  EXPECT_EQ(outstanding(), 0);
}

// The worker is busy with a task it cannot hand in (the finished queue is
// full) while two more wait.  The shutdown cannot move a waiting task into the
// full finished queue; it must keep the task in a queue, or join would wait
// for a counted task that no queue holds.
TEST_F(Executor, ShutdownIntoAFullFinishedQueueLosesNoTask) {
  ex.initialWorkers = 1;
  ASSERT_EQ(init(4, 4, 2), QEL_OK);
  ASSERT_EQ(forkCount(1), QEL_OK);
  ASSERT_EQ(forkCount(1), QEL_OK);
  // Both places of the finished queue must be taken before the third fork, so that the worker gets
  // stuck handing that task in.
  ASSERT_TRUE(eventually([&] { return finished() == 2; }));
  ASSERT_EQ(forkCount(1), QEL_OK);
  ASSERT_TRUE(eventually([&] { return waiting() == 0; }));  // taken; its hand-in waits
  // The amount of 100 makes a task that ran by mistake stand out: the counter would be 103 or 203
  // instead of 3.
  ASSERT_EQ(forkCount(100), QEL_OK);
  ASSERT_EQ(forkCount(100), QEL_OK);
  // Two finished, one held by the worker and two waiting.
  EXPECT_EQ(outstanding(), 5);

  // QEL_ERROR_STATE reports that not every waiting task could be moved. The count stays at 5,
  // because nothing has been collected yet.
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_shutdown(&ex), QEL_ERROR_STATE);
  EXPECT_EQ(outstanding(), 5);
  EXPECT_EQ(waiting() + finished(), 4) << "every task but the worker's is in a queue";
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_join(&ex), QEL_TASK_CANCELLED);
  EXPECT_EQ(outstanding(), 0);
  EXPECT_EQ(counter.load(), 3) << "the waiting tasks were cancelled";
}

// The same full finished queue met by join running waiting tasks on the
// caller: the task it ran is collected at once rather than dropped.
TEST_F(Executor, CallerRunIntoAFullFinishedQueueLosesNoTask) {
  ex.callerRuns = 1;
  ex.initialWorkers = 1;
  ASSERT_EQ(init(4, 4, 2), QEL_OK);
  // An explicit initialWorkers gives the number of threads and does not include the caller.
  ASSERT_EQ(ex.startedWorkers, 1);
  ASSERT_EQ(forkCount(1), QEL_OK);
  ASSERT_EQ(forkCount(1), QEL_OK);
  ASSERT_TRUE(eventually([&] { return finished() == 2; }));
  ASSERT_EQ(forkCount(1), QEL_OK);
  ASSERT_TRUE(eventually([&] { return waiting() == 0; }));
  std::atomic<uintptr_t> thread{0};
  // Only the two waiting tasks are given the thread variable, so the three that the worker runs
  // cannot overwrite it.
  ASSERT_EQ(forkCount(100, 0, &thread), QEL_OK);
  ASSERT_EQ(forkCount(100, 0, &thread), QEL_OK);

  const QelResult joined = qel_kst_tak_ParallelExecutor_join(&ex);
  EXPECT_EQ(joined, QEL_ERROR_STATE) << "the full finished queue is reported";
  EXPECT_EQ(outstanding(), 0);
  // Three tasks of 1 on the worker and two of 100 on the caller. A lower sum would mean that a
  // waiting task was dropped without being run.
  EXPECT_EQ(counter.load(), 203);
  EXPECT_EQ(thread.load(), qel_kst_tak_Thread_getId()) << "the caller ran the waiting tasks";
}

TEST_F(Executor, CallerRunsEveryTaskWhenNoWorkerStarts) {
  ex.callerRuns = 1;
  ASSERT_EQ(init(1, 4, 4), QEL_OK);  // one processor: the caller alone
  EXPECT_EQ(ex.startedWorkers, 0);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfWorkers(&ex), 1);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfActualWorkers(&ex), 1);
  std::atomic<uintptr_t> thread{0};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(forkCount(1, 0, &thread), QEL_OK);
  // With no thread to take them, the forked tasks stay queued until join runs them on the caller.
  EXPECT_EQ(waiting(), 4);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_join(&ex), QEL_OK);
  EXPECT_EQ(counter.load(), 4);
  EXPECT_EQ(thread.load(), qel_kst_tak_Thread_getId());
}

TEST_F(Executor, ForkStartsTheWorkersThatAreMissing) {
  ASSERT_EQ(init(1, 4, 4), QEL_OK);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfWorkers(&ex), 1);
  fakeProcessors.store(8);
  ASSERT_EQ(forkCount(1), QEL_OK);
  // Fork asks for the processor count again: min(8, 4, 4) = 4, so three workers join the one
  // started by init.
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfWorkers(&ex), 4);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_join(&ex), QEL_OK);
  awaitRunningWorkers();
}

TEST_F(Executor, JoinWithoutTasksAnswersAtOnce) {
  ASSERT_EQ(init(2, 4, 4), QEL_OK);
  // The workers are idle and the finished queue is empty, so a join that waited for a task here
  // would never return.
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_join(&ex), QEL_OK);
}

// Finalisation with work in flight: the waiting task is cancelled, the busy
// worker's task is waited for, every worker ends and every block returns.
TEST_F(Executor, DestructCancelsWaitsJoinsAndReleases) {
  ex.initialWorkers = 1;
  ASSERT_EQ(init(4, 4, 4), QEL_OK);
  ASSERT_EQ(forkGate(), QEL_OK);
  ASSERT_TRUE(eventually([&] { return waiting() == 0; }));
  ASSERT_EQ(forkCount(1), QEL_OK);
  // Destruct blocks until the worker's task ends, so the gate has to be opened from another
  // thread.
  std::thread opener([this] {
    // The field is a plain int32_t that destruct writes at the same time, hence the atomic_ref.
    // Opening the gate before the flag is up would let the worker run the waiting task, and the
    // counter would not stay 0.
    ASSERT_TRUE(eventually([this] { return std::atomic_ref<int32_t>(ex.shutdown).load() != 0; }));
    gate.open();
  });
  EXPECT_EQ(qel_kst_tak_destruct_ParallelExecutor(&ex), QEL_TASK_CANCELLED);
  opener.join();
  EXPECT_EQ(counter.load(), 0);
  EXPECT_TRUE(h.empty());
  ASSERT_EQ(qel_kst_tak_construct_ParallelExecutor(&ex, h.env()), QEL_OK);
}

TEST_F(Executor, DestructRightAfterConstructIsOk) {
  EXPECT_EQ(qel_kst_tak_destruct_ParallelExecutor(&ex), QEL_OK);
  qel_kst_tak_ParallelExecutor zero;
  std::memset(&zero, 0, sizeof zero);
  // The whole record is cleared, not just its pointers. TearDown then destructs this zeroed record
  // once more, and that must answer QEL_OK as well.
  EXPECT_EQ(std::memcmp(&ex, &zero, sizeof ex), 0);
}

TEST_F(Executor, ConstructSetsTheDefaults) {
  qel_kst_tak_ParallelExecutor fresh;
  // The filler makes a field that construct forgets to set show up as garbage instead of a lucky
  // zero.
  std::memset(&fresh, 0xCD, sizeof fresh);
  ASSERT_EQ(qel_kst_tak_construct_ParallelExecutor(&fresh, h.env()), QEL_OK);
  EXPECT_EQ(fresh.heap, h.env());
  // With -1, init derives the number of workers from the processors; 0 is refused when the caller
  // does not run tasks.
  EXPECT_EQ(fresh.initialWorkers, -1);
  EXPECT_EQ(fresh.callerRuns, 0);
  EXPECT_EQ(fresh.threads, nullptr);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfWorkers(&fresh), 0);
  EXPECT_EQ(qel_kst_tak_destruct_ParallelExecutor(&fresh), QEL_OK);
}

TEST(ParallelExecutorTest, ForkWithoutExecutorRunsOnTheCaller) {
  std::atomic<int> counter{0};
  std::atomic<uintptr_t> thread{0};
  CountArgs args{&counter, 4, 9, &thread};
  // With no executor, fork calls the function before it returns and answers with its status, so no
  // join is needed.
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_fork(nullptr, countTask, &args, sizeof args), 9u);
  EXPECT_EQ(counter.load(), 4);
  EXPECT_EQ(thread.load(), qel_kst_tak_Thread_getId());
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_fork(nullptr, sevenTask, nullptr, 0), 7u);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_fork(nullptr, nullptr, &args, sizeof args),
            QEL_ERROR_PARAM);
  // Null arguments are accepted with size 0, as in the call for sevenTask above, but not with a
  // size above 0.
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_fork(nullptr, sevenTask, nullptr, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_fork(nullptr, sevenTask, &args, -1), QEL_ERROR_PARAM);
}

TEST_F(Executor, TasksCarryACopyOfTheirArguments) {
  uint8_t bytes[37];
  // Gives the values 1, 8, 15 up to 253, all different and none zero, so a shifted or missing copy
  // cannot match.
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  // The executor is constructed but not initialised: making and deleting tasks needs its heap, not
  // its queues or workers.
  qel_kst_tak_Task* task =
      qel_kst_tak_ParallelExecutor_newTask(&ex, sevenTask, bytes, sizeof bytes);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->function, sevenTask);
  // The argument bytes start directly behind the task header.
  EXPECT_EQ(
      std::memcmp(reinterpret_cast<uint8_t*>(task) + sizeof(qel_kst_tak_Task), bytes, sizeof bytes),
      0);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_deleteTask(&ex, task), QEL_OK);

  qel_kst_tak_Task* blank = qel_kst_tak_ParallelExecutor_newTask_v1(&ex, sevenTask, 16);
  ASSERT_NE(blank, nullptr);
  const uint8_t* area = reinterpret_cast<uint8_t*>(blank) + sizeof(qel_kst_tak_Task);
  // This variant takes only a size and hands out a zeroed argument area.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(area[i], 0) << i;
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_deleteTask(&ex, blank), QEL_OK);

  EXPECT_EQ(qel_kst_tak_ParallelExecutor_newTask(nullptr, sevenTask, bytes, 4), nullptr);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_newTask(&ex, nullptr, bytes, 4), nullptr);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_newTask(&ex, sevenTask, nullptr, 4), nullptr);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_newTask_v1(&ex, sevenTask, -1), nullptr);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_newTask_v1(nullptr, sevenTask, 0), nullptr);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_newTask_v1(&ex, sevenTask, INT32_MAX), nullptr)
      << "no room";
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_deleteTask(&ex, nullptr), QEL_ERROR_PARAM);
}

TEST(ParallelExecutorTest, NullExecutorAnswers) {
  TestHeap h;
  qel_kst_tak_ParallelExecutor ex;
  qel_kst_tak_construct_ParallelExecutor(&ex, h.env());
  // A real task, so that in the calls below the null executor is the only bad argument. Each
  // refused call leaves it with the test, which deletes it near the end.
  qel_kst_tak_Task* task = qel_kst_tak_ParallelExecutor_newTask_v1(&ex, sevenTask, 0);
  EXPECT_EQ(qel_kst_tak_construct_ParallelExecutor(nullptr, h.env()), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_destruct_ParallelExecutor(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_shutdown(nullptr), QEL_ERROR_PARAM);
  // Matches fork without an executor, which has already run its task on the caller and left
  // nothing to collect.
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_join(nullptr), QEL_OK);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_fork_v1(nullptr, task), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_fork_v1(&ex, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_deleteTask(nullptr, task), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_put(nullptr, task), 0);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_offer(nullptr, task), 0);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_offerMillis(nullptr, task, 1), 0);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_put(&ex, nullptr), 0);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_take(nullptr), nullptr);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_poll(nullptr), nullptr);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_pollMillis(nullptr, 1), nullptr);
  // The counters answer -1 for a null executor, which keeps it apart from an executor with no
  // tasks, whose answer is 0.
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfTasks(nullptr), -1);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfWaitingTasks(nullptr), -1);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfFinishedTasks(nullptr), -1);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfWorkers(nullptr), -1);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfActualWorkers(nullptr), -1);
  // Not initialised: nothing can be queued and nothing waits.
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_put(&ex, task), 0);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_take(&ex), nullptr);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_fork_v1(&ex, task), QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfTasks(&ex), 0);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_deleteTask(&ex, task), QEL_OK);
  EXPECT_EQ(qel_kst_tak_destruct_ParallelExecutor(&ex), QEL_OK);
  EXPECT_TRUE(h.empty());
}

// Every heap size short of what init needs: init fails at its queues, its
// thread array or one of its workers' handle cells (the started workers are
// then stopped again), and destruct gives back every block either way.
TEST(ParallelExecutorTest, InitOutOfHeapAtEveryStepLeavesNothingBehind) {
  // The loop below runs init and destruct once for every 8 bytes of heap size, many of them with
  // threads to start and stop, so this test gets a longer limit.
  Watchdog watchdog(std::chrono::seconds(240));
  qel::setProcessorCountQuery(fakeProcessorQuery);
  fakeProcessors.store(4);
  uint32_t full = 0;
  {
    TestHeap probe;
    qel_kst_tak_ParallelExecutor ex;
    qel_kst_tak_construct_ParallelExecutor(&ex, probe.env());
    ASSERT_EQ(qel_kst_tak_ParallelExecutor_init(&ex, 4, 4), QEL_OK);
    // The peak during a successful init, read before destruct. It is the smallest heap size
    // expected to work.
    full = probe.maxUsed();
    ASSERT_EQ(qel_kst_tak_destruct_ParallelExecutor(&ex), QEL_OK);
  }
  int partialStarts = 0;
  for (uint32_t size = 0; size < full; size += 8) {
    TestHeap h(size);
    qel_kst_tak_ParallelExecutor ex;
    qel_kst_tak_construct_ParallelExecutor(&ex, h.env());
    const QelResult code = qel_kst_tak_ParallelExecutor_init(&ex, 4, 4);
    EXPECT_EQ(code, QEL_ERROR_MALLOC) << size;
    // A failed init must leave no half-built state: the workers that did start are stopped, and
    // the thread array is given up.
    EXPECT_EQ(ex.threads, nullptr) << size;
    EXPECT_EQ(ex.startedWorkers, 0) << size;
    // The finished queue is already in place, so this init failed later, at the thread array or at
    // a worker's handle cell.
    if (qel_kst_tak_LinkedBlockingQueue_getCapacity(&ex.finished) == 4) ++partialStarts;
    EXPECT_EQ(qel_kst_tak_destruct_ParallelExecutor(&ex), QEL_OK) << size;
    EXPECT_TRUE(h.empty()) << size;
  }
  // Guards the loop itself: if each run had failed at the queues, the later failure paths would
  // have gone untested.
  EXPECT_GT(partialStarts, 0);
  // With exactly the measured peak, init must succeed, which shows that the sizes tried above were
  // truly too small.
  TestHeap exact(full);
  qel_kst_tak_ParallelExecutor ex;
  qel_kst_tak_construct_ParallelExecutor(&ex, exact.env());
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_init(&ex, 4, 4), QEL_OK);
  EXPECT_EQ(qel_kst_tak_ParallelExecutor_getNumberOfWorkers(&ex), 4);
  EXPECT_EQ(qel_kst_tak_destruct_ParallelExecutor(&ex), QEL_OK);
  EXPECT_TRUE(exact.empty());
  // This test does not use the fixture, so it has to put the platform's query back itself.
  qel::setProcessorCountQuery(nullptr);
}

}  // namespace
