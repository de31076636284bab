// The atomic integer: every operation's answer and effect from a table,
// wrap-around at the ends of the range, NULL objects, and the atomicity of
// updates from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/AtomicInt32.h"

namespace {

using Op = std::function<int32_t(qel_kst_tak_AtomicInt32*)>;

// One table row: op runs once on an object holding initial, must return answer and must leave
// after in the object. Keeping the two apart is what separates the paired forms: from 7,
// getAndIncrement answers 7 and incrementAndGet answers 8, yet both leave 8.
struct Case {
  const char* name;
  int32_t initial;
  // Type-erased so that a row can hold either a plain one-argument function or a lambda that fixes
  // the further arguments. The 1 or 0 from compareAndSet fits the same int32_t answer.
  Op op;
  int32_t answer;
  int32_t after;
};

TEST(AtomicInt32Test, OperationsAnswerAndStore) {
  const Case cases[] = {
      {"get", 42, qel_kst_tak_AtomicInt32_get, 42, 42},
      {"getAndSet", 1, [](auto* a) { return qel_kst_tak_AtomicInt32_getAndSet(a, -9); }, 1, -9},
      {"getAndIncrement", 7, qel_kst_tak_AtomicInt32_getAndIncrement, 7, 8},
      {"getAndDecrement", 7, qel_kst_tak_AtomicInt32_getAndDecrement, 7, 6},
      {"getAndAdd", 10, [](auto* a) { return qel_kst_tak_AtomicInt32_getAndAdd(a, -25); }, 10, -15},
      {"incrementAndGet", 7, qel_kst_tak_AtomicInt32_incrementAndGet, 8, 8},
      {"decrementAndGet", 7, qel_kst_tak_AtomicInt32_decrementAndGet, 6, 6},
      {"addAndGet", 10, [](auto* a) { return qel_kst_tak_AtomicInt32_addAndGet(a, 5); }, 15, 15},
      {"compareAndSet hit", 3,
       [](auto* a) { return qel_kst_tak_AtomicInt32_compareAndSet(a, 3, 11); }, 1, 11},
      {"compareAndSet miss", 4,
       [](auto* a) { return qel_kst_tak_AtomicInt32_compareAndSet(a, 3, 11); }, 0, 4},
      // Arithmetic wraps modulo 2^32.
      {"increment wraps", INT32_MAX, qel_kst_tak_AtomicInt32_incrementAndGet, INT32_MIN, INT32_MIN},
      {"getAndIncrement wraps", INT32_MAX, qel_kst_tak_AtomicInt32_getAndIncrement, INT32_MAX,
       INT32_MIN},
      {"decrement wraps", INT32_MIN, qel_kst_tak_AtomicInt32_decrementAndGet, INT32_MAX, INT32_MAX},
      {"add wraps", INT32_MAX, [](auto* a) { return qel_kst_tak_AtomicInt32_addAndGet(a, 2); },
       INT32_MIN + 1, INT32_MIN + 1},
      {"add of the minimum wraps", INT32_MIN,
       [](auto* a) { return qel_kst_tak_AtomicInt32_addAndGet(a, INT32_MIN); }, 0, 0},
      {"getAndAdd wraps", INT32_MIN,
       [](auto* a) { return qel_kst_tak_AtomicInt32_getAndAdd(a, -1); }, INT32_MIN, INT32_MAX},
  };
  // Each row gets its own object, so no row depends on what an earlier one stored. The EXPECT
  // checks let the remaining rows run after a mismatch, and c.name tells which row failed.
  for (const Case& c : cases) {
    qel_kst_tak_AtomicInt32 a;
    ASSERT_EQ(qel_kst_tak_construct_AtomicInt32(&a, nullptr), QEL_OK);
    ASSERT_EQ(qel_kst_tak_AtomicInt32_init(&a, c.initial), QEL_OK);
    EXPECT_EQ(c.op(&a), c.answer) << c.name;
    EXPECT_EQ(qel_kst_tak_AtomicInt32_get(&a), c.after) << c.name;
    EXPECT_EQ(qel_kst_tak_destruct_AtomicInt32(&a), QEL_OK);
  }
}

TEST(AtomicInt32Test, SetStoresAndNeedsNoHeap) {
  qel_kst_tak_AtomicInt32 a;
  qel_kst_tak_AtomicInt32_init(&a, 0);
  qel_kst_tak_AtomicInt32_set(&a, -123);
  EXPECT_EQ(qel_kst_tak_AtomicInt32_get(&a), -123);
  // Reads the field itself, so the check does not rest on set and get merely agreeing with each
  // other.
  EXPECT_EQ(a.value, -123);
  EXPECT_EQ(qel_kst_tak_AtomicInt32_getBufferSize(), 0);
}

// Among the value operations only init reports a NULL object as an error. The others answer 0,
// which a caller cannot tell from a stored 0 or, for compareAndSet, from a miss.
TEST(AtomicInt32Test, NullObjectAnswersZeroAndInitRefuses) {
  qel_kst_tak_AtomicInt32* none = nullptr;
  EXPECT_EQ(qel_kst_tak_construct_AtomicInt32(none, nullptr), QEL_OK);
  EXPECT_EQ(qel_kst_tak_destruct_AtomicInt32(none), QEL_OK);
  EXPECT_EQ(qel_kst_tak_AtomicInt32_init(none, 1), QEL_ERROR_PARAM);
  qel_kst_tak_AtomicInt32_set(none, 1);
  EXPECT_EQ(qel_kst_tak_AtomicInt32_get(none), 0);
  EXPECT_EQ(qel_kst_tak_AtomicInt32_compareAndSet(none, 0, 1), 0);
  EXPECT_EQ(qel_kst_tak_AtomicInt32_getAndSet(none, 5), 0);
  EXPECT_EQ(qel_kst_tak_AtomicInt32_getAndIncrement(none), 0);
  EXPECT_EQ(qel_kst_tak_AtomicInt32_getAndDecrement(none), 0);
  EXPECT_EQ(qel_kst_tak_AtomicInt32_getAndAdd(none, 5), 0);
  EXPECT_EQ(qel_kst_tak_AtomicInt32_incrementAndGet(none), 0);
  EXPECT_EQ(qel_kst_tak_AtomicInt32_decrementAndGet(none), 0);
  EXPECT_EQ(qel_kst_tak_AtomicInt32_addAndGet(none, 5), 0);
}

// Every getAndIncrement from every thread sees a different value, and
// together they see each value exactly once.
TEST(AtomicInt32Test, ConcurrentIncrementsHandOutEveryValueOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  qel_kst_tak_AtomicInt32 a;
  qel_kst_tak_AtomicInt32_init(&a, 0);
  // One counter per expected value, 40000 in all, starting at zero. The size is fixed here because
  // atomics can be neither copied nor moved, so the vector could not grow later.
  std::vector<std::atomic<uint8_t>> seen(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const int32_t v = qel_kst_tak_AtomicInt32_getAndIncrement(&a);
        // The range check keeps a wrong value from indexing outside the vector. Such a value is
        // still noticed, because the slot it should have marked stays at 0.
        if (v >= 0 && v < kThreads * kEach) seen[v].fetch_add(1);
      }
    });
  }
  // The threads use a and seen by reference, so they must be finished before the totals are read
  // and before these locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(qel_kst_tak_AtomicInt32_get(&a), kThreads * kEach);
  int missing = 0;
  // Counts slots that were never handed out (0) as well as those handed out twice or more.
  for (auto& s : seen) missing += s.load() != 1;
  EXPECT_EQ(missing, 0);
}

TEST(AtomicInt32Test, ConcurrentAddsAndSubtractsCancelOut) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  qel_kst_tak_AtomicInt32 a;
  qel_kst_tak_AtomicInt32_init(&a, 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // An even thread gains 3 - 1 = 2 per round and an odd one loses 2. With four of each over
        // 5000 rounds, +40000 and -40000 cancel, so a single lost update would move the result
        // away from 1000.
        if (t % 2 == 0) {
          qel_kst_tak_AtomicInt32_addAndGet(&a, 3);
          qel_kst_tak_AtomicInt32_getAndDecrement(&a);
        } else {
          qel_kst_tak_AtomicInt32_getAndAdd(&a, -3);
          qel_kst_tak_AtomicInt32_incrementAndGet(&a);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(qel_kst_tak_AtomicInt32_get(&a), 1000);
}

TEST(AtomicInt32Test, OneCompareAndSetWinsARace) {
  constexpr int kThreads = 8;
  qel_kst_tak_AtomicInt32 a;
  qel_kst_tak_AtomicInt32_init(&a, 0);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // Numbering starts at 1 so that no thread stores 0, the value they all compare against. Once one
  // has swapped, the others must miss.
  for (int t = 1; t <= kThreads; ++t) {
    threads.emplace_back(
        [&, t] { winners.fetch_add(qel_kst_tak_AtomicInt32_compareAndSet(&a, 0, t)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  // Which thread wins depends on scheduling, so only the range 1 to 8 can be checked.
  EXPECT_GE(qel_kst_tak_AtomicInt32_get(&a), 1);
  EXPECT_LE(qel_kst_tak_AtomicInt32_get(&a), kThreads);
}

}  // namespace
