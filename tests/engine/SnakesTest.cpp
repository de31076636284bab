// The active contour: ring structure, accessors, removal, buffer size and the
// greedy step's energy rules.
#include <gtest/gtest.h>

#include <vector>

#include "ComposeTestSupport.h"
#include "engine/Snakes.h"

using composetest::TestHeap;

namespace {

struct Contour {
  explicit Contour(qel_kst_tak_Heap* heap, int32_t n) {
    qel_kst_tak_construct_Snakes(&s, heap);
    code = qel_kst_tak_Snakes_init(&s, n);
  }
  ~Contour() { qel_kst_tak_destruct_Snakes(&s); }
  qel_kst_tak_Snakes s{};
  QelResult code = 0;
};

TEST(Snakes, InitMakesClosedRingAtMinusOne) {
  TestHeap heap(1 << 16);
  const uint32_t before = heap.largestFree();
  {
    Contour c(heap.get(), 60);
    ASSERT_EQ(c.code, 0u);
    EXPECT_EQ(c.s.n, 60);
    const qel_kst_tak_SnakesPoint* p = c.s.index[0];
    for (int32_t k = 0; k < 60; ++k) {
      EXPECT_EQ(p->index, k);
      EXPECT_EQ(p->x, -1);
      EXPECT_EQ(p->y, -1);
      EXPECT_EQ(c.s.index[k], p);
      p = p->next;
    }
    EXPECT_EQ(p, c.s.index[0]);
  }
  EXPECT_EQ(heap.largestFree(), before);
}

TEST(Snakes, NeighbourGettersWrap) {
  TestHeap heap(1 << 16);
  Contour c(heap.get(), 7);
  for (int32_t k = 0; k < 7; ++k) qel_kst_tak_Snakes_inputXY(&c.s, k, 10 * k, 10 * k + 1);
  struct Case {
    int32_t i, expected;
    QelResult (*get)(const qel_kst_tak_Snakes*, int32_t, int32_t*, int32_t*);
  } cases[] = {
      {0, 6, qel_kst_tak_Snakes_getPrevXY},     {3, 2, qel_kst_tak_Snakes_getPrevXY},
      {6, 0, qel_kst_tak_Snakes_getNextXY},     {2, 3, qel_kst_tak_Snakes_getNextXY},
      {1, 6, qel_kst_tak_Snakes_getPrevPrevXY}, {0, 5, qel_kst_tak_Snakes_getPrevPrevXY},
      {5, 0, qel_kst_tak_Snakes_getNextNextXY}, {6, 1, qel_kst_tak_Snakes_getNextNextXY},
      {4, 4, qel_kst_tak_Snakes_getXY},
  };
  for (const Case& cs : cases) {
    int32_t x = -7, y = -7;
    EXPECT_EQ(cs.get(&c.s, cs.i, &x, &y), 0u);
    EXPECT_EQ(x, 10 * cs.expected) << cs.i;
    EXPECT_EQ(y, 10 * cs.expected + 1) << cs.i;
  }
  int32_t x = 0, y = 0;
  EXPECT_EQ(qel_kst_tak_Snakes_getNthPrevXY(&c.s, 2, &x, &y, 5), 0u);
  EXPECT_EQ(x, 40);
  EXPECT_EQ(qel_kst_tak_Snakes_getNthNextXY(&c.s, 4, &x, &y, 5), 0u);
  EXPECT_EQ(x, 20);
  // Out of range indices refuse and write nothing.
  x = 99;
  EXPECT_EQ(qel_kst_tak_Snakes_getXY(&c.s, 7, &x, &y), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Snakes_getPrevXY(&c.s, -1, &x, &y), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Snakes_getNthNextXY(&c.s, 0, &x, &y, 8), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Snakes_inputXY(&c.s, 7, 1, 1), QEL_ERROR_PARAM);
  EXPECT_EQ(x, 99);
}

TEST(Snakes, RemoveRenumbersAndKeepsRing) {
  TestHeap heap(1 << 16);
  const uint32_t before = heap.largestFree();
  {
    Contour c(heap.get(), 4);
    for (int32_t k = 0; k < 4; ++k) qel_kst_tak_Snakes_inputXY(&c.s, k, k, 0);
    ASSERT_EQ(qel_kst_tak_Snakes_remove(&c.s, 0), 0u);  // former point 1 becomes point 0
    ASSERT_EQ(c.s.n, 3);
    for (int32_t k = 0; k < 3; ++k) {
      EXPECT_EQ(c.s.index[k]->index, k);
      EXPECT_EQ(c.s.index[k]->x, k + 1);
      EXPECT_EQ(c.s.index[k]->next, c.s.index[(k + 1) % 3]);
    }
    ASSERT_EQ(qel_kst_tak_Snakes_remove(&c.s, 2), 0u);  // the last: nothing renumbered
    EXPECT_EQ(c.s.index[0]->x, 1);
    EXPECT_EQ(c.s.index[1]->next, c.s.index[0]);
    EXPECT_EQ(qel_kst_tak_Snakes_remove(&c.s, 5), QEL_ERROR_PARAM);
    ASSERT_EQ(qel_kst_tak_Snakes_remove(&c.s, 1), 0u);
    EXPECT_EQ(c.s.index[0]->next, c.s.index[0]);
    EXPECT_EQ(qel_kst_tak_Snakes_remove(&c.s, 0), QEL_ERROR_GENERAL);
    EXPECT_EQ(c.s.n, 1);
  }
  EXPECT_EQ(heap.largestFree(), before);
}

// The reported size covers what init and one greedy step take, exactly.
TEST(Snakes, BufferSizeCoversInitAndStep) {
  EXPECT_EQ(qel_kst_tak_Snakes_getBufferSize(-1), -1);
  EXPECT_EQ(qel_kst_tak_Snakes_getBufferSize(0), 0);
  for (int32_t n : {1, 3, 60}) {
    const int32_t size = qel_kst_tak_Snakes_getBufferSize(n);
    TestHeap heap(uint32_t(size) + 64);
    std::vector<uint8_t> pixels(16 * 16, 7);
    qel_kst_tak_Image grey{};
    qel_kst_tak_construct_Image(&grey, nullptr);
    ASSERT_EQ(qel_kst_tak_Image_init(&grey, 16, 16, pixels.data(), QEL_FORMAT_UINT8), 0u);
    const uint32_t base = heap.highWater();
    Contour c(heap.get(), n);
    ASSERT_EQ(c.code, 0u) << n;
    int32_t moved = -1;
    EXPECT_EQ(qel_kst_tak_Snakes_getNextShape(&c.s, &grey, 0, &moved), 0u);
    EXPECT_EQ(int64_t(heap.highWater()) - base, size) << n;
  }
}

TEST(Snakes, InitFailsCleanlyWhenHeapExhausted) {
  TestHeap heap(1 << 14);
  const uint32_t before = heap.largestFree();
  for (uint32_t leave : {0u, 40u, 200u, 600u}) {
    auto taken = heap.exhaust(leave);
    {
      Contour c(heap.get(), 60);
      EXPECT_EQ(c.code, QEL_ERROR_MALLOC);
      EXPECT_EQ(c.s.n, 0);
      EXPECT_EQ(c.s.index, nullptr);
    }
    heap.giveBack(taken);
    EXPECT_EQ(heap.largestFree(), before);
  }
}

// Flat image, one point between two neighbours: the energy is the smoothness
// and centre terms only; a point on a strong edge stays there.
TEST(Snakes, GreedyStepEnergy) {
  TestHeap heap(1 << 16);
  std::vector<uint8_t> pixels(32 * 32, 0);
  qel_kst_tak_Image grey{};
  qel_kst_tak_construct_Image(&grey, nullptr);
  ASSERT_EQ(qel_kst_tak_Image_init(&grey, 32, 32, pixels.data(), QEL_FORMAT_UINT8), 0u);

  // Three coincident points, centre term off: any move only adds smoothness
  // energy, so nothing moves.
  {
    Contour c(heap.get(), 3);
    for (int32_t k = 0; k < 3; ++k) qel_kst_tak_Snakes_inputXY(&c.s, k, 10, 10);
    int32_t moved = -1;
    ASSERT_EQ(qel_kst_tak_Snakes_getNextShape(&c.s, &grey, 600, &moved), 0u);
    EXPECT_EQ(moved, 0);
  }
  // A point at the image corner has only candidates inside the image, even
  // when its neighbours lie outside.
  {
    Contour c(heap.get(), 3);
    qel_kst_tak_Snakes_inputXY(&c.s, 0, 0, 0);
    qel_kst_tak_Snakes_inputXY(&c.s, 1, -4, -4);
    qel_kst_tak_Snakes_inputXY(&c.s, 2, -4, -4);
    int32_t moved = -1;
    ASSERT_EQ(qel_kst_tak_Snakes_getNextShape(&c.s, &grey, 600, &moved), 0u);
    int32_t x = -1, y = -1;
    qel_kst_tak_Snakes_getXY(&c.s, 0, &x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
  }
  // A vertical step edge at x = 16 draws a point beside it onto the edge.
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 16; x < 32; ++x) pixels[y * 32 + x] = 255;
  {
    Contour c(heap.get(), 3);
    qel_kst_tak_Snakes_inputXY(&c.s, 0, 14, 10);
    qel_kst_tak_Snakes_inputXY(&c.s, 1, 14, 12);
    qel_kst_tak_Snakes_inputXY(&c.s, 2, 14, 8);
    int32_t moved = -1;
    ASSERT_EQ(qel_kst_tak_Snakes_getNextShape(&c.s, &grey, 600, &moved), 0u);
    int32_t x = -1, y = -1;
    qel_kst_tak_Snakes_getXY(&c.s, 0, &x, &y);
    EXPECT_EQ(x, 15);  // gx = 255 there, 0 at x = 13 and 14
    EXPECT_EQ(y, 10);
    EXPECT_GE(moved, 1);
  }
}

// The centre term: with the point far from the others the step towards the
// centre is taken while iteration <= 500 and not after.
TEST(Snakes, CentreTermOnlyUpToIteration500) {
  TestHeap heap(1 << 16);
  std::vector<uint8_t> pixels(64 * 64, 0);
  qel_kst_tak_Image grey{};
  qel_kst_tak_construct_Image(&grey, nullptr);
  ASSERT_EQ(qel_kst_tak_Image_init(&grey, 64, 64, pixels.data(), QEL_FORMAT_UINT8), 0u);
  // Point 0 between (20, 30) and (41, 30): its smoothness energy is equal at
  // x = 30 and 31.  The mean x of the four points is 22, so the centre term
  // picks 30; without it the tie goes to the later candidate, 31.
  struct Case {
    int32_t iteration;
    int32_t expectedX;
  } cases[] = {{500, 30}, {501, 31}};
  for (const Case& cs : cases) {
    Contour c(heap.get(), 4);
    qel_kst_tak_Snakes_inputXY(&c.s, 0, 30, 30);
    qel_kst_tak_Snakes_inputXY(&c.s, 1, 41, 30);
    qel_kst_tak_Snakes_inputXY(&c.s, 2, 0, 30);
    qel_kst_tak_Snakes_inputXY(&c.s, 3, 20, 30);
    int32_t moved = 0;
    ASSERT_EQ(qel_kst_tak_Snakes_getNextShape(&c.s, &grey, cs.iteration, &moved), 0u);
    int32_t x = 0, y = 0;
    qel_kst_tak_Snakes_getXY(&c.s, 0, &x, &y);
    EXPECT_EQ(x, cs.expectedX) << cs.iteration;
  }
}

TEST(Snakes, BadArgumentsRefused) {
  TestHeap heap(1 << 14);
  Contour c(heap.get(), 5);
  int32_t moved = 3;
  std::vector<uint8_t> rgb(8 * 8 * 3);
  qel_kst_tak_Image colour{};
  qel_kst_tak_construct_Image(&colour, nullptr);
  qel_kst_tak_Image_init(&colour, 8, 8, rgb.data(), QEL_FORMAT_RGB888);
  EXPECT_EQ(qel_kst_tak_Snakes_getNextShape(&c.s, &colour, 0, &moved), QEL_ERROR_PARAM);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(qel_kst_tak_Snakes_getNextShape(&c.s, nullptr, 0, &moved), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Snakes_init(&c.s, -2), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Snakes_calcImageEnergy(nullptr, &colour), 0);
}

TEST(Snakes, ImageEnergySumsPointsInside) {
  TestHeap heap(1 << 14);
  std::vector<uint8_t> pixels(10 * 10);
  for (int i = 0; i < 100; ++i) pixels[i] = uint8_t(i);
  qel_kst_tak_Image grey{};
  qel_kst_tak_construct_Image(&grey, nullptr);
  qel_kst_tak_Image_init(&grey, 10, 10, pixels.data(), QEL_FORMAT_UINT8);
  Contour c(heap.get(), 3);
  qel_kst_tak_Snakes_inputXY(&c.s, 0, 1, 2);   // 21
  qel_kst_tak_Snakes_inputXY(&c.s, 1, 9, 9);   // 99
  qel_kst_tak_Snakes_inputXY(&c.s, 2, -1, 3);  // outside
  EXPECT_EQ(qel_kst_tak_Snakes_calcImageEnergy(&c.s, &grey), 120);
}

}  // namespace
