// The search's window-cost kernel: the SSE2 twin against the portable
// reference bit for bit on random and extreme windows at every alignment,
// and whole registrations with either kernel giving the same landmarks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "face/register/FaceReg.h"
#include "face/register/FaceRegFPFSearch.h"
#include "tests/face/register/FaceRegTestSupport.h"

namespace {

TEST(FaceRegFPFSearch, Sse2CostEqualsThePortableCostOnEveryAlignmentAndExtremes) {
  std::mt19937 rng(11);
  // The block lies at the very end of its buffer, so a read past the 9 x 9
  // block would leave it (caught by the sanitizer builds).
  for (int32_t align = 0; align < 16; ++align) {
    for (intptr_t pitch : {9, 10, 16, 33, 128}) {
      for (int trial = 0; trial < 40; ++trial) {
        const int kind = trial % 4;  // random, all 0, all 255, two levels
        auto fill = [&](std::vector<uint8_t>& b) {
          for (auto& v : b) {
            v = kind == 0   ? uint8_t(rng())
                : kind == 1 ? 0
                : kind == 2 ? 255
                            : uint8_t(rng() & 1 ? 255 : 0);
          }
        };
        std::vector<uint8_t> win(align + 8 * pitch + 9), tpl(81);
        fill(win);
        fill(tpl);
        if (kind == 2) std::fill(tpl.begin(), tpl.end(), 0);  // the widest differences
        const int32_t muT = kind == 0 ? int32_t(rng() % 256) : (trial % 8 < 4 ? 0 : 255);
        const uint8_t* w = win.data() + align;
        EXPECT_EQ(qel::fpfWindowCostSse2(tpl.data(), 9, muT, w, pitch),
                  qel::fpfWindowCostPortable(tpl.data(), 9, muT, w, pitch))
            << "align " << align << " pitch " << pitch << " trial " << trial;
      }
    }
  }
}

TEST(FaceRegFPFSearch, RegistrationIsTheSameWithEitherKernel) {
  facereg::TestHeap heap(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF));
  qel_kst_tak_FaceReg front;
  ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), 3), QEL_OK);
  facereg::Frame frame(320, 280);
  std::mt19937 rng(4);
  for (int32_t y = 0; y < frame.height; ++y)
    for (int32_t x = 0; x < frame.width; ++x)
      frame.at(x, y) = uint8_t(((x / 3) * (y / 5) + (rng() & 15)) & 255);
  const RectInt32 boxes[] = {{80, 60, 200, 180}, {10, 20, 90, 100}, {150, 120, 310, 280}};
  for (const RectInt32& box : boxes) {
    for (int32_t direction : {1, 2, 4, 8}) {
      qel_kst_tak_FaceRegCoords fast, portable;
      qel::fpfForcePortableSearch(false);
      ASSERT_EQ(qel_kst_tak_FaceReg_process(&front, &frame.image, &box, direction), QEL_OK);
      qel_kst_tak_FaceReg_getCoords(&front, &fast);
      qel::fpfForcePortableSearch(true);
      ASSERT_EQ(qel_kst_tak_FaceReg_process(&front, &frame.image, &box, direction), QEL_OK);
      qel_kst_tak_FaceReg_getCoords(&front, &portable);
      qel::fpfForcePortableSearch(false);
      EXPECT_EQ(std::memcmp(&fast, &portable, sizeof fast), 0) << direction;
    }
  }
  qel_kst_tak_destruct_FaceReg(&front);
}

}  // namespace
