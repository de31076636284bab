// Conditions bound to reentrant locks: the deadline arithmetic as a pure
// function, timed waits of zero, negative and positive lengths, wake-ups of
// one and of all waiters, and the locks a condition refuses to bind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "runtime/Condition.h"
#include "tests/runtime/ConcurrencyTestSupport.h"

namespace {

using qel_test::Clock;
using qel_test::elapsedMillis;
using qel_test::TestHeap;
using qel_test::Watchdog;

TEST(ConditionTest, DeadlineCarriesNanosecondsIntoSeconds) {
  struct Case {
    time_t sec;
    long nsec;
    int32_t millis;
    time_t wantSec;
    long wantNsec;
  };
  const Case cases[] = {
      {10, 0, 1500, 11, 500000000},
      {10, 400000000, 1500, 11, 900000000},
      {10, 500000000, 1500, 12, 0},  // exactly one second of nanoseconds carries
      {10, 600000000, 1500, 12, 100000000},
      {10, 999999999, 1500, 12, 499999999},
      {10, 999999999, 1, 11, 999999},
      {10, 123456789, 0, 10, 123456789},
      {10, 0, 999, 10, 999000000},
      {10, 0, 1000, 11, 0},
      {7, 999999999, 999, 8, 998999999},  // the largest sum of nanoseconds
      {0, 0, INT32_MAX, 2147483, 647000000},
      {5, 0, -1, 5 + 4294967, 295000000},  // taken as unsigned
  };
  for (const Case& c : cases) {
    const timespec got = qel::conditionDeadline(timespec{c.sec, c.nsec}, c.millis);
    EXPECT_EQ(got.tv_sec, c.wantSec) << c.sec << "." << c.nsec << " + " << c.millis;
    EXPECT_EQ(got.tv_nsec, c.wantNsec) << c.sec << "." << c.nsec << " + " << c.millis;
  }
}

// A reentrant lock, a condition bound to it and a predicate word.
class BoundCondition : public ::testing::Test {
 protected:
  void SetUp() override {
    qel_kst_tak_construct_Lock(&lock, h.env());
    qel_kst_tak_construct_Condition(&cond, h.env());
    ASSERT_EQ(qel_kst_tak_Lock_init(&lock, 0), QEL_OK);
    ASSERT_EQ(qel_kst_tak_Condition_init(&cond, &lock), QEL_OK);
  }
  void TearDown() override {
    EXPECT_EQ(qel_kst_tak_destruct_Condition(&cond), QEL_OK);
    EXPECT_EQ(qel_kst_tak_destruct_Lock(&lock), QEL_OK);
    EXPECT_TRUE(h.empty());
  }

  // Waits on the condition until the predicate word is set; every wait must
  // succeed.  timedMillis 0 uses the untimed wait.
  void waitForReady(int32_t timedMillis) {
    ASSERT_EQ(qel_kst_tak_Lock_lock(&lock), QEL_OK);
    ++waiting;  // seen by others only once this thread waits and so releases the lock
    while (!ready) {
      const QelResult code = timedMillis == 0
                                 ? qel_kst_tak_Condition_await(&cond)
                                 : qel_kst_tak_Condition_awaitMillis(&cond, timedMillis);
      ASSERT_EQ(code, QEL_OK);
    }
    ++woken;
    ASSERT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_OK);
  }
  // Returns once n threads are inside their waits, so a signal must wake them.
  void awaitWaiters(int n) {
    ASSERT_TRUE(qel_test::eventually([&] {
      qel_kst_tak_Lock_lock(&lock);
      const bool all = waiting == n;
      qel_kst_tak_Lock_unlock(&lock);
      return all;
    }));
  }
  void setReady(bool all) {
    ASSERT_EQ(qel_kst_tak_Lock_lock(&lock), QEL_OK);
    ready = true;
    ASSERT_EQ(all ? qel_kst_tak_Condition_signalAll(&cond) : qel_kst_tak_Condition_signal(&cond),
              QEL_OK);
    ASSERT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_OK);
  }

  Watchdog watchdog;  // first in, last out: covers SetUp and TearDown too
  TestHeap h;
  qel_kst_tak_Lock lock;
  qel_kst_tak_Condition cond;
  bool ready = false;  // guarded by the lock
  int woken = 0;       // guarded by the lock
  int waiting = 0;     // guarded by the lock
};

TEST_F(BoundCondition, ZeroAndNegativeWaitsTimeOutPromptly) {
  for (int32_t millis : {0, -1, -5, INT32_MIN}) {
    ASSERT_EQ(qel_kst_tak_Lock_lock(&lock), QEL_OK);
    const auto start = Clock::now();
    EXPECT_EQ(qel_kst_tak_Condition_awaitMillis(&cond, millis), QEL_TIMEOUT) << millis;
    EXPECT_LT(elapsedMillis(start), 1000) << millis;
    ASSERT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_OK);
  }
}

TEST_F(BoundCondition, PositiveWaitTimesOutAfterItsLength) {
  ASSERT_EQ(qel_kst_tak_Lock_lock(&lock), QEL_OK);
  const auto start = Clock::now();
  QelResult code = QEL_OK;
  // A wake-up without a signal may end a wait early; the time-out must come.
  while ((code = qel_kst_tak_Condition_awaitMillis(&cond, 60)) == QEL_OK) {
  }
  EXPECT_EQ(code, QEL_TIMEOUT);
  EXPECT_GE(elapsedMillis(start), 60);
  EXPECT_LT(elapsedMillis(start), 10000);
  ASSERT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_OK);
}

TEST_F(BoundCondition, SignalWakesAnUntimedWaiter) {
  std::thread waiter([this] { waitForReady(0); });
  awaitWaiters(1);
  setReady(false);
  waiter.join();
  EXPECT_EQ(woken, 1);
}

TEST_F(BoundCondition, SignalEndsATimedWaitLongBeforeItsLength) {
  const auto start = Clock::now();
  std::thread waiter([this] { waitForReady(30000); });
  awaitWaiters(1);
  setReady(false);
  waiter.join();
  EXPECT_EQ(woken, 1);
  EXPECT_LT(elapsedMillis(start), 20000);
}

TEST_F(BoundCondition, SignalAllWakesEveryWaiter) {
  constexpr int kWaiters = 5;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([this, i] { waitForReady(i % 2 == 0 ? 0 : 30000); });
  }
  awaitWaiters(kWaiters);
  setReady(true);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken, kWaiters);
}

TEST_F(BoundCondition, RefusedRebindChangesNothing) {
  qel_kst_tak_Lock spin;
  qel_kst_tak_construct_Lock(&spin, h.env());
  ASSERT_EQ(qel_kst_tak_Lock_init(&spin, 1), QEL_OK);
  const qel_kst_tak_Condition before = cond;
  EXPECT_EQ(qel_kst_tak_Condition_init(&cond, &spin), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(qel_kst_tak_Condition_init(&cond, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(std::memcmp(&cond, &before, sizeof cond), 0);
  // Still bound to the reentrant lock and working.
  ASSERT_EQ(qel_kst_tak_Lock_lock(&lock), QEL_OK);
  EXPECT_EQ(qel_kst_tak_Condition_awaitMillis(&cond, 0), QEL_TIMEOUT);
  ASSERT_EQ(qel_kst_tak_Lock_unlock(&lock), QEL_OK);
  qel_kst_tak_destruct_Lock(&spin);
}

TEST_F(BoundCondition, ReinitReleasesTheEarlierBlock) {
  const uint32_t used = h.maxUsed();
  ASSERT_EQ(qel_kst_tak_Condition_init(&cond, &lock), QEL_OK);
  ASSERT_EQ(qel_kst_tak_Condition_init(&cond, &lock), QEL_OK);
  EXPECT_EQ(h.maxUsed(), used) << "each init reuses the block the last one gave back";
  EXPECT_EQ(cond.heap, h.env());
  EXPECT_EQ(cond.lock, &lock);
}

// A wait needs the mutex of an initialised reentrant lock: anything else is
// refused when the condition is bound, not met as a crash in a wait.
TEST(ConditionTest, LocksWithoutAMutexAreRefusedAtInit) {
  TestHeap h;
  struct Case {
    const char* name;
    int32_t initType;  // -1: constructed only
    QelResult expected;
  };
  const Case cases[] = {
      {"constructed only", -1, QEL_ERROR_STATE},
      {"spin", 1, QEL_ERROR_UNSUPPORTED},
      {"unknown type left constructed", 2, QEL_ERROR_STATE},
  };
  for (const Case& c : cases) {
    qel_kst_tak_Lock lock;
    qel_kst_tak_construct_Lock(&lock, h.env());
    if (c.initType >= 0) qel_kst_tak_Lock_init(&lock, c.initType);
    qel_kst_tak_Condition cond;
    qel_kst_tak_construct_Condition(&cond, h.env());
    EXPECT_EQ(qel_kst_tak_Condition_init(&cond, &lock), c.expected) << c.name;
    EXPECT_EQ(qel_kst_tak_ConditionImpl_init(&cond, &lock), c.expected) << c.name;
    EXPECT_EQ(cond.handle, nullptr) << c.name;
    EXPECT_EQ(cond.await, nullptr) << c.name;
    EXPECT_EQ(qel_kst_tak_destruct_Condition(&cond), QEL_OK);
    EXPECT_EQ(qel_kst_tak_destruct_Lock(&lock), QEL_OK);
  }
  EXPECT_TRUE(h.empty());
}

TEST(ConditionTest, ConstructedConditionOperationsDoNothing) {
  TestHeap h;
  qel_kst_tak_Condition cond;
  std::memset(&cond, 0xCD, sizeof cond);
  ASSERT_EQ(qel_kst_tak_construct_Condition(&cond, h.env()), QEL_OK);
  EXPECT_EQ(cond.heap, h.env());
  EXPECT_EQ(qel_kst_tak_Condition_await(&cond), QEL_OK);
  EXPECT_EQ(qel_kst_tak_Condition_awaitMillis(&cond, 100), QEL_OK);
  EXPECT_EQ(qel_kst_tak_Condition_signal(&cond), QEL_OK);
  EXPECT_EQ(qel_kst_tak_Condition_signalAll(&cond), QEL_OK);
  EXPECT_EQ(qel_kst_tak_destruct_Condition(&cond), QEL_OK);
  qel_kst_tak_Condition zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&cond, &zero, sizeof cond), 0);
}

TEST(ConditionTest, NullArgumentsAreRefused) {
  TestHeap h;
  qel_kst_tak_Condition cond;
  qel_kst_tak_construct_Condition(&cond, h.env());
  EXPECT_EQ(qel_kst_tak_construct_Condition(nullptr, h.env()), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_destruct_Condition(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Condition_init(nullptr, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Condition_init(&cond, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ConditionImpl_init(&cond, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Condition_await(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Condition_awaitMillis(nullptr, 1), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Condition_signal(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Condition_signalAll(nullptr), QEL_ERROR_PARAM);
}

TEST(ConditionTest, BufferSizeIsThePlatformConditionAndExhaustionDrawsNothing) {
  EXPECT_EQ(qel_kst_tak_Condition_getBufferSize(), static_cast<int32_t>(sizeof(pthread_cond_t)));
  EXPECT_EQ(qel_kst_tak_ConditionImpl_getBufferSize(), qel_kst_tak_Condition_getBufferSize());

  // Room for the mutex block only.
  const uint32_t mutexBlock = 16 + qel_kst_tak_Lock_getBufferSize(0);
  TestHeap h(mutexBlock + 16);
  qel_kst_tak_Lock lock;
  qel_kst_tak_construct_Lock(&lock, h.env());
  ASSERT_EQ(qel_kst_tak_Lock_init(&lock, 0), QEL_OK);
  qel_kst_tak_Condition cond;
  qel_kst_tak_construct_Condition(&cond, h.env());
  EXPECT_EQ(qel_kst_tak_Condition_init(&cond, &lock), QEL_ERROR_MALLOC);
  EXPECT_EQ(cond.handle, nullptr);
  EXPECT_EQ(qel_kst_tak_destruct_Lock(&lock), QEL_OK);
  EXPECT_TRUE(h.empty());
}

}  // namespace
