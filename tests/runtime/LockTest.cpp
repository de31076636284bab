// Both lock implementations behind the front: sizes, refused types, reentry
// and busy answers across threads, mutual exclusion under contention, and
// the mutex block's life.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "runtime/Lock.h"
#include "tests/runtime/ConcurrencyTestSupport.h"

namespace {

using qel_test::TestHeap;
using qel_test::Watchdog;

// Compares the raw bytes of the whole record, padding included, so one stray byte left by a
// destruct is enough to fail it.
bool allZero(const qel_kst_tak_Lock& lock) {
  qel_kst_tak_Lock zero;
  std::memset(&zero, 0, sizeof zero);
  return std::memcmp(&lock, &zero, sizeof lock) == 0;
}

// tryLock's answer when asked from another thread.
int32_t tryFromOtherThread(qel_kst_tak_Lock* lock, bool unlockAfter) {
  // Starts at -1, which is neither busy (0) nor taken (1), so a tryLock that returns without
  // writing its answer shows up in the caller's comparison.
  int32_t acquired = -1;
  std::thread other([&] {
    EXPECT_EQ(qel_kst_tak_Lock_tryLock(lock, &acquired), QEL_OK);
    // The release has to happen here because a mutex belongs to the thread that locked it; the
    // calling thread could not undo this hold afterwards.
    if (acquired == 1 && unlockAfter) {
      EXPECT_EQ(qel_kst_tak_Lock_unlock(lock), QEL_OK);
    }
  });
  // Joining first makes the plain read of acquired below free of a race and keeps the captured
  // references alive for as long as the thread runs.
  other.join();
  return acquired;
}

TEST(LockTest, BufferSizePerType) {
  struct Case {
    int32_t type;
    int32_t bytes;
  };
  // Type 0 needs room for one mutex, type 1 needs no block at all, and any other value answers -1,
  // so 0 bytes and "unknown" stay distinct.
  const Case cases[] = {{0, static_cast<int32_t>(sizeof(pthread_mutex_t))},
                        {1, 0},
                        {2, -1},
                        {-1, -1},
                        {INT32_MAX, -1}};
  for (const Case& c : cases) EXPECT_EQ(qel_kst_tak_Lock_getBufferSize(c.type), c.bytes) << c.type;
  EXPECT_EQ(qel_kst_tak_ReentrantLockImpl_getBufferSize(), qel_kst_tak_Lock_getBufferSize(0));
  EXPECT_EQ(qel_kst_tak_SpinLockImpl_getBufferSize(), 0);
}

TEST(LockTest, UnknownTypeLeavesAConstructedLockWhoseOperationsDoNothing) {
  TestHeap h;
  qel_kst_tak_Lock lock;
  qel_kst_tak_construct_Lock(&lock, h.env());
  // A working mutex is set up first so that the failing init below has something to release.
  ASSERT_EQ(qel_kst_tak_Lock_init(&lock, 0), QEL_OK);
  EXPECT_EQ(qel_kst_tak_Lock_init(&lock, 2), QEL_ERROR_UNSUPPORTED);
  EXPECT_TRUE(h.empty()) << "the earlier mutex is released";
  EXPECT_EQ(lock.heap, h.env());
  // 77 is an answer tryLock does not give, so finding it unchanged shows that the call returned
  // QEL_OK without touching the output.
  int32_t acquired = 77;
  EXPECT_EQ(qel_kst_tak_Lock_tryLock(&lock, &acquired), QEL_OK);
  EXPECT_EQ(acquired, 77);
  EXPECT_EQ(qel_kst_tak_Lock_lock(&lock), QEL_OK);
  EXPECT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_OK);
  // With no implementation set, a surplus unlock still returns QEL_OK, whereas a free spin lock
  // answers QEL_ERROR_STATE.
  EXPECT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_OK);
  EXPECT_EQ(qel_kst_tak_destruct_Lock(&lock), QEL_OK);
}

TEST(LockTest, NullArgumentsAreRefused) {
  TestHeap h;
  qel_kst_tak_Lock lock;
  qel_kst_tak_construct_Lock(&lock, h.env());
  ASSERT_EQ(qel_kst_tak_Lock_init(&lock, 0), QEL_OK);
  int32_t acquired = 0;
  EXPECT_EQ(qel_kst_tak_construct_Lock(nullptr, h.env()), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_destruct_Lock(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Lock_init(nullptr, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Lock_tryLock(nullptr, &acquired), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Lock_tryLock(&lock, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Lock_lock(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Lock_unlock(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_destruct_Lock(&lock), QEL_OK);
}

TEST(LockTest, ReentrantLockIsRecursiveForItsHolderAndBusyForOthers) {
  Watchdog watchdog;
  TestHeap h;
  qel_kst_tak_Lock lock;
  qel_kst_tak_construct_Lock(&lock, h.env());
  ASSERT_EQ(qel_kst_tak_Lock_init(&lock, 0), QEL_OK);
  EXPECT_FALSE(h.empty());

  int32_t acquired = 0;
  ASSERT_EQ(qel_kst_tak_Lock_tryLock(&lock, &acquired), QEL_OK);
  EXPECT_EQ(acquired, 1);
  // Cleared so that the 1 expected next must come from the second call and not from the first.
  acquired = 0;
  ASSERT_EQ(qel_kst_tak_Lock_tryLock(&lock, &acquired), QEL_OK);
  EXPECT_EQ(acquired, 1) << "the holder takes it again";
  // The third hold goes through the blocking call; a mutex that was not recursive would deadlock
  // on its own holder here.
  ASSERT_EQ(qel_kst_tak_Lock_lock(&lock), QEL_OK);
  EXPECT_EQ(tryFromOtherThread(&lock, true), 0);

  // Held three times: it is free for others only after the third unlock.
  ASSERT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_OK);
  ASSERT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_OK);
  EXPECT_EQ(tryFromOtherThread(&lock, true), 0);
  ASSERT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_OK);
  // The other thread also unlocks, which leaves the mutex free; destruct would fail on one that is
  // still held.
  EXPECT_EQ(tryFromOtherThread(&lock, true), 1);

  EXPECT_EQ(qel_kst_tak_destruct_Lock(&lock), QEL_OK);
  EXPECT_TRUE(allZero(lock));
  EXPECT_TRUE(h.empty());
}

TEST(LockTest, SpinLockIsBusyWhileHeldAndRefusesAnUnlockWhenFree) {
  Watchdog watchdog;
  TestHeap h;
  qel_kst_tak_Lock lock;
  qel_kst_tak_construct_Lock(&lock, h.env());
  ASSERT_EQ(qel_kst_tak_Lock_init(&lock, 1), QEL_OK);
  EXPECT_TRUE(h.empty()) << "the spin lock draws nothing";
  // The destroy slot stays null because there is no block to give back, yet the destruct at the
  // end must still succeed and clear the record.
  EXPECT_EQ(lock.destroy, nullptr);

  int32_t acquired = 0;
  ASSERT_EQ(qel_kst_tak_Lock_tryLock(&lock, &acquired), QEL_OK);
  EXPECT_EQ(acquired, 1);
  // acquired still holds 1 from the call above, so the 0 expected next proves that a busy answer
  // is written.
  ASSERT_EQ(qel_kst_tak_Lock_tryLock(&lock, &acquired), QEL_OK);
  EXPECT_EQ(acquired, 0) << "not recursive";
  EXPECT_EQ(tryFromOtherThread(&lock, false), 0);
  EXPECT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_OK);
  // Releasing a free lock would otherwise retry forever.
  EXPECT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_ERROR_STATE);
  // Also shows that the refused unlock left the lock usable, and hands it back free for the
  // destruct.
  EXPECT_EQ(tryFromOtherThread(&lock, true), 1);
  EXPECT_EQ(qel_kst_tak_destruct_Lock(&lock), QEL_OK);
  EXPECT_TRUE(allZero(lock));
}

// Threads add to a plain counter under the lock: any gap in the mutual
// exclusion loses increments (and shows as a race under ThreadSanitizer).
class LockContention : public ::testing::TestWithParam<int32_t> {};

TEST_P(LockContention, EveryIncrementSurvives) {
  Watchdog watchdog;
  TestHeap h;
  qel_kst_tak_Lock lock;
  qel_kst_tak_construct_Lock(&lock, h.env());
  ASSERT_EQ(qel_kst_tak_Lock_init(&lock, GetParam()), QEL_OK);
  constexpr int kThreads = 6;
  constexpr int kRounds = 4000;
  long counter = 0;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is shared by reference
    // and outlives the threads through the joins below.
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        // Mixes both ways of taking the lock at the same moment: in round 0 threads 0 and 3 poll
        // with tryLock while the other four block in lock.
        if ((r + i) % 3 == 0) {
          int32_t acquired = 0;
          // Leaving this loop means the lock is held, just as after a successful lock, so the
          // single unlock below serves both branches.
          while (acquired == 0) {
            if (qel_kst_tak_Lock_tryLock(&lock, &acquired) != QEL_OK) refused.fetch_add(1);
          }
        } else if (qel_kst_tak_Lock_lock(&lock) != QEL_OK) {
          refused.fetch_add(1);
        }
        ++counter;
        if (qel_kst_tak_Lock_unlock(&lock) != QEL_OK) refused.fetch_add(1);
      }
    });
  }
  // All threads must be finished before the unguarded read of counter and before the lock is
  // destructed.
  for (auto& t : threads) t.join();
  // Six threads of 4000 rounds each must give 24000.
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(qel_kst_tak_destruct_Lock(&lock), QEL_OK);
  EXPECT_TRUE(h.empty());
}

INSTANTIATE_TEST_SUITE_P(BothTypes, LockContention, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Reentrant" : "Spin"; });

// The platform refuses to destroy a held mutex: the only way to see a
// destroy slot fail.
TEST(LockTest, HeldMutexRefusesDestructionAndKeepsTheRecord) {
#if defined(__SANITIZE_THREAD__)
  // The skip returns from the test, so none of the steps below run in such a build.
  GTEST_SKIP() << "the thread sanitizer reports destroying a held mutex as an error";
#endif
  TestHeap h;
  qel_kst_tak_Lock lock;
  qel_kst_tak_construct_Lock(&lock, h.env());
  ASSERT_EQ(qel_kst_tak_Lock_init(&lock, 0), QEL_OK);
  ASSERT_EQ(qel_kst_tak_Lock_lock(&lock), QEL_OK);
  // Taken while the mutex is held, to show that a failed destruct keeps the block pointer and the
  // slots; the later unlock and second destruct depend on them.
  const qel_kst_tak_Lock before = lock;
  EXPECT_EQ(qel_kst_tak_destruct_Lock(&lock), QEL_ERROR_SYSTEM);
  EXPECT_EQ(std::memcmp(&lock, &before, sizeof lock), 0);
  // The error comes from the old mutex, not from the requested type 1, and the mutex stays in
  // place for the unlock that follows.
  EXPECT_EQ(qel_kst_tak_Lock_init(&lock, 1), QEL_ERROR_SYSTEM) << "init destructs first";
  ASSERT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_OK);
  EXPECT_EQ(qel_kst_tak_destruct_Lock(&lock), QEL_OK);
  EXPECT_TRUE(h.empty());
}

TEST(LockTest, InitReplacesTheImplementationAndReleasesTheOldBlock) {
  TestHeap h;
  qel_kst_tak_Lock lock;
  qel_kst_tak_construct_Lock(&lock, h.env());
  ASSERT_EQ(qel_kst_tak_Lock_init(&lock, 0), QEL_OK);
  // Repeating the same type must also free the earlier block; a leak from either of the first two
  // inits would show in the empty check below.
  ASSERT_EQ(qel_kst_tak_Lock_init(&lock, 0), QEL_OK);
  ASSERT_EQ(qel_kst_tak_Lock_init(&lock, 1), QEL_OK);
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(lock.tryLock, qel_kst_tak_SpinLockImpl_tryLock);
  EXPECT_EQ(lock.heap, h.env());
  // Going back to a type that needs a block works because the record kept its heap through the
  // earlier replacements.
  ASSERT_EQ(qel_kst_tak_Lock_init(&lock, 0), QEL_OK);
  EXPECT_EQ(lock.tryLock, qel_kst_tak_ReentrantLockImpl_tryLock);
  EXPECT_EQ(qel_kst_tak_destruct_Lock(&lock), QEL_OK);
  EXPECT_TRUE(h.empty());
}

TEST(LockTest, FreshRecordDestructsToZero) {
  TestHeap h;
  qel_kst_tak_Lock lock;
  // Fills the record with junk so that construct cannot lean on zeroed memory; a junk destroy slot
  // left in place would be dangerous to the destruct, which here runs without any init.
  std::memset(&lock, 0xCD, sizeof lock);
  ASSERT_EQ(qel_kst_tak_construct_Lock(&lock, h.env()), QEL_OK);
  EXPECT_EQ(lock.heap, h.env());
  EXPECT_EQ(qel_kst_tak_destruct_Lock(&lock), QEL_OK);
  EXPECT_TRUE(allZero(lock));
}

TEST(LockTest, ExhaustedHeapLeavesTheLockEmpty) {
  // The test relies on the mutex block not fitting in this heap.
  TestHeap h(32);
  qel_kst_tak_Lock lock;
  qel_kst_tak_construct_Lock(&lock, h.env());
  EXPECT_EQ(qel_kst_tak_Lock_init(&lock, 0), QEL_ERROR_MALLOC);
  // After the failed allocation neither a block pointer nor a lock slot may remain, and the same
  // record must accept another init without being constructed again.
  EXPECT_EQ(lock.impl.mutex, nullptr);
  EXPECT_EQ(lock.lock, nullptr);
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(qel_kst_tak_Lock_init(&lock, 1), QEL_OK) << "the spin lock needs no heap";
}

}  // namespace
