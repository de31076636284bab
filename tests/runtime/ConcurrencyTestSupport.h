// Shared pieces of the thread, lock, condition, queue and executor tests: an
// engine heap over a private buffer that can tell whether every block came
// back, a watchdog that ends a hung test instead of letting it block the
// run, and bounded polling for states no condition announces.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/Environment.h"
#include "runtime/HeapCore.h"

namespace qel_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An engine Environment over a buffer of the given size.
class TestHeap {
 public:
  explicit TestHeap(uint32_t size = 1 << 16) : storage_(size + 16) {
    auto base = reinterpret_cast<uintptr_t>(storage_.data());
    base = (base + 15) & ~uintptr_t{15};
    qel_kst_tak_construct_Environment(&env_, reinterpret_cast<void*>(base), size);
  }
  ~TestHeap() { qel_kst_tak_destruct_Environment(&env_); }
  TestHeap(const TestHeap&) = delete;
  TestHeap& operator=(const TestHeap&) = delete;

  qel_kst_tak_Heap* heap() { return &env_.heap; }
  // The engine's objects take the Environment, whose first member is the heap.
  qel_kst_tak_Heap* env() { return reinterpret_cast<qel_kst_tak_Heap*>(&env_); }

  // True when every block was given back: one free block spans the heap.
  bool empty() const {
    const qel_kst_tak_Heap& h = env_.heap;
    if (h.start == nullptr) return true;  // a buffer too small to hold a block
    if (h.freeList != h.start) return false;
    return qel::HeapCore<qel_kst_tak_Heap, true>::header(&h, h.start).nextBlock == 0;
  }
  bool consistent() const { return qel_kst_tak_Heap_checks(&env_.heap) == 1; }
  uint32_t maxUsed() const { return qel_kst_tak_Heap_getMaxUsedSize(&env_.heap); }

 private:
  std::vector<uint8_t> storage_;
  qel_kst_tak_Environment env_{};
};

// Aborts the test program when a test outlives its limit: a broken lock or
// queue then fails the run instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(120))
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: test still running after %lld s\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// Polls until the predicate holds or the limit passes; for states that no
// condition announces (a worker that has started, a thread now blocked).
template <class Predicate>
bool eventually(Predicate predicate, milliseconds limit = milliseconds(20000)) {
  const auto deadline = Clock::now() + limit;
  while (!predicate()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A one-shot gate that test threads wait on.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline long long elapsedMillis(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

}  // namespace qel_test
