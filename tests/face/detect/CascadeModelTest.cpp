// The built-in cascade tables: layout and counts, rectangle pairs inside the
// window with equal areas, the compiled part at the default budget, and
// rejection of pictures without faces (noise and smooth ramps).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "DetectCoreTestSupport.h"
#include "face/detect/FaceClassifier.h"
#include "face/detect/FaceFinderCascadeModel.h"

namespace {

using detecttest::GreyImage;
using detecttest::TestHeap;

struct Expected {
  int32_t stages, nodes, rects;
  int32_t leading[3];
  int32_t last;
};
constexpr Expected kExpected[3] = {
    {25, 21948, 58320, {21, 32, 33}, 1662},
    {28, 15930, 42248, {19, 35, 34}, 791},
    {26, 7530, 19864, {9, 14, 19}, 554},
};

TEST(CascadeModel, LayoutAndCounts) {
  qel_kst_tak_FaceFinderCascadeSet set;
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(&set), QEL_OK);
  EXPECT_EQ(set.windowSize, 19);
  for (int32_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(c + 1);
    const qel_kst_tak_FaceFinderCascadeDesc& d = set.cascades[c];
    const Expected& e = kExpected[c];
    EXPECT_EQ(d.stages, qel::kFaceCascadeModels[c].stages);
    EXPECT_EQ(d.windowSize, 19);
    EXPECT_EQ(d.stageCount, e.stages);
    EXPECT_EQ(d.nodeWordCount, e.nodes);
    EXPECT_EQ(d.rectByteCount, e.rects);
    // Stage blocks follow each other through the nodes, one further record
    // behind the evaluated stages, and rectangle pairs through the rects.
    int32_t weakSoFar = 0;
    for (int32_t i = 0; i <= d.stageCount; ++i) {
      const int32_t start = d.stages[3 * i];
      const int32_t next = i < d.stageCount ? d.stages[3 * i + 3] : d.nodeWordCount;
      ASSERT_EQ((next - start - 3) % 3, 0);
      const int32_t weak = (next - start - 3) / 3;
      if (i < 3) {
        EXPECT_EQ(weak, e.leading[i]);
      }
      if (i == d.stageCount - 1) {
        EXPECT_EQ(weak, e.last);
      }
      EXPECT_EQ(d.nodes[start], 8 * weakSoFar);
      weakSoFar += weak;
    }
    EXPECT_EQ(d.stages[0], 0);
    EXPECT_EQ(8 * weakSoFar, d.rectByteCount);
    for (int32_t b = 0; b < d.rectByteCount; b += 4) {
      ASSERT_GE(d.rects[b], 0);
      ASSERT_GE(d.rects[b + 1], 0);
      ASSERT_GE(d.rects[b + 2], 1);
      ASSERT_GE(d.rects[b + 3], 1);
      ASSERT_LE(d.rects[b] + d.rects[b + 2], 19);
      ASSERT_LE(d.rects[b + 1] + d.rects[b + 3], 19);
    }
    // The two rectangles of a weak classifier cover the same area, so the
    // pair's difference needs no area correction.
    for (int32_t b = 0; b < d.rectByteCount; b += 8) {
      ASSERT_EQ(d.rects[b + 2] * d.rects[b + 3], d.rects[b + 6] * d.rects[b + 7]) << b / 8;
    }
  }
}

TEST(CascadeModel, BindsAndCompilesItsLeadingStages) {
  TestHeap heap;
  qel_kst_tak_FaceFinderCascadeSet set;
  qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(&set);
  qel_kst_tak_FaceFinderCascadeTreeSC tree;
  ASSERT_EQ(qel_kst_tak_construct_FaceFinderCascadeTreeSC(&tree, heap.heap()), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(&tree, &set), QEL_OK);
  // Cascade 1 compiles its first four stages, 1700 words, at the default budget.
  EXPECT_EQ(tree.baseCascades[0].fastStages, 4);
  EXPECT_EQ(tree.baseCascades[0].fastWords, 1700);
  for (const auto& c : tree.instances) EXPECT_LE(c.fastWords, QEL_CASCADE_FAST_MAX_LENGTH);
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_clear(&tree), QEL_OK);
  EXPECT_TRUE(heap.allReturned());
}

// Pictures without faces give no candidate at any scale, even without the
// neighbour confirmation: uniform noise and smooth ramps.
TEST(CascadeModel, PicturesWithoutFacesGiveNoCandidates) {
  std::mt19937 rng(12);
  GreyImage noise(300, 220);
  noise.fillRandom(rng);
  GreyImage ramp(300, 220);
  for (int32_t y = 0; y < 220; ++y) {
    for (int32_t x = 0; x < 300; ++x) ramp.at(x, y) = uint8_t((x * 3 + y * 5) / 8 % 256);
  }
  TestHeap heap(32u << 20);
  qel_kst_tak_FaceFinderCascadeSet set;
  qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(&set);
  qel_kst_tak_FaceFinderCascadeTreeSC tree;
  qel_kst_tak_construct_FaceFinderCascadeTreeSC(&tree, heap.heap());
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(&tree, &set), QEL_OK);
  qel_kst_tak_FaceFinderTbl tbl;
  qel_kst_tak_construct_FaceFinderTbl(&tbl, heap.heap());
  ASSERT_EQ(qel_kst_tak_FaceFinderTbl_init(&tbl, 6401, 40), QEL_OK);
  qel_kst_tak_FaceClassifier cls;
  qel_kst_tak_construct_FaceClassifier(&cls, heap.heap());
  ASSERT_EQ(qel_kst_tak_FaceClassifier_init(&cls, &tree, &tbl), QEL_OK);
  cls.searchAroundCount = 0;
  qel_kst_tak_FaceFinderImage32 image32;
  qel_kst_tak_construct_FaceFinderImage32(&image32, heap.heap());
  for (GreyImage* img : {&noise, &ramp}) {
    for (const int32_t s : {1, 2, 4}) {
      ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&image32, 300 / s, 220 / s), QEL_OK);
      ASSERT_EQ(qel_kst_tak_FaceFinderImage32_set(&image32, img->get(), 0, 0, s), QEL_OK);
      for (const int32_t size : {19 * s, 27 * s, 38 * s}) {
        const RectInt32 whole{0, 0, 300, 220};
        ASSERT_EQ(qel_kst_tak_FaceClassifier_find(&cls, &image32, nullptr, &whole, size, s, 15),
                  QEL_OK);
        EXPECT_EQ(cls.candidateCount, 0) << (img == &noise ? "noise" : "ramp") << " size " << size;
      }
    }
  }
  qel_kst_tak_destruct_FaceFinderImage32(&image32);
  qel_kst_tak_destruct_FaceClassifier(&cls);
  qel_kst_tak_destruct_FaceFinderTbl(&tbl);
  qel_kst_tak_FaceFinderCascadeTreeSC_clear(&tree);
  EXPECT_TRUE(heap.allReturned());
}

}  // namespace
