// The heap's logic, written once for both copies.  HeapCore<HeapT, kLocked>
// works on the engine record (with its spin lock) or the codec record
// (without); the exported functions in Heap.cpp are thin wrappers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/HeapFaults.h"
#include "runtime/HeapPoison.h"
#include "runtime/ResultCode.h"

namespace qel {

inline constexpr uint32_t kHeapGuard = 0x12345678u;
inline constexpr uint32_t kHeapHeaderSize = 16;
// Payload granule: 4 bytes on the 32-bit target, 8 on 64-bit hosts so that
// payloads are aligned for pointers and 64-bit values.
inline constexpr uint32_t kHeapGranule = sizeof(void*);
// A free remainder is split off only when it can hold a header and one granule.
inline constexpr uint32_t kHeapMinSplit = kHeapHeaderSize + kHeapGranule;

// The 16-byte header in front of every block.  Links are biased offsets from
// the heap's start: 0 means none, n means start + n - 1.
struct HeapBlockHeader {
  uint32_t prevFree;
  uint32_t nextFree;
  uint32_t prevBlock;
  uint32_t nextBlock;
};
static_assert(sizeof(HeapBlockHeader) == kHeapHeaderSize);

template <class HeapT, bool kLocked>
class HeapCore {
 public:
  static void construct(HeapT* heap, void* buffer, uint32_t size) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t start = roundUp(first);
    const uintptr_t end = roundDown(first + size);
    heap->start = nullptr;
    heap->end = nullptr;
    heap->highWater = nullptr;
    heap->freeList = nullptr;
    // A range that cannot hold one header and a granule of payload is
    // treated like a NULL buffer: nothing is written and nothing handed out.
    if (buffer != nullptr && end > start && end - start >= kHeapMinSplit) {
      heap->start = reinterpret_cast<uint8_t*>(start);
      heap->end = reinterpret_cast<uint8_t*>(end);
      heap->highWater = heap->start;
      heap->freeList = heap->start;
      heapPoison(heap->start, heap->end - heap->start);
      store(heap, heap->start, HeapBlockHeader{0, 0, 0, 0});
    }
    initLock(heap);
  }

  static void destruct(HeapT* heap) {
    // Hand the caller's buffer back unpoisoned; the heap itself keeps no state.
    if (heap->start != nullptr) heapUnpoison(heap->start, heap->end - heap->start);
  }

  static void* malloc(HeapT* heap, uint32_t size) {
    if (size == 0) return nullptr;
#if KESTRILON_HEAP_FAULTS
    if (heapFaultsShouldFail(heap->start)) return nullptr;
#endif
    const uint64_t need = uint64_t{kHeapHeaderSize} + roundUp64(size);
    LockGuard guard(heap);
    uint8_t* block = heap->freeList;
    while (block != nullptr && blockSize(heap, block) < need) {
      block = address(heap, load(heap, block).nextFree);
    }
    if (block == nullptr) return nullptr;

    HeapBlockHeader h = load(heap, block);
    const uint32_t need32 = static_cast<uint32_t>(need);
    if (blockSize(heap, block) - need >= kHeapMinSplit) {
      uint8_t* rest = block + need32;
      HeapBlockHeader r{h.prevFree, h.nextFree, offset(heap, block), h.nextBlock};
      store(heap, rest, r);
      if (h.nextBlock != 0) setPrevBlock(heap, address(heap, h.nextBlock), offset(heap, rest));
      relinkFreeNeighbours(heap, r, offset(heap, rest));  // the remainder takes the list place
      h.nextBlock = offset(heap, rest);
    } else {
      unlinkFree(heap, h);
    }
    h.prevFree = kHeapGuard;
    h.nextFree = kHeapGuard;
    store(heap, block, h);

    uint8_t* blockEnd = h.nextBlock != 0 ? address(heap, h.nextBlock) : heap->end;
    if (blockEnd > heap->highWater) heap->highWater = blockEnd;
    uint8_t* payload = block + kHeapHeaderSize;
    heapUnpoison(payload, size);
    return payload;
  }

  static QelResult free(HeapT* heap, void* p) {
    if (p == nullptr) return QEL_OK;
    LockGuard guard(heap);
    uint8_t* block = static_cast<uint8_t*>(p) - kHeapHeaderSize;
    if (!isLiveBlock(heap, block)) return QEL_ERROR_GENERAL;

    HeapBlockHeader h = load(heap, block);
    h.prevFree = 0;
    h.nextFree = 0;
    store(heap, block, h);

    // Merge with a free predecessor, then with a free successor.
    if (h.prevBlock != 0) {
      uint8_t* prev = address(heap, h.prevBlock);
      HeapBlockHeader ph = load(heap, prev);
      if (!isAllocated(ph)) {
        unlinkFree(heap, ph);
        ph.prevFree = 0;
        ph.nextFree = 0;
        ph.nextBlock = h.nextBlock;
        if (h.nextBlock != 0) setPrevBlock(heap, address(heap, h.nextBlock), h.prevBlock);
        store(heap, prev, ph);
        block = prev;
        h = ph;
      }
    }
    if (h.nextBlock != 0) {
      uint8_t* next = address(heap, h.nextBlock);
      HeapBlockHeader nh = load(heap, next);
      if (!isAllocated(nh)) {
        unlinkFree(heap, nh);
        h.nextBlock = nh.nextBlock;
        if (nh.nextBlock != 0) setPrevBlock(heap, address(heap, nh.nextBlock), offset(heap, block));
        store(heap, block, h);
      }
    }
    insertFree(heap, block);
    uint8_t* blockEnd = h.nextBlock != 0 ? address(heap, h.nextBlock) : heap->end;
    heapPoison(block + kHeapHeaderSize, blockEnd - block - kHeapHeaderSize);
    return QEL_OK;
  }

  static uint32_t maxUsedSize(const HeapT* heap) {
    return static_cast<uint32_t>(heap->highWater - heap->start);
  }

  static int32_t checks(const HeapT* heap) {
    for (uint8_t* f = heap->freeList; f != nullptr;) {
      if (!inRange(heap, f)) return 0;
      const HeapBlockHeader h = load(heap, f);
      if (!linkInRange(heap, h.prevFree) || !linkInRange(heap, h.nextFree)) return 0;
      f = address(heap, h.nextFree);
    }
    if (heap->start == nullptr) return 1;
    for (uint8_t* b = heap->start;;) {
      if (!inRange(heap, b)) return 0;
      const HeapBlockHeader h = load(heap, b);
      if (!isFreeListMember(heap, b)) {
        if (!isAllocated(h)) return 0;
        if (!linkInRange(heap, h.prevBlock) || !linkInRange(heap, h.nextBlock)) return 0;
      }
      if (h.nextBlock == 0) return 1;
      uint8_t* next = address(heap, h.nextBlock);
      if (next <= b) return 0;  // a chain that does not move forward would never end
      b = next;
    }
  }

  // For tests and the debug checks: the header of the block at `block`.
  static HeapBlockHeader header(const HeapT* heap, const uint8_t* block) {
    return load(heap, block);
  }

 private:
  struct LockGuard {
    explicit LockGuard(HeapT* h) : heap(h) { acquire(heap); }
    ~LockGuard() { release(heap); }
    HeapT* heap;
  };

  static void initLock(HeapT* heap) {
    if constexpr (kLocked) {
      std::atomic_thread_fence(std::memory_order_seq_cst);
      std::atomic_ref<uint32_t>(heap->lock).store(0, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
  }
  static void acquire(HeapT* heap) {
    if constexpr (kLocked) {
      std::atomic_ref<uint32_t> word(heap->lock);
      uint32_t expected = 0;
      while (!word.compare_exchange_weak(expected, 1, std::memory_order_seq_cst)) expected = 0;
    }
  }
  static void release(HeapT* heap) {
    if constexpr (kLocked) {
      std::atomic_ref<uint32_t> word(heap->lock);
      uint32_t expected = 1;
      while (!word.compare_exchange_weak(expected, 0, std::memory_order_seq_cst)) expected = 1;
    }
  }

  static uintptr_t roundUp(uintptr_t a) {
    return (a + kHeapGranule - 1) & ~uintptr_t{kHeapGranule - 1};
  }
  static uintptr_t roundDown(uintptr_t a) {
    return a & ~uintptr_t{kHeapGranule - 1};
  }
  static uint64_t roundUp64(uint64_t a) {
    return (a + kHeapGranule - 1) & ~uint64_t{kHeapGranule - 1};
  }

  static uint8_t* address(const HeapT* heap, uint32_t link) {
    return link == 0 ? nullptr : heap->start + (link - 1);
  }
  static uint32_t offset(const HeapT* heap, const uint8_t* block) {
    return block == nullptr ? 0 : static_cast<uint32_t>(block - heap->start) + 1;
  }
  // A block address is usable when its whole header lies inside the heap on a
  // granule boundary; anything else is a damaged link or a foreign pointer.
  static bool inRange(const HeapT* heap, const uint8_t* block) {
    return heap->start != nullptr && block >= heap->start && block < heap->end &&
           static_cast<size_t>(heap->end - block) >= kHeapHeaderSize &&
           (block - heap->start) % kHeapGranule == 0;
  }
  static bool linkInRange(const HeapT* heap, uint32_t link) {
    if (link == 0) return true;
    const size_t usable = static_cast<size_t>(heap->end - heap->start);
    return link - 1 < usable && inRange(heap, address(heap, link));
  }
  static bool isAllocated(const HeapBlockHeader& h) {
    return h.prevFree == kHeapGuard && h.nextFree == kHeapGuard;
  }

  static HeapBlockHeader load(const HeapT*, const uint8_t* block) {
    HeapBlockHeader h;
    heapUnpoison(block, sizeof h);
    std::memcpy(&h, block, sizeof h);
    heapPoison(block, sizeof h);
    return h;
  }
  static void store(const HeapT*, uint8_t* block, const HeapBlockHeader& h) {
    heapUnpoison(block, sizeof h);
    std::memcpy(block, &h, sizeof h);
    heapPoison(block, sizeof h);
  }
  static void setPrevBlock(HeapT* heap, uint8_t* block, uint32_t prev) {
    HeapBlockHeader h = load(heap, block);
    h.prevBlock = prev;
    store(heap, block, h);
  }

  static uint64_t blockSize(const HeapT* heap, const uint8_t* block) {
    const uint32_t next = load(heap, block).nextBlock;
    const uint8_t* blockEnd = next != 0 ? address(heap, next) : heap->end;
    return static_cast<uint64_t>(blockEnd - block);
  }

  // Points the free-list neighbours named in `h` at `self` (0 unlinks).
  static void relinkFreeNeighbours(HeapT* heap, const HeapBlockHeader& h, uint32_t self) {
    if (h.prevFree != 0) {
      uint8_t* prev = address(heap, h.prevFree);
      HeapBlockHeader ph = load(heap, prev);
      ph.nextFree = self != 0 ? self : h.nextFree;
      store(heap, prev, ph);
    } else {
      heap->freeList = self != 0 ? address(heap, self) : address(heap, h.nextFree);
    }
    if (h.nextFree != 0) {
      uint8_t* next = address(heap, h.nextFree);
      HeapBlockHeader nh = load(heap, next);
      nh.prevFree = self != 0 ? self : h.prevFree;
      store(heap, next, nh);
    }
  }
  static void unlinkFree(HeapT* heap, const HeapBlockHeader& h) {
    relinkFreeNeighbours(heap, h, 0);
  }

  // Inserts a block (its free words 0) before the first free block above it.
  static void insertFree(HeapT* heap, uint8_t* block) {
    uint8_t* prev = nullptr;
    uint8_t* next = heap->freeList;
    while (next != nullptr && next < block) {
      prev = next;
      next = address(heap, load(heap, next).nextFree);
    }
    HeapBlockHeader h = load(heap, block);
    h.prevFree = offset(heap, prev);
    h.nextFree = offset(heap, next);
    store(heap, block, h);
    relinkFreeNeighbours(heap, h, offset(heap, block));
  }

  static bool isFreeListMember(const HeapT* heap, const uint8_t* block) {
    for (uint8_t* f = heap->freeList; f != nullptr; f = address(heap, load(heap, f).nextFree)) {
      if (f == block) return true;
    }
    return false;
  }

  // A pointer is a live block when its header lies whole inside the heap on a
  // block boundary, carries the guard in both free words, and its physical
  // neighbours point back at it.  The neighbour test catches foreign pointers
  // into payload data that happens to hold the guard, at constant cost.
  static bool isLiveBlock(const HeapT* heap, const uint8_t* block) {
    if (!inRange(heap, block)) return false;
    const HeapBlockHeader h = load(heap, block);
    if (!isAllocated(h)) return false;
    const uint32_t self = offset(heap, block);
    if (h.prevBlock == 0 ? block != heap->start : !linkedBack(heap, h.prevBlock, self, true))
      return false;
    return h.nextBlock == 0 || linkedBack(heap, h.nextBlock, self, false);
  }
  static bool linkedBack(const HeapT* heap, uint32_t link, uint32_t self, bool isPrev) {
    const uint8_t* other = address(heap, link);
    if (!inRange(heap, other)) return false;
    const HeapBlockHeader oh = load(heap, other);
    return (isPrev ? oh.nextBlock : oh.prevBlock) == self;
  }
};

}  // namespace qel
