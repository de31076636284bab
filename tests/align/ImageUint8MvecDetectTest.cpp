// Detector image preparation: contrast normalisation, the 2:1 diagonal-band
// reduction and the local-mean removal.
#include "align/ImageUint8MvecDetect.h"

#include <gtest/gtest.h>

#include <random>

#include "AlignTestSupport.h"

namespace {

using aligntest::GreyImage;
using aligntest::pixel;
using aligntest::TestHeap;

// Zero variance leaves nothing to divide by, so a flat image has to come out as the middle level
// 128 whatever its own level was.
TEST(NormForMvecDetect, ConstantImageBecomes128) {
  TestHeap heap(1 << 16);
  // The destination starts at 1 x 1, so the size checks below prove that the call gives it the
  // source's size.
  GreyImage src(heap.get(), 13, 7), dst(heap.get(), 1, 1);
  src.fill([](int, int) { return 200; });
  ASSERT_EQ(qel_kst_tak_ImageUint8_normForMvecDetect(dst.get(), src.get()), 0u);
  EXPECT_EQ(dst.get()->width, 13);
  EXPECT_EQ(dst.get()->height, 7);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 13; ++x) EXPECT_EQ(pixel(*dst.get(), x, y), 128);
}

TEST(NormForMvecDetect, OneStandardDeviationIs64Levels) {
  TestHeap heap(1 << 16);
  struct Case {
    int low, high, lowOut, highOut;
  };
  // 100/102: mean 101, variance 1, q = 16384.  98/104: variance 9, s = 3,
  // q = 5461, so one deviation maps to 63 levels (the shift floors, so the
  // lower level lands at 128 - 64).
  for (const Case& c : {Case{100, 102, 64, 192}, Case{98, 104, 64, 191}}) {
    GreyImage img(heap.get(), 8, 4);
    // Even columns get the low level and odd columns the high one, in equal numbers. The mean is
    // therefore the exact midpoint and the variance the square of half the difference.
    img.fill([&](int x, int) { return x % 2 ? c.high : c.low; });
    ASSERT_EQ(qel_kst_tak_ImageUint8_normForMvecDetect(img.get(), img.get()), 0u);  // in place
    // For 98/104 the deviation is 3 and 3 x 5461 = 16383, one short of 64 x 256. Divided by 256
    // and floored this gives 63 above the mean and -64 below it, hence 191 and 64.
    EXPECT_EQ(pixel(*img.get(), 0, 0), c.lowOut);
    EXPECT_EQ(pixel(*img.get(), 1, 3), c.highOut);
  }
}

TEST(NormForMvecDetect, InPlaceEqualsSeparate) {
  TestHeap heap(1 << 18);
  GreyImage a(heap.get(), 37, 23), b(heap.get(), 2, 2);
  std::mt19937 rng(1);
  a.fill([&](int, int) { return int(rng() % 60) + 90; });
  // The separate call has to come first, because the in-place call below overwrites the only copy
  // of the input.
  ASSERT_EQ(qel_kst_tak_ImageUint8_normForMvecDetect(b.get(), a.get()), 0u);
  ASSERT_EQ(qel_kst_tak_ImageUint8_normForMvecDetect(a.get(), a.get()), 0u);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x) EXPECT_EQ(pixel(*a.get(), x, y), pixel(*b.get(), x, y));
}

TEST(NormForMvecDetect, RefusalsAndExhaustion) {
  TestHeap heap(1 << 16);
  GreyImage img(heap.get(), 8, 8), empty(heap.get(), 0, 0);
  qel_kst_tak_Image rgb;
  qel_kst_tak_construct_Image(&rgb, heap.get());
  qel_kst_tak_Image_init(&rgb, 4, 4, nullptr, QEL_FORMAT_RGB888);
  EXPECT_EQ(qel_kst_tak_ImageUint8_normForMvecDetect(img.get(), &rgb), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ImageUint8_normForMvecDetect(nullptr, img.get()), QEL_ERROR_PARAM);
  // An empty image has no mean: refused instead of dividing by zero.
  EXPECT_EQ(qel_kst_tak_ImageUint8_normForMvecDetect(empty.get(), empty.get()), QEL_ERROR_PARAM);
  // A ramp from 0 to 70, so that a partly normalised image would show in the check of pixel (7,
  // 0).
  img.fill([](int x, int) { return 10 * x; });
  auto taken = heap.exhaust(256);
  // Even the in-place call needs work memory from the heap. It must obtain it before it touches a
  // pixel, or a failure would leave the image half converted.
  EXPECT_EQ(qel_kst_tak_ImageUint8_normForMvecDetect(img.get(), img.get()), QEL_ERROR_MALLOC);
  EXPECT_EQ(pixel(*img.get(), 7, 0), 70);  // nothing written
  heap.giveBack(taken);
  qel_kst_tak_Image_init(&rgb, 0, 0, nullptr, QEL_FORMAT_NONE);
}

TEST(Shrink2ForMvecDetect, SizesAndConstants) {
  TestHeap heap(1 << 16);
  struct Case {
    int side, out;
  };
  // Each output pixel reads a 4 x 4 block and blocks start two pixels apart, so a side gives side
  // / 2 - 1 outputs: 6 gives 2, 5 gives 1, and 3 or 2 give none, which still counts as success.
  for (const Case& c : {Case{6, 2}, Case{5, 1}, Case{3, 0}, Case{2, 0}}) {
    GreyImage src(heap.get(), c.side, c.side), dst(heap.get(), 1, 1);
    // The six weights add up to 8, so a constant survives the final shift unchanged: 8 x 93 = 744
    // and 744 >> 3 = 93.
    src.fill([](int, int) { return 93; });
    ASSERT_EQ(qel_kst_tak_ImageUint8_shrink2ForMvecDetect(dst.get(), src.get()), 0u);
    EXPECT_EQ(dst.get()->width, c.out);
    EXPECT_EQ(dst.get()->height, c.out);
    EXPECT_EQ(dst.get()->format, QEL_FORMAT_UINT8);
    for (int y = 0; y < c.out; ++y)
      for (int x = 0; x < c.out; ++x) EXPECT_EQ(pixel(*dst.get(), x, y), 93);
  }
  GreyImage img(heap.get(), 8, 8);
  // Unlike the other two preparations, this one refuses to work in place.
  EXPECT_EQ(qel_kst_tak_ImageUint8_shrink2ForMvecDetect(img.get(), img.get()), QEL_ERROR_PARAM);
}

TEST(Shrink2ForMvecDetect, DiagonalBandsAlternateWithColumnParity) {
  TestHeap heap(1 << 18);
  GreyImage src(heap.get(), 41, 30), dst(heap.get(), 1, 1);
  std::mt19937 rng(4);
  src.fill([&](int, int) { return int(rng() % 256); });
  ASSERT_EQ(qel_kst_tak_ImageUint8_shrink2ForMvecDetect(dst.get(), src.get()), 0u);
  // 41 / 2 - 1 = 19 and 30 / 2 - 1 = 14. The last block of a row covers source columns 36 to 39,
  // so column 40 is never read.
  ASSERT_EQ(dst.get()->width, 19);
  ASSERT_EQ(dst.get()->height, 14);
  for (int y = 0; y < 14; ++y) {
    for (int x = 0; x < 19; ++x) {
      // Row i and column j of the 4 x 4 block whose top left corner is source pixel (2x, 2y).
      auto b = [&](int i, int j) { return int(pixel(*src.get(), 2 * x + j, 2 * y + i)); };
      // The pixels with i - j equal to 2, -2 and 0: a band along the falling diagonal, its centre
      // counted twice.
      const int main = b(2, 0) + b(3, 1) + b(0, 2) + b(1, 3) + 2 * (b(1, 1) + b(2, 2));
      // The mirrored band, where i + j is 1, 5 or 3.
      const int other = b(0, 1) + b(1, 0) + b(2, 3) + b(3, 2) + 2 * (b(1, 2) + b(2, 1));
      // The parity is that of the output column, not of the source column. The sum is at most 8 x
      // 255, so the shifted value always fits a byte.
      EXPECT_EQ(pixel(*dst.get(), x, y), (x % 2 == 0 ? main : other) >> 3) << x << "," << y;
    }
  }
}

TEST(CalcLocalY, ConstantImageAndBorderWindows) {
  TestHeap heap(1 << 16);
  GreyImage src(heap.get(), 9, 6), dst(heap.get(), 9, 6);
  src.fill([](int, int) { return 61; });
  ASSERT_EQ(qel_kst_tak_ImageUint8_calcLocalY(dst.get(), src.get()), 0u);
  // Clipped windows divide exactly and give 128; full windows multiply by
  // 2621 / 65536, just below 1/25, so their mean of a constant is one lower.
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 9; ++x) {
      // A full 5 x 5 window needs two pixels on every side, which in a 9 x 6 image leaves columns
      // 2 to 6 and rows 2 to 3.
      const bool full = x >= 2 && x <= 6 && y >= 2 && y <= 3;
      // For level 61 the full sum is 1525, and (1525 x 2621) >> 16 = 60, so the result is 61 - 60
      // + 128 = 129.
      EXPECT_EQ(pixel(*dst.get(), x, y), full ? 129 : 128) << x << "," << y;
    }
  }
  // A corner pixel's 3 x 3 window: 8 x 0 and one 90 give mean 10.
  src.fill([](int x, int y) { return x == 0 && y == 0 ? 90 : 0; });
  ASSERT_EQ(qel_kst_tak_ImageUint8_calcLocalY(dst.get(), src.get()), 0u);
  EXPECT_EQ(pixel(*dst.get(), 0, 0), 90 - 10 + 128);
  EXPECT_EQ(pixel(*dst.get(), 1, 1), 128 - 90 / 16);              // 4 x 4 window
  EXPECT_EQ(pixel(*dst.get(), 2, 1), 128 - 90 / 20);              // 5 x 4 window
  EXPECT_EQ(pixel(*dst.get(), 2, 2), 128 - ((90 * 2621) >> 16));  // full window
  // The window of row 3 starts at row 1 and misses the bright pixel in row 0.
  EXPECT_EQ(pixel(*dst.get(), 2, 3), 128);                        // outside its reach
}

TEST(CalcLocalY, InPlaceEqualsSeparateAndSizesMustMatch) {
  TestHeap heap(1 << 18);
  GreyImage a(heap.get(), 31, 17), b(heap.get(), 31, 17), wrong(heap.get(), 30, 17);
  std::mt19937 rng(6);
  a.fill([&](int, int) { return int(rng() % 256); });
  ASSERT_EQ(qel_kst_tak_ImageUint8_calcLocalY(b.get(), a.get()), 0u);
  const uint32_t before = heap.largestFree();
  ASSERT_EQ(qel_kst_tak_ImageUint8_calcLocalY(a.get(), a.get()), 0u);
  // The in-place call has to return all its work memory, or the largest free block would have
  // shrunk.
  EXPECT_EQ(heap.largestFree(), before);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 31; ++x) EXPECT_EQ(pixel(*a.get(), x, y), pixel(*b.get(), x, y));
  // The destination is not resized here, so a width of 30 against 31 is refused.
  EXPECT_EQ(qel_kst_tak_ImageUint8_calcLocalY(wrong.get(), b.get()), QEL_ERROR_PARAM);
  GreyImage empty(heap.get(), 0, 0), empty2(heap.get(), 0, 0);
  // Two empty images are accepted, while the normalisation refuses an empty one.
  EXPECT_EQ(qel_kst_tak_ImageUint8_calcLocalY(empty.get(), empty2.get()), 0u);
}

TEST(CalcLocalY, FullWindowsUseTheFixedPointReciprocal) {
  TestHeap heap(1 << 16);
  GreyImage src(heap.get(), 5, 5), dst(heap.get(), 5, 5);
  // In a 5 x 5 image only the centre pixel has a full window.
  src.fill([](int x, int y) { return x == 2 && y == 2 ? 255 : 200; });
  ASSERT_EQ(qel_kst_tak_ImageUint8_calcLocalY(dst.get(), src.get()), 0u);
  const int s = 24 * 200 + 255;
  // s = 5055 and (5055 x 2621) >> 16 = 202, so the expected value is 255 - 202 + 128 = 181.
  EXPECT_EQ(pixel(*dst.get(), 2, 2), std::clamp(255 - ((s * 2621) >> 16) + 128, 0, 255));
}

}  // namespace
