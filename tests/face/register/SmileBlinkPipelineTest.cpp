// Registration, then the smile and blink scorers on one heap, as the engine's
// frame attach calls them per face.
#include <gtest/gtest.h>

#include <random>

#include "face/register/BlinkDetect.h"
#include "face/register/FaceReg.h"
#include "face/register/SmileDetect.h"
#include "tests/face/register/AttrTestFaces.h"

using attrtest::TestFace;
using attrtest::TestHeap;

// The three objects share one heap of exactly the summed sizes they report, and stay alive
// together over four rounds. A size reported too small shows up as a failed step or as a
// high-water mark above the total.
TEST(SmileBlinkPipeline, OneFaceRunsInsideTheSumOfTheThreeBufferSizes) {
  const int32_t reg = qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF);
  const int32_t smile = qel_kst_tak_SmileDetect_getBufferSize(QEL_SMILE_DETECT_RF);
  const int32_t blink = qel_kst_tak_BlinkDetect_getBufferSize(QEL_BLINK_DETECT_RF);
  ASSERT_GT(reg, 0);
  const uint32_t total = uint32_t(reg) + uint32_t(smile) + uint32_t(blink);
  std::printf("buffer sizes: registration %d, smile %d, blink %d (sizeof fronts %zu, %zu)\n", reg,
              smile, blink, sizeof(qel_kst_tak_SmileDetect), sizeof(qel_kst_tak_BlinkDetect));

  // A textured semi-planar frame with a face-sized box.
  const int32_t w = 240, h = 200;
  // Semi-planar 4:2:0 holds half as many chroma bytes as luma bytes, here 24000 for 48000; 128 is
  // neutral colour.
  std::vector<uint8_t> luma(size_t(w) * h), chroma(size_t(w) * h / 2, 128);
  std::mt19937 rng(31);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      // The sum stays between 68 and 203, so the cast to a byte doesn't wrap.
      luma[size_t(y) * w + x] =
          uint8_t(128 + 60 * std::sin(x * 0.21) * std::cos(y * 0.17) + rng() % 16);
    }
  }
  qel_kst_tak_Image frame;
  qel_kst_tak_construct_Image(&frame, nullptr);
  uint8_t* planes[2] = {luma.data(), chroma.data()};
  ASSERT_EQ(qel_kst_tak_Image_init(&frame, w, h, planes, QEL_FORMAT_YUV420_SEMIPLANAR), QEL_OK);

  TestHeap heap(total);
  qel_kst_tak_FaceReg front;
  qel_kst_tak_SmileDetect smiles;
  qel_kst_tak_BlinkDetect blinks;
  ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, &heap.heap, QEL_FACE_REG_TYPE_FPF), QEL_OK);
  ASSERT_EQ(qel_kst_tak_construct_SmileDetect(&smiles, &heap.heap, QEL_SMILE_DETECT_RF), QEL_OK);
  ASSERT_EQ(qel_kst_tak_construct_BlinkDetect(&blinks, &heap.heap, QEL_BLINK_DETECT_RF), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceReg_init(&front), QEL_OK);
  ASSERT_EQ(qel_kst_tak_SmileDetect_init(&smiles), QEL_OK);
  ASSERT_EQ(qel_kst_tak_BlinkDetect_init(&blinks), QEL_OK);

  // The same objects and box serve all four directions, so whatever one round leaves behind must
  // not upset the next.
  for (const int32_t direction : {1, 2, 4, 8}) {
    const RectInt32 box{70, 50, 170, 150};
    qel_kst_tak_FaceRegCoords coords;
    TestFace face(60, 60);
    // The order matters: process does the registration, and the two getters then read its result
    // from the front.
    EXPECT_EQ(qel_kst_tak_FaceReg_process(&front, &frame, &box, direction), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedCoords(&front, &coords), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedFace(&front, &frame, &face.image), QEL_OK);
    // A copy of the aligned pixels, to tell which scorer writes to the face.
    const std::vector<uint8_t> aligned = face.pixels;
    // -1 lies outside the score range, so a score left unwritten fails the range check below.
    int32_t s = -1, b = -1;
    // Smiles are scored first because the blink scorer changes the face's pixels; the other way
    // round, the smile scorer would see the eroded image.
    EXPECT_EQ(qel_kst_tak_SmileDetect_detectSmile(&smiles, &face.image, &coords, &s), QEL_OK);
    EXPECT_EQ(face.pixels, aligned) << "the smile scorer only reads the face";
    EXPECT_EQ(qel_kst_tak_BlinkDetect_detectBlink(&blinks, &face.image, &coords, &b), QEL_OK);
    // This needs the textured frame: erosion would leave a flat face as it was.
    EXPECT_NE(face.pixels, aligned) << "the blink scorer leaves its eroded image";
    EXPECT_TRUE(s >= 0 && s <= 255 && b >= 0 && b <= 255) << s << " " << b;
  }
  std::printf("heap high-water %u of %u\n", qel_kst_tak_Heap_getMaxUsedSize(&heap.heap), total);
  EXPECT_LE(qel_kst_tak_Heap_getMaxUsedSize(&heap.heap), total);
  // Released in the reverse order of construction, then the heap is checked for blocks left
  // behind.
  qel_kst_tak_destruct_BlinkDetect(&blinks);
  qel_kst_tak_destruct_SmileDetect(&smiles);
  qel_kst_tak_destruct_FaceReg(&front);
  EXPECT_TRUE(attrtest::allFree(heap.heap));
}
