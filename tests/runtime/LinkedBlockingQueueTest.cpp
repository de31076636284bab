// The bounded two-lock queue: its size formula against the target's numbers,
// the heap it draws, order through a small ring that wraps, the blocking,
// non-blocking and timed forms alone and across producer and consumer
// threads, and teardown of full and empty queues.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>

#include "runtime/LinkedBlockingQueue.h"
#include "tests/runtime/ConcurrencyTestSupport.h"

namespace {

using qel_test::Clock;
using qel_test::elapsedMillis;
using qel_test::TestHeap;
using qel_test::Watchdog;

// Small non-zero integers carried as items.
void* item(uintptr_t n) {
  return reinterpret_cast<void*>(n);
}
// Null comes back as 0, which is why no test uses 0 as an item.
uintptr_t value(void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// The ring has two nodes more than the capacity, and there are two each of the atomic, the mutex
// and the condition. For capacity 4 that is (4 + 2) * 8 + 2 * (0 + 4 + 4) = 64. The two spare
// nodes and the four objects make up the constant 32 in the other cases.
TEST(LinkedBlockingQueueTest, SizeFormulaGivesTheTargetsNumbers) {
  // The 32-bit target: 8-byte nodes, no atomic bytes, 4-byte mutex and condition.
  EXPECT_EQ(qel::linkedBlockingQueueBytes(4, 8, 0, 4, 4), 64);
  EXPECT_EQ(qel::linkedBlockingQueueBytes(1, 8, 0, 4, 4), 8 * 1 + 32);
  EXPECT_EQ(qel::linkedBlockingQueueBytes(100, 8, 0, 4, 4), 8 * 100 + 32);
  EXPECT_EQ(qel::linkedBlockingQueueBytes(0, 8, 0, 4, 4), -1);
  // The product would not fit in 32 bits, so the answer is -1, the same as for a capacity of 0.
  EXPECT_EQ(qel::linkedBlockingQueueBytes(INT32_MAX, 8, 0, 4, 4), -1);
}

TEST(LinkedBlockingQueueTest, BufferSizeComesFromThePlatformsObjects) {
  const int32_t parts =
      2 * (qel_kst_tak_AtomicInt32_getBufferSize() + qel_kst_tak_Lock_getBufferSize(0) +
           qel_kst_tak_Condition_getBufferSize());
  for (int32_t capacity : {1, 4, 1000}) {
    EXPECT_EQ(
        qel_kst_tak_LinkedBlockingQueue_getBufferSize(capacity),
        (capacity + 2) * static_cast<int32_t>(sizeof(qel_kst_tak_LinkedBlockingQueueNode)) + parts);
  }
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_getBufferSize(0), -1);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_getBufferSize(-3), -1);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_getBufferSize(INT32_MAX), -1);
}

// The reported size is the payload of exactly the blocks init draws: five
// blocks (ring, two mutexes, two conditions), each with its 16-byte header.
TEST(LinkedBlockingQueueTest, InitDrawsWhatTheBufferSizeReports) {
  for (int32_t capacity : {1, 3, 4, 50}) {
    // A new heap for each capacity, because the peak it reports would otherwise carry over from a
    // larger round.
    TestHeap h;
    qel_kst_tak_LinkedBlockingQueue q;
    qel_kst_tak_construct_LinkedBlockingQueue(&q, h.env());
    ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_init(&q, capacity), QEL_OK);
    EXPECT_EQ(
        h.maxUsed(),
        static_cast<uint32_t>(qel_kst_tak_LinkedBlockingQueue_getBufferSize(capacity)) + 5 * 16)
        << capacity;
    EXPECT_EQ(qel_kst_tak_destruct_LinkedBlockingQueue(&q), QEL_OK);
    EXPECT_TRUE(h.empty());
  }
}

// Ties each test to a clean end: whatever it leaves in the queue is drained, the queue is
// destructed, and the heap must then be empty and consistent. A test has to call init first and
// join its threads before it returns.
class Queue : public ::testing::Test {
 protected:
  void init(int32_t capacity) {
    qel_kst_tak_construct_LinkedBlockingQueue(&q, h.env());
    ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_init(&q, capacity), QEL_OK);
  }
  void TearDown() override {
    // Destruct refuses a queue that still holds items, so they are taken out first. poll does not
    // wait, and its null marks the end.
    while (qel_kst_tak_LinkedBlockingQueue_poll(&q) != nullptr) {
    }
    EXPECT_EQ(qel_kst_tak_destruct_LinkedBlockingQueue(&q), QEL_OK);
    EXPECT_TRUE(h.empty());
    EXPECT_TRUE(h.consistent());
  }
  int32_t size() { return qel_kst_tak_LinkedBlockingQueue_size(&q); }

  Watchdog watchdog;  // first in, last out: covers SetUp and TearDown too
  TestHeap h;
  qel_kst_tak_LinkedBlockingQueue q{};
};

TEST_F(Queue, CapacityOneHoldsOneItemUntilItIsTaken) {
  init(1);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_getCapacity(&q), 1);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offer(&q, item(1)), 1);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offer(&q, item(2)), 0);
  EXPECT_EQ(size(), 1);
  EXPECT_EQ(value(qel_kst_tak_LinkedBlockingQueue_poll(&q)), 1u);
  // The item refused above is accepted now, so the refusal left no trace and the poll made room.
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offer(&q, item(2)), 1);
  EXPECT_EQ(value(qel_kst_tak_LinkedBlockingQueue_take(&q)), 2u);
  EXPECT_EQ(size(), 0);
}

TEST_F(Queue, TenItemsThroughCapacityThreeComeOutInOrder) {
  init(3);
  uintptr_t nextOut = 1;
  // Insertions and removals by turns, the queue filling up to full each
  // time, so the ring cursor wraps several times.
  for (uintptr_t i = 1; i <= 10; ++i) {
    // Even items use put, which would block on a full queue. It cannot here, since the branch
    // below has brought the size down to 1 whenever it reached 3.
    EXPECT_EQ(i % 2 == 0 ? qel_kst_tak_LinkedBlockingQueue_put(&q, item(i))
                         : qel_kst_tak_LinkedBlockingQueue_offer(&q, item(i)),
              1);
    // Two of three items leave, and two more insertions fill the queue again. It is full after
    // items 3, 5, 7 and 9, and items 9 and 10 remain for the loop at the end.
    if (size() == 3) {
      EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offer(&q, item(99)), 0);
      EXPECT_EQ(value(qel_kst_tak_LinkedBlockingQueue_poll(&q)), nextOut++);
      EXPECT_EQ(value(qel_kst_tak_LinkedBlockingQueue_take(&q)), nextOut++);
    }
  }
  while (nextOut <= 10) EXPECT_EQ(value(qel_kst_tak_LinkedBlockingQueue_poll(&q)), nextOut++);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_poll(&q), nullptr);
}

// A long random mix of insertions and removals against a reference queue.
TEST_F(Queue, RandomOperationsMatchAReferenceFifo) {
  init(5);
  std::mt19937 rng(1234);
  std::deque<uintptr_t> model;
  uintptr_t next = 1;
  for (int step = 0; step < 5000; ++step) {
    if (rng() % 2 == 0) {
      const int32_t accepted = qel_kst_tak_LinkedBlockingQueue_offer(&q, item(next));
      // A refusal is correct exactly when the model holds five items, so a queue that refuses
      // early or accepts a sixth fails at that step.
      ASSERT_EQ(accepted, model.size() < 5 ? 1 : 0) << step;
      if (accepted) model.push_back(next);
      // The number moves on after a refusal too, so a refused item that was stored all the same
      // would come out as a number the model does not expect.
      ++next;
    } else {
      void* got = qel_kst_tak_LinkedBlockingQueue_poll(&q);
      if (model.empty()) {
        ASSERT_EQ(got, nullptr) << step;
      } else {
        ASSERT_EQ(value(got), model.front()) << step;
        model.pop_front();
      }
    }
    ASSERT_EQ(size(), static_cast<int32_t>(model.size()));
  }
}

TEST_F(Queue, NullItemsAreRefusedAndChangeNothing) {
  init(2);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_put(&q, nullptr), 0);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offer(&q, nullptr), 0);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offerMillis(&q, nullptr, 10), 0);
  EXPECT_EQ(size(), 0);
  // Both ring positions coincide while the queue is empty. A null item that had been linked in
  // would have moved the tail.
  EXPECT_EQ(q.head, q.tail);
}

TEST_F(Queue, EmptyQueueRemovalsWithoutWaitingAnswerNullAtOnce) {
  init(2);
  const auto start = Clock::now();
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_poll(&q), nullptr);
  // A timeout of zero or less means no waiting, not an endless wait.
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_pollMillis(&q, 0), nullptr);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_pollMillis(&q, -5), nullptr);
  // The bound is wide so that a slow machine does not fail the test; it tells an immediate answer
  // from one that hangs.
  EXPECT_LT(elapsedMillis(start), 1000);
}

TEST_F(Queue, FullQueueInsertionsWithoutWaitingAnswerZeroAtOnce) {
  init(2);
  ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_put(&q, item(1)), 1);
  ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_put(&q, item(2)), 1);
  const auto start = Clock::now();
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offer(&q, item(3)), 0);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offerMillis(&q, item(3), 0), 0);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offerMillis(&q, item(3), -5), 0);
  EXPECT_LT(elapsedMillis(start), 1000);
  EXPECT_EQ(size(), 2);
}

// Runs both timed forms to their end, first poll on an empty queue and then offer on a full one.
// There is no upper bound on the time, since the scheduler may wake the thread late.
TEST_F(Queue, TimedWaitsRunOutWhenNothingChanges) {
  init(1);
  auto start = Clock::now();
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_pollMillis(&q, 100), nullptr);
  EXPECT_GE(elapsedMillis(start), 100);
  // Fills the single place, so that the offer below has to wait.
  ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_offer(&q, item(1)), 1);
  start = Clock::now();
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offerMillis(&q, item(2), 100), 0);
  EXPECT_GE(elapsedMillis(start), 100);
  EXPECT_EQ(value(qel_kst_tak_LinkedBlockingQueue_poll(&q)), 1u);
}

TEST_F(Queue, TimedPollReceivesAnItemPutDuringTheWait) {
  init(1);
  std::thread producer([this] {
    // The delay gives the main thread time to be waiting already when the item arrives.
    std::this_thread::sleep_for(qel_test::milliseconds(30));
    EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_put(&q, item(7)), 1);
  });
  const auto start = Clock::now();
  EXPECT_EQ(value(qel_kst_tak_LinkedBlockingQueue_pollMillis(&q, 30000)), 7u);
  // Well below the 30 seconds allowed, so the item must have woken the waiter rather than been
  // found when the time ran out.
  EXPECT_LT(elapsedMillis(start), 20000);
  producer.join();
}

TEST_F(Queue, TimedOfferSucceedsWhenATakeMakesRoom) {
  init(1);
  ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_offer(&q, item(1)), 1);
  std::thread consumer([this] {
    std::this_thread::sleep_for(qel_test::milliseconds(30));
    EXPECT_EQ(value(qel_kst_tak_LinkedBlockingQueue_take(&q)), 1u);
  });
  // A timeout would answer 0, so the 1 alone shows that the take made room in time.
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offerMillis(&q, item(2), 30000), 1);
  consumer.join();
  EXPECT_EQ(value(qel_kst_tak_LinkedBlockingQueue_poll(&q)), 2u);
}

TEST_F(Queue, BlockedPutAndTakeWaitUntilTheOtherSideMoves) {
  init(1);
  ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_put(&q, item(1)), 1);
  std::atomic<int> putDone{0};
  std::thread producer([&] {
    EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_put(&q, item(2)), 1);
    putDone.store(1);
  });
  std::this_thread::sleep_for(qel_test::milliseconds(30));
  // The check can catch a put that returned too early. It cannot fail because of a slow start,
  // since the flag is then still 0.
  EXPECT_EQ(putDone.load(), 0) << "put returned while the queue was full";
  // The take frees the single place and lets the blocked put finish. Without it the join below
  // would not return.
  EXPECT_EQ(value(qel_kst_tak_LinkedBlockingQueue_take(&q)), 1u);
  producer.join();
  EXPECT_EQ(putDone.load(), 1);

  EXPECT_EQ(value(qel_kst_tak_LinkedBlockingQueue_take(&q)), 2u);
  // 0 stands for "nothing taken yet", which works because items are not 0.
  std::atomic<uintptr_t> taken{0};
  std::thread consumer([&] { taken.store(value(qel_kst_tak_LinkedBlockingQueue_take(&q))); });
  std::this_thread::sleep_for(qel_test::milliseconds(30));
  EXPECT_EQ(taken.load(), 0u) << "take returned while the queue was empty";
  ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_put(&q, item(3)), 1);
  consumer.join();
  EXPECT_EQ(taken.load(), 3u);
}

// One producer and one consumer: strict order through a small ring, with
// both sides blocking often.
TEST_F(Queue, OneProducerOneConsumerKeepOrder) {
  init(4);
  constexpr uintptr_t kItems = 20000;
  std::thread producer([this] {
    for (uintptr_t i = 1; i <= kItems; ++i)
      ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_put(&q, item(i)), 1);
  });
  for (uintptr_t i = 1; i <= kItems; ++i)
    ASSERT_EQ(value(qel_kst_tak_LinkedBlockingQueue_take(&q)), i);
  producer.join();
  EXPECT_EQ(size(), 0);
}

// Several producers and consumers, blocking or timed by turns: every item
// arrives exactly once, and each consumer sees each producer's items in the
// order they were put.
TEST_F(Queue, ManyProducersAndConsumersLoseAndReorderNothing) {
  init(3);
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr uintptr_t kEach = 3000;
  constexpr uintptr_t kStop = ~uintptr_t{0};
  // Item = producer * kEach + sequence + 1, so 0 never occurs.
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([this, p] {
      for (uintptr_t s = 0; s < kEach; ++s) {
        // Producer 1's first item, for example, is 1 * 3000 + 0 + 1 = 3001.
        void* it = item(p * kEach + s + 1);
        if (s % 2 == 0) {
          ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_put(&q, it), 1);
        } else {
          // A timed-out offer has stored nothing, so repeating it with the same item cannot
          // deliver it twice.
          while (qel_kst_tak_LinkedBlockingQueue_offerMillis(&q, it, 5) == 0) {
          }
        }
      }
    });
  }
  std::vector<std::vector<uintptr_t>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([this, c, &received] {
      for (int n = 0;; ++n) {
        void* got = n % 2 == 0 ? qel_kst_tak_LinkedBlockingQueue_take(&q)
                               : qel_kst_tak_LinkedBlockingQueue_pollMillis(&q, 5);
        // Only the timed poll can bring null here. It means that nothing arrived within 5 ms, not
        // that the producers are finished.
        if (got == nullptr) continue;
        if (value(got) == kStop) return;
        received[c].push_back(value(got));
      }
    });
  }
  // All producers must be finished before the stop items go in. The queue is first in, first out,
  // so no consumer can then receive a stop ahead of a real item.
  for (auto& t : threads) t.join();
  // One stop item for each consumer, because a consumer returns after taking one and leaves the
  // others in the queue.
  for (int c = 0; c < kConsumers; ++c)
    ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_put(&q, item(kStop)), 1);
  for (auto& t : consumers) t.join();

  std::vector<int> seen(kProducers * kEach, 0);
  for (const auto& list : received) {
    // Sequences are decoded from 1 upwards, so a starting value of 0 lets each producer's first
    // item pass.
    std::vector<uintptr_t> last(kProducers, 0);
    for (uintptr_t v : list) {
      // Reverses the numbering: 3001 gives (3001 - 1) / 3000 = producer 1 and 3000 % 3000 + 1 =
      // sequence 1.
      const uintptr_t producer = (v - 1) / kEach;
      const uintptr_t sequence = (v - 1) % kEach + 1;
      ASSERT_LT(producer, static_cast<uintptr_t>(kProducers));
      // A consumer sees just a part of each producer's items, so gaps are normal and the numbers
      // merely have to rise. Lost or doubled items are found by the counts in seen.
      EXPECT_GT(sequence, last[producer]) << "out of order";
      last[producer] = sequence;
      ++seen[v - 1];
    }
  }
  int wrong = 0;
  for (int s : seen) wrong += s != 1;
  EXPECT_EQ(wrong, 0);
}

TEST_F(Queue, TeardownIsRefusedWhileItemsRemain) {
  init(2);
  ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_offer(&q, item(1)), 1);
  const qel_kst_tak_LinkedBlockingQueue before = q;
  EXPECT_EQ(qel_kst_tak_destruct_LinkedBlockingQueue(&q), QEL_ERROR_STATE);
  // Init would replace the ring, so it is refused for the same reason as the teardown: the stored
  // item would be lost.
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_init(&q, 4), QEL_ERROR_STATE);
  EXPECT_EQ(std::memcmp(&q, &before, sizeof q), 0);
  EXPECT_EQ(value(qel_kst_tak_LinkedBlockingQueue_take(&q)), 1u);
  // Init works on an initialised queue once it is empty. The heap check in TearDown then fails if
  // the old ring was not given back.
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_init(&q, 4), QEL_OK) << "an empty queue re-initialises";
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_getCapacity(&q), 4);
}

TEST(LinkedBlockingQueueTest, UninitialisedQueueRefusesWithoutWaiting) {
  Watchdog watchdog;
  TestHeap h;
  qel_kst_tak_LinkedBlockingQueue q;
  // Filled with a non-zero pattern so that construct has to set the fields itself and cannot
  // profit from memory that happens to be zero.
  std::memset(&q, 0xCD, sizeof q);
  ASSERT_EQ(qel_kst_tak_construct_LinkedBlockingQueue(&q, h.env()), QEL_OK);
  EXPECT_EQ(q.heap, h.env());
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_getCapacity(&q), 0);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_size(&q), 0);
  // Between construct and init the capacity is 0. The blocking forms have to answer at once here,
  // since no other thread could ever wake them; the watchdog covers the case that they do not.
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_put(&q, item(1)), 0);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offerMillis(&q, item(1), 50), 0);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_take(&q), nullptr);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_pollMillis(&q, 50), nullptr);
  EXPECT_EQ(qel_kst_tak_destruct_LinkedBlockingQueue(&q), QEL_OK);
  EXPECT_TRUE(h.empty());
}

// The answer to a null queue depends on the kind of call: a status code from setup and teardown,
// -1 from the two queries, 0 from insertions and null from removals. The blocking and timed forms
// answer in the same way.
TEST(LinkedBlockingQueueTest, BadArgumentsAreRefused) {
  TestHeap h;
  qel_kst_tak_LinkedBlockingQueue q;
  qel_kst_tak_construct_LinkedBlockingQueue(&q, h.env());
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_init(&q, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_init(&q, -1), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_init(nullptr, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_construct_LinkedBlockingQueue(nullptr, h.env()), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_destruct_LinkedBlockingQueue(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_getCapacity(nullptr), -1);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_size(nullptr), -1);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_put(nullptr, item(1)), 0);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offer(nullptr, item(1)), 0);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offerMillis(nullptr, item(1), 1), 0);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_take(nullptr), nullptr);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_poll(nullptr), nullptr);
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_pollMillis(nullptr, 1), nullptr);
  EXPECT_TRUE(h.empty());
}

// Every allocation step of init failing in turn: each answers
// QEL_ERROR_MALLOC, and destruct then gives back whatever was drawn.
TEST(LinkedBlockingQueueTest, ExhaustedHeapAtEachStepLeavesNothingBehind) {
  TestHeap probe;
  qel_kst_tak_LinkedBlockingQueue q;
  qel_kst_tak_construct_LinkedBlockingQueue(&q, probe.env());
  ASSERT_EQ(qel_kst_tak_LinkedBlockingQueue_init(&q, 4), QEL_OK);
  // The peak of a successful init is the smallest heap that can serve it, and it bounds the
  // failing sizes below.
  const uint32_t full = probe.maxUsed();
  ASSERT_EQ(qel_kst_tak_destruct_LinkedBlockingQueue(&q), QEL_OK);

  // As the heap grows in steps of 8 bytes, the failure moves from the first allocation to the
  // later ones, so init stops with different parts already drawn.
  for (uint32_t size = 0; size < full; size += 8) {
    TestHeap h(size);
    qel_kst_tak_construct_LinkedBlockingQueue(&q, h.env());
    EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_init(&q, 4), QEL_ERROR_MALLOC) << size;
    // A queue whose init failed must refuse items even if its ring was already allocated.
    EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_offer(&q, item(1)), 0) << size;
    EXPECT_EQ(qel_kst_tak_destruct_LinkedBlockingQueue(&q), QEL_OK) << size;
    EXPECT_TRUE(h.empty()) << size;
  }
  // Exactly the measured size must be enough, which shows that the failures above came from the
  // missing bytes and that init needs no extra room while it runs.
  TestHeap exact(full);
  qel_kst_tak_construct_LinkedBlockingQueue(&q, exact.env());
  EXPECT_EQ(qel_kst_tak_LinkedBlockingQueue_init(&q, 4), QEL_OK);
  EXPECT_EQ(qel_kst_tak_destruct_LinkedBlockingQueue(&q), QEL_OK);
}

}  // namespace
