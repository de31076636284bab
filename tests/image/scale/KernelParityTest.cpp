// The scalers' fast forms against the portable reference forms (the
// reference switch): the whole destination memory, guards included, the
// same byte for byte for every YUV family, both copies, every orientation,
// random ratios, offsets, limits and draw rectangles of odd and even tops
// and heights, and draw rectangles split into bands as callers draw them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ScaleTestSupport.h"
#include "YuvTestImages.h"
#include "runtime/KernelChoice.h"

namespace scale_test {
namespace {

// Restores the CPU's choice when a test ends, whatever it asserted.
class ReferenceForms {
 public:
  explicit ReferenceForms(bool on) { qel::forceReferenceKernels(on); }
  ~ReferenceForms() { qel::forceReferenceKernels(false); }
  ReferenceForms(const ReferenceForms&) = delete;
  ReferenceForms& operator=(const ReferenceForms&) = delete;
};

template <class ImageT>
class ScalerParityTest : public ::testing::Test {};

using Copies = ::testing::Types<qel_kst_tak_Image, qel_Image>;
TYPED_TEST_SUITE(ScalerParityTest, Copies);

// One random reduction, drawn in one call or in bands of rows, on a
// destination of the given image class, with the reference forms on or off;
// the destination memory after it.
struct Case {
  int32_t format, sw, sh, dw, dh, o, rx, ry, ox, oy, lw, lh, band;
  RectInt32 rect;
};

template <class ImageT, template <class> class Img>
std::vector<uint8_t> reduceOnce(const Case& c, uint32_t seed, bool reference) {
  using C = Copy<ImageT>;
  const ReferenceForms forms(reference);
  std::mt19937 rng(seed);
  Img<ImageT> src(c.sw, c.sh, c.format), dst(c.dw, c.dh, c.format);
  src.randomize(rng);
  dst.randomize(rng);
  Scalers<ImageT> s;
  const bool turned = c.o == 1 || c.o == 3;
  EXPECT_EQ(C::init(&s.reducer, c.format, turned ? c.dh : c.dw, 0), QEL_OK);
  s.limits(c.lw, c.lh);
  s.orientation(c.o);
  for (int32_t top = c.rect.top; top < c.rect.bottom; top += c.band) {
    RectInt32 band = c.rect;
    band.top = top;
    band.bottom = std::min(c.rect.bottom, top + c.band);
    EXPECT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &band, c.rx, c.ry, c.ox, c.oy),
              QEL_OK);
  }
  return dst.mem;
}

// Wide cases make sources of thousands of columns (the two-pass walk then
// builds its column sums in several blocks per row) with few rows.
Case randomCase(std::mt19937& rng, int32_t format, bool wide = false) {
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Case c{};
  c.format = format;
  c.sw = wide ? uni(1000, 4700) : uni(1, 41);
  c.sh = wide ? uni(1, 9) : uni(1, 37);
  c.dw = wide ? uni(200, 2400) : uni(1, 23);
  c.dh = wide ? uni(1, 8) : uni(1, 21);
  c.o = uni(0, 3);
  // Integer reductions (by 1, 2, 4 and 8, Q15) as often as general ones.
  const int32_t integer[] = {32768, 16384, 8192, 4096};
  c.rx = uni(0, 1) ? integer[uni(0, 3)] : uni(2000, 32768);
  c.ry = uni(0, 1) ? integer[uni(0, 3)] : uni(2000, 32768);
  c.ox = uni(0, 2) == 0 ? 0 : uni(-90000, 90000);
  c.oy = uni(0, 2) == 0 ? 0 : uni(-90000, 90000);
  c.lw = uni(1, c.sw);
  c.lh = uni(1, c.sh);
  const bool turned = c.o == 1 || c.o == 3;
  const int32_t fw = turned ? c.dh : c.dw, fh = turned ? c.dw : c.dh;
  c.rect.left = uni(-1, fw - 1);
  c.rect.top = uni(-1, fh - 1);
  c.rect.right = c.rect.left + uni(1, fw + 1);
  c.rect.bottom = c.rect.top + uni(1, fh + 1);
  c.band = uni(0, 2) == 0 ? uni(1, 4) : fh + 2;
  return c;
}

// Upright reductions by whole fractions with offsets of whole destination
// pixels: the box walks whose means go straight into the destination, on
// rows long enough for several blocks of the widest vector form.
Case uprightBoxCase(std::mt19937& rng, int32_t format) {
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Case c = randomCase(rng, format);
  const int32_t integer[] = {32768, 16384, 8192, 4096};
  c.o = 0;
  c.rx = integer[uni(0, 3)];
  c.ry = integer[uni(0, 3)];
  c.sw = uni(1, 700);
  c.sh = uni(1, 40);
  c.dw = uni(1, 200);
  c.dh = uni(1, 12);
  c.ox = uni(0, 1) == 0 ? 0 : 32768 * uni(-3, 3);
  c.oy = uni(0, 1) == 0 ? 0 : 32768 * uni(-3, 3);
  c.lw = uni(0, 3) == 0 ? uni(1, c.sw) : c.sw;
  c.lh = uni(0, 3) == 0 ? uni(1, c.sh) : c.sh;
  c.rect.left = uni(-1, c.dw - 1);
  c.rect.top = uni(-1, c.dh - 1);
  c.rect.right = c.rect.left + uni(1, c.dw + 1);
  c.rect.bottom = c.rect.top + uni(1, c.dh + 1);
  c.band = uni(0, 2) == 0 ? uni(1, 4) : c.dh + 2;
  return c;
}

std::string describe(const Case& c) {
  return "format " + std::to_string(c.format) + " " + std::to_string(c.sw) + "x" +
         std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" + std::to_string(c.dh) +
         " orientation " + std::to_string(c.o) + " ratios " + std::to_string(c.rx) + "/" +
         std::to_string(c.ry) + " rect top " + std::to_string(c.rect.top) + " bottom " +
         std::to_string(c.rect.bottom) + " band " + std::to_string(c.band);
}

enum class Cases { kSmall, kWide, kUprightBoxes };

template <class ImageT, template <class> class Img>
void compareFamily(const std::vector<int32_t>& formats, uint32_t seed, Cases kind = Cases::kSmall) {
  std::mt19937 rng(seed);
  const bool wide = kind == Cases::kWide;
  for (int iter = 0; iter < (wide ? 60 : 300); ++iter) {
    const int32_t format = formats[size_t(iter) % formats.size()];
    const Case c =
        kind == Cases::kUprightBoxes ? uprightBoxCase(rng, format) : randomCase(rng, format, wide);
    const uint32_t imageSeed = uint32_t(rng());
    const std::vector<uint8_t> fast = reduceOnce<ImageT, Img>(c, imageSeed, false);
    const std::vector<uint8_t> reference = reduceOnce<ImageT, Img>(c, imageSeed, true);
    ASSERT_EQ(fast, reference) << "iteration " << iter << ": " << describe(c);
  }
}

TYPED_TEST(ScalerParityTest, Semiplanar) {
  compareFamily<TypeParam, TestImage>({QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YVU420_SEMIPLANAR,
                                       QEL_FORMAT_YUV422_SEMIPLANAR, QEL_FORMAT_YVU422_SEMIPLANAR},
                                      11u);
}

TYPED_TEST(ScalerParityTest, PackedPixels) {
  compareFamily<TypeParam, TestImage>(
      {QEL_FORMAT_RGB888, QEL_FORMAT_BGRA8888, QEL_FORMAT_RGB565, QEL_FORMAT_YUV444_YUV}, 15u);
}

TYPED_TEST(ScalerParityTest, WideRows) {
  compareFamily<TypeParam, TestImage>({QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR,
                                       QEL_FORMAT_RGB888, QEL_FORMAT_BGRA8888},
                                      16u, Cases::kWide);
  compareFamily<TypeParam, PlanarImage>({QEL_FORMAT_YUV420_PLANAR}, 17u, Cases::kWide);
  compareFamily<TypeParam, InterleavedImage>({QEL_FORMAT_YUV422_YUYV, QEL_FORMAT_YUV422_UVYY}, 20u,
                                             Cases::kWide);
  compareFamily<TypeParam, TestImage>({QEL_FORMAT_RGB565}, 24u, Cases::kWide);
}

TYPED_TEST(ScalerParityTest, UprightBoxes) {
  compareFamily<TypeParam, TestImage>(
      {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YVU420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR},
      21u, Cases::kUprightBoxes);
  compareFamily<TypeParam, PlanarImage>({QEL_FORMAT_YUV420_PLANAR, QEL_FORMAT_YUV422_PLANAR}, 22u,
                                        Cases::kUprightBoxes);
  compareFamily<TypeParam, TestImage>({QEL_FORMAT_RGB565, QEL_FORMAT_BGRA8888, QEL_FORMAT_RGB888},
                                      25u, Cases::kUprightBoxes);
}

TYPED_TEST(ScalerParityTest, Planar) {
  compareFamily<TypeParam, PlanarImage>({QEL_FORMAT_YUV420_PLANAR, QEL_FORMAT_YUV422_PLANAR}, 12u);
}

TYPED_TEST(ScalerParityTest, Interleaved422) {
  std::vector<int32_t> formats;
  for (int32_t f = QEL_FORMAT_YUV422_YUYV; f < QEL_FORMAT_YUV422_YUYV + 8; ++f)
    formats.push_back(f);
  compareFamily<TypeParam, InterleavedImage>(formats, 13u);
}

// Nearest and bilinear doubling and 1:1 (the vector or copying stretch of
// each row) against the reference walk: random offsets put the run's start on either half of a
// column and partly outside the source.
template <class ImageT, template <class> class Img>
void compareDoubling(const std::vector<int32_t>& formats, uint32_t seed) {
  using C = Copy<ImageT>;
  std::mt19937 rng(seed);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 600; ++iter) {
    const int32_t f = formats[size_t(iter / 4) % formats.size()];
    const int32_t sw = uni(1, 40), sh = uni(1, 9), dw = uni(1, 90), dh = uni(1, 20);
    const int32_t o = uni(0, 3);
    const bool turned = o == 1 || o == 3;
    const int32_t fw = turned ? dh : dw, fh = turned ? dw : dh;
    RectInt32 rect{uni(-1, fw - 1), uni(-1, fh - 1), 0, 0};
    rect.right = rect.left + uni(1, fw + 1);
    rect.bottom = rect.top + uni(1, fh + 1);
    const int64_t offX = uni(0, 2) == 0 ? 0 : uni(-200000, 200000);
    const int64_t offY = uni(-70000, 70000);
    const uint32_t imageSeed = uint32_t(rng());
    std::vector<uint8_t> out[2];
    for (int pass = 0; pass < 2; ++pass) {
      const ReferenceForms forms(pass == 1);
      std::mt19937 images(imageSeed);
      Img<ImageT> src(sw, sh, f), dst(dw, dh, f);
      src.randomize(images);
      dst.randomize(images);
      Scalers<ImageT> s;
      EXPECT_EQ(C::init(&s.expander, f, iter % 4 < 2 ? 0 : QEL_EXPAND_BILINEAR, 0), QEL_OK);
      s.limits(sw, sh);
      s.orientation(o);
      // Every third case at 1:1, the copying stretch.
      const int32_t ratio = iter % 3 == 2 ? 32768 : 65536;
      EXPECT_EQ(C::expand2(&s.expander, &dst.image, &src.image, &rect, ratio, ratio, offX, offY),
                QEL_OK);
      out[pass] = dst.mem;
    }
    ASSERT_EQ(out[0], out[1]) << "iteration " << iter << " format " << f << " orientation " << o
                              << " offX " << offX << (iter % 4 < 2 ? " nearest" : " bilinear");
  }
}

TYPED_TEST(ScalerParityTest, SemiplanarDoubling) {
  compareDoubling<TypeParam, TestImage>(
      {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR}, 14u);
}

TYPED_TEST(ScalerParityTest, PackedDoubling) {
  compareDoubling<TypeParam, TestImage>(
      {QEL_FORMAT_RGB888, QEL_FORMAT_BGRA8888, QEL_FORMAT_RGB565, QEL_FORMAT_YUV444_YUV}, 19u);
}

TYPED_TEST(ScalerParityTest, InterleavedDoubling) {
  std::vector<int32_t> formats;
  for (int32_t f = QEL_FORMAT_YUV422_YUYV; f < QEL_FORMAT_YUV422_YUYV + 8; ++f)
    formats.push_back(f);
  compareDoubling<TypeParam, InterleavedImage>(formats, 23u);
}

TYPED_TEST(ScalerParityTest, PlanarDoubling) {
  compareDoubling<TypeParam, PlanarImage>({QEL_FORMAT_YUV420_PLANAR, QEL_FORMAT_YUV422_PLANAR},
                                          18u);
}

}  // namespace
}  // namespace scale_test
