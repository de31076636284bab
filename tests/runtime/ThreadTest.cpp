// Joinable threads: the result word through join, restarting a held record,
// refusals that leave a running thread alone, and the heap cell's life.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "runtime/Thread.h"
#include "tests/runtime/ConcurrencyTestSupport.h"

namespace {

using qel_test::Gate;
using qel_test::TestHeap;
using qel_test::Watchdog;

// The word travels inside the pointer value, so the thread needs no memory that must outlive the
// start call.
uint32_t returnArgument(void* arg) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
}

// Shared by the test and its thread through a pointer, so it must stay alive until the thread has
// been joined or its record destructed.
struct Blocked {
  Gate gate;
  std::atomic<int> finished{0};
  uintptr_t id = 0;
};

uint32_t waitAtGate(void* arg) {
  auto* b = static_cast<Blocked*>(arg);
  b->id = qel_kst_tak_Thread_getId();
  b->gate.wait();
  // Set only after the gate, so a 1 proves that the thread got past its wait and the caller really
  // waited for it.
  b->finished.store(1);
  return 9;
}

// Opens the gate from another thread after a short wait, by when the call
// under test is waiting on the thread held at it.
std::thread openLater(Gate& gate) {
  // The thread keeps a reference to the gate, so the caller must join it before the gate goes out
  // of scope.
  return std::thread([&gate] {
    std::this_thread::sleep_for(qel_test::milliseconds(20));
    gate.open();
  });
}

// Compares whole records byte by byte, so destruct has to clear everything and not just the
// pointers.
bool allZero(const qel_kst_tak_Thread& t) {
  qel_kst_tak_Thread zero;
  std::memset(&zero, 0, sizeof zero);
  return std::memcmp(&t, &zero, sizeof t) == 0;
}

TEST(ThreadTest, BufferSizeIsThePlatformHandle) {
  EXPECT_EQ(qel_kst_tak_Thread_getBufferSize(), static_cast<int32_t>(sizeof(pthread_t)));
  EXPECT_EQ(qel_kst_tak_ThreadImpl_getBufferSize(), qel_kst_tak_Thread_getBufferSize());
}

TEST(ThreadTest, JoinHandsBackTheResultWordOnceThenOk) {
  Watchdog watchdog;
  // Words on both sides of the sign bit show that all 32 bits come back unchanged. A thread's
  // result of 0 cannot be told from QEL_OK.
  const uint32_t words[] = {0, 5, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  TestHeap h;
  for (uint32_t word : words) {
    qel_kst_tak_Thread t;
    ASSERT_EQ(qel_kst_tak_construct_Thread(&t, h.env()), QEL_OK);
    ASSERT_EQ(qel_kst_tak_Thread_start(&t, returnArgument,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(word))),
              QEL_OK);
    EXPECT_FALSE(h.empty());  // the handle cell is held while the thread is
    EXPECT_EQ(qel_kst_tak_Thread_join(&t), word);
    EXPECT_TRUE(h.empty());
    // The first join gave up the handle, so the second finds no thread and does not repeat the
    // word.
    EXPECT_EQ(qel_kst_tak_Thread_join(&t), QEL_OK) << "second join";
    EXPECT_EQ(qel_kst_tak_destruct_Thread(&t), QEL_OK);
    EXPECT_TRUE(allZero(t));
  }
}

TEST(ThreadTest, StartWithoutFunctionLeavesTheRunningThreadAlone) {
  Watchdog watchdog;
  TestHeap h;
  Blocked b;
  qel_kst_tak_Thread t;
  qel_kst_tak_construct_Thread(&t, h.env());
  ASSERT_EQ(qel_kst_tak_Thread_start(&t, waitAtGate, &b), QEL_OK);
  // A copy of the record while its thread runs. The refused starts must leave each byte as it was,
  // or the handle needed by the later join could be lost.
  const qel_kst_tak_Thread before = t;
  EXPECT_EQ(qel_kst_tak_Thread_start(&t, nullptr, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ThreadImpl_start(&t, nullptr, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
  EXPECT_EQ(b.finished.load(), 0);
  b.gate.open();
  EXPECT_EQ(qel_kst_tak_Thread_join(&t), 9u);
  EXPECT_EQ(b.finished.load(), 1);
  EXPECT_TRUE(h.empty());
}

TEST(ThreadTest, RestartWaitsForTheHeldThreadFirst) {
  Watchdog watchdog;
  TestHeap h;
  Blocked first;
  qel_kst_tak_Thread t;
  qel_kst_tak_construct_Thread(&t, h.env());
  ASSERT_EQ(qel_kst_tak_Thread_start(&t, waitAtGate, &first), QEL_OK);
  std::thread opener = openLater(first.gate);
  // The second start can only return once the first thread has ended.
  ASSERT_EQ(qel_kst_tak_Thread_start(&t, returnArgument, reinterpret_cast<void*>(3)), QEL_OK);
  EXPECT_EQ(first.finished.load(), 1);
  EXPECT_EQ(qel_kst_tak_Thread_join(&t), 3u);
  opener.join();
  EXPECT_TRUE(h.empty());
}

TEST(ThreadTest, DestructWaitsForARunningThread) {
  Watchdog watchdog;
  TestHeap h;
  Blocked b;
  qel_kst_tak_Thread t;
  qel_kst_tak_construct_Thread(&t, h.env());
  ASSERT_EQ(qel_kst_tak_Thread_start(&t, waitAtGate, &b), QEL_OK);
  std::thread opener = openLater(b.gate);
  // Destruct joins the thread itself and answers QEL_OK rather than the thread's result of 9.
  EXPECT_EQ(qel_kst_tak_destruct_Thread(&t), QEL_OK);
  EXPECT_EQ(b.finished.load(), 1);
  EXPECT_TRUE(allZero(t));
  EXPECT_TRUE(h.empty());
  opener.join();
}

TEST(ThreadTest, FreshRecordDestructsToZeroAndJoinsAsNoOp) {
  TestHeap h;
  qel_kst_tak_Thread t;
  // Filled with garbage first, so the null handle checked below must come from construct.
  std::memset(&t, 0xCD, sizeof t);
  ASSERT_EQ(qel_kst_tak_construct_Thread(&t, h.env()), QEL_OK);
  EXPECT_EQ(t.heap, h.env());
  EXPECT_EQ(t.handle, nullptr);
  EXPECT_EQ(qel_kst_tak_Thread_join(&t), QEL_OK);
  EXPECT_EQ(qel_kst_tak_destruct_Thread(&t), QEL_OK);
  EXPECT_TRUE(allZero(t));
}

TEST(ThreadTest, NullArgumentsAreRefused) {
  TestHeap h;
  EXPECT_EQ(qel_kst_tak_construct_Thread(nullptr, h.env()), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_destruct_Thread(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Thread_join(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Thread_start(nullptr, returnArgument, nullptr), QEL_ERROR_PARAM);
}

TEST(ThreadTest, ExhaustedHeapStartsNothing) {
  TestHeap h(16);  // no room for a header and a handle
  qel_kst_tak_Thread t;
  qel_kst_tak_construct_Thread(&t, h.env());
  EXPECT_EQ(qel_kst_tak_Thread_start(&t, returnArgument, nullptr), QEL_ERROR_MALLOC);
  // A failed start leaves handle and join as null, so the join below treats the record as one that
  // was never started.
  EXPECT_EQ(t.handle, nullptr);
  EXPECT_EQ(t.join, nullptr);
  EXPECT_EQ(qel_kst_tak_Thread_join(&t), QEL_OK);
}

// Writes to a plain variable of the test, which may read it only after joining the thread.
uint32_t recordId(void* arg) {
  *static_cast<uintptr_t*>(arg) = qel_kst_tak_Thread_getId();
  return 0;
}

TEST(ThreadTest, IdsNameTheCallingThread) {
  Watchdog watchdog;
  TestHeap h;
  EXPECT_EQ(qel_kst_tak_Thread_getId(), static_cast<uintptr_t>(pthread_self()));
  EXPECT_EQ(qel_kst_tak_ThreadImpl_getId(), qel_kst_tak_Thread_getId());
  uintptr_t other = 0;
  qel_kst_tak_Thread t;
  qel_kst_tak_construct_Thread(&t, h.env());
  ASSERT_EQ(qel_kst_tak_Thread_start(&t, recordId, &other), QEL_OK);
  ASSERT_EQ(qel_kst_tak_Thread_join(&t), QEL_OK);
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, qel_kst_tak_Thread_getId());
}

std::atomic<int> runCount{0};
uint32_t countRun(void*) {
  runCount.fetch_add(1);
  return 0;
}

TEST(ThreadTest, ManyThreadsFromOneHeapAllRunAndGiveTheirCellsBack) {
  Watchdog watchdog;
  TestHeap h;
  constexpr int kThreads = 12;
  qel_kst_tak_Thread threads[kThreads];
  // The counter is global and keeps its value between runs in one process, so it is reset before
  // any thread starts.
  runCount.store(0);
  for (auto& t : threads) {
    qel_kst_tak_construct_Thread(&t, h.env());
    ASSERT_EQ(qel_kst_tak_Thread_start(&t, countRun, nullptr), QEL_OK);
  }
  // No join is needed, because destruct waits for each thread. Only after this loop is the count
  // complete and every handle cell back in the heap.
  for (auto& t : threads) EXPECT_EQ(qel_kst_tak_destruct_Thread(&t), QEL_OK);
  EXPECT_EQ(runCount.load(), kThreads);
  EXPECT_TRUE(h.empty());
  EXPECT_TRUE(h.consistent());
}

}  // namespace
