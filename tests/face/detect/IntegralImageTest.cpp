// Integral images: every filler against a naive sample reference at every
// step class, table layout, rectangle sums, and refusals that change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "DetectCoreTestSupport.h"
#include "face/detect/FaceFinderImage32.h"
#include "runtime/KernelChoice.h"

namespace {

using detecttest::GreyImage;
using detecttest::PlaneImage;
using detecttest::TestHeap;

// Byte positions of the interleaved orders, written out from the format names.
struct Pos422 {
  int32_t y0, y1, u, v;
};
Pos422 pos422(int32_t format) {
  switch (format) {
    case 15:
      return {0, 2, 1, 3};  // YUYV
    case 16:
      return {0, 2, 3, 1};  // YVYU
    case 17:
      return {0, 1, 2, 3};  // YYUV
    case 18:
      return {0, 1, 3, 2};  // YYVU
    case 19:
      return {1, 3, 2, 0};  // VYUY
    case 20:
      return {1, 3, 0, 2};  // UYVY
    case 21:
      return {2, 3, 1, 0};  // VUYY
    default:
      return {2, 3, 0, 1};  // UVYY
  }
}
int32_t lumaPos444(int32_t format) {
  static const int32_t kY[6] = {0, 0, 1, 1, 2, 2};  // YUV YVU UYV VYU UVY VUY
  return kY[format - 29];
}
struct Pos8888 {
  int32_t r, g, b;
};
Pos8888 pos8888(int32_t format) {
  switch (format) {
    case 3:
      return {2, 1, 0};  // BGRA
    case 8:
      return {0, 1, 2};  // RGBA
    case 9:
      return {3, 2, 1};  // ABGR
    default:
      return {1, 2, 3};  // 14 ARGB
  }
}

// The sample of grid point (i, j) at image pixel (x, y), computed pixel by
// pixel the way the format's filler is meant to sample it.
uint32_t referenceSample(PlaneImage& img, int32_t format, int32_t step, int32_t originX, int32_t i,
                         int32_t x, int32_t y) {
  const qel_kst_tak_Image& im = *img.get();
  const std::vector<uint8_t>& p0 = img.plane(0);
  const int32_t s = step;
  const auto byteAt = [&](int32_t xx, int32_t yy) -> uint32_t {
    return p0.at(size_t(yy) * im.pitch0 + xx);
  };
  const auto rgbLuma = [](uint32_t r, uint32_t g, uint32_t b) {
    return (9798 * r + 19235 * g + 3735 * b + 16384) >> 15;
  };
  if (format >= 23 && format <= 28) format = 56;
  if (format == 35) format = 56;
  if (format == 56) {
    if (s == 1) return byteAt(x, y);
    if (s == 2)
      return (byteAt(x, y) + byteAt(x + 1, y) + byteAt(x, y + 1) + byteAt(x + 1, y + 1)) >> 2;
    if (s == 4) {
      return (byteAt(x + 1, y) + byteAt(x + 3, y + 1) + byteAt(x, y + 2) + byteAt(x + 2, y + 3)) >>
             2;
    }
    return (byteAt(x, y) + byteAt(x + s / 4, y) + byteAt(x + s / 2, y + s / 2) +
            byteAt(x + s / 2 + s / 4, y + s / 2)) >>
           2;
  }
  if (format >= 15 && format <= 22) {
    const Pos422 p = pos422(format);
    const auto luma = [&](int32_t xx, int32_t yy) {
      return byteAt(4 * (xx / 2) + ((xx % 2) ? p.y1 : p.y0), yy);
    };
    if (s == 1) return luma(x, y);
    if (format <= 16) {
      return (luma(x, y) + luma(x + s / 2, y + s / 4) + luma(x, y + s / 2) +
              luma(x + s / 2, y + 3 * s / 4)) >>
             2;
    }
    return byteAt(4 * (x / 2) + ((i % 2) ? p.y1 : p.y0), y);
  }
  if (format == 0) {
    const int32_t col = (originX / 2) * 2 + i * s;
    const uint32_t px = byteAt(2 * col, y) | byteAt(2 * col + 1, y) << 8;
    return rgbLuma((px & 0xF800) >> 8, (px & 0x07E0) >> 3, (px & 0x1F) * 8);
  }
  if (format == 1) {
    return std::min<uint32_t>(rgbLuma(byteAt(3 * x, y), byteAt(3 * x + 1, y), byteAt(3 * x + 2, y)),
                              255);
  }
  if (format >= 3 && format <= 14) {
    const Pos8888 p = pos8888(format);
    return std::min<uint32_t>(
        rgbLuma(byteAt(4 * x + p.r, y), byteAt(4 * x + p.g, y), byteAt(4 * x + p.b, y)), 255);
  }
  // 4:4:4 interleaved; taps below the last row are read at the last row.
  const int32_t ly = lumaPos444(format);
  const auto luma = [&](int32_t xx, int32_t yy) {
    return byteAt(3 * xx + ly, std::min(yy, im.height - 1));
  };
  if (s == 1) return luma(x, y);
  const int32_t y1 = y + s - 1;
  return (luma(x, y1) + luma(x + s / 2, y1) + luma(x, y1 + s / 2) + luma(x + s / 2, y1 + s / 2)) >>
         2;
}

struct Tables {
  std::vector<uint32_t> sum;
  std::vector<uint32_t> sq;
};

Tables referenceTables(PlaneImage& img, int32_t format, int32_t ox, int32_t oy, int32_t step,
                       int32_t gw, int32_t gh) {
  const int32_t stride = gw + 1;
  Tables t{std::vector<uint32_t>(size_t(stride) * (gh + 1)),
           std::vector<uint32_t>(size_t(stride) * (gh + 1))};
  for (int32_t j = 0; j < gh; ++j) {
    for (int32_t i = 0; i < gw; ++i) {
      const uint32_t v = referenceSample(img, format, step, ox, i, ox + i * step, oy + j * step);
      const size_t at = size_t(j + 1) * stride + i + 1;
      t.sum[at] = v + t.sum[at - 1] + t.sum[at - stride] - t.sum[at - stride - 1];
      t.sq[at] = (v * v >> 1) + t.sq[at - 1] + t.sq[at - stride] - t.sq[at - stride - 1];
    }
  }
  return t;
}

TEST(IntegralImage, FillersMatchTheSampleReferenceForEveryFormatAndStep) {
  const int32_t formats[] = {56, 26, 28, 24, 25, 23, 35, 15, 16, 17, 20,
                             22, 0,  1,  3,  8,  9,  14, 29, 31, 34};
  const int32_t steps[] = {1, 2, 3, 4, 5, 6, 8, 12};
  const int32_t origins[][2] = {{0, 0}, {1, 2}, {3, 1}};
  std::mt19937 rng(7);
  TestHeap heap;
  for (int32_t format : formats) {
    PlaneImage img(71, 57, format);
    img.fillRandom(rng);
    for (int32_t step : steps) {
      for (const auto& o : origins) {
        SCOPED_TRACE(testing::Message() << "format " << format << " step " << step << " origin "
                                        << o[0] << "," << o[1]);
        // The largest grid whose sampled region stays inside the image, so
        // the last row's taps reach the image's last rows.
        const int32_t gw = (71 - o[0]) / step;
        const int32_t gh = (57 - o[1]) / step;
        qel_kst_tak_FaceFinderImage32 t;
        qel_kst_tak_construct_FaceFinderImage32(&t, heap.heap());
        ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, gw, gh), QEL_OK);
        ASSERT_EQ(qel_kst_tak_FaceFinderImage32_set(&t, img.get(), o[0], o[1], step), QEL_OK);
        const Tables ref = referenceTables(img, format, o[0], o[1], step, gw, gh);
        ASSERT_EQ(t.gridStride, gw + 1);
        ASSERT_EQ(t.gridRows, gh + 1);
        EXPECT_EQ(t.sumSq, t.sum + ref.sum.size());
        EXPECT_TRUE(std::equal(ref.sum.begin(), ref.sum.end(), t.sum));
        EXPECT_TRUE(std::equal(ref.sq.begin(), ref.sq.end(), t.sumSq));
        EXPECT_EQ(t.originX, o[0]);
        EXPECT_EQ(t.step, step);
        qel_kst_tak_destruct_FaceFinderImage32(&t);
      }
    }
  }
  EXPECT_TRUE(heap.allReturned());
}

TEST(IntegralImage, WorkedSamplesAndTableShape) {
  TestHeap heap;
  qel_kst_tak_FaceFinderImage32 t;
  qel_kst_tak_construct_FaceFinderImage32(&t, heap.heap());
  EXPECT_EQ(t.gridStride, -1);
  EXPECT_EQ(t.step, -1);
  EXPECT_EQ(t.buffer, nullptr);

  // A grid of 0 x 0 samples makes 1 x 1 tables holding 0.
  GreyImage grey(8, 8);
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, 0, 0), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_set(&t, grey.get(), 0, 0, 2), QEL_OK);
  EXPECT_EQ(t.gridStride, 1);
  EXPECT_EQ(t.sum[0], 0u);
  EXPECT_EQ(t.sumSq[0], 0u);

  // Step 2 on "UINT8": the floor of the mean of the 2 x 2 block at the origin.
  grey.at(3, 1) = 10, grey.at(4, 1) = 11, grey.at(3, 2) = 12, grey.at(4, 2) = 14;
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, 2, 3), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_set(&t, grey.get(), 3, 1, 2), QEL_OK);
  EXPECT_EQ(t.sum[t.gridStride + 1], 11u);
  EXPECT_EQ(t.sumSq[t.gridStride + 1], 60u);  // (11 x 11) >> 1

  // A smaller grid reuses the buffer and keeps its size.
  const int32_t bytes = t.bufferSize;
  void* buffer = t.buffer;
  EXPECT_EQ(bytes, 3 * 8 * 4);
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, 1, 1), QEL_OK);
  EXPECT_EQ(t.buffer, buffer);
  EXPECT_EQ(t.bufferSize, bytes);
  EXPECT_EQ(t.sumSq, t.sum + 4);

  // RGB565 from an odd origin samples the column one pixel to its left.
  PlaneImage rgb(6, 2, QEL_FORMAT_RGB565);
  rgb.plane(0)[0] = 0xFF, rgb.plane(0)[1] = 0xFF;  // pixel 0 white
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, 1, 1), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_set(&t, rgb.get(), 1, 0, 1), QEL_OK);
  EXPECT_EQ(t.sum[3], (9798u * 248 + 19235u * 252 + 3735u * 248 + 16384) >> 15);

  // Rectangle narrower than one step: average 0.
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, 3, 3), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_set(&t, grey.get(), 0, 0, 2), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceFinderImage32_getAvg(&t, 0, 0, 1, 4), 0u);

  EXPECT_EQ(qel_kst_tak_FaceFinderImage32_clear(&t), QEL_OK);
  EXPECT_EQ(t.buffer, nullptr);
  EXPECT_EQ(t.gridRows, -1);
  EXPECT_TRUE(heap.allReturned());
}

TEST(IntegralImage, RectangleSumsAndAveragesMatchBruteForce) {
  std::mt19937 rng(11);
  TestHeap heap;
  GreyImage grey(90, 70);
  grey.fillRandom(rng);
  qel_kst_tak_FaceFinderImage32 t;
  qel_kst_tak_construct_FaceFinderImage32(&t, heap.heap());
  const int32_t ox = 5, oy = 3, s = 1, gw = 80, gh = 60;
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, gw, gh), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_set(&t, grey.get(), ox, oy, s), QEL_OK);
  for (int32_t n = 0; n < 500; ++n) {
    const int32_t x = ox + int32_t(rng() % gw), y = oy + int32_t(rng() % gh);
    const int32_t w = int32_t(rng() % (ox + gw - x + 1)), h = int32_t(rng() % (oy + gh - y + 1));
    uint32_t sum = 0;
    for (int32_t yy = y; yy < y + h; ++yy) {
      for (int32_t xx = x; xx < x + w; ++xx) sum += grey.at(xx, yy);
    }
    ASSERT_EQ(qel_kst_tak_FaceFinderImage32_getSum(&t, x, y, w, h), sum);
    const uint32_t avg = w * h == 0 ? 0 : sum / uint32_t(w * h);
    ASSERT_EQ(qel_kst_tak_FaceFinderImage32_getAvg(&t, x, y, w, h), avg);
  }
  // A rectangle reaching past the grid is summed over the part inside it.
  EXPECT_EQ(qel_kst_tak_FaceFinderImage32_getSum(&t, -100, -100, 1000, 1000),
            qel_kst_tak_FaceFinderImage32_getSum(&t, ox, oy, gw, gh));
  qel_kst_tak_destruct_FaceFinderImage32(&t);
}

TEST(IntegralImage, RefusalsChangeNothing) {
  TestHeap heap;
  qel_kst_tak_FaceFinderImage32 t;
  qel_kst_tak_construct_FaceFinderImage32(&t, heap.heap());
  GreyImage grey(16, 16);
  EXPECT_EQ(qel_kst_tak_FaceFinderImage32_set(&t, grey.get(), 0, 0, 1), QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_FaceFinderImage32_getSum(&t, 0, 0, 4, 4), 0u);
  EXPECT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, -1, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceFinderImage32_getBufferSize(-1, 4), -1);

  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, 4, 4), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_set(&t, grey.get(), 1, 1, 2), QEL_OK);
  const std::vector<uint32_t> before(t.sum, t.sum + 50);
  PlaneImage bgr(16, 16, QEL_FORMAT_BGR888);
  PlaneImage bayer(16, 16, QEL_FORMAT_BAYER8_RGGB);
  struct Case {
    const qel_kst_tak_Image* image;
    int32_t ox, oy, step;
    QelResult code;
  } cases[] = {
      {bgr.get(), 0, 0, 1, QEL_ERROR_UNSUPPORTED}, {bayer.get(), 0, 0, 1, QEL_ERROR_UNSUPPORTED},
      {grey.get(), 0, 0, 0, QEL_ERROR_PARAM},   // step 0
      {grey.get(), -1, 0, 1, QEL_ERROR_PARAM},  // region left of the image
      {grey.get(), 0, 0, 5, QEL_ERROR_PARAM},   // 4 x 5 = 20 columns > 16
      {grey.get(), 0, 13, 1, QEL_ERROR_PARAM},  // rows 13..16
      {nullptr, 0, 0, 1, QEL_ERROR_PARAM},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel_kst_tak_FaceFinderImage32_set(&t, c.image, c.ox, c.oy, c.step), c.code);
    EXPECT_EQ(t.originX, 1);
    EXPECT_EQ(t.step, 2);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), t.sum));
  }
  // The region may end exactly at the image's edge.
  EXPECT_EQ(qel_kst_tak_FaceFinderImage32_set(&t, grey.get(), 12, 12, 1), QEL_OK);
  qel_kst_tak_destruct_FaceFinderImage32(&t);

  // A buffer that cannot be had leaves no buffer; set then reports the state.
  TestHeap small(256);
  qel_kst_tak_construct_FaceFinderImage32(&t, small.heap());
  EXPECT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, 100, 100), QEL_ERROR_MALLOC);
  EXPECT_EQ(t.buffer, nullptr);
  EXPECT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, 1, 1), QEL_OK);  // a small one still fits
  EXPECT_NE(t.buffer, nullptr);
  qel_kst_tak_destruct_FaceFinderImage32(&t);
  EXPECT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, 100, 100), QEL_ERROR_MALLOC);
  EXPECT_EQ(qel_kst_tak_FaceFinderImage32_set(&t, grey.get(), 0, 0, 1), QEL_ERROR_STATE);
  EXPECT_TRUE(small.allReturned());
}

TEST(IntegralImage, BufferSizeIsWhatInitTakes) {
  for (const auto& g : {std::pair{0, 0}, std::pair{1, 1}, std::pair{79, 44}, std::pair{512, 288}}) {
    const int32_t bytes = qel_kst_tak_FaceFinderImage32_getBufferSize(g.first, g.second);
    TestHeap exact{uint32_t(bytes)};
    qel_kst_tak_FaceFinderImage32 t;
    qel_kst_tak_construct_FaceFinderImage32(&t, exact.heap());
    EXPECT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, g.first, g.second), QEL_OK);
    qel_kst_tak_destruct_FaceFinderImage32(&t);
    TestHeap tooSmall{uint32_t(bytes - 8)};
    qel_kst_tak_construct_FaceFinderImage32(&t, tooSmall.heap());
    EXPECT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, g.first, g.second), QEL_ERROR_MALLOC);
  }
}

// The row-by-row vector fill against the portable filler, bit for bit, on
// rows longer than one stretch of the vector pass, at every origin phase of
// the steps it serves, with the sampled region reaching the plane's last
// byte (planes are exactly their size, so a read past them is an overflow
// the sanitizer sees).
TEST(IntegralImage, VectorRowsMatchThePortableFiller) {
  std::mt19937 rng(27);
  TestHeap heap;
  struct Case {
    int32_t width, height, format;
  };
  const Case cases[] = {{1031, 23, 56}, {600, 37, 26}, {77, 19, 56}, {2049, 9, 28}};
  for (const Case& c : cases) {
    PlaneImage img(c.width, c.height, c.format);
    img.fillRandom(rng);
    for (const int32_t step : {1, 2, 4}) {
      for (const int32_t ox : {0, 1, 2, 3, 5}) {
        const int32_t oy = ox % 3;
        const int32_t gw = (c.width - ox) / step;
        const int32_t gh = (c.height - oy) / step;
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " step " << step
                                        << " origin " << ox << "," << oy);
        Tables got[2];
        for (const bool reference : {false, true}) {
          qel::forceReferenceKernels(reference);
          qel_kst_tak_FaceFinderImage32 t;
          qel_kst_tak_construct_FaceFinderImage32(&t, heap.heap());
          ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&t, gw, gh), QEL_OK);
          ASSERT_EQ(qel_kst_tak_FaceFinderImage32_set(&t, img.get(), ox, oy, step), QEL_OK);
          qel::forceReferenceKernels(false);
          const size_t n = size_t(gw + 1) * size_t(gh + 1);
          got[reference].sum.assign(t.sum, t.sum + n);
          got[reference].sq.assign(t.sumSq, t.sumSq + n);
          qel_kst_tak_destruct_FaceFinderImage32(&t);
        }
        EXPECT_TRUE(got[0].sum == got[1].sum);
        EXPECT_TRUE(got[0].sq == got[1].sq);
      }
    }
  }
  EXPECT_TRUE(heap.allReturned());
}

}  // namespace
