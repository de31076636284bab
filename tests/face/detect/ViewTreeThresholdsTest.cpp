// The view tree's threshold words as a bound record: the built-in words are
// what every binding starts from, other words bound by a tool are what the
// next preparation compiles (by (area x factor + bias) >> 7 with the node's
// scaled area), and binding the cascades again brings the built-in words back.
#include <gtest/gtest.h>

#include <cstdint>

#include "DetectCoreTestSupport.h"
#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "face/detect/FaceFinderScTbl.h"
#include "face/detect/FaceFinderViewTreeModel.h"

namespace {

using detecttest::CascadeTables;
using detecttest::TestHeap;

struct Prepared {
  TestHeap heap{8u << 20};
  qel_kst_tak_FaceFinderScTbl sc{};
  qel_kst_tak_FaceFinderCascadeTreeSC tree{};
  qel_kst_tak_FaceFinderCascadeSet set{};
  CascadeTables yes = detecttest::acceptAll();

  // scale 32768 is one grid step per window pixel: S(k) = k.
  explicit Prepared(int32_t scale = 32768) {
    set = detecttest::cascadeSet(yes, yes, yes);
    qel_kst_tak_construct_FaceFinderScTbl(&sc, heap.heap());
    EXPECT_EQ(qel_kst_tak_FaceFinderScTbl_init(&sc, 20), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&sc, 80, scale, 1), QEL_OK);
    EXPECT_EQ(qel_kst_tak_construct_FaceFinderCascadeTreeSC(&tree, heap.heap()), QEL_OK);
  }
  ~Prepared() {
    qel_kst_tak_FaceFinderCascadeTreeSC_clear(&tree);
    qel_kst_tak_FaceFinderScTbl_clear(&sc);
  }
  QelResult bindCascades() { return qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(&tree, &set); }
  QelResult prepare() {
    return qel_kst_tak_FaceFinderCascadeTreeSC_evalStart(&tree, sc.rows, nullptr, 1, 15);
  }
};

// The compiled thresholds of one tree, in word order (the branch nodes'
// low and high apart).
struct Compiled {
  int32_t t[qel::kTreeWordCount];
};
Compiled compiled(const qel_kst_tak_FaceFinderViewTree& v) {
  Compiled c{};
  const int32_t fixed[] = {v.rootThreshold, v.uprightThreshold, v.sideThreshold, v.rightLow,
                           v.rightHigh,     v.leftLow,          v.leftHigh,      v.frontThreshold};
  for (int32_t k = 0; k < qel::kTreeFrontal0; ++k) c.t[k] = fixed[k];
  for (int32_t k = 0; k < QEL_FACE_FRONTAL_PAIRS; ++k) {
    c.t[qel::kTreeFrontal0 + k] = v.frontalThresholds[k];
  }
  for (int32_t k = 0; k < QEL_FACE_PROFILE_PAIRS; ++k) {
    c.t[qel::kTreeProfile0 + k] = v.profileThresholds[k];
  }
  return c;
}

// The scaled area of each word's node at S(k) = k (second rectangles).
constexpr int32_t kArea[qel::kTreeWordCount] = {
    7 * 14, 19 * 10, 4 * 5, 4 * 4,  4 * 4, 3 * 2, 3 * 2, 8 * 19,  // nodes
    18 * 3, 9 * 3,   1 * 3,                                       // frontal pairs
    3 * 7,  6 * 4,   6 * 1, 13 * 1, 6 * 3, 1 * 5};                // profile pairs

TEST(ViewTreeThresholds, BuiltInWordsAreWhatBindingStartsFrom) {
  Prepared p;
  ASSERT_EQ(p.bindCascades(), QEL_OK);
  ASSERT_EQ(p.prepare(), QEL_OK);
  const Compiled c = compiled(*p.tree.tree);
  for (int32_t k = 0; k < qel::kTreeWordCount; ++k) {
    const qel::FaceTreeWord w = qel::kFaceViewTreeThresholds.words[k];
    EXPECT_EQ(c.t[k], (kArea[k] * w.factor + w.bias) >> 7) << qel::faceTreeWordName(k);
  }
  // The side node's word by hand: 20 x -224 >> 7 (bias 0).
  EXPECT_EQ(p.tree.tree->sideThreshold, -35);
}

TEST(ViewTreeThresholds, BoundWordsAreCompiledByTheNextPreparation) {
  Prepared p;
  qel::FaceViewTreeThresholds other = qel::kFaceViewTreeThresholds;
  // Not bound yet: refused.
  EXPECT_FALSE(qel::faceTreeBindThresholds(&p.tree, other));
  ASSERT_EQ(p.bindCascades(), QEL_OK);
  ASSERT_EQ(p.prepare(), QEL_OK);
  const Compiled before = compiled(*p.tree.tree);

  other.words[qel::kTreeSide] = {-300, 100};
  other.words[qel::kTreeLeftHigh] = {4000, -3};
  other.words[qel::kTreeProfile0 + 4] = {-1000, 64};
  ASSERT_TRUE(qel::faceTreeBindThresholds(&p.tree, other));
  // Nothing changes until the next preparation compiles the words.
  EXPECT_EQ(p.tree.tree->sideThreshold, before.t[qel::kTreeSide]);
  ASSERT_EQ(p.prepare(), QEL_OK);
  const Compiled after = compiled(*p.tree.tree);
  // By hand: (20 x -300 + 100) >> 7 = -5900 >> 7 = -47 (rounded down);
  // (6 x 4000 - 3) >> 7 = 23997 >> 7 = 187; (18 x -1000 + 64) >> 7 = -141.
  EXPECT_EQ(after.t[qel::kTreeSide], -47);
  EXPECT_EQ(after.t[qel::kTreeLeftHigh], 187);
  EXPECT_EQ(after.t[qel::kTreeProfile0 + 4], -141);
  for (int32_t k = 0; k < qel::kTreeWordCount; ++k) {
    if (k == qel::kTreeSide || k == qel::kTreeLeftHigh || k == qel::kTreeProfile0 + 4) continue;
    EXPECT_EQ(after.t[k], before.t[k]) << qel::faceTreeWordName(k);
  }

  // At another window size the bound words are compiled with its areas:
  // scale 65536 gives S(k) = 2k, so the side node's area is 8 x 10.
  ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&p.sc, 80, 65536, 1), QEL_OK);
  ASSERT_EQ(p.prepare(), QEL_OK);
  EXPECT_EQ(p.tree.tree->sideThreshold, (80 * -300 + 100) >> 7);

  // Binding the cascades again starts from the built-in words.
  ASSERT_EQ(p.bindCascades(), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&p.sc, 80, 32768, 1), QEL_OK);
  ASSERT_EQ(p.prepare(), QEL_OK);
  const Compiled again = compiled(*p.tree.tree);
  for (int32_t k = 0; k < qel::kTreeWordCount; ++k) EXPECT_EQ(again.t[k], before.t[k]);
}

TEST(ViewTreeThresholds, WordNamesAreDistinctAndBounded) {
  for (int32_t k = 0; k < qel::kTreeWordCount; ++k) {
    ASSERT_NE(qel::faceTreeWordName(k), nullptr);
    for (int32_t j = 0; j < k; ++j) {
      EXPECT_STRNE(qel::faceTreeWordName(j), qel::faceTreeWordName(k));
    }
  }
  EXPECT_EQ(qel::faceTreeWordName(-1), nullptr);
  EXPECT_EQ(qel::faceTreeWordName(qel::kTreeWordCount), nullptr);
}

}  // namespace
