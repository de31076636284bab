// The tracker pool and the no-track tracker: merging detections by the
// central square, the pool's capacity, ids, validation, the slots and the
// pool's heap budget.

#include <gtest/gtest.h>

#include <cstdint>

#include "face/detect/FaceTracker.h"
#include "face/detect/FaceTrackerNoTrack.h"
#include "face/detect/FaceTrackerObjTrack.h"
#include "tests/face/detect/FaceFinderTestSupport.h"

namespace {

using facetest::TestHeap;
using facetest::TestImage;

// Runs the tracker pool through its public calls on a heap that reports leaks. A pool is
// constructed on the heap, its fields such as trackType and maxTrackNum are set, init builds the
// trackers, and addFace then either starts one of them or drops the detection. Faces are read back
// by index among the running trackers. The PoolTest fixture shares one heap, image and pool within
// a test, while the PoolHeap tests build their own pools on heaps of a chosen size.
qel_kst_tak_FaceFinderFace face(int32_t x, int32_t y, int32_t size) {
  return qel_kst_tak_FaceFinderFace{x, y, size, 1, 0, 100};
}

// Central square of {100, 100, 40}: side 30 about (120, 120), spanning
// 105..135 both ways; touching counts.
TEST(CentralSquare, TouchingCountsAndTheMarginDoesNot) {
  // The held box spans 100..140 and the square leaves out 5 pixels on each side. So a box of side
  // 10 at x 95 ends at 105 and touches, at 94 it ends at 104 and misses, and a box starting at 138
  // misses although it still overlaps the outer 2 pixels of the held box.
  const qel_kst_tak_FaceFinderFace held = face(100, 100, 40);
  const struct {
    qel_kst_tak_FaceFinderFace box;
    bool touches;
  } cases[] = {
      {face(135, 110, 10), true},   // left edge on the square's right edge
      {face(136, 110, 10), false},  // one pixel further
      {face(95, 110, 10), true},    // right edge on the square's left edge
      {face(94, 110, 10), false},  {face(110, 135, 10), true}, {face(110, 136, 10), false},
      {face(110, 94, 10), false},  {face(0, 0, 300), true},  // a box around the whole face
      {face(138, 100, 40), false},  // overlaps the face box, not its centre
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel::faceTouchesCentre(c.box, held, QEL_TRACK_OVERLAP_FACTOR), c.touches)
        << "box " << c.box.x << "," << c.box.y << " size " << c.box.size;
  }
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { qel_kst_tak_construct_FaceTracker(&pool_, heap_.heap()); }
  // The pool has to go before the heap is checked, since its trackers live there. This makes every
  // test of the fixture a leak test too, including those that call init several times on one pool.
  void TearDown() override {
    qel_kst_tak_destruct_FaceTracker(&pool_);
    EXPECT_TRUE(heap_.allFree());
  }
  // The type is written before init because init builds the trackers for it. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void initType(int32_t type) {
    pool_.trackType = type;
    ASSERT_EQ(qel_kst_tak_FaceTracker_init(&pool_), QEL_OK);
  }
  // addFace answers QEL_OK for a dropped detection as well, whether it is a duplicate or the pool
  // is full. Tests must look at faceNum() to learn whether the face was taken.
  void add(const qel_kst_tak_FaceFinderFace& f) {
    EXPECT_EQ(qel_kst_tak_FaceTracker_addFace(&pool_, img_.image(), nullptr, nullptr, &f), QEL_OK);
  }
  // The start value -1 keeps a call that succeeds without writing from passing as an empty pool.
  int32_t faceNum() {
    int32_t n = -1;
    EXPECT_EQ(qel_kst_tak_FaceTracker_getFaceNum(&pool_, &n), QEL_OK);
    return n;
  }
  // The index counts running trackers, not entries of trackerList, so idle entries in between are
  // skipped.
  qel_kst_tak_FaceFinderFace faceAt(int32_t i) {
    qel_kst_tak_FaceFinderFace f{};
    EXPECT_EQ(qel_kst_tak_FaceTracker_getFace(&pool_, i, &f), QEL_OK);
    return f;
  }
  TestHeap heap_{1 << 20};
  TestImage img_{640, 160};
  qel_kst_tak_FaceTracker pool_;
};

class PoolOfEveryType : public PoolTest, public ::testing::WithParamInterface<int32_t> {};

// The first face spans 100..140 in x, with the central square 105..135. The windows 96..144 and
// 104..136 both reach into it and are dropped; the one starting at 138 does not and gets a
// tracker. Dropped detections use up no id, so the neighbour has id 2.
TEST_P(PoolOfEveryType, TheFirstDetectionOfAFaceWinsAndNeighboursStay) {
  img_.noise(0, 0, 640, 160);
  initType(GetParam());
  add(face(100, 40, 40));
  add(face(96, 36, 48));   // the same face, a larger window: dropped
  add(face(104, 44, 32));  // and a smaller one
  add(face(138, 40, 40));  // its neighbour: boxes overlap, centres apart
  ASSERT_EQ(faceNum(), 2);
  EXPECT_EQ(faceAt(0).x, 100);
  EXPECT_EQ(faceAt(0).size, 40);
  EXPECT_EQ(faceAt(0).id, 1);
  EXPECT_EQ(faceAt(1).x, 138);
  EXPECT_EQ(faceAt(1).id, 2);
}

TEST_P(PoolOfEveryType, AnEleventhFaceIsDroppedAndIdsGoOnAfterClear) {
  img_.noise(0, 0, 640, 160);
  initType(GetParam());
  // Boxes of side 40 every 56 pixels leave gaps of 16, so none merge, and the eleventh ends at
  // 610, inside the image. Only the capacity of 10 can turn it away.
  for (int32_t i = 0; i < 11; ++i) add(face(10 + 56 * i, 60, 40));
  ASSERT_EQ(faceNum(), 10);
  for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(faceAt(i).id, i + 1);
  EXPECT_EQ(faceAt(9).x, 10 + 56 * 9);
  int32_t largest = 0, smallest = 0;
  EXPECT_EQ(qel_kst_tak_FaceTracker_getMaximumFaceSize(&pool_, &largest), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceTracker_getMinimumFaceSize(&pool_, &smallest), QEL_OK);
  EXPECT_EQ(largest, 40);
  EXPECT_EQ(smallest, 40);

  // Clearing stops the trackers but leaves the id counter alone, so an id is not handed out again
  // for a later face.
  EXPECT_EQ(qel_kst_tak_FaceTracker_clear(&pool_), QEL_OK);
  EXPECT_EQ(faceNum(), 0);
  add(face(10, 60, 40));
  ASSERT_EQ(faceNum(), 1);
  EXPECT_EQ(faceAt(0).id, 11);  // the eleventh detection never took an id
  EXPECT_EQ(qel_kst_tak_FaceTracker_clear(&pool_), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceTracker_getMaximumFaceSize(&pool_, &largest), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceTracker_getMinimumFaceSize(&pool_, &smallest), QEL_OK);
  // With no face running the largest size is 0 and the smallest 32768, so the smallest is a real
  // size only while a face is held.
  EXPECT_EQ(largest, 0);
  EXPECT_EQ(smallest, 32768);
}

TEST_P(PoolOfEveryType, ValidationStopsTheLaterOfTwoTrackersOnOneFace) {
  img_.noise(0, 0, 640, 160);
  initType(GetParam());
  // Start two trackers on one face behind the pool's back (as following
  // can bring them together).
  qel_kst_tak_FaceFinderFace a = face(200, 50, 40), b = face(204, 54, 40);
  // Ids are set by hand because starting through the slots goes around addFace, which hands them
  // out.
  a.id = 1, b.id = 2;
  // Entries 3 and 6 leave idle trackers before and between the two. Box b starts at 204 and so
  // reaches into the central square 205..235 of a, which addFace would have refused.
  ASSERT_EQ(pool_.slots.start(pool_.trackerList[3], img_.image(), nullptr, nullptr, &a), QEL_OK);
  ASSERT_EQ(pool_.slots.start(pool_.trackerList[6], img_.image(), nullptr, nullptr, &b), QEL_OK);
  ASSERT_EQ(faceNum(), 2);
  EXPECT_EQ(qel_kst_tak_FaceTracker_validate(&pool_), QEL_OK);
  ASSERT_EQ(faceNum(), 1);
  EXPECT_EQ(faceAt(0).id, 1);
}

INSTANTIATE_TEST_SUITE_P(TrackTypes, PoolOfEveryType, ::testing::Values(0, 1, 2));

TEST_F(PoolTest, TheNoTrackTrackerHoldsAFaceForOneImage) {
  initType(QEL_TRACK_TYPE_NONE);
  add(face(100, 40, 40));
  add(face(300, 40, 40));
  ASSERT_EQ(faceNum(), 2);
  // One track call ends both faces, so with this type the detections must be added again for each
  // image.
  EXPECT_EQ(qel_kst_tak_FaceTracker_track(&pool_, img_.image(), nullptr, nullptr), QEL_OK);
  EXPECT_EQ(faceNum(), 0);
}

TEST_F(PoolTest, GetFaceBeyondTheRunningTrackersLeavesTheFaceAlone) {
  initType(QEL_TRACK_TYPE_NONE);
  add(face(100, 40, 40));
  // The sevens show whether a refused call wrote anything. With one face running, index 1 equals
  // the count and is already out of range.
  qel_kst_tak_FaceFinderFace f{7, 7, 7, 7, 7, 7};
  EXPECT_EQ(qel_kst_tak_FaceTracker_getFace(&pool_, 1, &f), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceTracker_getFace(&pool_, -1, &f), QEL_ERROR_PARAM);
  EXPECT_EQ(f.x, 7);
  EXPECT_EQ(qel_kst_tak_FaceTracker_getFace(&pool_, 0, &f), QEL_OK);
  EXPECT_EQ(f.x, 100);
  EXPECT_EQ(f.mean, 100);
}

// Type 1 forces the step to 0 even over a preset 12, type 2 turns an unset step into 30 but keeps
// a preset one, and type 0 leaves the field as it is.
TEST_F(PoolTest, ValidateStepsByTrackType) {
  const struct {
    int32_t type, set, expected;
  } cases[] = {
      {1, QEL_TRACK_VALIDATE_UNSET, 0},
      {1, 12, 0},
      {2, QEL_TRACK_VALIDATE_UNSET, 30},
      {2, 12, 12},
      {0, QEL_TRACK_VALIDATE_UNSET, QEL_TRACK_VALIDATE_UNSET},
  };
  for (const auto& c : cases) {
    pool_.trackType = c.type;
    // init writes its result back into this field, so each case has to set it again.
    pool_.validateStep = c.set;
    ASSERT_EQ(qel_kst_tak_FaceTracker_init(&pool_), QEL_OK);
    EXPECT_EQ(pool_.validateStep, c.expected) << "type " << c.type;
  }
}

TEST_F(PoolTest, RefusesBadTypesAndCounts) {
  pool_.trackType = 3;
  EXPECT_EQ(qel_kst_tak_FaceTracker_init(&pool_), QEL_ERROR_PARAM);
  // A refused init leaves an empty list, on which counting and clearing still work.
  EXPECT_EQ(pool_.listLength, 0);
  EXPECT_EQ(faceNum(), 0);
  EXPECT_EQ(qel_kst_tak_FaceTracker_clear(&pool_), QEL_OK);
  pool_.trackType = 0;
  pool_.maxTrackNum = -1;
  EXPECT_EQ(qel_kst_tak_FaceTracker_init(&pool_), QEL_ERROR_PARAM);
  // A maximum of 0 is accepted: init succeeds, and each detection is then dropped without an
  // error.
  pool_.maxTrackNum = 0;
  EXPECT_EQ(qel_kst_tak_FaceTracker_init(&pool_), QEL_OK);
  add(face(1, 1, 40));
  EXPECT_EQ(faceNum(), 0);

  qel_kst_tak_FaceTrackerFunc slots;
  EXPECT_EQ(qel_kst_tak_FaceTrackerFunc_setFunc(&slots, -1), QEL_ERROR_PARAM);
  EXPECT_EQ(slots.start, nullptr);
  EXPECT_EQ(qel_kst_tak_FaceTrackerFunc_setFunc(&slots, 1), QEL_OK);
  EXPECT_EQ(slots.start, &qel_kst_tak_FaceTrackerObjTrack_start);
}

// A new maximum applies from the next init: the pool keeps walking the list
// it built.
TEST_F(PoolTest, ANewMaximumWaitsForTheNextInit) {
  initType(QEL_TRACK_TYPE_NONE);
  // The setter stores 40 at once and the getter reports it, but the list still has its 10 entries.
  // Ten of the twelve separate faces are therefore held until init builds a list of 40.
  ASSERT_EQ(qel_kst_tak_FaceTracker_setMaxTrackNum(&pool_, 40), QEL_OK);
  for (int32_t i = 0; i < 12; ++i) add(face(10 + 50 * i, 10, 40));
  EXPECT_EQ(faceNum(), 10);
  EXPECT_EQ(qel_kst_tak_FaceTracker_track(&pool_, img_.image(), nullptr, nullptr), QEL_OK);
  int32_t n = 0;
  EXPECT_EQ(qel_kst_tak_FaceTracker_getMaxTrackNum(&pool_, &n), QEL_OK);
  EXPECT_EQ(n, 40);
  ASSERT_EQ(qel_kst_tak_FaceTracker_init(&pool_), QEL_OK);
  EXPECT_EQ(pool_.listLength, 40);
}

// The pool's reported size holds its largest type with every tracker
// started and one track, on both ABIs.
TEST(PoolHeap, BufferSizeHoldsAFullPoolOfObjectTrackers) {
  for (const int32_t n : {1, 10, 20}) {
    const int32_t bytes = qel_kst_tak_FaceTracker_getBufferSize(640, 480, n);
    ASSERT_GT(bytes, 0);
    // The heap has exactly the reported size, so an estimate that is too small shows as a failed
    // init, addFace or track.
    TestHeap heap{uint32_t(bytes)};
    TestImage img(640, 480);
    img.noise(0, 0, 640, 480);
    qel_kst_tak_FaceTracker pool;
    qel_kst_tak_construct_FaceTracker(&pool, heap.heap());
    pool.maxTrackNum = n;
    ASSERT_EQ(qel_kst_tak_FaceTracker_init(&pool), QEL_OK) << n;
    for (int32_t i = 0; i < n; ++i) {
      // Boxes of side 28 every 30 pixels never overlap, so each one starts its own tracker and the
      // pool is really full when track runs.
      const qel_kst_tak_FaceFinderFace f = face(10 + 30 * (i % 20), 10 + 200 * (i / 20), 28);
      EXPECT_EQ(qel_kst_tak_FaceTracker_addFace(&pool, img.image(), nullptr, nullptr, &f), QEL_OK);
    }
    int32_t running = 0;
    qel_kst_tak_FaceTracker_getFaceNum(&pool, &running);
    EXPECT_EQ(running, n);
    EXPECT_EQ(qel_kst_tak_FaceTracker_track(&pool, img.image(), nullptr, nullptr), QEL_OK);
    qel_kst_tak_destruct_FaceTracker(&pool);
    EXPECT_TRUE(heap.allFree());
  }
  EXPECT_EQ(qel_kst_tak_FaceTracker_getBufferSize(640, 480, -1), -1);
}

TEST(PoolHeap, ATrackerThatCannotBeBuiltStopsInitAndTheRestIsReleased) {
  const int32_t bytes = qel_kst_tak_FaceTracker_getBufferSize(64, 64, 10);
  // Half the needed size lets init build some trackers before the heap runs out.
  TestHeap heap{uint32_t(bytes / 2)};
  qel_kst_tak_FaceTracker pool;
  qel_kst_tak_construct_FaceTracker(&pool, heap.heap());
  EXPECT_EQ(qel_kst_tak_FaceTracker_init(&pool), QEL_ERROR_MALLOC);
  // The list length includes the tracker that failed, whose entry stays null. Code that walks the
  // list must therefore skip null entries, as counting and destruction do here.
  EXPECT_GT(pool.listLength, 0);
  EXPECT_EQ(pool.trackerList[pool.listLength - 1], nullptr);
  int32_t n = -1;
  EXPECT_EQ(qel_kst_tak_FaceTracker_getFaceNum(&pool, &n), QEL_OK);
  EXPECT_EQ(n, 0);
  qel_kst_tak_destruct_FaceTracker(&pool);
  EXPECT_TRUE(heap.allFree());
}

}  // namespace
