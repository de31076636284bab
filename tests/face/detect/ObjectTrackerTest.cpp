// The object tracker: the reported face, following by histogram, the
// re-detection schedule, misses, size changes after a re-detection and the
// jitter tolerance of the reported position.

#include <gtest/gtest.h>

#include <cstdint>

#include "face/detect/FaceFinder.h"
#include "face/detect/FaceTrackerObjTrack.h"
#include "tests/face/detect/FaceFinderTestSupport.h"

namespace {

using facetest::TestCascadeSet;
using facetest::TestHeap;
using facetest::TestImage;

constexpr int32_t kW = 320, kH = 240;

// A finder bound to test cascades supplies the pool, the classifier and the
// integral image that an object tracker re-detects with.
class ObjTrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qel_kst_tak_construct_FaceFinder(&finder_, heap_.heap());
    finder_.cascadeSetPtr = cascades_.set();
    qel_kst_tak_FaceFinder_setUseColorMode(&finder_, 0);
    qel_kst_tak_FaceFinder_setSearchAroundCount(&finder_, 0);
  }
  void TearDown() override {
    if (tracker_ != nullptr) qel_kst_tak_FaceTrackerObjTrack_delete(tracker_);
    qel_kst_tak_destruct_FaceFinder(&finder_);
    EXPECT_TRUE(heap_.allFree());
  }
  void startOn(const TestImage& img, int32_t validateStep, qel_kst_tak_FaceFinderFace f) {
    qel_kst_tak_FaceFinder_setTrackValidateStep(&finder_, validateStep);
    ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder_, kW, kH), QEL_OK);
    tracker_ = static_cast<qel_kst_tak_FaceTrackerObjTrack*>(
        qel_kst_tak_FaceTrackerObjTrack_new(heap_.heap()));
    ASSERT_NE(tracker_, nullptr);
    ASSERT_EQ(qel_kst_tak_FaceTrackerObjTrack_init(tracker_, &finder_.trackers), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceTrackerObjTrack_start(tracker_, img.image(), &finder_.integralImage,
                                                    &finder_.classifier, &f),
              QEL_OK);
  }
  void track(const TestImage& img) {
    EXPECT_EQ(qel_kst_tak_FaceTrackerObjTrack_track(tracker_, img.image(), &finder_.integralImage,
                                                    &finder_.classifier),
              QEL_OK);
  }
  bool running() {
    int32_t flag = -1;
    EXPECT_EQ(qel_kst_tak_FaceTrackerObjTrack_is_running(tracker_, &flag), QEL_OK);
    return flag != 0;
  }
  qel_kst_tak_FaceFinderFace reported() {
    qel_kst_tak_FaceFinderFace f{};
    EXPECT_EQ(qel_kst_tak_FaceTrackerObjTrack_get(tracker_, &f), QEL_OK);
    return f;
  }

  TestHeap heap_{8 << 20};
  TestCascadeSet cascades_{TestCascadeSet::kAcceptAll};
  qel_kst_tak_FaceFinder finder_;
  qel_kst_tak_FaceTrackerObjTrack* tracker_ = nullptr;
};

// A textured square on a flat background: re-detection finds windows over
// it; on the flat image alone nothing passes the variance gate.
void drawFace(TestImage& img, int32_t x, int32_t y, int32_t size) {
  img.noise(x, y, x + size, y + size, 11);
}

constexpr qel_kst_tak_FaceFinderFace kFace{100, 80, 60, 1, 5, 90};

TEST_F(ObjTrackTest, StartedAndReadWithoutTrackItReportsTheCandidate) {
  TestImage img(kW, kH, 40);
  drawFace(img, 100, 80, 60);
  startOn(img, 30, kFace);
  const qel_kst_tak_FaceFinderFace f = reported();
  EXPECT_EQ(f.x, 100);
  EXPECT_EQ(f.y, 80);
  EXPECT_EQ(f.size, 60);
  EXPECT_EQ(f.direction, 1);
  EXPECT_EQ(f.id, 5);
  EXPECT_EQ(f.mean, 90);
  EXPECT_TRUE(running());
  EXPECT_EQ(tracker_->validateStep, 30);
}

// With validate step 30 re-detection comes at the 30th track after start and
// then at every 31st; on a flat image each one misses, and the third miss
// stops the tracker.  Following a still image in between keeps it running.
TEST_F(ObjTrackTest, RedetectionPeriodAndThreeMisses) {
  TestImage flat(kW, kH, 40);
  startOn(flat, 30, kFace);
  const int32_t missAt[] = {30, 61, 92};
  int32_t tracks = 0;
  for (int32_t miss = 0; miss < 3; ++miss) {
    while (tracks < missAt[miss] - 1) {
      track(flat);
      ++tracks;
      ASSERT_EQ(tracker_->misses, miss) << "track " << tracks;
      ASSERT_TRUE(running()) << "track " << tracks;
    }
    track(flat);
    ++tracks;
    EXPECT_EQ(tracker_->misses, miss + 1) << "track " << tracks;
  }
  EXPECT_FALSE(running());
  const int32_t before = tracker_->misses;
  track(flat);  // a stopped tracker does nothing
  EXPECT_EQ(tracker_->misses, before);
}

TEST_F(ObjTrackTest, TypeOneRedetectsAtEveryTrack) {
  TestImage flat(kW, kH, 40);
  startOn(flat, 0, kFace);
  track(flat);
  EXPECT_EQ(tracker_->misses, 1);
  track(flat);
  EXPECT_TRUE(running());
  track(flat);
  EXPECT_FALSE(running());
}

// Type 2 turns an unset step into 30; a negative step set by the caller
// stays and never re-detects.
TEST_F(ObjTrackTest, ANegativeStepNeverRedetects) {
  TestImage flat(kW, kH, 40);
  flat.fill(100, 80, 160, 140, 70, 128, 128);
  startOn(flat, -1, kFace);
  EXPECT_LT(tracker_->validateStep, 0);
  for (int32_t i = 0; i < 100; ++i) track(flat);
  EXPECT_EQ(tracker_->misses, 0);
  EXPECT_TRUE(running());
}

// Misses are not forgiven by a success in between.
TEST_F(ObjTrackTest, ThreeMissesStopItEvenWithSuccessesBetween) {
  TestImage textured(kW, kH, 40), flat(kW, kH, 40);
  drawFace(textured, 100, 80, 60);
  startOn(textured, 0, kFace);
  const TestImage* sequence[] = {&flat, &textured, &flat, &textured, &flat};
  for (int32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(running()) << "step " << i;
    track(*sequence[i]);
  }
  EXPECT_EQ(tracker_->misses, 3);
  EXPECT_FALSE(running());
}

// A re-detection takes the mean of the candidates; the reported box has the
// new size and stays centred where the reported box of the start size was.
TEST_F(ObjTrackTest, ARedetectionThatChangesTheSizeKeepsTheReportedCentre) {
  TestImage img(kW, kH, 40);
  drawFace(img, 100, 80, 60);
  startOn(img, 0, kFace);
  track(img);
  ASSERT_EQ(tracker_->misses, 0);
  ASSERT_TRUE(running());
  const int32_t n = finder_.classifier.candidateCount;
  ASSERT_GT(n, 0);
  int64_t sx = 0, sy = 0, ss = 0;
  for (int32_t i = 0; i < n; ++i) {
    sx += finder_.classifier.candidates[i].x;
    sy += finder_.classifier.candidates[i].y;
    ss += finder_.classifier.candidates[i].size;
  }
  EXPECT_EQ(tracker_->posX, sx / n);
  EXPECT_EQ(tracker_->posY, sy / n);
  EXPECT_EQ(tracker_->boxW, ss / n);
  EXPECT_EQ(tracker_->mean, finder_.classifier.candidates[0].mean);

  // Force a size change and check the reported box against its definition.
  tracker_->boxW = tracker_->boxH = 50;
  const qel_kst_tak_FaceFinderFace f = reported();
  EXPECT_EQ(f.size, 50);
  EXPECT_EQ(f.x, (60 + 2 * tracker_->shownX) / 2 - 25);
  EXPECT_EQ(f.y, (60 + 2 * tracker_->shownY) / 2 - 25);
}

// The reported position moves only beyond boxW / 32 pixels.
TEST_F(ObjTrackTest, SmallMovesDoNotMoveTheReportedBox) {
  TestImage img(kW, kH, 40);
  img.noise(0, 0, kW, kH, 5);
  startOn(img, QEL_TRACK_VALIDATE_UNSET, qel_kst_tak_FaceFinderFace{96, 64, 64, 1, 1, 90});
  track(img);  // still image: the followed position settles
  const int32_t px = tracker_->posX, py = tracker_->posY;
  const int32_t tolerance = 64 / 32;
  tracker_->shownX = px - tolerance;
  tracker_->shownY = py + tolerance;
  track(img);
  ASSERT_EQ(tracker_->posX, px);
  EXPECT_EQ(tracker_->shownX, px - tolerance);
  EXPECT_EQ(tracker_->shownY, py + tolerance);
  tracker_->shownX = px - tolerance - 1;
  tracker_->shownY = py + tolerance + 1;
  track(img);
  EXPECT_EQ(tracker_->shownX, px);
  EXPECT_EQ(tracker_->shownY, py);
}

TEST_F(ObjTrackTest, FollowingStopsWhenTheColoursAreGone) {
  TestImage img(kW, kH, 40), other(kW, kH, 220, 20, 240);
  img.fill(100, 80, 160, 140, 90, 100, 170);
  startOn(img, QEL_TRACK_VALIDATE_UNSET, kFace);
  track(img);
  EXPECT_TRUE(running());
  track(other);
  EXPECT_FALSE(running());
}

}  // namespace
