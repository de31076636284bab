// End of burst on exact inputs through the test seam: persons linked across
// frames, gap filling, the kept persons, and the face targets of the base.
#include <gtest/gtest.h>

#include <vector>

#include "engine/Kestrilon.h"
#include "tests/engine/KestrilonCoreTestSupport.h"

namespace {

using namespace kestrilon_core_test;

TEST(KestrilonEndSameFace, PositionAndSizeWithinOneAndAHalfFaces) {
  struct Case {
    qel_kst_tak_FaceFinderFace a, b;
    int32_t same;
  };
  const Case cases[] = {
      // Sides 40 and 59, centres 20 apart horizontally and 39 vertically:
      // T = 60, distance 59.
      {{100, 100, 40, 1, 0, 0}, {100 + 20 - 9, 100 + 39 - 9, 59, 1, 0, 0}, 1},
      // Distance exactly T: not the same.
      {{100, 100, 40, 1, 0, 0}, {100 + 21 - 9, 100 + 39 - 9, 59, 1, 0, 0}, 0},
      // Sides 40 and 100, same centre: the size difference 60 is T.
      {{100, 100, 40, 1, 0, 0}, {70, 70, 100, 1, 0, 0}, 0},
      {{100, 100, 40, 1, 0, 0}, {71, 71, 99, 1, 0, 0}, 1},
      // Coordinates far apart do not wrap into a match.
      {{INT32_MAX - 100, 0, 40, 1, 0, 0}, {INT32_MIN + 10, 0, 40, 1, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel_kst_tak_Kestrilon_isSameFace(&c.a, &c.b), c.same) << c.b.x << "," << c.b.y;
    EXPECT_EQ(qel_kst_tak_Kestrilon_isSameFace(&c.b, &c.a), c.same);
  }
  EXPECT_EQ(qel_kst_tak_Kestrilon_isSameFace(nullptr, &cases[0].a), 0);
}

TEST(KestrilonEndSameFace, TargetRectanglesPairWithinAQuarterSide) {
  const RectInt32 quarter{26, 50, 74, 100}, scaled{24, 50, 74, 100};
  EXPECT_EQ(qel_kst_tak_Kestrilon_isSameFaceRectInt32(&quarter, &scaled), 1);
  const RectInt32 away{40, 50, 88, 100};
  EXPECT_EQ(qel_kst_tak_Kestrilon_isSameFaceRectInt32(&quarter, &away), 0);
}

TEST(KestrilonEnd, EmptyBurstHasNoPersonsAndBaseZero) {
  Engine engine(param(640, 480, 3));
  ASSERT_EQ(engine.initCode(), 0u);
  EXPECT_EQ(qel_kst_tak_Kestrilon_end(engine.e()), 0u);
  EXPECT_EQ(engine.e()->faceNum, 0);
  EXPECT_EQ(engine.e()->baseImageIndex, 0);
  EXPECT_TRUE(targetIds(engine.e()).empty());
}

// A near and a far person cross paths (the same centre in frame 3): their
// sizes keep them apart.  A face missing in a middle frame is filled from
// the nearest frame after it, with scores 0; a frame whose detection did
// not start gets every person from the frame before it.
TEST(KestrilonEnd, PersonsStayApartAndGapsAreFilledFromTheNearestFrame) {
  Engine engine(param(640, 480, 5));
  ASSERT_EQ(engine.initCode(), 0u);
  qel_kst_tak_Kestrilon* e = engine.e();
  ASSERT_EQ(seamFrame(e, {face(200, 200, 100, 200, 0), face(410, 230, 40, 150, 10)}), 0u);
  ASSERT_EQ(seamFrame(e, {face(390, 230, 40, 180, 0), face(240, 200, 100, 100, 5)}), 0u);
  ASSERT_EQ(seamFrame(e, {face(280, 200, 100, 220, 0)}), 0u);  // the far person is missed
  ASSERT_EQ(seamFrame(e, {face(320, 200, 100, 90, 0), face(350, 230, 40, 120, 0)}), 0u);
  ASSERT_EQ(qel::kestrilonSeamAttach(e, nullptr, -1, nullptr), 0u);  // detection did not start
  ASSERT_EQ(qel_kst_tak_Kestrilon_end(e), 0u);
  ASSERT_EQ(e->faceNum, 2);
  // Frame 1 lists the far person first: ids follow the persons, not slots.
  EXPECT_EQ(personFace(e, 1, 1)->x, 240);
  EXPECT_EQ(personFace(e, 1, 2)->x, 390);
  EXPECT_EQ(personFace(e, 3, 1)->x, 320);
  EXPECT_EQ(personFace(e, 3, 2)->x, 350);
  // Person 2 is missing in frame 2: copied from frame 3 (f + 1 comes before f - 1).
  int32_t slot = -1;
  const qel_kst_tak_FaceFinderFace* filled = personFace(e, 2, 2, &slot);
  ASSERT_NE(filled, nullptr);
  EXPECT_EQ(filled->x, 350);
  EXPECT_EQ(filled->size, 40);
  EXPECT_EQ(e->frameInfos[2]->smile[slot], 0);
  EXPECT_EQ(e->frameInfos[2]->blink[slot], 0);
  for (int32_t id = 1; id <= 2; ++id) {
    ASSERT_NE(personFace(e, 4, id), nullptr);
    EXPECT_EQ(personFace(e, 4, id)->x, personFace(e, 3, id)->x);
  }
  for (int32_t f = 0; f < 5; ++f) EXPECT_EQ(e->frameInfos[f]->faceNum, 2);
  // Person 2 scores best in frame 1 (90 - 0); frame 2's copy is never chosen.
  int32_t index = -1;
  EXPECT_EQ(qel_kst_tak_Kestrilon_getRecommendedImageIndex(e, &index, 2), 0u);
  EXPECT_EQ(index, 1);
}

// Faces only in frame 2 of five: frames 0, 1 and 3 copy from frame 2, frame
// 4 from the copy in frame 3.
TEST(KestrilonEnd, FacesOfOneFrameReachEveryFrame) {
  Engine engine(param(640, 480, 5));
  ASSERT_EQ(engine.initCode(), 0u);
  qel_kst_tak_Kestrilon* e = engine.e();
  for (int32_t f = 0; f < 5; ++f) {
    if (f == 2) {
      ASSERT_EQ(seamFrame(e, {face(50, 60, 40, 30, 0), face(300, 60, 40, 40, 0)}), 0u);
    } else {
      ASSERT_EQ(seamFrame(e, {}), 0u);
    }
  }
  ASSERT_EQ(qel_kst_tak_Kestrilon_end(e), 0u);
  ASSERT_EQ(e->faceNum, 2);
  for (int32_t f = 0; f < 5; ++f) {
    ASSERT_NE(personFace(e, f, 1), nullptr) << f;
    EXPECT_EQ(personFace(e, f, 1)->x, 50);
    EXPECT_EQ(personFace(e, f, 2)->x, 300);
  }
  // Only frame 2 scored the faces: it is every person's recommendation.
  for (int32_t id = 1; id <= 2; ++id) {
    int32_t index = -1;
    EXPECT_EQ(qel_kst_tak_Kestrilon_getRecommendedImageIndex(e, &index, id), 0u);
    EXPECT_EQ(index, 2);
  }
}

// More persons than kept: the list of every frame stays compact (no slot
// below the count holds a dropped person), each kept person appears once per
// frame, and a filled face never carries the scores of a dropped one.
TEST(KestrilonEnd, TruncatedPersonsLeaveCompactFrames) {
  Engine engine(param(1280, 720, 3, 3));
  ASSERT_EQ(engine.initCode(), 0u);
  qel_kst_tak_Kestrilon* e = engine.e();
  // Frame 0: persons A, B, C.  Frame 1: D (new, dropped), A, and a second
  // face of A.  Frame 2: D, E (dropped) and B.
  ASSERT_EQ(seamFrame(e, {face(100, 100, 50, 10, 0), face(400, 100, 50, 20, 0),
                          face(700, 100, 50, 30, 0)}),
            0u);
  ASSERT_EQ(seamFrame(e, {face(1000, 400, 50, 250, 250), face(104, 100, 50, 40, 0),
                          face(110, 104, 50, 99, 0)}),
            0u);
  ASSERT_EQ(seamFrame(e, {face(1000, 402, 50, 251, 251), face(100, 500, 50, 252, 252),
                          face(402, 100, 50, 60, 0)}),
            0u);
  ASSERT_EQ(qel_kst_tak_Kestrilon_end(e), 0u);
  ASSERT_EQ(e->faceNum, 3);
  for (int32_t f = 0; f < 3; ++f) {
    const qel_kst_tak_KestrilonFrameInfo& info = *e->frameInfos[f];
    ASSERT_EQ(info.faceNum, 3);
    std::vector<int32_t> seen;
    for (int32_t i = 0; i < info.faceNum; ++i) {
      const int32_t id = info.faces[i]->id;
      EXPECT_GE(id, 1) << "frame " << f << " slot " << i;
      EXPECT_LE(id, 3) << "frame " << f << " slot " << i;
      EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0) << "frame " << f;
      seen.push_back(id);
      EXPECT_LT(info.smile[i], 250) << "frame " << f << " slot " << i;
      EXPECT_LT(info.blink[i], 250) << "frame " << f << " slot " << i;
    }
  }
  // Frame 1 keeps A's first face with its own scores.
  int32_t slot = -1;
  ASSERT_NE(personFace(e, 1, 1, &slot), nullptr);
  EXPECT_EQ(personFace(e, 1, 1)->x, 104);
  EXPECT_EQ(e->frameInfos[1]->smile[slot], 40);
}

// Base boxes: three face sizes centred on the face, overhang cut from both
// sides, right and bottom ending at width - 1 and height - 1.
TEST(KestrilonEnd, FaceTargetsOnTheBaseFrame) {
  Engine engine(param(640, 480, 2));
  ASSERT_EQ(engine.initCode(), 0u);
  qel_kst_tak_Kestrilon* e = engine.e();
  ASSERT_EQ(seamFrame(e, {face(10, 101, 40), face(600, 300, 41, 0, 0, 2), face(301, 460, 40)}), 0u);
  ASSERT_EQ(seamFrame(e, {face(14, 101, 40), face(590, 290, 41, 0, 0, 2), face(301, 440, 40)}), 0u);
  ASSERT_EQ(qel_kst_tak_Kestrilon_end(e), 0u);
  ASSERT_EQ(e->faceNum, 3);
  EXPECT_EQ(targetIds(e), (std::vector<int32_t>{1, 2, 3}));
  struct Want {
    RectInt32 rect;
    int32_t direction;
  };
  const Want base0[] = {
      {{0, 60, 60, 180}, 1}, {{558, 258, 639, 382}, 2}, {{260, 420, 380, 479}, 1}};
  for (int32_t i = 0; i < 3; ++i) {
    const qel_kst_tak_KestrilonTarget& t = *e->targets[i];
    EXPECT_EQ(t.id, i + 1);
    EXPECT_EQ(t.isFace, 1);
    EXPECT_EQ(t.imageIndex, 0);
    EXPECT_EQ(t.direction, base0[i].direction);
    EXPECT_EQ(t.rect.left, base0[i].rect.left) << i;
    EXPECT_EQ(t.rect.top, base0[i].rect.top) << i;
    EXPECT_EQ(t.rect.right, base0[i].rect.right) << i;
    EXPECT_EQ(t.rect.bottom, base0[i].rect.bottom) << i;
  }
  EXPECT_EQ(qel_kst_tak_Kestrilon_setBaseImage(e, 1), 0u);
  EXPECT_EQ(e->baseImageIndex, 1);
  EXPECT_EQ(e->targets[0]->rect.left, 0);
  EXPECT_EQ(e->targets[0]->rect.right, 68);  // x 14: left -26 cuts 26 from 94
  EXPECT_EQ(e->targets[1]->imageIndex, 1);
  // Past the attached frames, including the slot count itself.
  EXPECT_EQ(qel_kst_tak_Kestrilon_setBaseImage(e, 2), 0x80000001u);
  EXPECT_EQ(qel_kst_tak_Kestrilon_setBaseImage(e, -1), 0x80000001u);
  EXPECT_EQ(e->baseImageIndex, 1);
}

// The end step of a frame with more faces of one person than persons: the
// person list takes one entry per face of the burst.
TEST(KestrilonEnd, HeapTooSmallForThePersonListChangesNothing) {
  const qel_kst_tak_KestrilonParam p = param(320, 240, 2, 5);
  Engine engine(p);
  ASSERT_EQ(engine.initCode(), 0u);
  qel_kst_tak_Kestrilon* e = engine.e();
  ASSERT_EQ(seamFrame(e, {face(10, 10, 40), face(200, 10, 40)}), 0u);
  // Take every free byte of the heap.
  std::vector<void*> taken;
  for (uint32_t size = 1u << 24; size >= 8; size >>= 1) {
    while (void* p2 = qel_kst_tak_Heap_malloc(engine.heap(), size)) taken.push_back(p2);
  }
  EXPECT_EQ(qel_kst_tak_Kestrilon_end(e), 0x80000004u);
  EXPECT_EQ(e->faceNum, 0);
  EXPECT_EQ(e->frameInfos[0]->faces[1]->x, 200);
  for (void* p2 : taken) qel_kst_tak_Heap_free(engine.heap(), p2);
  EXPECT_EQ(qel_kst_tak_Kestrilon_end(e), 0u);
  EXPECT_EQ(e->faceNum, 2);
}

}  // namespace
