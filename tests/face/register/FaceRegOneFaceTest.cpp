// One face as the engine's frame attach runs it: registration (process,
// aligned landmarks, aligned face), then the smile and the blink scorer,
// with the three fronts in one heap of the sum of their getBufferSize
// answers; the heap's high-water stays within it on either ABI.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "face/register/BlinkDetect.h"
#include "face/register/FaceReg.h"
#include "face/register/SmileDetect.h"
#include "tests/face/register/FaceRegTestSupport.h"

namespace {

// Setup steps use ASSERT because later calls need constructed and initialised fronts. The calls
// for each face use EXPECT, so one failing step still lets the scores and the heap bound be
// reported.
TEST(FaceRegOneFace, EngineSequenceStaysWithinTheFrontsBufferSizes) {
  const int32_t reg = qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF);
  const int32_t smile = qel_kst_tak_SmileDetect_getBufferSize(0);
  const int32_t blink = qel_kst_tak_BlinkDetect_getBufferSize(0);
  ASSERT_GT(reg, 0);
  ASSERT_GT(smile, 0);
  ASSERT_GT(blink, 0);
  // The three answers are checked positive first, since a negative sum cast to uint32_t would ask
  // for a huge heap. With one shared heap only the sum is bounded here, not the share of each
  // front.
  facereg::TestHeap heap(uint32_t(reg + smile + blink));
  qel_kst_tak_FaceReg front;
  qel_kst_tak_SmileDetect smileFront;
  qel_kst_tak_BlinkDetect blinkFront;
  ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), QEL_FACE_REG_TYPE_FPF), QEL_OK);
  ASSERT_EQ(qel_kst_tak_construct_SmileDetect(&smileFront, heap.get(), 0), QEL_OK);
  ASSERT_EQ(qel_kst_tak_construct_BlinkDetect(&blinkFront, heap.get(), 0), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceReg_init(&front), QEL_OK);
  ASSERT_EQ(qel_kst_tak_SmileDetect_init(&smileFront), QEL_OK);
  ASSERT_EQ(qel_kst_tak_BlinkDetect_init(&blinkFront), QEL_OK);
  facereg::Frame frame(320, 240);
  // A fixed pattern wrapped to a byte, so each run sees the same frame: at (20, 20) it is 100 +
  // 180 + 36 = 316, stored as 60.
  for (int32_t y = 0; y < frame.height; ++y)
    for (int32_t x = 0; x < frame.width; ++x)
      frame.at(x, y) = uint8_t((x * 5 + y * 9 + x * y / 11) & 255);
  const RectInt32 box{100, 60, 200, 160};
  // The same face goes through the same fronts three times without a new init, so memory kept from
  // one face to the next would raise the high-water.
  for (int face = 0; face < 3; ++face) {
    qel_kst_tak_FaceRegCoords coords;
    facereg::AlignedFace aligned;
    // -1 lies outside 0..255, so a scorer that returns QEL_OK without writing its score fails the
    // checks below.
    int32_t smileScore = -1, blinkScore = -1;
    EXPECT_EQ(qel_kst_tak_FaceReg_process(&front, &frame.image, &box, 1), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedCoords(&front, &coords), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedFace(&front, &frame.image, &aligned.image), QEL_OK);
    EXPECT_EQ(
        qel_kst_tak_SmileDetect_detectSmile(&smileFront, &aligned.image, &coords, &smileScore),
        QEL_OK);
    EXPECT_EQ(
        qel_kst_tak_BlinkDetect_detectBlink(&blinkFront, &aligned.image, &coords, &blinkScore),
        QEL_OK);
    EXPECT_GE(smileScore, 0);
    EXPECT_LE(smileScore, 255);
    EXPECT_GE(blinkScore, 0);
    EXPECT_LE(blinkScore, 255);
  }
  std::printf("one face: registration %d + smile %d + blink %d = %d bytes, high-water %u\n", reg,
              smile, blink, reg + smile + blink, heap.highWater());
  EXPECT_LE(heap.highWater(), uint32_t(reg + smile + blink));
  qel_kst_tak_destruct_BlinkDetect(&blinkFront);
  qel_kst_tak_destruct_SmileDetect(&smileFront);
  qel_kst_tak_destruct_FaceReg(&front);
}

}  // namespace
