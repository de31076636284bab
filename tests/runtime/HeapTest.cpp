// The first-fit heap of both copies: worked layouts, splitting and merging,
// refusals that change nothing, a random sequence against a reference model,
// and (engine copy) allocation from several threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "runtime/Environment.h"
#include "runtime/HeapCore.h"

namespace {

using qel::HeapBlockHeader;
using qel::kHeapGranule;
using qel::kHeapGuard;
using qel::kHeapHeaderSize;
using qel::kHeapMinSplit;

// The typed tests reach the heap through the static names of this struct and of CodecCopy, so one
// test body compiles against both sets of C functions. TypeParam is one of the two structs. A name
// added to one must be added to the other with the same signature, or the typed suite stops
// compiling. Core gives the tests direct access to the block headers, which the C functions do not
// hand out.
struct EngineCopy {
  using Heap = qel_kst_tak_Heap;
  using Env = qel_kst_tak_Environment;
  using Core = qel::HeapCore<Heap, true>;
  static QelResult construct(Heap* h, void* b, uint32_t n) {
    return qel_kst_tak_construct_Heap(h, b, n);
  }
  static QelResult destruct(Heap* h) { return qel_kst_tak_destruct_Heap(h); }
  static void* malloc(Heap* h, uint32_t n) { return qel_kst_tak_Heap_malloc(h, n); }
  static QelResult free(Heap* h, void* p) { return qel_kst_tak_Heap_free(h, p); }
  static uint32_t maxUsed(const Heap* h) { return qel_kst_tak_Heap_getMaxUsedSize(h); }
  static int32_t checks(const Heap* h) { return qel_kst_tak_Heap_checks(h); }
  static QelResult constructEnv(Env* e, void* b, uint32_t n) {
    return qel_kst_tak_construct_Environment(e, b, n);
  }
  static QelResult destructEnv(Env* e) { return qel_kst_tak_destruct_Environment(e); }
  static void swapEnv(Env* a, Env* b) { qel_kst_tak_swap_Environment(a, b); }
  static void* mallocAligned(Env* e, uint32_t n, int32_t a) {
    return qel_kst_tak_Env_mallocAlignment(e, n, a);
  }
  static QelResult freeAligned(Env* e, void* p) { return qel_kst_tak_Env_freeAlignment(e, p); }
};

struct CodecCopy {
  using Heap = qel_Heap;
  using Env = qel_Environment;
  using Core = qel::HeapCore<Heap, false>;
  static QelResult construct(Heap* h, void* b, uint32_t n) { return qel_construct_Heap(h, b, n); }
  static QelResult destruct(Heap* h) { return qel_destruct_Heap(h); }
  static void* malloc(Heap* h, uint32_t n) { return qel_Heap_malloc(h, n); }
  static QelResult free(Heap* h, void* p) { return qel_Heap_free(h, p); }
  static uint32_t maxUsed(const Heap* h) { return qel_Heap_getMaxUsedSize(h); }
  static int32_t checks(const Heap* h) { return qel_Heap_checks(h); }
  static QelResult constructEnv(Env* e, void* b, uint32_t n) {
    return qel_construct_Environment(e, b, n);
  }
  static QelResult destructEnv(Env* e) { return qel_destruct_Environment(e); }
  static void swapEnv(Env* a, Env* b) { qel_swap_Environment(a, b); }
  static void* mallocAligned(Env* e, uint32_t n, int32_t a) {
    return qel_Env_mallocAlignment(e, n, a);
  }
  static QelResult freeAligned(Env* e, void* p) { return qel_Env_freeAlignment(e, p); }
};

// Adds one less than the granule and clears the low bits, which works because the granule is a
// power of two. With a granule of 4, 10 becomes 13 and then 12; 0 and exact multiples stay as they
// are. The sum is 32 bits wide, so this is for small sizes.
constexpr uint32_t roundUp(uint32_t n) {
  return (n + kHeapGranule - 1) & ~(kHeapGranule - 1);
}
// The bytes a block takes from the buffer for a payload of n: the header plus the rounded payload.
// With a 16-byte header and a granule of 4, 10 bytes need 16 + 12 = 28.
constexpr uint32_t needFor(uint32_t n) {
  return kHeapHeaderSize + roundUp(n);
}

// A buffer with guard bytes on both sides, aligned to 16 plus `skew`.
class GuardedBuffer {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kFill = 0xA5;
  // The 32 spare bytes pay for the alignment step, at most 15, and for the skew, so the guard
  // behind the data keeps at least its 64 bytes as long as the skew is 17 or less. The usable area
  // starts out filled with 0xA5 as well, so a heap that expected zeroed memory would fail here.
  GuardedBuffer(size_t size, size_t skew = 0) : storage_(size + 2 * kGuard + 32, kFill) {
    uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data()) + kGuard;
    base = (base + 15) & ~uintptr_t{15};
    data_ = reinterpret_cast<uint8_t*>(base + skew);
    size_ = size;
  }
  uint8_t* data() const { return data_; }
  uint32_t size() const { return static_cast<uint32_t>(size_); }
  // Scans from the first byte of the storage up to the data and from the end of the data to the
  // end of the storage. The bytes skipped by alignment and skew are therefore checked along with
  // the guards.
  bool guardsIntact() const {
    for (uint8_t* p = storage_.data(); p < data_; ++p)
      if (*p != kFill) return false;
    for (const uint8_t* p = data_ + size_; p < storage_.data() + storage_.size(); ++p)
      if (*p != kFill) return false;
    return true;
  }

 private:
  // Mutable because guardsIntact is const but walks the front guard through a non-const pointer.
  mutable std::vector<uint8_t> storage_;
  uint8_t* data_;
  size_t size_;
};

// The block chain as (offset from start, size, allocated) triples.
struct Segment {
  // The offset is that of the block's header, not of its payload, and the size includes the
  // header. The defaulted comparison lets a test check a whole layout with one vector comparison.
  uint32_t offset, size;
  bool allocated;
  bool operator==(const Segment&) const = default;
};

// Follows the nextBlock links from the first header to the last, in address order. The walk ends
// at a zero link and nowhere else, so it needs an intact chain. It takes no lock, so no other
// thread may be using the heap meanwhile.
template <class Copy>
std::vector<Segment> layout(const typename Copy::Heap& heap) {
  std::vector<Segment> out;
  // A heap over a null buffer has no blocks, and its layout is the empty vector.
  if (heap.start == nullptr) return out;
  for (const uint8_t* b = heap.start;;) {
    const HeapBlockHeader h = Copy::Core::header(&heap, b);
    // Links hold the offset from the start plus one, so that zero can mean "no next block"
    // although offset 0 is a real position. A link of 29 leads to the header at offset 28; the
    // last block reaches to heap.end.
    const uint8_t* next = h.nextBlock ? heap.start + h.nextBlock - 1 : heap.end;
    // There is no separate flag for a live block: it is one whose two free-list links both hold
    // the guard value.
    out.push_back({static_cast<uint32_t>(b - heap.start), static_cast<uint32_t>(next - b),
                   h.prevFree == kHeapGuard && h.nextFree == kHeapGuard});
    if (h.nextBlock == 0) return out;
    b = next;
  }
}

// Holds the heap record while the buffer stays a local of each test, since its size and skew
// differ. The record is value-initialised because TearDown destructs it whether or not the test
// has built it. Tests that loop over several buffers destruct the heap at the end of each round,
// before that round's buffer goes out of scope.
template <class Copy>
class HeapTest : public ::testing::Test {
 protected:
  using Heap = typename Copy::Heap;
  void build(GuardedBuffer& buf) { Copy::construct(&heap_, buf.data(), buf.size()); }
  void TearDown() override { Copy::destruct(&heap_); }
  Heap heap_{};
};

using Copies = ::testing::Types<EngineCopy, CodecCopy>;
TYPED_TEST_SUITE(HeapTest, Copies);

TYPED_TEST(HeapTest, FirstAllocationLayout) {
  GuardedBuffer buf(1000);
  this->build(buf);
  auto& heap = this->heap_;
  EXPECT_EQ(TypeParam::maxUsed(&heap), 0u);
  EXPECT_EQ(TypeParam::checks(&heap), 1);

  void* p = TypeParam::malloc(&heap, 10);
  // First fit on a fresh heap cuts from the front, so the payload begins one header behind the
  // start.
  EXPECT_EQ(p, heap.start + kHeapHeaderSize);
  EXPECT_EQ(heap.freeList, heap.start + needFor(10));  // 28 on the 32-bit target
  // The mark is the offset at which the highest block handed out so far ends, header included.
  EXPECT_EQ(TypeParam::maxUsed(&heap), needFor(10));
  if (kHeapGranule == 4) {
    EXPECT_EQ(heap.freeList - heap.start, 28);
    EXPECT_EQ(TypeParam::maxUsed(&heap), 28u);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHeapGranule, 0u);
  EXPECT_EQ(TypeParam::checks(&heap), 1);
  EXPECT_EQ(TypeParam::free(&heap, p), QEL_OK);
  // The free joins the 10-byte request's block with the free rest behind it, leaving one block
  // over all 1000 bytes.
  EXPECT_EQ(layout<TypeParam>(heap), (std::vector<Segment>{{0, 1000, false}}));
  EXPECT_EQ(TypeParam::maxUsed(&heap), needFor(10)) << "the high-water mark never drops";
  EXPECT_TRUE(buf.guardsIntact());
}

TYPED_TEST(HeapTest, SplitsOnlyRemaindersThatHoldAHeaderAndAGranule) {
  // A first block of exactly `hole` bytes is freed between two live blocks;
  // a request is then fitted into it with a remainder of one granule less than
  // the split threshold (taken whole) or exactly the threshold (split).
  for (uint32_t remainder : {kHeapMinSplit - kHeapGranule, kHeapMinSplit}) {
    GuardedBuffer buf(1024);
    this->build(buf);
    auto& heap = this->heap_;
    const uint32_t hole = 96;
    void* a = TypeParam::malloc(&heap, hole - kHeapHeaderSize);
    // Without this live block the freed hole would merge with the free tail, and the next request
    // would be cut from one large block instead of being fitted into 96 bytes.
    void* guard = TypeParam::malloc(&heap, 8);
    ASSERT_EQ(TypeParam::free(&heap, a), QEL_OK);
    // The header is subtracted as well, so that the block needs exactly hole - remainder bytes. A
    // remainder of 16 gives a request of 96 - 16 - 16 = 64, which takes 80 of the 96 bytes and
    // leaves 16.
    void* b = TypeParam::malloc(&heap, hole - remainder - kHeapHeaderSize);
    EXPECT_EQ(b, a);
    auto segs = layout<TypeParam>(heap);
    if (remainder < kHeapMinSplit) {
      // The whole hole belongs to the block, although the caller asked for less. The surplus comes
      // back when the block is freed.
      EXPECT_EQ(segs[0], (Segment{0, hole, true})) << "remainder " << remainder;
    } else {
      EXPECT_EQ(segs[0], (Segment{0, hole - remainder, true}));
      // The request gets the front of the hole, and the rest becomes a free block directly behind
      // it.
      EXPECT_EQ(segs[1], (Segment{hole - remainder, remainder, false}));
      EXPECT_EQ(heap.freeList, heap.start + hole - remainder)
          << "the remainder is first in the list";
    }
    EXPECT_EQ(TypeParam::checks(&heap), 1);
    EXPECT_EQ(TypeParam::free(&heap, b), QEL_OK);
    EXPECT_EQ(TypeParam::free(&heap, guard), QEL_OK);
    EXPECT_EQ(layout<TypeParam>(heap), (std::vector<Segment>{{0, 1024, false}}));
    TypeParam::destruct(&heap);
  }
}

TYPED_TEST(HeapTest, AdjacentFreesMergeInEitherOrder) {
  for (bool forward : {true, false}) {
    GuardedBuffer buf(512);
    this->build(buf);
    auto& heap = this->heap_;
    void* a = TypeParam::malloc(&heap, 40);
    void* b = TypeParam::malloc(&heap, 40);
    void* c = TypeParam::malloc(&heap, 40);
    // Going forward, b finds its free neighbour in front of it; going backward, a finds it behind.
    // Both merge directions are covered this way.
    ASSERT_EQ(TypeParam::free(&heap, forward ? a : b), QEL_OK);
    ASSERT_EQ(TypeParam::free(&heap, forward ? b : a), QEL_OK);
    auto segs = layout<TypeParam>(heap);
    // The merged block, the live c and the free tail. c is what keeps the first from joining the
    // last.
    ASSERT_EQ(segs.size(), 3u);
    // Two headers and two payloads become one block: with a granule of 4, 2 * (16 + 40) = 112
    // bytes.
    EXPECT_EQ(segs[0], (Segment{0, 2 * needFor(40), false}));
    EXPECT_EQ(heap.freeList, heap.start);
    // c has a free block on both sides, so this one free has to join three blocks.
    ASSERT_EQ(TypeParam::free(&heap, c), QEL_OK);
    EXPECT_EQ(layout<TypeParam>(heap), (std::vector<Segment>{{0, 512, false}}));
    // With a single free block left there is no next block and no neighbour in the free list, so
    // the three links must be zero. A stale link from the merged blocks would show up here.
    const HeapBlockHeader h = TypeParam::Core::header(&heap, heap.start);
    EXPECT_EQ(h.nextBlock, 0u);
    EXPECT_EQ(h.prevFree, 0u);
    EXPECT_EQ(h.nextFree, 0u);
    TypeParam::destruct(&heap);
  }
}

// The usable range starts at the first granule boundary in the buffer and ends at the last one.
// With a granule of 4, a skew of 1 and 200 bytes, 3 bytes are lost in front and 1 behind, which
// leaves 196.
TYPED_TEST(HeapTest, UnalignedBufferLosesEdges) {
  for (uint32_t skew = 0; skew < kHeapGranule; ++skew) {
    for (uint32_t tail = 0; tail < kHeapGranule; ++tail) {
      GuardedBuffer buf(200 + tail, skew);
      this->build(buf);
      auto& heap = this->heap_;
      const uintptr_t first = reinterpret_cast<uintptr_t>(buf.data());
      EXPECT_EQ(reinterpret_cast<uintptr_t>(heap.start),
                (first + kHeapGranule - 1) & ~uintptr_t{kHeapGranule - 1});
      EXPECT_EQ(reinterpret_cast<uintptr_t>(heap.end),
                (first + buf.size()) & ~uintptr_t{kHeapGranule - 1});
      EXPECT_NE(TypeParam::malloc(&heap, 8), nullptr);
      EXPECT_TRUE(buf.guardsIntact());
      TypeParam::destruct(&heap);
    }
  }
}

TYPED_TEST(HeapTest, BuffersTooSmallForOneBlockHandOutNothing) {
  // The range goes a granule past the split threshold, because a skewed buffer of that size can
  // still fall short once its edges are cut off.
  for (uint32_t size = 0; size < kHeapMinSplit + kHeapGranule; ++size) {
    for (uint32_t skew = 0; skew < kHeapGranule; ++skew) {
      GuardedBuffer buf(size, skew);
      this->build(buf);
      auto& heap = this->heap_;
      const uintptr_t first = reinterpret_cast<uintptr_t>(buf.data());
      const uintptr_t usable = ((first + size) & ~uintptr_t{kHeapGranule - 1}) -
                               ((first + kHeapGranule - 1) & ~uintptr_t{kHeapGranule - 1});
      void* p = TypeParam::malloc(&heap, 1);
      // The first condition is needed because the subtraction above is unsigned: a buffer smaller
      // than a granule can have its rounded end below its rounded start, and usable then wraps to
      // a huge number. From one granule upwards the difference cannot be negative.
      if (size < kHeapGranule || usable < kHeapMinSplit) {
        EXPECT_EQ(p, nullptr) << size << " bytes at skew " << skew;
      }
      EXPECT_EQ(TypeParam::checks(&heap), 1);
      // p is null in the refused cases, and freeing null answers QEL_OK, so no branch is needed.
      EXPECT_EQ(TypeParam::free(&heap, p), QEL_OK);
      EXPECT_TRUE(buf.guardsIntact()) << size << " bytes at skew " << skew;
      TypeParam::destruct(&heap);
    }
  }
}

TYPED_TEST(HeapTest, NullBufferAndZeroRequests) {
  auto& heap = this->heap_;
  // The size is ignored when there is no buffer: the heap counts as empty, answers requests with
  // null and still passes its own check.
  TypeParam::construct(&heap, nullptr, 4096);
  EXPECT_EQ(heap.start, nullptr);
  EXPECT_EQ(TypeParam::malloc(&heap, 16), nullptr);
  EXPECT_EQ(TypeParam::checks(&heap), 1);
  EXPECT_EQ(TypeParam::maxUsed(&heap), 0u);

  GuardedBuffer buf(256);
  this->build(buf);
  // A zero-sized request yields null even though there is room, and it leaves the high-water mark
  // where it was.
  EXPECT_EQ(TypeParam::malloc(&heap, 0), nullptr);
  EXPECT_EQ(TypeParam::maxUsed(&heap), 0u);
  EXPECT_EQ(TypeParam::free(&heap, nullptr), QEL_OK);
}

TYPED_TEST(HeapTest, RequestsTooLargeFailWithoutWrapping) {
  GuardedBuffer buf(4096);
  this->build(buf);
  auto& heap = this->heap_;
  const auto before = layout<TypeParam>(heap);
  // Rounding up or adding the header would carry the first three past 32 bits. 0xFFFFFFF0 + 16 is
  // 0, for instance, which would look like a tiny request that fits. The last one is only just too
  // large: with a granule of 4, 4081 rounds to 4084 and needs 4100 bytes.
  for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFEDu, 0x80000000u, 4096u - 15u}) {
    EXPECT_EQ(TypeParam::malloc(&heap, size), nullptr) << size;
  }
  EXPECT_EQ(layout<TypeParam>(heap), before);
  EXPECT_EQ(TypeParam::maxUsed(&heap), 0u);
  // The largest request that fits takes the whole buffer.
  void* p = TypeParam::malloc(&heap, 4096 - kHeapHeaderSize);
  EXPECT_NE(p, nullptr);
  // 4080 bytes plus the header are exactly 4096, so nothing is left over and the free list is
  // empty.
  EXPECT_EQ(heap.freeList, nullptr);
  EXPECT_EQ(TypeParam::malloc(&heap, 1), nullptr);
  EXPECT_EQ(TypeParam::free(&heap, p), QEL_OK);
}

TYPED_TEST(HeapTest, RefusedFreesChangeNothing) {
  GuardedBuffer buf(1024);
  this->build(buf);
  auto& heap = this->heap_;
  auto* a = static_cast<uint8_t*>(TypeParam::malloc(&heap, 64));
  auto* b = static_cast<uint8_t*>(TypeParam::malloc(&heap, 64));
  // Payload bytes that look like a live header (guards and plausible links)
  // must not make an interior pointer acceptable.
  uint32_t fake[4] = {kHeapGuard, kHeapGuard, 1, 1};
  // The four words fill b + 16 to b + 31, so the pointer b + 32 tried below has them exactly where
  // its header would be.
  std::memcpy(b + 16, fake, sizeof fake);
  // Freed before the snapshots are taken, so that a can serve as the double free while b keeps its
  // block from merging with the tail.
  ASSERT_EQ(TypeParam::free(&heap, a), QEL_OK);
  const auto before = layout<TypeParam>(heap);
  const typename TypeParam::Heap record = heap;
  int local = 0;
  void* foreign[] = {a,  // double free
                     &local,
                     b + 32,  // interior of a live block with a fake header in front
                     b + 1,
                     heap.start,  // the first header itself
                     heap.end,   heap.end - 4};
  for (void* p : foreign) {
    EXPECT_EQ(TypeParam::free(&heap, p), QEL_ERROR_GENERAL) << p;
    EXPECT_EQ(layout<TypeParam>(heap), before);
    // The layout does not show the free-list head or the high-water mark, so the heap record
    // itself is compared too.
    EXPECT_EQ(std::memcmp(&record, &heap, sizeof heap), 0);
  }
  EXPECT_EQ(TypeParam::checks(&heap), 1);
  // The live block must still be recognised after the refused calls, and freeing it joins
  // everything back together.
  EXPECT_EQ(TypeParam::free(&heap, b), QEL_OK);
  EXPECT_EQ(layout<TypeParam>(heap), (std::vector<Segment>{{0, 1024, false}}));
}

TYPED_TEST(HeapTest, ChecksFindADamagedGuard) {
  GuardedBuffer buf(512);
  this->build(buf);
  auto& heap = this->heap_;
  EXPECT_EQ(TypeParam::checks(&heap), 1);
  auto* p = static_cast<uint8_t*>(TypeParam::malloc(&heap, 32));
  TypeParam::malloc(&heap, 32);
  EXPECT_EQ(TypeParam::checks(&heap), 1);
  uint8_t* header = p - kHeapHeaderSize;
  // Builds with poisoning report a direct access to a header, so the test opens it for its own
  // write and closes it again afterwards.
  qel::heapUnpoison(header, kHeapHeaderSize);
  header[4] ^= 0xFF;  // the guard in nextFree
  qel::heapPoison(header, kHeapHeaderSize);
  EXPECT_EQ(TypeParam::checks(&heap), 0);
  // With one of its two guards gone the block no longer passes as live, and free refuses it rather
  // than linking it into the free list.
  EXPECT_EQ(TypeParam::free(&heap, p), QEL_ERROR_GENERAL);
}

// Reference model: the same first-fit policy over a list of segments.
class ModelHeap {
 public:
  // Segments stay in address order and no two free ones are adjacent. The single free segment at
  // the start satisfies both rules, and malloc and free keep them.
  explicit ModelHeap(uint32_t size) : segs_{{0, size, false}} {}
  // Returns the offset of the block's header, or -1 if nothing fits. The result is 64 bits wide so
  // that -1 cannot be mistaken for an offset.
  int64_t malloc(uint32_t size) {
    // Computed in 64 bits so that a huge size stays huge instead of wrapping to a small need.
    const uint64_t need =
        kHeapHeaderSize + ((uint64_t{size} + kHeapGranule - 1) & ~uint64_t{kHeapGranule - 1});
    for (size_t i = 0; i < segs_.size(); ++i) {
      Segment& s = segs_[i];
      if (s.allocated || s.size < need) continue;
      if (s.size - need >= kHeapMinSplit) {
        Segment rest{s.offset + static_cast<uint32_t>(need), s.size - static_cast<uint32_t>(need),
                     false};
        s.size = static_cast<uint32_t>(need);
        // The insertion may move the vector's storage and leave s dangling, which is why the lines
        // below index segs_ again.
        segs_.insert(segs_.begin() + i + 1, rest);
      }
      segs_[i].allocated = true;
      return segs_[i].offset;
    }
    return -1;
  }
  // The offset must be one that malloc returned and that has not been freed since, because the
  // search has no end check.
  void free(uint32_t offset) {
    size_t i = 0;
    while (segs_[i].offset != offset) ++i;
    segs_[i].allocated = false;
    // The block behind is absorbed first, which leaves i valid. The block in front then takes over
    // whatever i has become, so a free between two free blocks ends as one segment.
    if (i + 1 < segs_.size() && !segs_[i + 1].allocated) {
      segs_[i].size += segs_[i + 1].size;
      segs_.erase(segs_.begin() + i + 1);
    }
    if (i > 0 && !segs_[i - 1].allocated) {
      segs_[i - 1].size += segs_[i].size;
      segs_.erase(segs_.begin() + i);
    }
  }
  const std::vector<Segment>& segments() const { return segs_; }

 private:
  std::vector<Segment> segs_;
};

// After each step the real heap must agree with the model in its returned address, its complete
// layout and its high-water mark. The fixed seed makes a failing step number repeatable.
TYPED_TEST(HeapTest, RandomSequenceFollowsTheReferenceModel) {
  constexpr uint32_t kSize = 16384;
  GuardedBuffer buf(kSize);
  this->build(buf);
  auto& heap = this->heap_;
  ModelHeap model(kSize);
  struct Live {
    uint8_t* p;
    uint32_t size;
    uint8_t tag;
  };
  std::vector<Live> live;
  std::mt19937 rng(1234);
  uint32_t highWater = 0;
  for (int step = 0; step < 4000; ++step) {
    // Slightly more allocations than frees, so the buffer fills up and requests that do not fit
    // occur too.
    const bool doMalloc = live.empty() || rng() % 100 < 55;
    if (doMalloc) {
      // A quarter of the requests are up to 2000 bytes, the rest up to 64. The mixture leaves
      // holes of uneven size that later requests have to search through.
      const uint32_t size = rng() % 4 == 0 ? rng() % 2000 + 1 : rng() % 64 + 1;
      auto* p = static_cast<uint8_t*>(TypeParam::malloc(&heap, size));
      const int64_t expected = model.malloc(size);
      if (expected < 0) {
        ASSERT_EQ(p, nullptr) << "step " << step;
      } else {
        ASSERT_EQ(p, heap.start + expected + kHeapHeaderSize) << "step " << step;
        const uint8_t tag = static_cast<uint8_t>(step);
        std::memset(p, tag, size);
        live.push_back({p, size, tag});
        // The end of the block is read from the model because a block taken whole is larger than
        // its request, and the mark includes that surplus.
        for (const Segment& s : model.segments())
          if (s.offset == expected) highWater = std::max(highWater, s.offset + s.size);
      }
    } else {
      const size_t i = rng() % live.size();
      // Checked before the free: a block that overlapped this one, or a header written into it,
      // would have changed the tag bytes.
      for (uint32_t k = 0; k < live[i].size; ++k) ASSERT_EQ(live[i].p[k], live[i].tag);
      ASSERT_EQ(TypeParam::free(&heap, live[i].p), QEL_OK);
      model.free(static_cast<uint32_t>(live[i].p - kHeapHeaderSize - heap.start));
      live.erase(live.begin() + i);
    }
    ASSERT_EQ(TypeParam::checks(&heap), 1) << "step " << step;
    ASSERT_EQ(layout<TypeParam>(heap), model.segments()) << "step " << step;
    ASSERT_EQ(TypeParam::maxUsed(&heap), highWater);
  }
  for (const Live& l : live) ASSERT_EQ(TypeParam::free(&heap, l.p), QEL_OK);
  EXPECT_EQ(layout<TypeParam>(heap), (std::vector<Segment>{{0, kSize, false}}));
  EXPECT_TRUE(buf.guardsIntact());
}

TYPED_TEST(HeapTest, AlignedAllocation) {
  GuardedBuffer buf(4096);
  typename TypeParam::Env env;
  TypeParam::constructEnv(&env, buf.data(), buf.size());
  struct Case {
    int32_t align;
    uint32_t effective;
  };
  // Requested alignments below 4 count as 4, and the others go up to the next power of two: 5
  // gives 8, 24 gives 32 and 100 gives 128.
  for (Case c : {Case{-7, 4}, Case{0, 4}, Case{3, 4}, Case{4, 4}, Case{5, 8}, Case{8, 8},
                 Case{9, 16}, Case{16, 16}, Case{24, 32}, Case{32, 32}, Case{100, 128}}) {
    const uint32_t before = TypeParam::maxUsed(&env.heap);
    ASSERT_EQ(before, 0u);
    void* p = TypeParam::mallocAligned(&env, 100, c.align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.effective, 0u) << c.align;
    // The heap was asked for size + a + 4 bytes.
    EXPECT_EQ(TypeParam::maxUsed(&env.heap), needFor(100 + c.effective + 4)) << c.align;
    // 100 + 16 + 4 = 120 is already a multiple of 4, and the block's header adds 16.
    if (c.align == 16 && kHeapGranule == 4) {
      EXPECT_EQ(TypeParam::maxUsed(&env.heap), 16u + 120u);
    }
    std::memset(p, 0x5A, 100);
    EXPECT_EQ(TypeParam::freeAligned(&env, p), QEL_OK);
    EXPECT_EQ(layout<TypeParam>(env.heap), (std::vector<Segment>{{0, 4096, false}}));
    // The high-water mark does not drop when a block is freed, so the next case needs a newly
    // constructed environment to measure from 0.
    TypeParam::destructEnv(&env);
    TypeParam::constructEnv(&env, buf.data(), buf.size());
  }
  // The added alignment and 4 bytes would wrap: 0xFFFFFFF5 + 16 + 4 is 9 in 32 bits, which the
  // heap could serve.
  EXPECT_EQ(TypeParam::mallocAligned(&env, 0xFFFFFFFFu - 10, 16), nullptr);
  EXPECT_EQ(TypeParam::mallocAligned(&env, 0xFFFFFFFFu, 4), nullptr);
  EXPECT_EQ(TypeParam::maxUsed(&env.heap), 0u);
  EXPECT_EQ(TypeParam::freeAligned(&env, nullptr), QEL_OK);
  TypeParam::destructEnv(&env);
  EXPECT_TRUE(buf.guardsIntact());
}

// The calling order of a public API: an Environment on the stack over the
// caller's buffer, the API object allocated from it, the live Environment
// swapped into the object, and at the end copied back to free the object.
TYPED_TEST(HeapTest, EnvironmentMovesIntoTheObjectItManages) {
  using Env = typename TypeParam::Env;
  struct ApiObject {
    Env env;
    int payload[8];
  };
  GuardedBuffer buf(2048);
  Env stackEnv;
  TypeParam::constructEnv(&stackEnv, buf.data(), buf.size());
  // The object lives in the very buffer that its own environment is about to manage.
  auto* object = static_cast<ApiObject*>(TypeParam::malloc(&stackEnv.heap, sizeof(ApiObject)));
  ASSERT_NE(object, nullptr);
  std::memset(object, 0, sizeof *object);
  // The object's environment must be constructed before the swap, because the swap passes its
  // contents to stackEnv. Built over a null buffer, it leaves stackEnv with an empty heap.
  TypeParam::constructEnv(&object->env, nullptr, 0);
  TypeParam::swapEnv(&stackEnv, &object->env);
  EXPECT_EQ(stackEnv.heap.start, nullptr);
  void* part = TypeParam::malloc(&object->env.heap, 100);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(TypeParam::free(&object->env.heap, part), QEL_OK);

  // The copy has to be made before the free. The free updates the heap record it is given, and
  // object->env lies inside the block being released.
  Env finalEnv = object->env;
  EXPECT_EQ(TypeParam::free(&finalEnv.heap, object), QEL_OK);
  EXPECT_EQ(layout<TypeParam>(finalEnv.heap), (std::vector<Segment>{{0, 2048, false}}));
  TypeParam::destructEnv(&finalEnv);
  EXPECT_TRUE(buf.guardsIntact());
}

TEST(EngineHeap, ConcurrentAllocationStaysConsistent) {
  constexpr uint32_t kSize = 1 << 20;
  GuardedBuffer buf(kSize);
  qel_kst_tak_Heap heap;
  qel_kst_tak_construct_Heap(&heap, buf.data(), buf.size());
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Each thread writes its own element, and the main thread reads them after the joins, so the
  // counters need no lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<std::pair<uint8_t*, uint32_t>> mine;
      for (int i = 0; i < 20000; ++i) {
        // A thread holds at most 32 blocks, so all eight together need at most about 8 * 32 * 272
        // = 69632 bytes of the 1 MiB.
        if (mine.size() < 32 && (mine.empty() || rng() % 2)) {
          const uint32_t size = rng() % 256 + 1;
          auto* p = static_cast<uint8_t*>(qel_kst_tak_Heap_malloc(&heap, size));
          if (p == nullptr) continue;
          // Each thread fills its blocks with its own number, so memory handed to two threads at
          // once shows up as foreign bytes when one of them checks before freeing.
          std::memset(p, t + 1, size);
          mine.push_back({p, size});
        } else {
          const size_t k = rng() % mine.size();
          for (uint32_t j = 0; j < mine[k].second; ++j) failures[t] += mine[k].first[j] != t + 1;
          failures[t] += qel_kst_tak_Heap_free(&heap, mine[k].first) != QEL_OK;
          mine.erase(mine.begin() + k);
        }
      }
      for (auto& m : mine) failures[t] += qel_kst_tak_Heap_free(&heap, m.first) != QEL_OK;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(qel_kst_tak_Heap_checks(&heap), 1);
  EXPECT_EQ(layout<EngineCopy>(heap), (std::vector<Segment>{{0, kSize, false}}));
  // Every call must have released the lock word on its way out.
  EXPECT_EQ(heap.lock, 0u);
  qel_kst_tak_destruct_Heap(&heap);
}

#ifdef QEL_HEAP_POISON_ACTIVE
TEST(HeapPoisonDeathTest, WritePastAPayloadIsReported) {
  GuardedBuffer buf(1024);
  qel_kst_tak_Heap heap;
  qel_kst_tak_construct_Heap(&heap, buf.data(), buf.size());
  // Volatile keeps the compiler from dropping stores whose result is never read; the death checks
  // depend on them being carried out.
  auto* p = static_cast<volatile uint8_t*>(qel_kst_tak_Heap_malloc(&heap, 24));
  qel_kst_tak_Heap_malloc(&heap, 24);
  // The second allocation puts its header right behind the 24 payload bytes, so offset 32 falls
  // inside that header. The store runs in a child process, which leaves this process's heap as it
  // was.
  EXPECT_DEATH(p[24 + 8] = 1, "use-after-poison");
  auto* q = static_cast<volatile uint8_t*>(qel_kst_tak_Heap_malloc(&heap, 24));
  qel_kst_tak_Heap_free(&heap, const_cast<uint8_t*>(q));
  // Once freed, the payload is poisoned like a header, so even its first byte may not be written.
  EXPECT_DEATH(q[0] = 1, "use-after-poison");
  qel_kst_tak_destruct_Heap(&heap);
}
#endif

}  // namespace
