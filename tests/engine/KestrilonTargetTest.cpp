// Target edits, the paste order, base-frame changes and the recommended
// frame per person, on exact inputs through the test seam.
#include <gtest/gtest.h>

#include <vector>

#include "engine/Kestrilon.h"
#include "tests/engine/KestrilonCoreTestSupport.h"

namespace {

using namespace kestrilon_core_test;

// An ended burst of frames 1920 x 1080 with the given faces in every frame.
class KestrilonTargets : public ::testing::Test {
 protected:
  void endWith(int32_t persons, int32_t frames = 2) {
    engine_ = std::make_unique<Engine>(param(1920, 1080, 3, 5, 5));
    ASSERT_EQ(engine_->initCode(), 0u);
    for (int32_t f = 0; f < frames; ++f) {
      std::vector<qel::KestrilonSeamFace> faces;
      for (int32_t p = 0; p < persons; ++p) faces.push_back(face(200 + 400 * p, 300 + 2 * f, 100));
      ASSERT_EQ(seamFrame(e(), faces), 0u);
    }
    ASSERT_EQ(qel_kst_tak_Kestrilon_end(e()), 0u);
    ASSERT_EQ(e()->faceNum, persons);
  }
  qel_kst_tak_Kestrilon* e() { return engine_->e(); }
  int32_t add(RectInt32 r) {
    int32_t id = 0;
    EXPECT_EQ(qel_kst_tak_Kestrilon_addTargetRect(e(), &id, &r), 0u);
    return id;
  }
  RectInt32 rectOf(int32_t id) {
    RectInt32 r{-7, -7, -7, -7};
    EXPECT_EQ(qel_kst_tak_Kestrilon_getTargetRect(e(), &r, 0, id), 0u);
    return r;
  }
  std::unique_ptr<Engine> engine_;
};

TEST_F(KestrilonTargets, UserIdsAreReusedAndAppended) {
  endWith(3);
  EXPECT_EQ(add({10, 10, 60, 60}), 4);
  EXPECT_EQ(add({100, 10, 160, 60}), 5);
  EXPECT_EQ(qel_kst_tak_Kestrilon_removeTarget(e(), 4), 0u);
  EXPECT_EQ(targetIds(e()), (std::vector<int32_t>{1, 2, 3, 5}));
  EXPECT_EQ(add({200, 10, 260, 60}), 4);
  EXPECT_EQ(targetIds(e()), (std::vector<int32_t>{1, 2, 3, 5, 4}));
  EXPECT_EQ(add({0, 0, 2, 2}), 6);
  EXPECT_EQ(add({0, 0, 2, 2}), 7);
  EXPECT_EQ(add({0, 0, 2, 2}), 8);
  int32_t id = -5;
  const RectInt32 sixth{0, 0, 4, 4};
  EXPECT_EQ(qel_kst_tak_Kestrilon_addTargetRect(e(), &id, &sixth), 0x10000004u);
  EXPECT_EQ(id, -5);
  // Face targets cannot be removed; unknown ids are refused.
  EXPECT_EQ(qel_kst_tak_Kestrilon_removeTarget(e(), 2), 0x80000001u);
  EXPECT_EQ(qel_kst_tak_Kestrilon_removeTarget(e(), 19), 0x80000001u);
  int32_t has = 0;
  EXPECT_EQ(qel_kst_tak_Kestrilon_hasTarget(e(), &has, 8), 0u);
  EXPECT_EQ(has, 1);
  EXPECT_EQ(qel_kst_tak_Kestrilon_hasTarget(e(), &has, 9), 0u);
  EXPECT_EQ(has, 0);
}

TEST_F(KestrilonTargets, RemovingTheFirstRecordMovesTheHead) {
  endWith(0);
  EXPECT_EQ(add({10, 10, 60, 60}), 1);
  EXPECT_EQ(add({100, 10, 160, 60}), 2);
  EXPECT_EQ(qel_kst_tak_Kestrilon_removeTarget(e(), 1), 0u);
  EXPECT_EQ(targetIds(e()), (std::vector<int32_t>{2}));
  EXPECT_EQ(e()->targetHead->id, 2);
  EXPECT_EQ(qel_kst_tak_Kestrilon_removeTarget(e(), 2), 0u);
  EXPECT_TRUE(targetIds(e()).empty());
  EXPECT_EQ(qel_kst_tak_Kestrilon_removeTarget(e(), 2), 0u);  // empty list: nothing happens
}

// Moves and selections put the target last; a face target accumulates its
// displacement; the last record stays last.
TEST_F(KestrilonTargets, MovesAndSelectionsGoLast) {
  endWith(3);
  const int32_t user = add({10, 10, 60, 60});
  RectInt32 r = rectOf(1);
  for (int i = 0; i < 2; ++i) {
    r.left += 10;
    r.right += 10;
    r.top -= 4;
    r.bottom -= 4;
    EXPECT_EQ(qel_kst_tak_Kestrilon_updateTargetRect(e(), 1, &r), 0u);
  }
  EXPECT_EQ(e()->targets[0]->offsetX, 20);
  EXPECT_EQ(e()->targets[0]->offsetY, -8);
  EXPECT_EQ(targetIds(e()), (std::vector<int32_t>{2, 3, user, 1}));
  const RectInt32 moved{20, 20, 80, 80};
  EXPECT_EQ(qel_kst_tak_Kestrilon_updateTargetRect(e(), 1, &moved), 0u);
  EXPECT_EQ(targetIds(e()), (std::vector<int32_t>{2, 3, user, 1}));
  EXPECT_EQ(qel_kst_tak_Kestrilon_selectTarget(e(), 2, 1), 0u);
  EXPECT_EQ(targetIds(e()), (std::vector<int32_t>{3, user, 1, 2}));
  EXPECT_EQ(e()->targets[1]->imageIndex, 1);
  EXPECT_EQ(qel_kst_tak_Kestrilon_selectTarget(e(), user, 0), 0u);
  EXPECT_EQ(targetIds(e()), (std::vector<int32_t>{3, 1, 2, user}));
  // Unknown ids change nothing; a frame past the attached ones is refused.
  EXPECT_EQ(qel_kst_tak_Kestrilon_selectTarget(e(), 17, 1), 0u);
  EXPECT_EQ(qel_kst_tak_Kestrilon_selectTarget(e(), 3, 2), 0x80000001u);
  EXPECT_EQ(targetIds(e()), (std::vector<int32_t>{3, 1, 2, user}));
  int32_t base = -1, image = -1;
  EXPECT_EQ(qel_kst_tak_Kestrilon_getSwapInfo(e(), 2, &base, &image), 0u);
  EXPECT_EQ(base, 0);
  EXPECT_EQ(image, 1);
}

// User rectangles land on even coordinates inside the frame, so the even
// copies of the composition can take them; nothing left of one is refused.
TEST_F(KestrilonTargets, UserRectanglesAreEvenAndInsideTheFrame) {
  endWith(1);
  struct Case {
    RectInt32 in;
    RectInt32 want;
    bool accepted;
  };
  const Case cases[] = {
      {{11, 13, 61, 63}, {10, 12, 62, 64}, true},
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true},
      {{1901, 1071, 1925, 1090}, {1900, 1070, 1920, 1080}, true},
      {{-9, -3, 5, 7}, {0, 0, 6, 8}, true},
      {{1920, 10, 1930, 20}, {}, false},
      {{50, 10, 50, 20}, {}, false},
      {{60, 10, 50, 20}, {}, false},
  };
  for (const Case& c : cases) {
    int32_t id = -3;
    const QelResult rc = qel_kst_tak_Kestrilon_addTargetRect(e(), &id, &c.in);
    if (!c.accepted) {
      EXPECT_EQ(rc, 0x80000001u) << c.in.left;
      EXPECT_EQ(id, -3);
      continue;
    }
    ASSERT_EQ(rc, 0u) << c.in.left;
    const RectInt32 got = rectOf(id);
    EXPECT_EQ(got.left, c.want.left) << c.in.left;
    EXPECT_EQ(got.top, c.want.top) << c.in.left;
    EXPECT_EQ(got.right, c.want.right) << c.in.left;
    EXPECT_EQ(got.bottom, c.want.bottom) << c.in.left;
    const RectInt32 odd{c.in.left + 1, c.in.top + 1, c.in.right + 1, c.in.bottom + 1};
    if (odd.right <= 1920) {
      EXPECT_EQ(qel_kst_tak_Kestrilon_updateTargetRect(e(), id, &odd), 0u);
      const RectInt32 moved = rectOf(id);
      EXPECT_EQ(moved.left & 1, 0);
      EXPECT_EQ(moved.right & 1, 0);
      EXPECT_LE(moved.right, 1920);
    }
    EXPECT_EQ(qel_kst_tak_Kestrilon_removeTarget(e(), id), 0u);
  }
}

// Changing the base frame rebuilds the face targets on it and keeps the
// user targets after them in their order; no record is lost or linked twice,
// and face displacements of earlier moves are dropped with the old boxes.
TEST_F(KestrilonTargets, BaseFrameChangeKeepsUserTargets) {
  endWith(2, 3);
  const int32_t a = add({10, 10, 60, 60});
  const int32_t b = add({100, 100, 160, 160});
  RectInt32 r = rectOf(1);
  r.left += 6;
  r.right += 6;
  ASSERT_EQ(qel_kst_tak_Kestrilon_updateTargetRect(e(), 1, &r), 0u);
  ASSERT_EQ(qel_kst_tak_Kestrilon_selectTarget(e(), a, 2), 0u);
  EXPECT_EQ(targetIds(e()), (std::vector<int32_t>{2, b, 1, a}));
  for (int32_t base : {2, 1, 1}) {
    ASSERT_EQ(qel_kst_tak_Kestrilon_setBaseImage(e(), base), 0u);
    EXPECT_EQ(targetIds(e()), (std::vector<int32_t>{1, 2, b, a})) << base;
    EXPECT_EQ(e()->addTargetNum, 2);
    EXPECT_EQ(e()->targets[0]->offsetX, 0);
    EXPECT_EQ(e()->targets[0]->imageIndex, base);
    // The face box follows the face of the new base (y = 300 + 2 f).
    EXPECT_EQ(rectOf(1).top, 200 + 2 * base);
  }
  EXPECT_EQ(rectOf(a).left, 10);
  EXPECT_EQ(e()->targets[0]->next->next->next->next, nullptr);
  EXPECT_EQ(qel_kst_tak_Kestrilon_removeTarget(e(), b), 0u);
  ASSERT_EQ(qel_kst_tak_Kestrilon_setBaseImage(e(), 0), 0u);
  EXPECT_EQ(targetIds(e()), (std::vector<int32_t>{1, 2, a}));
}

TEST_F(KestrilonTargets, FaceRectsAndRecommendedRects) {
  endWith(2);
  RectInt32 r{};
  EXPECT_EQ(qel_kst_tak_Kestrilon_getFaceRect(e(), &r, 1, 2), 0u);
  EXPECT_EQ(r.left, 600);
  EXPECT_EQ(r.top, 302);
  EXPECT_EQ(r.right, 700);
  EXPECT_EQ(r.bottom, 402);
  EXPECT_EQ(qel_kst_tak_Kestrilon_getFaceRect(e(), &r, 1, 3), 0x80000020u);
  EXPECT_EQ(qel_kst_tak_Kestrilon_getFaceRect(e(), &r, 2, 1), 0x80000001u);
  struct Case {
    int32_t x, y;
    RectInt32 want;
  };
  const Case cases[] = {{10, 10, {0, 0, 76, 76}}, {1900, 1070, {1832, 1002, 1919, 1079}}};
  for (const Case& c : cases) {
    ASSERT_EQ(qel_kst_tak_Kestrilon_getRecommendedRect(e(), &r, c.x, c.y), 0u);
    EXPECT_EQ(r.left, c.want.left);
    EXPECT_EQ(r.top, c.want.top);
    EXPECT_EQ(r.right, c.want.right);
    EXPECT_EQ(r.bottom, c.want.bottom);
  }
}

// smile / 2 - blink per frame; the earlier frame wins a tie, a score of 0
// is never taken, and frame 0 stands when nothing is.
TEST(KestrilonRecommendation, HighestSmileHalfMinusBlink) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> scores;  // (smile, blink) per frame
    int32_t want;
  };
  const Case cases[] = {
      {"tie keeps the earlier frame", {{200, 10}, {180, 0}}, 0},
      {"zero loses to negative", {{1, 0}, {0, 5}}, 1},
      {"odd smiles round down", {{103, 1}, {102, 0}}, 1},
      {"closed eyes lose", {{255, 200}, {90, 0}, {255, 255}}, 1},
      {"nothing taken", {{0, 0}, {1, 0}}, 0},
      {"best late", {{0, 255}, {10, 250}, {60, 20}, {250, 0}}, 3},
  };
  for (const Case& c : cases) {
    Engine engine(param(640, 480, 5));
    ASSERT_EQ(engine.initCode(), 0u);
    for (const auto& [smile, blink] : c.scores) {
      ASSERT_EQ(seamFrame(engine.e(), {face(100, 100, 50, smile, blink)}), 0u);
    }
    ASSERT_EQ(qel_kst_tak_Kestrilon_end(engine.e()), 0u);
    int32_t index = -1;
    EXPECT_EQ(qel_kst_tak_Kestrilon_getRecommendedImageIndex(engine.e(), &index, 1), 0u);
    EXPECT_EQ(index, c.want) << c.what;
  }
}

}  // namespace

namespace {

using namespace kestrilon_core_test;

// A user rectangle added before the end step sits in a record that becomes
// a face target: the end step starts the list afresh instead of linking the
// record twice.
TEST(KestrilonTargetsBeforeEnd, EndStartsTheListAfresh) {
  Engine engine(param(640, 480, 2));
  ASSERT_EQ(engine.initCode(), 0u);
  qel_kst_tak_Kestrilon* e = engine.e();
  int32_t id = 0;
  const RectInt32 r{10, 10, 60, 60};
  ASSERT_EQ(qel_kst_tak_Kestrilon_addTargetRect(e, &id, &r), 0u);
  ASSERT_EQ(seamFrame(e, {face(100, 100, 50), face(300, 100, 50)}), 0u);
  ASSERT_EQ(qel_kst_tak_Kestrilon_end(e), 0u);
  EXPECT_EQ(targetIds(e), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(e->addTargetNum, 0);
  ASSERT_EQ(qel_kst_tak_Kestrilon_addTargetRect(e, &id, &r), 0u);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(targetIds(e), (std::vector<int32_t>{1, 2, 3}));
}

}  // namespace
