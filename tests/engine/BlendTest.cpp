// Masked affine blend kernels: mixing values, zero masks, agreement with a
// floating-point reference under random models, every format family, the
// chroma position of the semi-planar kernel, clipping at the destination
// border, and the SSE2 luma row against the scalar one bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ComposeTestSupport.h"
#include "engine/BlendAffine.h"

using composetest::TestHeap;
using composetest::TestImage;

namespace {

// 32768 is 1.0 in 15-bit fixed point, so mask, source and destination positions differ only by the
// start and target points.
const qel_kst_tak_Mvec6F32 kIdentity{32768, 0, 0, 0, 32768, 0};

struct KernelCase {
  const char* name;
  ImageFormat format;
  int32_t algorithm;
};

// Algorithm 0 selects nearest and 1 bilinear. Most tests loop over this table, so a new kernel is
// covered by adding a row.
const KernelCase kKernels[] = {
    {"rgb nearest", QEL_FORMAT_RGB888, 0},
    {"rgb bilinear", QEL_FORMAT_RGB888, 1},
    {"yuv nearest", QEL_FORMAT_YUV420_SEMIPLANAR, 0},
    {"yuv bilinear", QEL_FORMAT_YUV420_SEMIPLANAR, 1},
};

uint32_t imageBytes(qel_kst_tak_Image* img) {
  // The size covers all planes of the format. Callers fill from plane0 over this length, which
  // relies on the chroma following the luma in one block.
  return qel_kst_tak_Image_getSize(img->width, img->height, img->format, 0);
}

TEST(BlendKernels, GettersPickByFormatAndAlgorithm) {
  // The plain numbers are deliberate here: 26 selects the semi-planar family and 1 the RGB888
  // family, so a renumbered constant would be noticed.
  EXPECT_EQ(qel_kst_tak_Image_AlphaBlend_getPartialBlendWithMaskFunc(26, 1),
            &qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Bilinear);
  EXPECT_EQ(qel_kst_tak_Image_AlphaBlend_getPartialBlendWithMaskFunc(26, 0),
            &qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Nearest);
  EXPECT_EQ(qel_kst_tak_Image_AlphaBlend_getPartialBlendWithMaskFunc(1, 1),
            &qel_kst_tak_Image_AlphaBlendRGB888_partialBlendWithMask_Bilinear);
  EXPECT_EQ(qel_kst_tak_Image_AlphaBlend_getPartialBlendWithMaskFunc(1, 0),
            &qel_kst_tak_Image_AlphaBlendRGB888_partialBlendWithMask_Nearest);
  EXPECT_EQ(
      qel_kst_tak_Image_AlphaBlend_getPartialColorCompensatedBlendWithMaskFunc(26, 1),
      &qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialColorCompensatedBlendWithMask_Bilinear);
  EXPECT_EQ(qel_kst_tak_Image_AlphaBlend_getPartialColorCompensatedBlendWithMaskFunc(1, 0),
            &qel_kst_tak_Image_AlphaBlendRGB888_partialColorCompensatedBlendWithMask_Nearest);
  const struct {
    ImageFormat format;
    int32_t algorithm;
  } none[] = {{0, 0}, {0, 1}, {1, 2}, {26, 2}, {26, -1}, {2, 1}, {28, 1}, {56, 0}};
  // Both getters have to return null for an unknown format as well as for an unknown algorithm of
  // a known format; callers can then test the pointer before calling.
  for (const auto& c : none) {
    EXPECT_EQ(qel_kst_tak_Image_AlphaBlend_getPartialBlendWithMaskFunc(c.format, c.algorithm),
              nullptr);
    EXPECT_EQ(qel_kst_tak_Image_AlphaBlend_getPartialColorCompensatedBlendWithMaskFunc(c.format,
                                                                                       c.algorithm),
              nullptr);
  }
}

// (sample, mask, destination) -> result, through every kernel with the
// identity model on flat images.
TEST(BlendKernels, MixingTable) {
  // The mix is (v m + old (255 - m) + 128) >> 8. For 200 at mask 128 over 100: 25600 + 12700 + 128
  // = 38428, giving 150. Dividing by 256 and not 255 makes a full mask turn 255 into 254. Mask 0
  // bypasses the formula, which is why an old value of 255 stays 255.
  const struct {
    uint8_t v, m, old, expected;
  } cases[] = {
      {255, 255, 0, 254}, {255, 255, 255, 254}, {100, 255, 3, 100}, {200, 128, 100, 150},
      {0, 128, 200, 99},  {255, 0, 255, 255},   {77, 0, 13, 13},    {10, 1, 250, 248},
  };
  TestHeap heap(1 << 20);
  for (const KernelCase& k : kKernels) {
    auto fn = qel_kst_tak_Image_AlphaBlend_getPartialBlendWithMaskFunc(k.format, k.algorithm);
    for (const auto& c : cases) {
      TestImage src(heap.get(), 6, 6, k.format), dst(heap.get(), 6, 6, k.format);
      TestImage mask(heap.get(), 4, 4, QEL_FORMAT_UINT8);
      std::memset(src->plane0, c.v, imageBytes(src.get()));
      std::memset(dst->plane0, c.old, imageBytes(dst.get()));
      // Sixteen bytes fill the 4 x 4 mask, which assumes its rows are stored without padding.
      std::memset(mask->plane0, c.m, 16);
      // start is added to the mask position before the model is applied and so belongs to the
      // source side; at places the mask in the destination, here over pixels 1 to 4.
      const qel_kst_tak_BlendPoint start{1, 1}, at{1, 1};
      ASSERT_EQ(fn(&kIdentity, &start, &at, mask.get(), src.get(), dst.get()), 0u);
      // For the semi-planar format this describes the luma plane, one byte per pixel; its chroma
      // is checked separately below.
      const int32_t bpp = k.format == QEL_FORMAT_RGB888 ? 3 : 1;
      for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 6 * bpp; ++x) {
          // The border of one pixel has to keep the old value, so a kernel that writes one pixel
          // too far fails as well.
          const bool inside = y >= 1 && y < 5 && x >= bpp && x < 5 * bpp;
          EXPECT_EQ(dst->plane0[y * dst->pitch0 + x], inside ? c.expected : c.old)
              << k.name << " v=" << int(c.v) << " m=" << int(c.m) << " at " << x << "," << y;
        }
      if (k.format == QEL_FORMAT_YUV420_SEMIPLANAR) {
        // Chroma of the blocks at chroma (0..2, 0..2): the mask covers rows
        // 1..4, so the blocks at even mask rows 0 and 2 are chroma rows 0, 1.
        for (int32_t cy = 0; cy < 3; ++cy)
          for (int32_t cx = 0; cx < 6; ++cx) {
            // cx counts bytes of interleaved pairs, so cx < 4 means the first two pairs, and the
            // third pair and third row keep the old value.
            const bool inside = cy < 2 && cx < 4;
            EXPECT_EQ(dst.uv(cx, cy), inside ? c.expected : c.old) << k.name << " chroma";
          }
      }
    }
  }
}

// A zero mask leaves every byte of the destination as it was, whatever the
// model, in every kernel (compensated ones included).
TEST(BlendKernels, ZeroMaskChangesNothing) {
  TestHeap heap(1 << 22);
  std::mt19937 rng(5);
  for (const KernelCase& k : kKernels) {
    auto fn = qel_kst_tak_Image_AlphaBlend_getPartialBlendWithMaskFunc(k.format, k.algorithm);
    auto cc = qel_kst_tak_Image_AlphaBlend_getPartialColorCompensatedBlendWithMaskFunc(k.format,
                                                                                       k.algorithm);
    TestImage src(heap.get(), 64, 48, k.format), dst(heap.get(), 64, 48, k.format);
    // The mask is used just as the helper creates it, and the test depends on it holding zeros.
    TestImage mask(heap.get(), 40, 30, QEL_FORMAT_UINT8);
    src.fillRandom(1);
    dst.fillRandom(2);
    // The snapshot includes the chroma, as imageBytes spans all planes.
    const std::vector<uint8_t> before(dst->plane0, dst->plane0 + imageBytes(dst.get()));
    for (int trial = 0; trial < 5; ++trial) {
      // The diagonal ranges from about 0.92 to 1.07 and the shift reaches about 6 pixels. The
      // casts come before the subtraction because the generator is unsigned and would wrap below
      // zero.
      const qel_kst_tak_Mvec6F32 m{int32_t(30000 + rng() % 5000), int32_t(rng() % 4000) - 2000,
                                   int32_t(rng() % 200000),       int32_t(rng() % 4000) - 2000,
                                   int32_t(30000 + rng() % 5000), int32_t(rng() % 200000)};
      // A 40 x 30 mask at up to (29, 19) can run past the 64 x 48 destination, so clipping is
      // exercised too.
      const qel_kst_tak_BlendPoint start{3, 5}, at{int32_t(rng() % 30), int32_t(rng() % 20)};
      // The means are not zero, because the compensated kernels refuse a zero source mean and the
      // call would then test nothing.
      const int32_t means[3] = {100, 120, 90};
      ASSERT_EQ(fn(&m, &start, &at, mask.get(), src.get(), dst.get()), 0u);
      ASSERT_EQ(cc(&m, &start, &at, means, means, mask.get(), src.get(), dst.get()), 0u);
      EXPECT_EQ(0, std::memcmp(before.data(), dst->plane0, before.size())) << k.name;
    }
  }
}

// Floating-point bilinear at the kernel's position, the neighbours beyond
// the source left out and the rest renormalised.
double referenceBilinear(const uint8_t* plane, intptr_t pitch, int32_t bpp, int32_t ch, int32_t w,
                         int32_t h, double x, double y) {
  // floor and not a cast, so that a negative position gets the neighbour below it and a fraction
  // between 0 and 1.
  const double fx0 = std::floor(x), fy0 = std::floor(y);
  const double fx = x - fx0, fy = y - fy0;
  double sum = 0, wsum = 0;
  for (int v = 0; v < 2; ++v)
    for (int u = 0; u < 2; ++u) {
      const int64_t px = int64_t(fx0) + u, py = int64_t(fy0) + v;
      // A neighbour outside contributes neither value nor weight; dividing by the remaining weight
      // keeps the brightness at the edge instead of darkening it.
      if (px < 0 || py < 0 || px >= w || py >= h) continue;
      const double wt = (u ? fx : 1 - fx) * (v ? fy : 1 - fy);
      sum += wt * plane[py * pitch + px * bpp + ch];
      wsum += wt;
    }
  // -1 cannot be a sample value and marks a position with no neighbour inside.
  return wsum > 0 ? sum / wsum : -1;
}

// Bilinear kernels against the floating-point reference under random affine
// models: every mixed value within one level (mask 255 so the sample shows).
TEST(BlendKernels, BilinearAgreesWithFloatReference) {
  TestHeap heap(1 << 22);
  std::mt19937 rng(11);
  for (ImageFormat format : {QEL_FORMAT_RGB888, QEL_FORMAT_YUV420_SEMIPLANAR}) {
    auto fn = qel_kst_tak_Image_AlphaBlend_getPartialBlendWithMaskFunc(format, 1);
    const int32_t bpp = format == QEL_FORMAT_RGB888 ? 3 : 1;
    for (int trial = 0; trial < 8; ++trial) {
      // The mask ends at column 42 and row 33 of a 50 x 40 destination, so nothing is clipped and
      // the comparison needs no border cases. The odd source size avoids hiding errors that even
      // sizes would.
      TestImage src(heap.get(), 53, 41, format), dst(heap.get(), 50, 40, format);
      TestImage mask(heap.get(), 37, 29, QEL_FORMAT_UINT8);
      src.fillRandom(100 + trial);
      std::memset(dst->plane0, 0, imageBytes(dst.get()));
      std::memset(mask->plane0, 255, 37 * 29);
      // Angles stay within 0.1 radian and scales between 0.8 and 1.2, so part of the mask maps
      // into the source while some trials also leave it.
      const double ang = (int(rng() % 200) - 100) / 1000.0, sc = 0.8 + (rng() % 400) / 1000.0;
      const qel_kst_tak_Mvec6F32 m{
          int32_t(32768 * sc * std::cos(ang)),     int32_t(-32768 * sc * std::sin(ang)),
          int32_t(rng() % (12 << 15)) - (4 << 15), int32_t(32768 * sc * std::sin(ang)),
          int32_t(32768 * sc * std::cos(ang)),     int32_t(rng() % (12 << 15)) - (4 << 15)};
      const qel_kst_tak_BlendPoint start{2, 3}, at{5, 4};
      ASSERT_EQ(fn(&m, &start, &at, mask.get(), src.get(), dst.get()), 0u);
      int32_t compared = 0;
      for (int32_t j = 0; j < 29; ++j)
        for (int32_t i = 0; i < 37; ++i) {
          const int64_t x = 2 + i, y = 3 + j;
          // The position that is split into pixel and weights is the model result plus 16384.
          // Reference and kernel must use this same sum, or the comparison would be off by half a
          // pixel. x and y are 64-bit so that the products cannot overflow.
          const int64_t sx = m.a * x + m.b * y + m.c + 16384, sy = m.d * x + m.e * y + m.f + 16384;
          // Positions whose base pixel lies outside are left out. For the others that pixel has a
          // weight above zero, so the reference never returns -1 here.
          if ((sx >> 15) < 0 || (sy >> 15) < 0 || (sx >> 15) >= 53 || (sy >> 15) >= 41) continue;
          for (int32_t ch = 0; ch < bpp; ++ch) {
            const double ref = referenceBilinear(src->plane0, src->pitch0, bpp, ch, 53, 41,
                                                 sx / 32768.0, sy / 32768.0);
            // The reference goes through the same mix as the kernel, since even a full mask
            // changes values slightly; the destination was cleared, hence the 0.
            const int32_t mixed = qel::blendMix(int32_t(std::lround(ref)), 255, 0);
            const int32_t got = dst->plane0[(4 + j) * dst->pitch0 + (5 + i) * bpp + ch];
            // One level of difference is allowed because the kernel's weights and division are
            // integers.
            EXPECT_NEAR(got, mixed, 1) << "format " << format << " at " << i << "," << j;
            ++compared;
          }
        }
      // Guards against an empty test: a model that threw nearly everything outside the source
      // would otherwise pass without comparing.
      EXPECT_GT(compared, 200);
    }
  }
}

// A position on the last column renormalises over the left column pair.
TEST(BlendKernels, LastColumnRenormalises) {
  TestHeap heap(1 << 18);
  TestImage src(heap.get(), 4, 4, QEL_FORMAT_UINT8), dst(heap.get(), 1, 1, QEL_FORMAT_UINT8);
  // The luma row works on any grey plane; drive it directly.
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) src.y(x, y) = uint8_t(x == 3 ? 100 + 40 * y : 7);
  const uint8_t maskByte = 255;
  // Both versions are held to the same hand-made value, so they cannot agree on a common mistake.
  for (auto row : {qel::blendLumaRowScalar, qel::blendLumaRowSse2}) {
    uint8_t out = 0;
    // The position is x = 3.5, y = 1.25. The right neighbour would be column 4, outside the
    // source, so only column 3 counts: 140 x 3/4 + 180 x 1/4 = 150. Column 2 holds 7, so any share
    // of it would pull the result down clearly.
    qel::BlendLumaRowArgs r{src->plane0,
                            src->pitch0,
                            4,
                            4,
                            &maskByte,
                            &out,
                            int64_t{3} << 15 | 16384,
                            int64_t{1} << 15 | 8192,
                            32768,
                            0,
                            1};
    row(r);
    // Rows 1 and 2 of column 3 with weights 3/4 and 1/4: 150, mixed at 255.
    EXPECT_EQ(out, (150 * 255 + 128) >> 8);
  }
}

// With the identity model every chroma pair is sampled at its own position:
// no share of the neighbouring pair bleeds in.
TEST(BlendKernels, SemiplanarChromaSampledAtItsCentre) {
  TestHeap heap(1 << 20);
  TestImage src(heap.get(), 16, 12, QEL_FORMAT_YUV420_SEMIPLANAR);
  TestImage dst(heap.get(), 16, 12, QEL_FORMAT_YUV420_SEMIPLANAR);
  TestImage mask(heap.get(), 16, 12, QEL_FORMAT_UINT8);
  src.fillRandom(3);
  std::memset(dst->plane0, 0, imageBytes(dst.get()));
  std::memset(mask->plane0, 255, 16 * 12);
  const qel_kst_tak_BlendPoint o{0, 0};
  ASSERT_EQ(qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Bilinear(
                &kIdentity, &o, &o, mask.get(), src.get(), dst.get()),
            0u);
  // Six rows of sixteen bytes are the whole chroma plane, so the last row and last pair are
  // covered, where a neighbour beyond the edge could creep in.
  for (int32_t cy = 0; cy < 6; ++cy)
    for (int32_t cx = 0; cx < 16; ++cx)
      EXPECT_EQ(dst.uv(cx, cy), qel::blendMix(src.uv(cx, cy), 255, 0)) << cx << "," << cy;
  // A shift by one whole chroma sample (two luma pixels) moves chroma by one pair.
  const qel_kst_tak_Mvec6F32 shift{32768, 0, 2 << 15, 0, 32768, 2 << 15};
  std::memset(dst->plane0, 0, imageBytes(dst.get()));
  ASSERT_EQ(qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Bilinear(
                &shift, &o, &o, mask.get(), src.get(), dst.get()),
            0u);
  // One row and one pair fewer than above, because the last ones would be sampled outside the
  // source: cy + 1 must stay below 6 and cx + 2 below 16.
  for (int32_t cy = 0; cy < 5; ++cy)
    for (int32_t cx = 0; cx < 14; ++cx)
      EXPECT_EQ(dst.uv(cx, cy), qel::blendMix(src.uv(cx + 2, cy + 1), 255, 0));
}

// The nearest semi-planar kernel copies whole even 2 x 2 blocks.
TEST(BlendKernels, SemiplanarNearestCopiesEvenBlocks) {
  TestHeap heap(1 << 20);
  TestImage src(heap.get(), 16, 12, QEL_FORMAT_YUV420_SEMIPLANAR);
  TestImage dst(heap.get(), 16, 12, QEL_FORMAT_YUV420_SEMIPLANAR);
  TestImage mask(heap.get(), 8, 6, QEL_FORMAT_UINT8);
  src.fillRandom(4);
  std::memset(dst->plane0, 0, imageBytes(dst.get()));
  std::memset(mask->plane0, 255, 48);
  // x + 3.4 rounds to x + 3, then down to even: source block (2, 2) for mask (0, 0).
  const qel_kst_tak_Mvec6F32 m{32768, 0, int32_t(3.4 * 32768), 0, 32768, 2 << 15};
  // The target is even in both directions, so mask blocks coincide with the destination's chroma
  // blocks.
  const qel_kst_tak_BlendPoint start{0, 0}, at{2, 4};
  ASSERT_EQ(qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Nearest(
                &m, &start, &at, mask.get(), src.get(), dst.get()),
            0u);
  for (int32_t j = 0; j < 6; ++j)
    for (int32_t i = 0; i < 8; ++i) {
      // The source block is chosen once for each 2 x 2 block and the low bit is put back
      // afterwards: i = 0 and 1 read columns 2 and 3, i = 2 reads column 4. Rounding each pixel by
      // itself would tear the block apart.
      const int32_t bx = (((i & ~1) + 3) & ~1) + (i & 1), by = (j & ~1) + 2 + (j & 1);
      EXPECT_EQ(dst.y(2 + i, 4 + j), qel::blendMix(src.y(bx, by), 255, 0)) << i << "," << j;
    }
  // Destination luma (2, 4) belongs to chroma row 2 and source luma (2, 2) to chroma row 1; both
  // bytes of the pair come from the same place.
  EXPECT_EQ(dst.uv(2, 2), qel::blendMix(src.uv(2, 1), 255, 0));
  EXPECT_EQ(dst.uv(3, 2), qel::blendMix(src.uv(3, 1), 255, 0));
}

// Colour compensation scales the sample by dst / src means before mixing.
TEST(BlendKernels, ColourCompensation) {
  TestHeap heap(1 << 20);
  for (const KernelCase& k : kKernels) {
    auto cc = qel_kst_tak_Image_AlphaBlend_getPartialColorCompensatedBlendWithMaskFunc(k.format,
                                                                                       k.algorithm);
    TestImage src(heap.get(), 4, 4, k.format), dst(heap.get(), 4, 4, k.format);
    TestImage mask(heap.get(), 2, 2, QEL_FORMAT_UINT8);
    std::memset(src->plane0, 100, imageBytes(src.get()));
    std::memset(dst->plane0, 0, imageBytes(dst.get()));
    std::memset(mask->plane0, 255, 4);
    // The three ratios cover a gain of 1.5, one of 3 that saturates, and a reduction to a quarter.
    const int32_t srcMeans[3] = {100, 50, 200}, dstMeans[3] = {150, 150, 50};
    const qel_kst_tak_BlendPoint o{0, 0};
    ASSERT_EQ(cc(&kIdentity, &o, &o, srcMeans, dstMeans, mask.get(), src.get(), dst.get()), 0u);
    const int32_t bpp = k.format == QEL_FORMAT_RGB888 ? 3 : 1;
    for (int32_t ch = 0; ch < bpp; ++ch) {
      // The gain uses an integer reciprocal, so the order of operations matters. Channel 0: 32767
      // / 100 = 327, times 150 and 100 is 4905000, and the rounded shift gives 149, not 150.
      // Channel 1 reaches 299 and is cut to 255; channel 2 gives 24.
      const int64_t v =
          std::min<int64_t>(255, (dstMeans[ch] * (32767 / srcMeans[ch]) * 100 + 256) >> 15);
      EXPECT_EQ(dst->plane0[ch], qel::blendMix(int32_t(v), 255, 0)) << k.name << " ch " << ch;
    }
    // One zero among the source means is enough for a refusal, because each mean is used as a
    // divisor.
    const int32_t zero[3] = {0, 1, 1};
    EXPECT_EQ(cc(&kIdentity, &o, &o, zero, dstMeans, mask.get(), src.get(), dst.get()),
              QEL_ERROR_PARAM);
  }
}

// A mask reaching past every side of the destination writes only inside it
// (ASan checks the rest), and equals the same blend into a larger canvas
// cut back to the destination.
TEST(BlendKernels, ClipsAtDestinationBorder) {
  TestHeap heap(1 << 22);
  for (const KernelCase& k : kKernels) {
    auto fn = qel_kst_tak_Image_AlphaBlend_getPartialBlendWithMaskFunc(k.format, k.algorithm);
    TestImage src(heap.get(), 40, 40, k.format);
    TestImage small(heap.get(), 20, 20, k.format), big(heap.get(), 60, 60, k.format);
    TestImage mask(heap.get(), 34, 34, QEL_FORMAT_UINT8);
    src.fillRandom(9);
    mask.fillRandom(10);
    // Both canvases start from the same grey, so pixels the mask leaves alone compare equal too.
    std::memset(small->plane0, 50, imageBytes(small.get()));
    std::memset(big->plane0, 50, imageBytes(big.get()));
    const qel_kst_tak_Mvec6F32 m{33000, 1200, 2 << 15, -900, 32000, 3 << 15};
    // The two targets differ by (20, 20), the offset used in the comparison. It is even, so the 2
    // x 2 blocks of the semi-planar kernels keep their phase. At (-6, -8) a 34 x 34 mask sticks
    // out on all four sides of the small image, while in the big one it fits entirely.
    const qel_kst_tak_BlendPoint start{0, 0}, atSmall{-6, -8}, atBig{14, 12};
    ASSERT_EQ(fn(&m, &start, &atSmall, mask.get(), src.get(), small.get()), 0u);
    ASSERT_EQ(fn(&m, &start, &atBig, mask.get(), src.get(), big.get()), 0u);
    const int32_t bpp = k.format == QEL_FORMAT_RGB888 ? 3 : 1;
    // The comparison covers plane0: the packed RGB pixels, or the luma plane of the semi-planar
    // format.
    for (int32_t y = 0; y < 20; ++y)
      for (int32_t x = 0; x < 20 * bpp; ++x)
        ASSERT_EQ(small->plane0[y * small->pitch0 + x],
                  big->plane0[(y + 20) * big->pitch0 + x + 20 * bpp])
            << k.name << " " << x << "," << y;
  }
}

TEST(BlendKernels, BadArgumentsRefused) {
  TestHeap heap(1 << 20);
  TestImage rgb(heap.get(), 8, 8, QEL_FORMAT_RGB888), yuv(heap.get(), 8, 8, 26);
  // notMask has the right size but the RGB format, so only the format check can refuse it.
  TestImage mask(heap.get(), 4, 4, QEL_FORMAT_UINT8), notMask(heap.get(), 4, 4, 1);
  const qel_kst_tak_BlendPoint o{0, 0};
  // The formats of source and destination are both checked; here only the source is of the wrong
  // family.
  EXPECT_EQ(qel_kst_tak_Image_AlphaBlendRGB888_partialBlendWithMask_Bilinear(
                &kIdentity, &o, &o, mask.get(), yuv.get(), rgb.get()),
            QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Bilinear(
                &kIdentity, &o, &o, notMask.get(), yuv.get(), yuv.get()),
            QEL_ERROR_PARAM);
  // The model is the only bad argument, so a null there has to be caught before the first position
  // is computed.
  EXPECT_EQ(qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Nearest(
                nullptr, &o, &o, mask.get(), yuv.get(), yuv.get()),
            QEL_ERROR_PARAM);
}

// The SSE2 luma row equals the scalar one bit for bit: random models that
// leave the source on every side, odd lengths, every alignment of mask and
// destination, masks with zeros.
TEST(BlendKernels, Sse2LumaRowMatchesScalar) {
  // A fixed seed makes a failure repeatable; the trial number in the message then identifies the
  // case.
  std::mt19937 rng(21);
  const int32_t w = 61, h = 47;
  std::vector<uint8_t> src(w * h);
  for (auto& v : src) v = uint8_t(rng());
  for (int trial = 0; trial < 3000; ++trial) {
    // Counts from 0 to 89 include the empty row, rows shorter than one vector and rows with a
    // remainder after the last full vector.
    const int32_t count = int32_t(rng() % 90);
    const int32_t offset = int32_t(rng() % 16);
    // The 16 spare bytes leave room for the alignment offsets and act as guard bytes: whole
    // buffers are compared, so a write outside the row is found.
    std::vector<uint8_t> mask(count + 16), a(count + 16), b(count + 16);
    // About a quarter of the mask is forced to zero, so vectors mix skipped and written pixels.
    for (auto& v : mask) v = (rng() % 4 == 0) ? 0 : uint8_t(rng());
    for (auto& v : a) v = uint8_t(rng());
    // Both rows start from the same destination, since the mix depends on the old value and
    // untouched bytes must agree.
    b = a;
    qel::BlendLumaRowArgs r{};
    r.src = src.data();
    r.srcPitch = w;
    r.srcW = w;
    r.srcH = h;
    r.mask = mask.data() + offset % 8;
    r.count = count;
    if (trial % 2 == 0) {  // rows wholly inside the source: the vector path
      r.sx = int64_t(int32_t(rng() % (10 << 15)));
      r.sy = int64_t(int32_t(rng() % (30 << 15)));
      // The start is below 10 and the step below 0.49 pixel, so 89 steps end before column 54 of
      // 61 and the right neighbour is still inside.
      r.a = int32_t(rng() % 16000);
      r.d = int32_t(rng() % 4000) - 2000;
    } else {  // rows that leave the source on any side
      // The start lies between -10 and 70 for 61 columns, and the step may be negative, so a row
      // can enter or leave the source partway. The inner cast makes the value signed before 10
      // pixels are subtracted.
      r.sx = int64_t(int32_t(rng() % (80 << 15)) - (10 << 15));
      r.sy = int64_t(int32_t(rng() % (60 << 15)) - (7 << 15));
      r.a = int32_t(rng() % 80000) - 40000;
      r.d = int32_t(rng() % 20000) - 10000;
    }
    r.dst = a.data() + offset;
    qel::blendLumaRowScalar(r);
    // Only the destination changes between the two calls, so they see the same mask, source and
    // positions.
    r.dst = b.data() + offset;
    qel::blendLumaRowSse2(r);
    // Exact equality is required, without a tolerance of one level, so either version can replace
    // the other without changing a picture.
    ASSERT_EQ(a, b) << "trial " << trial;
  }
}

}  // namespace
