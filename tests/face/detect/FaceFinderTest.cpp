// Detection through the face finder: the engine's road on frames from 640 x
// 480 to 4160 x 3120 inside a heap of exactly the reported buffer size, the
// scan staying inside its integral images and frames, face ids across
// frames, the colour map's cells, and the built-in cascades.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "tests/face/detect/FaceFinderTestSupport.h"

namespace {

using facetest::TestCascadeSet;
using facetest::TestHeap;
using facetest::TestImage;

struct FrameSize {
  int32_t w, h;
};

// Runs the engine's road on one frame: clear the trackers, start at step 0,
// process until no step remains.  Returns the OR of every code.
QelResult engineRoad(qel_kst_tak_FaceFinder* finder, const TestImage& img, int32_t* steps) {
  QelResult code = qel_kst_tak_FaceFinder_clearTracker(finder);
  code |= qel_kst_tak_FaceFinder_start(finder, img.image(), 0);
  int32_t more = 1, index = 0;
  *steps = 0;
  while (more == 1) {
    code |= qel_kst_tak_FaceFinder_process(finder, &index, &more);
    ++*steps;
  }
  return code;
}

// Every scan reads the window's far corner at the cascades' extent; the
// frame's planes are exact allocations and the heap is exactly the reported
// size (poisoned between blocks in the sanitizer build), so a read past a
// plane, an integral image or any block, or a heap that is too small, fails
// here.  Window sizes 816, 617 and 307 at 1080p are among the scanned ones.
class FinderBufferTest : public ::testing::TestWithParam<FrameSize> {};

TEST_P(FinderBufferTest, EngineRoadFitsTheReportedBufferSize) {
  const FrameSize f = GetParam();
  const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(f.w, f.h);
  ASSERT_GT(bytes, 0);
  TestHeap heap{uint32_t(bytes)};
  TestCascadeSet probe(TestCascadeSet::kFullExtent);
  TestImage img(f.w, f.h);
  img.noise(0, 0, f.w, f.h, uint32_t(f.w));

  qel_kst_tak_FaceFinder finder;
  ASSERT_EQ(qel_kst_tak_construct_FaceFinder(&finder, heap.heap()), QEL_OK);
  finder.cascadeSetPtr = probe.set();
  facetest::engineSettings(&finder, f.w, f.h);
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder, f.w, f.h), QEL_OK);
  int32_t steps = 0;
  EXPECT_EQ(engineRoad(&finder, img, &steps), QEL_OK);
  EXPECT_EQ(steps, finder.stepCount);
  int32_t faces = 0;
  EXPECT_EQ(qel_kst_tak_FaceFinder_getFaceNum(&finder, &faces), QEL_OK);
  EXPECT_GT(faces, 0);  // every window passes: the trackers are all busy
  EXPECT_LE(faces, 10);
  // A second frame with the trackers kept: following and re-detection.
  EXPECT_EQ(qel_kst_tak_FaceFinder_detect(&finder, img.image()), QEL_OK);
  std::printf("%d x %d: buffer %d, used %u\n", f.w, f.h, bytes, heap.maxUsed());
  EXPECT_EQ(qel_kst_tak_destruct_FaceFinder(&finder), QEL_OK);
  EXPECT_TRUE(heap.allFree());
}

INSTANTIATE_TEST_SUITE_P(Frames, FinderBufferTest,
                         ::testing::Values(FrameSize{640, 480}, FrameSize{800, 600},
                                           FrameSize{1280, 720}, FrameSize{1440, 1080},
                                           FrameSize{1920, 1080}, FrameSize{2592, 1944},
                                           FrameSize{3840, 2160}, FrameSize{4000, 3000},
                                           FrameSize{4160, 3120}),
                         [](const auto& info) {
                           return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

// The finder's own defaults (colour gate on, accuracy 4, memory-bound
// minimum, all four rotations) in the same budget.
TEST(FinderBuffer, DefaultSettingsFitTheReportedBufferSize) {
  for (const FrameSize f : {FrameSize{640, 480}, FrameSize{1920, 1080}, FrameSize{75, 60}}) {
    const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(f.w, f.h);
    ASSERT_GT(bytes, 0);
    TestHeap heap{uint32_t(bytes)};
    TestCascadeSet probe(TestCascadeSet::kFullExtent);
    TestImage img(f.w, f.h);
    img.noise(0, 0, f.w, f.h, 99);
    for (int32_t row = 0; row < f.h; row += 2) {
      for (int32_t x = 0; x < f.w; x += 2) img.setChroma(x, row, 110, 150);  // skin-like
    }
    qel_kst_tak_FaceFinder finder;
    qel_kst_tak_construct_FaceFinder(&finder, heap.heap());
    finder.cascadeSetPtr = probe.set();
    ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder, f.w, f.h), QEL_OK) << f.w;
    EXPECT_EQ(qel_kst_tak_FaceFinder_detect(&finder, img.image()), QEL_OK) << f.w;
    int32_t faces = 0;
    qel_kst_tak_FaceFinder_getFaceNum(&finder, &faces);
    EXPECT_GT(faces, 0) << f.w;
    qel_kst_tak_destruct_FaceFinder(&finder);
    EXPECT_TRUE(heap.allFree());
  }
  EXPECT_EQ(qel_kst_tak_FaceFinder_getBufferSize(0, 480), -1);
  EXPECT_EQ(qel_kst_tak_FaceFinder_getBufferSize(640, 0), -1);
}

// The most the budget is meant for: the smallest windows, the finest scale
// factor, all rotations, the colour gate and 20 trackers.
TEST(FinderBuffer, WorstSettingsFitTheReportedBufferSize) {
  for (const FrameSize f : {FrameSize{640, 480}, FrameSize{1920, 1080}}) {
    const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(f.w, f.h);
    TestHeap heap{uint32_t(bytes)};
    TestCascadeSet probe(TestCascadeSet::kFullExtent);
    TestImage img(f.w, f.h);
    img.noise(0, 0, f.w, f.h, 5);
    for (int32_t row = 0; row < f.h; row += 2) {
      for (int32_t x = 0; x < f.w; x += 2) img.setChroma(x, row, 110, 150);
    }
    qel_kst_tak_FaceFinder finder;
    qel_kst_tak_construct_FaceFinder(&finder, heap.heap());
    finder.cascadeSetPtr = probe.set();
    qel_kst_tak_FaceFinder_setMinDetectSize(&finder, 19);
    qel_kst_tak_FaceFinder_setAccuracy(&finder, 5);
    qel_kst_tak_FaceFinder_setMaxTrackNum(&finder, QEL_FACE_FINDER_BUFFER_TRACKERS);
    ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder, f.w, f.h), QEL_OK) << f.w;
    EXPECT_EQ(qel_kst_tak_FaceFinder_detect(&finder, img.image()), QEL_OK) << f.w;
    int32_t faces = 0;
    qel_kst_tak_FaceFinder_getFaceNum(&finder, &faces);
    EXPECT_EQ(faces, QEL_FACE_FINDER_BUFFER_TRACKERS) << f.w;
    EXPECT_EQ(qel_kst_tak_FaceFinder_detect(&finder, img.image()), QEL_OK) << f.w;
    std::printf("worst %d x %d: buffer %d, used %u\n", f.w, f.h, bytes, heap.maxUsed());
    qel_kst_tak_destruct_FaceFinder(&finder);
    EXPECT_TRUE(heap.allFree());
  }
}

// Until the cascades are trained they reject every window: detection runs
// through and finds nothing.
TEST(FinderDetect, BuiltInCascadesFindNothingYet) {
  TestHeap heap{uint32_t(qel_kst_tak_FaceFinder_getBufferSize(640, 480))};
  TestImage img(640, 480);
  img.noise(0, 0, 640, 480);
  qel_kst_tak_FaceFinder finder;
  qel_kst_tak_construct_FaceFinder(&finder, heap.heap());
  facetest::engineSettings(&finder, 640, 480);
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder, 640, 480), QEL_OK);
  EXPECT_EQ(finder.cascadeSetPtr, &finder.cascadeTree.cascadeSet);
  int32_t steps = 0;
  EXPECT_EQ(engineRoad(&finder, img, &steps), QEL_OK);
  int32_t faces = -1;
  EXPECT_EQ(qel_kst_tak_FaceFinder_getFaceNum(&finder, &faces), QEL_OK);
  EXPECT_EQ(faces, 0);
  qel_kst_tak_destruct_FaceFinder(&finder);
}

// Faces of a frame are its detections merged by the pool, in scan order:
// coarse sizes first, so the first face of a textured patch is the largest
// window over it.  Ids go on across frames when the trackers are cleared.
TEST(FinderDetect, FacesAndIdsAcrossFrames) {
  TestHeap heap{uint32_t(qel_kst_tak_FaceFinder_getBufferSize(320, 240))};
  TestCascadeSet accept(TestCascadeSet::kAcceptAll);
  TestImage img(320, 240, 60);
  img.noise(40, 40, 120, 120, 3);
  qel_kst_tak_FaceFinder finder;
  qel_kst_tak_construct_FaceFinder(&finder, heap.heap());
  finder.cascadeSetPtr = accept.set();
  facetest::engineSettings(&finder, 320, 240);
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder, 320, 240), QEL_OK);
  int32_t steps = 0;
  ASSERT_EQ(engineRoad(&finder, img, &steps), QEL_OK);
  int32_t first = 0;
  ASSERT_EQ(qel_kst_tak_FaceFinder_getFaceNum(&finder, &first), QEL_OK);
  ASSERT_GT(first, 0);
  std::vector<qel_kst_tak_FaceFinderFace> faces(first);
  for (int32_t i = 0; i < first; ++i) {
    ASSERT_EQ(qel_kst_tak_FaceFinder_getFace(&finder, i, &faces[i]), QEL_OK);
    EXPECT_EQ(faces[i].id, i + 1);
    EXPECT_EQ(faces[i].direction & ~3, 0);  // inclination 3: upright or one quarter turn
    // No face sits on the central square of an earlier one.
    for (int32_t j = 0; j < i; ++j) {
      EXPECT_FALSE(qel::faceTouchesCentre(faces[i], faces[j], QEL_TRACK_OVERLAP_FACTOR));
    }
  }
  for (int32_t i = 1; i < first; ++i) EXPECT_LE(faces[i].size, faces[i - 1].size);

  ASSERT_EQ(engineRoad(&finder, img, &steps), QEL_OK);
  int32_t second = 0;
  qel_kst_tak_FaceFinder_getFaceNum(&finder, &second);
  ASSERT_EQ(second, first);
  qel_kst_tak_FaceFinderFace f;
  ASSERT_EQ(qel_kst_tak_FaceFinder_getFace(&finder, 0, &f), QEL_OK);
  EXPECT_EQ(f.id, first + 1);
  EXPECT_EQ(f.x, faces[0].x);
  EXPECT_EQ(f.size, faces[0].size);
  qel_kst_tak_destruct_FaceFinder(&finder);
}

// Colour-map cells are half the sampling step of the largest window, at
// least 1, and at least 4 for the interleaved formats, whose classifiers
// read four rows per cell.
TEST(FinderDetect, ColourMapCells) {
  TestHeap heap{4 << 20};
  qel_kst_tak_FaceFinder finder;
  qel_kst_tak_construct_FaceFinder(&finder, heap.heap());
  ASSERT_EQ(qel_kst_tak_FaceFinder_init(&finder, 640, 480), QEL_OK);
  const struct {
    int32_t w, h, format, cell;
  } cases[] = {
      {60, 60, QEL_FORMAT_YUV420_SEMIPLANAR, 1},  // sampling step 2
      {640, 480, QEL_FORMAT_YUV420_SEMIPLANAR, 8}, {60, 60, QEL_FORMAT_YUV422_YUYV, 4},
      {60, 60, QEL_FORMAT_YUV444_YUV, 4},          {640, 480, QEL_FORMAT_YUV422_YUYV, 8},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> pixels(qel_kst_tak_Image_getSize(c.w, c.h, c.format, 0), 120);
    qel_kst_tak_Image image;
    qel_kst_tak_construct_Image(&image, nullptr);
    uint8_t* planes[2] = {pixels.data(),
                          pixels.data() + qel_kst_tak_Image_getSize(c.w, c.h, c.format, 2)};
    void* arg = c.format == QEL_FORMAT_YUV420_SEMIPLANAR ? static_cast<void*>(planes)
                                                         : static_cast<void*>(pixels.data());
    ASSERT_EQ(qel_kst_tak_Image_init(&image, c.w, c.h, arg, c.format), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceFinder_start(&finder, &image, 0), QEL_OK) << c.format;
    EXPECT_EQ(finder.colourMap.cellSize, c.cell) << c.w << " format " << c.format;
    EXPECT_EQ(finder.colourMap.gridStride, c.w / c.cell + 1);
  }
  qel_kst_tak_destruct_FaceFinder(&finder);
}

}  // namespace
