// PG registrator and point parameters: the built-in sets, point mapping in
// both of its forms, the list checks, the group search (its choice, the
// followers' cells and totals that would wrap in 32 bits), the weighted fit
// (perfect matches whose weight 2^31 would not fit an int32), the topology
// error and the aspect search.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "align/Mvec6F32.h"
#include "face/register/FaceRegPGRegistrator.h"
#include "face/register/FaceRegPGTemplateData.h"
#include "tests/face/register/FaceRegTestSupport.h"

namespace {

using facereg::TestHeap;

struct Built {
  TestHeap heap{1 << 18};
  qel_kst_tak_FaceRegPG_Registrator reg{};
  qel_kst_tak_FaceRegPG_RegParam param{};
  Built(int32_t cropSize = 60) {
    qel_kst_tak_construct_FaceRegPG_Registrator(&reg, heap.get());
    qel_kst_tak_construct_FaceRegPG_RegParam(&param, heap.get());
    EXPECT_EQ(qel_kst_tak_FaceRegPG_TemplateData_set(&reg, cropSize), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceRegPG_RegParam_init(&param, &reg, 1), QEL_OK);
  }
  ~Built() {
    qel_kst_tak_destruct_FaceRegPG_RegParam(&param);
    qel_kst_tak_destruct_FaceRegPG_Registrator(&reg);
  }
  void setList(const std::vector<int32_t>& list) {
    std::vector<int32_t> l = list;
    l.push_back(-1);
    ASSERT_EQ(qel_kst_tak_FaceRegPG_RegParam_setIndexes(&param, l.data()), QEL_OK);
  }
  // Matches at the points through a model, every residual r.
  void matchThrough(const qel_kst_tak_Mvec6F32& m, int32_t r) {
    for (int32_t i = 0; i < reg.count; ++i) {
      int32_t x, y;
      qel_kst_tak_FaceRegPG_Registrator_getPntI(&reg, i, &m, nullptr, &x, &y);
      param.records[i] = {x, y, x, y, r};
    }
  }
};

const qel_kst_tak_Mvec6F32 kIdentity = {32768, 0, 0, 0, 32768, 0};

TEST(FaceRegPGRegistrator, BuiltInSetsHoldTwentyPointsOfSevenBySeven) {
  for (int32_t size : {30, 60}) {
    Built b(size);
    ASSERT_EQ(b.reg.count, qel::kPgPointNum);
    for (int32_t i = 0; i < b.reg.count; ++i) {
      EXPECT_EQ(b.reg.templates[i].width, 7);
      EXPECT_EQ(b.reg.templates[i].height, 7);
      // Points lie inside their crop; templates are zero-mean (within the
      // rounding of 49 values).
      EXPECT_GT(b.reg.points[2 * i], 0);
      EXPECT_LT(b.reg.points[2 * i], 64 * size);
      EXPECT_GT(b.reg.points[2 * i + 1], 0);
      EXPECT_LT(b.reg.points[2 * i + 1], 64 * size);
      int64_t sum = 0;
      for (int k = 0; k < 49; ++k) sum += b.reg.templates[i].values[k];
      EXPECT_LE(std::llabs(sum), 49) << size << " point " << i;
    }
    // The 60 set is the 30 set at twice the resolution (within a pixel).
    if (size == 60) {
      Built half(30);
      for (int32_t i = 0; i < 40; ++i)
        EXPECT_NEAR(b.reg.points[i], 2 * half.reg.points[i], 64) << i;
    }
  }
}

TEST(FaceRegPGRegistrator, RefusalsOfSetAndOfTheLists) {
  TestHeap heap(1 << 14);
  qel_kst_tak_FaceRegPG_Registrator reg;
  qel_kst_tak_construct_FaceRegPG_Registrator(&reg, heap.get());
  EXPECT_EQ(reg.count, -1);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_TemplateData_set(&reg, 45), QEL_ERROR_UNSUPPORTED);
  const int32_t one[2] = {0, 0};
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Registrator_set(&reg, 0, one, one, one, one, one),
            QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Registrator_setSqrtTable(&reg, nullptr, nullptr),
            QEL_ERROR_STATE);
  TestHeap tiny(32);
  qel_kst_tak_FaceRegPG_Registrator r2;
  qel_kst_tak_construct_FaceRegPG_Registrator(&r2, tiny.get());
  EXPECT_EQ(qel_kst_tak_FaceRegPG_TemplateData_set(&r2, 30), QEL_ERROR_MALLOC);
  EXPECT_EQ(r2.count, -1);

  Built b;
  std::vector<int32_t> list(21);
  for (int32_t i = 0; i < 21; ++i) list[size_t(i)] = i % 20;
  list.push_back(-1);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_RegParam_setIndexes(&b.param, list.data()), QEL_ERROR_PARAM);
  const int32_t bad[] = {0, 20, -1};
  EXPECT_EQ(qel_kst_tak_FaceRegPG_RegParam_setIndexes(&b.param, bad), QEL_ERROR_PARAM);
  const int32_t good[] = {3, 1, -1};
  EXPECT_EQ(qel_kst_tak_FaceRegPG_RegParam_setIndexes(&b.param, good), QEL_OK);
  EXPECT_EQ(b.param.activeCount, 2);
  EXPECT_EQ(b.param.list[2], -1);
  // setParameter with offset reset needs offsets.
  qel_kst_tak_FaceRegPG_RegParam noOffsets;
  qel_kst_tak_construct_FaceRegPG_RegParam(&noOffsets, b.heap.get());
  EXPECT_EQ(qel_kst_tak_FaceRegPG_RegParam_isInitialized(&noOffsets), 0);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_RegParam_init(&noOffsets, &b.reg, 0), QEL_OK);
  EXPECT_EQ(
      qel_kst_tak_FaceRegPG_RegParam_setParameter(&noOffsets, &b.reg, nullptr, nullptr, good, 1),
      QEL_ERROR_STATE);
  EXPECT_EQ(
      qel_kst_tak_FaceRegPG_RegParam_setParameter(&noOffsets, &b.reg, nullptr, nullptr, good, 0),
      QEL_OK);
  qel_kst_tak_destruct_FaceRegPG_RegParam(&noOffsets);
  // The operations that are not provided change nothing.
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Registrator_matching2(), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Registrator_matchingEachParts(), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Registrator_filterPoints(), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Registrator_getErrorStatistics(), QEL_ERROR_UNSUPPORTED);
}

TEST(FaceRegPGRegistrator, PointMappingRoundsBelowThirtyTwoPixelsAndTruncatesFrom) {
  // A registrator of one point at (1.5 + 1/64, 0.75) in Q6.
  TestHeap heap(1 << 12);
  qel_kst_tak_FaceRegPG_Registrator reg;
  qel_kst_tak_construct_FaceRegPG_Registrator(&reg, heap.get());
  const int32_t pts[2] = {97, 48}, w[1] = {7}, h[1] = {7}, off[1] = {0};
  std::vector<int32_t> values(49, 0);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_Registrator_set(&reg, 1, pts, w, h, off, values.data()), QEL_OK);
  struct Case {
    qel_kst_tak_Mvec6F32 m;
    int32_t x, y;
  } cases[] = {
      // c below 1048576: ((c << 6) + a X + b Y + 16384) >> 15, rounded.
      {{16384, 0, 1048575, 0, 16384, 0},
       (int32_t((int64_t{1048575} * 64 + 16384 * 97 + 16384) >> 15)),
       (16384 * 48 + 16384) >> 15},
      // c from 1048576: (c + ((a X + b Y) >> 6)) >> 9, truncated, for both axes.
      {{16384, 0, 1048576, 0, 16384, 0},
       (1048576 + ((16384 * 97) >> 6)) >> 9,
       ((16384 * 48) >> 6) >> 9},
      {kIdentity, 97, 48},
  };
  for (const Case& k : cases) {
    int32_t x = 0, y = 0;
    ASSERT_EQ(qel_kst_tak_FaceRegPG_Registrator_getPnt(&reg, 0, &k.m, nullptr, &x, &y), QEL_OK);
    EXPECT_EQ(x, k.x);
    EXPECT_EQ(y, k.y);
  }
  int32_t x, y;
  const int32_t offsets[2] = {30, -16};
  ASSERT_EQ(qel_kst_tak_FaceRegPG_Registrator_getPntI(&reg, 0, &kIdentity, offsets, &x, &y),
            QEL_OK);
  EXPECT_EQ(x, (97 + 30 + 32) >> 6);
  EXPECT_EQ(y, (48 - 16 + 32) >> 6);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Registrator_getPnt(&reg, 1, &kIdentity, nullptr, &x, &y),
            QEL_ERROR_PARAM);
  // Far translations and strong factors do not wrap.
  const qel_kst_tak_Mvec6F32 far = {INT32_MAX, INT32_MAX, INT32_MAX,
                                    INT32_MIN, INT32_MIN, INT32_MIN};
  ASSERT_EQ(qel_kst_tak_FaceRegPG_Registrator_getPnt(&reg, 0, &far, nullptr, &x, &y), QEL_OK);
  EXPECT_GT(x, 0);
  EXPECT_LT(y, 0);
  qel_kst_tak_destruct_FaceRegPG_Registrator(&reg);
}

// Cells set by hand: residual r at every cell of point p's grid except the
// listed ones.
void fillGrid(qel_kst_tak_FaceRegPG_MatchingResultArea2& a, uint32_t r) {
  for (int32_t k = 0; k < a.width * a.height; ++k)
    a.cells[k] = {r, a.originX + k % a.width, a.originY + k / a.width};
}

struct FaceRegPGSearch : ::testing::Test {
  Built b;
  std::vector<qel_kst_tak_FaceRegPG_MatchingResultArea2> areas =
      std::vector<qel_kst_tak_FaceRegPG_MatchingResultArea2>(20);
  const int32_t followers[3] = {5, 9, -1};
  int32_t px[20], py[20];
  void SetUp() override {
    for (auto& a : areas) qel_kst_tak_construct_FaceRegPG_MatchingResultArea2(&a, b.heap.get());
    for (int32_t p : {0, 5, 9}) {
      qel_kst_tak_FaceRegPG_Registrator_getPntI(&b.reg, p, &kIdentity, b.param.offsets, &px[p],
                                                &py[p]);
      ASSERT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea2_init(
                    &areas[size_t(p)], px[p] - 1, py[p] - 1, px[p] + 2, py[p] + 2, 1, 1),
                QEL_OK);
      fillGrid(areas[size_t(p)], 1000);
    }
  }
  void TearDown() override {
    for (auto& a : areas) qel_kst_tak_destruct_FaceRegPG_MatchingResultArea2(&a);
  }
  qel_kst_tak_FaceRegPG_MatchingCell& cell(int32_t p, int32_t x, int32_t y) {
    auto& a = areas[size_t(p)];
    return a.cells[(y - a.originY) * a.width + (x - a.originX)];
  }
};

TEST_F(FaceRegPGSearch, GroupSearchTakesTheBestCommonDisplacement) {
  // Displacement (1, -1) is best in total although the leader alone is best
  // at (0, 0); the followers take their cells' best positions.
  cell(0, px[0], py[0]).residual = 10;
  cell(0, px[0] + 1, py[0] - 1).residual = 400;
  cell(5, px[5] + 1, py[5] - 1) = {100, px[5] + 2, py[5] - 1};
  cell(9, px[9] + 1, py[9] - 1) = {100, px[9] + 1, py[9] - 2};
  uint32_t cost = 0;
  ASSERT_EQ(qel_kst_tak_FaceRegPG_Registrator_matching4(&b.reg, &b.param, &kIdentity, 0, followers,
                                                        1, 1, areas.data(), &cost),
            QEL_OK);
  EXPECT_EQ(cost, 600u);
  const auto* r = b.param.records;
  EXPECT_EQ(r[0].predictedX, px[0]);
  EXPECT_EQ(r[0].matchedX, px[0] + 1);
  EXPECT_EQ(r[0].matchedY, py[0] - 1);
  EXPECT_EQ(r[0].residual, 400);
  EXPECT_EQ(r[5].matchedX, px[5] + 2);
  EXPECT_EQ(r[5].matchedY, py[5] - 1);
  EXPECT_EQ(r[9].matchedY, py[9] - 2);
  EXPECT_EQ(r[9].residual, 100);
  // ry < 0: nothing searched.
  ASSERT_EQ(qel_kst_tak_FaceRegPG_Registrator_matching4(&b.reg, &b.param, &kIdentity, 0, followers,
                                                        1, -1, areas.data(), &cost),
            QEL_OK);
  EXPECT_EQ(cost, 0xFFFFFFFFu);
}

TEST_F(FaceRegPGSearch, TotalsThatLeaveThirtyTwoBitsDoNotWrapIntoAWinner) {
  // At (0, 0) the three residuals add up to 2^32 + 16: wrapped in 32 bits it
  // would be 16 and beat the honest 3000 everywhere else.
  cell(0, px[0], py[0]).residual = 0xFFFFFFF0u;
  cell(5, px[5], py[5]).residual = 0x10;
  cell(9, px[9], py[9]).residual = 0x10;
  uint32_t cost = 0;
  ASSERT_EQ(qel_kst_tak_FaceRegPG_Registrator_matching4(&b.reg, &b.param, &kIdentity, 0, followers,
                                                        1, 1, areas.data(), &cost),
            QEL_OK);
  EXPECT_EQ(cost, 3000u);
  EXPECT_FALSE(b.param.records[0].matchedX == px[0] && b.param.records[0].matchedY == py[0]);
}

TEST_F(FaceRegPGSearch, AnExhaustedHeapIsReported) {
  TestHeap tiny(32);
  qel_kst_tak_Heap* keep = b.param.heap;
  b.param.heap = tiny.get();
  uint32_t cost = 0;
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Registrator_matching4(&b.reg, &b.param, &kIdentity, 0, followers,
                                                        1, 1, areas.data(), &cost),
            QEL_ERROR_MALLOC);
  b.param.heap = keep;
}

TEST(FaceRegPGRegistrator, PerfectMatchesGetTheLargestWeightWithoutOverflow) {
  // Every active point matched 3 pixels right and 2 down of its prediction
  // with residual 0 or 1: the weight 2^31 / max(r, 1) is 2^31, one above
  // the int32 range, and the fit must still be that translation.
  struct Case {
    int32_t residual;
  } cases[] = {{0}, {1}, {5000}};
  for (const Case& k : cases) {
    Built b;
    b.setList({0, 1, 2, 3, 5, 6, 9, 10, 11, 12, 15, 16});
    b.matchThrough(kIdentity, k.residual);
    for (int32_t i = 0; i < 20; ++i) {
      b.param.records[i].matchedX += 3;
      b.param.records[i].matchedY += 2;
    }
    qel_kst_tak_Mvec6F32 m{};
    ASSERT_EQ(qel_kst_tak_FaceRegPG_Registrator_solveWithLSM4(&b.reg, &b.param, &kIdentity, &m),
              QEL_OK);
    EXPECT_NEAR(m.a, 32768, 2) << k.residual;
    EXPECT_NEAR(m.b, 0, 2);
    EXPECT_NEAR(m.c, 3 * 32768, 64) << k.residual;
    EXPECT_NEAR(m.f, 2 * 32768, 64) << k.residual;
  }
}

TEST(FaceRegPGRegistrator, TopologyErrorAndAspectSearch) {
  Built b;
  b.setList({0, 1, 2, 3, 5, 6, 9, 10, 11, 12, 15, 16});
  const int32_t none[] = {-1};
  qel_kst_tak_FaceRegPG_RegParam empty{};
  qel_kst_tak_construct_FaceRegPG_RegParam(&empty, b.heap.get());
  ASSERT_EQ(qel_kst_tak_FaceRegPG_RegParam_init(&empty, &b.reg, 1), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_RegParam_setIndexes(&empty, none), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Registrator_calcTopologyError(&b.reg, &empty, &kIdentity), 0);
  qel_kst_tak_destruct_FaceRegPG_RegParam(&empty);

  // Matches on the model's own whole-pixel points: an error of the rounding
  // only, and no aspect step improves on the identity.
  b.matchThrough(kIdentity, 100);
  int64_t rounding = 0;
  for (int32_t k = 0; k < b.param.activeCount; ++k) {
    const int32_t i = b.param.list[k];
    const int64_t ex = 64 * int64_t{b.param.records[i].matchedX} - b.reg.points[2 * i];
    const int64_t ey = 64 * int64_t{b.param.records[i].matchedY} - b.reg.points[2 * i + 1];
    rounding += (ex * ex + ey * ey) >> 5;
  }
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Registrator_calcTopologyError(&b.reg, &b.param, &kIdentity),
            rounding);
  qel_kst_tak_Mvec6F32 model{}, aspect{};
  int32_t error = -1;
  ASSERT_EQ(qel_kst_tak_FaceRegPG_Registrator_aspectRegistration(&b.reg, &b.param, &model, &aspect,
                                                                 &error),
            QEL_OK);
  EXPECT_EQ(aspect.a, 32768);
  EXPECT_EQ(aspect.e, 32768);
  EXPECT_LE(error, 2 * rounding);  // the similarity fitted to rounded points

  // Matches on the points stretched 1.11 times in x about the origin and
  // squeezed in y: two aspect steps fit them better than a similarity.
  const qel_kst_tak_Mvec6F32 stretch = {36400, 0, 0, 0, 29500, 0};
  b.matchThrough(stretch, 100);
  const int32_t before =
      qel_kst_tak_FaceRegPG_Registrator_calcTopologyError(&b.reg, &b.param, &kIdentity);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_Registrator_aspectRegistration(&b.reg, &b.param, &model, &aspect,
                                                                 &error),
            QEL_OK);
  EXPECT_GT(aspect.a, 32768);
  EXPECT_LT(aspect.e, 32768);
  EXPECT_LT(error, before / 4);

  // Matches far away saturate the error instead of wrapping.
  for (int32_t i = 0; i < 20; ++i) b.param.records[i].matchedX = 2000000000;
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Registrator_calcTopologyError(&b.reg, &b.param, &kIdentity),
            INT32_MAX);
}

}  // namespace
