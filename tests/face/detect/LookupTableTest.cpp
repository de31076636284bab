// Square-root and reciprocal tables: every entry against its formula,
// rebuilding, refusals and allocation failures.
#include <gtest/gtest.h>

#include <cstdint>

#include "DetectCoreTestSupport.h"
#include "face/detect/FaceFinderTbl.h"

namespace {

using detecttest::TestHeap;

// floor(sqrt(v)) by exact integer search.
int32_t floorSqrt(int64_t v) {
  // Counts up from 0, so v must not be negative; for v = 9 x 4096 = 36864 it stops at 192.
  int64_t r = 0;
  while ((r + 1) * (r + 1) <= v) ++r;
  return int32_t(r);
}

TEST(LookupTable, EntriesFollowTheirFormulas) {
  TestHeap heap;
  qel_kst_tak_FaceFinderTbl tbl;
  qel_kst_tak_construct_FaceFinderTbl(&tbl, heap.heap());
  ASSERT_EQ(qel_kst_tak_FaceFinderTbl_init(&tbl, 6401, 40), QEL_OK);
  EXPECT_EQ(tbl.sqrtCount, 6401);
  EXPECT_EQ(tbl.invSide, 40);
  // An entry is 64 x sqrt(i) rounded down, so perfect squares come out exact: 64 x 8 = 512 and 64
  // x 10 = 640.
  EXPECT_EQ(tbl.sqrtTable[64], 512);
  EXPECT_EQ(tbl.sqrtTable[100], 640);
  // The root never falls as i grows, so r carries over between entries and the whole loop needs
  // only about 5120 increments.
  int64_t r = 0;
  for (int32_t i = 1; i < 6401; ++i) {
    while ((r + 1) * (r + 1) <= int64_t{i} * 4096) ++r;
    ASSERT_EQ(tbl.sqrtTable[i], r) << i;
  }
  // Index 0 is left out because the formula would divide by zero; quotients truncate, so entry 3
  // is 357913941 here and 10922 in invTable15.
  for (int32_t i = 1; i < 1600; ++i) ASSERT_EQ(tbl.invTable30[i], 0x40000000 / i) << i;
  for (int32_t i = 1; i < 2025; ++i) ASSERT_EQ(tbl.invTable15[i], 32768 / i) << i;
  // Entries outside the formulas' ranges read as 0.
  EXPECT_EQ(tbl.sqrtTable[0], 0);
  EXPECT_EQ(tbl.sqrtTable[6401], 0);
  EXPECT_EQ(tbl.invTable15[0], 0);
  EXPECT_EQ(tbl.invTable30[0], 0);
  EXPECT_EQ(floorSqrt(4096 * 6400), 5120);
  // The exact root is about 5119.6, so 5119 is expected: an entry rounded to nearest would fail
  // here.
  EXPECT_EQ(tbl.sqrtTable[6399], floorSqrt(4096 * 6399));

  // Building again releases the previous tables first.
  ASSERT_EQ(qel_kst_tak_FaceFinderTbl_init(&tbl, 10, 3), QEL_OK);
  EXPECT_EQ(tbl.sqrtTable[9], floorSqrt(9 * 4096));
  EXPECT_EQ(tbl.invTable30[8], 0x40000000 / 8);
  EXPECT_EQ(qel_kst_tak_FaceFinderTbl_clear(&tbl), QEL_OK);
  EXPECT_EQ(tbl.sqrtTable, nullptr);
  EXPECT_EQ(tbl.invTable15, nullptr);
  EXPECT_EQ(qel_kst_tak_destruct_FaceFinderTbl(&tbl), QEL_OK);
  // Covers the blocks of both builds, so a second init that dropped the first tables without
  // releasing them would fail here.
  EXPECT_TRUE(heap.allReturned());
}

TEST(LookupTable, RefusalsAndAllocationFailures) {
  TestHeap heap;
  qel_kst_tak_FaceFinderTbl tbl;
  qel_kst_tak_construct_FaceFinderTbl(&tbl, heap.heap());
  for (const auto& nm : {std::pair{0, 40}, std::pair{6401, 0}, std::pair{-5, 40},
                         std::pair{524289, 40}, std::pair{6401, 32768}}) {
    // init and getBufferSize must refuse the same arguments, one with a status and the other with
    // -1.
    EXPECT_EQ(qel_kst_tak_FaceFinderTbl_init(&tbl, nm.first, nm.second), QEL_ERROR_PARAM);
    EXPECT_EQ(qel_kst_tak_FaceFinderTbl_getBufferSize(nm.first, nm.second), -1);
  }
  EXPECT_EQ(tbl.sqrtTable, nullptr);

  // Exactly the reported size suffices; less fails with the tables that fit kept.
  const int32_t bytes = qel_kst_tak_FaceFinderTbl_getBufferSize(6401, 40);
  TestHeap exact{uint32_t(bytes)};
  qel_kst_tak_construct_FaceFinderTbl(&tbl, exact.heap());
  EXPECT_EQ(qel_kst_tak_FaceFinderTbl_init(&tbl, 6401, 40), QEL_OK);
  // The tables go back to the heap they came from before tbl is constructed again on another one.
  EXPECT_EQ(qel_kst_tak_FaceFinderTbl_clear(&tbl), QEL_OK);
  TestHeap small{uint32_t(bytes - 8)};
  qel_kst_tak_construct_FaceFinderTbl(&tbl, small.heap());
  EXPECT_EQ(qel_kst_tak_FaceFinderTbl_init(&tbl, 6401, 40), QEL_ERROR_MALLOC);
  // A failed init can leave tables allocated, so the caller still has to clear.
  EXPECT_NE(tbl.sqrtTable, nullptr);
  EXPECT_EQ(qel_kst_tak_FaceFinderTbl_clear(&tbl), QEL_OK);
  EXPECT_TRUE(small.allReturned());
  TestHeap tiny(64);
  qel_kst_tak_construct_FaceFinderTbl(&tbl, tiny.heap());
  EXPECT_EQ(qel_kst_tak_FaceFinderTbl_init(&tbl, 6401, 40), QEL_ERROR_MALLOC);
  EXPECT_EQ(tbl.sqrtTable, nullptr);
  EXPECT_EQ(tbl.invTable30, nullptr);
}

}  // namespace
