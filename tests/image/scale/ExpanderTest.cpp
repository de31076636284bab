// Expander object and packed-pixel workers, both copies: init and refusals,
// the doubling examples of nearest and bilinear sampling, a closed-form
// model of the sampling positions on random geometry, and orientation k
// equal to orientation 0 followed by the turn.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "ScaleTestSupport.h"
#include "image/scale/SampleWalk.h"

namespace scale_test {
namespace {

// Source positions against the whole product: trunc(((x 32768 - off)
// 32768) / ratio), which these positions keep inside 64 bits, for the
// constant-divisor ratios (1:1, 2x) and others, with negative, fractional
// and whole-pixel offsets.
TEST(SourcePosition, MatchesTheWholeProduct) {
  // The seed is fixed, so a failing triple of x, off and ratio comes up again on the next run.
  std::mt19937 rng(3030);
  // 32767 and 65537 sit right beside the two constant-divisor ratios, so a shortcut taken for a
  // neighbour of 32768 or 65536 would give a wrong quotient here.
  const int32_t ratios[] = {32768, 65536, 32767, 65537, 1, 3, 40000, 1 << 30};
  for (int32_t ratio : ratios) {
    for (int iter = 0; iter < 2000; ++iter) {
      // The cast comes before the subtraction because rng() is unsigned; subtracting first would
      // wrap instead of giving the negative half of -10000..10000.
      const int64_t x = int64_t(rng() % 20001) - 10000;
      const int64_t off = iter % 3 == 0   ? 0
                          : iter % 3 == 1 ? (int64_t(rng() % 400001) - 200000)
                                          : (int64_t(rng() % 41) - 20) * 32768;
      // C++ division rounds toward zero, and the expected value follows that for negative
      // positions too: x = -1, off = 0, ratio = 3 gives -357913941, not the floor -357913942.
      const int64_t expected = ((x * 32768 - off) * 32768) / ratio;
      ASSERT_EQ(qel::scale::sourcePosition(x, off, ratio), expected)
          << "x " << x << " off " << off << " ratio " << ratio;
    }
  }
}

// Runs every typed test once per image type. Each test gets a fresh fixture, so limits,
// orientation and init state carry over between the calls of one test but not into the next.
template <class ImageT>
class ExpanderTest : public ::testing::Test {
 protected:
  Scalers<ImageT> s;
};

using Copies = ::testing::Types<qel_kst_tak_Image, qel_Image>;
TYPED_TEST_SUITE(ExpanderTest, Copies);

// The calls build on each other: first an expander with no worker, then failed inits, then a good
// init followed by draws with one bad setting at a time. Each bad setting is put right before the
// next is tried, so a refusal has a single cause.
TYPED_TEST(ExpanderTest, InitAndRefusals) {
  using C = Copy<TypeParam>;
  auto& e = this->s.expander;
  EXPECT_EQ(e.expandFunc, nullptr);
  TestImage<TypeParam> src(3, 3, QEL_FORMAT_RGB888), dst(6, 6, QEL_FORMAT_RGB888);
  TestImage<TypeParam> other(3, 3, QEL_FORMAT_RGB565);
  this->s.limits(3, 3);
  const RectInt32 all{0, 0, 6, 6};
  // Snapshot of the whole destination buffer; comparing against it later shows that the refused
  // calls wrote nothing, not even part of a row.
  const std::vector<uint8_t> before = dst.mem;
  // No init yet: no worker.
  EXPECT_EQ(C::expand2(&e, &dst.image, &src.image, &all, 65536, 65536, 0, 0), QEL_ERROR_STATE);
  EXPECT_EQ(C::init(&e, QEL_FORMAT_BGR888, 0, 0), QEL_ERROR_UNSUPPORTED);
  // A refused init still records the format it was given, so the format field alone doesn't tell
  // whether the object can draw. The next call confirms that it can't.
  EXPECT_EQ(e.format, QEL_FORMAT_BGR888);
  EXPECT_EQ(C::expand2(&e, &dst.image, &src.image, &all, 65536, 65536, 0, 0), QEL_ERROR_STATE);
  EXPECT_EQ(C::init(&e, 35, 0, 0), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(C::init(&e, -1, 1, 0), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(C::init(&e, QEL_FORMAT_RGB888, 2, 0), QEL_OK);
  EXPECT_NE(e.expandFunc, nullptr);
  // From here a worker exists, so the error changes from STATE to PARAM: zero ratio, negative
  // ratio, source format unlike the destination's, null rectangle.
  EXPECT_EQ(C::expand2(&e, &dst.image, &src.image, &all, 0, 65536, 0, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(C::expand2(&e, &dst.image, &src.image, &all, 65536, -1, 0, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(C::expand2(&e, &dst.image, &other.image, &all, 65536, 65536, 0, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(C::expand2(&e, &dst.image, &src.image, nullptr, 65536, 65536, 0, 0), QEL_ERROR_PARAM);
  this->s.orientation(5);
  EXPECT_EQ(C::expand2(&e, &dst.image, &src.image, &all, 65536, 65536, 0, 0), QEL_ERROR_PARAM);
  // Back to a valid orientation, so that only the zero width limit can cause the next refusal.
  this->s.orientation(0);
  this->s.limits(0, 3);
  EXPECT_EQ(C::expand2(&e, &dst.image, &src.image, &all, 65536, 65536, 0, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(dst.mem, before);
  // A rectangle that starts at the frame's right edge draws nothing.
  this->s.limits(3, 3);
  // Left and right are both 6, the frame width, so nothing is left to draw. That counts as
  // success, unlike the bad arguments above.
  const RectInt32 atEdge{6, 0, 6, 6};
  EXPECT_EQ(C::expand2(&e, &dst.image, &src.image, &atEdge, 65536, 65536, 0, 0), QEL_OK);
  EXPECT_EQ(dst.mem, before);
}

// Recognisable channel values for source pixel (x, y).
template <class ImageT>
void fillPattern(TestImage<ImageT>& im) {
  // The x * y term keeps the pattern from being a plain ramp, and sums over 255 wrap in the cast.
  // The tests compare with pixels read back from the source, so wrapping does no harm.
  for (int32_t y = 0; y < im.height(); ++y)
    for (int32_t x = 0; x < im.width(); ++x)
      for (int c = 0; c < im.bytesPerPixel(); ++c)
        im.pixel(x, y)[c] = uint8_t(40 * y + 7 * x + 60 * c + (x * y) % 5);
}

TYPED_TEST(ExpanderTest, NearestDoublingRepeatsEverySourcePixel) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  TestImage<TypeParam> src(4, 3, QEL_FORMAT_RGBA8888), dst(8, 6, QEL_FORMAT_RGBA8888);
  fillPattern(src);
  ASSERT_EQ(C::init(&s.expander, QEL_FORMAT_RGBA8888, 2, 0), QEL_OK);  // 2 is nearest too
  s.limits(4, 3);
  const RectInt32 all{0, 0, 8, 6};
  // Ratios are Q15, so 65536 doubles. Destination x = 5 lies at 5 * 16384 = 81920, and 81920 >> 15
  // is source column 2, which is x / 2.
  ASSERT_EQ(C::expand2(&s.expander, &dst.image, &src.image, &all, 65536, 65536, 0, 0), QEL_OK);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 8; ++x)
      EXPECT_EQ(std::memcmp(dst.pixel(x, y), src.pixel(x / 2, y / 2), 4), 0);

  // Columns double while every second source row is skipped.
  TestImage<TypeParam> tall(4, 6, QEL_FORMAT_RGBA8888), wide(8, 3, QEL_FORMAT_RGBA8888);
  fillPattern(tall);
  s.limits(4, 6);
  const RectInt32 wideAll{0, 0, 8, 3};
  // 16384 is one half in Q15: each destination row advances 65536, two source rows, so rows 0, 2
  // and 4 are read.
  ASSERT_EQ(C::expand2(&s.expander, &wide.image, &tall.image, &wideAll, 65536, 16384, 0, 0),
            QEL_OK);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 8; ++x)
      EXPECT_EQ(std::memcmp(wide.pixel(x, y), tall.pixel(x / 2, 2 * y), 4), 0);

  // A quarter turn: the source's first row becomes the two leftmost
  // columns, read from the bottom up.
  TestImage<TypeParam> turned(6, 8, QEL_FORMAT_RGBA8888);
  // The source is the 4 x 3 image again, so the limits set for the tall one must be replaced.
  s.limits(4, 3);
  s.orientation(1);
  // The rectangle is given in the unturned frame, 8 x 6, although the destination is stored as 6 x
  // 8.
  const RectInt32 frame{0, 0, 8, 6};
  ASSERT_EQ(C::expand2(&s.expander, &turned.image, &src.image, &frame, 65536, 65536, 0, 0), QEL_OK);
  // Row 7 reads source column 0 and row 0 reads column 3, since (7 - row) / 2 runs backwards up
  // the image.
  for (int32_t row = 0; row < 8; ++row)
    for (int32_t col = 0; col < 2; ++col)
      EXPECT_EQ(std::memcmp(turned.pixel(col, row), src.pixel((7 - row) / 2, 0), 4), 0);
}

TYPED_TEST(ExpanderTest, BilinearDoublingBlendsRowsAboveAndColumnsRight) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  TestImage<TypeParam> src(4, 4, QEL_FORMAT_RGB888), dst(8, 8, QEL_FORMAT_RGB888);
  fillPattern(src);
  ASSERT_EQ(C::init(&s.expander, QEL_FORMAT_RGB888, QEL_EXPAND_BILINEAR, 0), QEL_OK);
  s.limits(4, 4);
  const RectInt32 all{0, 0, 8, 8};
  ASSERT_EQ(C::expand2(&s.expander, &dst.image, &src.image, &all, 65536, 65536, 0, 0), QEL_OK);
  for (int c = 0; c < 3; ++c) {
    for (int32_t k = 0; k < 4; ++k) {
      EXPECT_EQ(dst.pixel(2 * k, 0)[c], src.pixel(k, 0)[c]);
      // The right-hand tap stops at the last column, so the final odd pixel blends column 3 with
      // itself.
      const int32_t next = std::min(k + 1, 3);
      // Each of the two taps weighs 2^21 and the sum is shifted by 22, which is the truncating
      // half of the sum.
      EXPECT_EQ(dst.pixel(2 * k + 1, 0)[c], (src.pixel(k, 0)[c] + src.pixel(next, 0)[c]) / 2);
    }
    // Row y lies at y * 16384. Rows 0 and 1 fall in source row 0, which has no row above and is
    // used twice; row 2 falls exactly on source row 1, whose whole weight goes to the row above
    // it, again row 0.
    for (int32_t y : {0, 1, 2}) EXPECT_EQ(dst.pixel(0, y)[c], src.pixel(0, 0)[c]);
    for (int32_t k = 1; k < 4; ++k) {
      EXPECT_EQ(dst.pixel(0, 2 * k)[c], src.pixel(0, k - 1)[c]);
      // With k = 1, row 3 lies at 49152: source row 1 with fraction 16384, so rows 0 and 1 count
      // equally.
      EXPECT_EQ(dst.pixel(0, 2 * k + 1)[c], (src.pixel(0, k - 1)[c] + src.pixel(0, k)[c]) / 2);
    }
  }
}

TYPED_TEST(ExpanderTest, BilinearRoundingAndTheFourthByte) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  // RGB565 adds half a unit: red 30 and 31 blend to 31.
  TestImage<TypeParam> src565(2, 1, QEL_FORMAT_RGB565), dst565(4, 2, QEL_FORMAT_RGB565);
  // The low byte is stored first, so red, the top five bits of the 16-bit value, is in byte 1 from
  // bit 3 up.
  src565.pixel(0, 0)[0] = 0, src565.pixel(0, 0)[1] = 30 << 3;
  src565.pixel(1, 0)[0] = 0, src565.pixel(1, 0)[1] = 31 << 3;
  ASSERT_EQ(C::init(&s.expander, QEL_FORMAT_RGB565, 1, 0), QEL_OK);
  s.limits(2, 1);
  const RectInt32 r565{0, 0, 4, 2};
  ASSERT_EQ(C::expand2(&s.expander, &dst565.image, &src565.image, &r565, 65536, 65536, 0, 0),
            QEL_OK);
  // (30 + 31) * 2^21 plus the half unit 2^21 is 62 * 2^21, and shifting by 22 gives 31.
  EXPECT_EQ(dst565.pixel(1, 0)[1] >> 3, 31);
  // The three-byte worker truncates the same blend to 30.
  TestImage<TypeParam> src3(2, 1, QEL_FORMAT_RGB888), dst3(4, 2, QEL_FORMAT_RGB888);
  src3.pixel(0, 0)[0] = 30, src3.pixel(1, 0)[0] = 31;
  ASSERT_EQ(C::init(&s.expander, QEL_FORMAT_RGB888, 1, 0), QEL_OK);
  ASSERT_EQ(C::expand2(&s.expander, &dst3.image, &src3.image, &r565, 65536, 65536, 0, 0), QEL_OK);
  // Without the half unit, 61 * 2^21 >> 22 gives 30.
  EXPECT_EQ(dst3.pixel(1, 0)[0], 30);
  // Byte 3 of a four-byte pixel comes from the top-left tap unblended.
  TestImage<TypeParam> src4(3, 3, QEL_FORMAT_ABGR8888), dst4(7, 7, QEL_FORMAT_ABGR8888);
  std::mt19937 rng(5);
  src4.randomize(rng);
  ASSERT_EQ(C::init(&s.expander, QEL_FORMAT_ABGR8888, 1, 0), QEL_OK);
  s.limits(3, 3);
  const RectInt32 r4{0, 0, 7, 7};
  // Three source pixels at 76000 / 32768 reach 6.96 destination pixels, rounded up to 7, so the
  // whole 7 x 7 image is drawn and can be checked.
  ASSERT_EQ(C::expand2(&s.expander, &dst4.image, &src4.image, &r4, 76000, 76000, 0, 0), QEL_OK);
  for (int32_t y = 0; y < 7; ++y) {
    const int64_t sy = (int64_t{y} * 32768 * 32768) / 76000;
    // The upper tap is the row before the one the position falls in, or row 0 at the top: y = 6
    // gives sy = 84769, row 2, so rowA is 1.
    const int32_t rowA = sy >> 15 <= 0 ? 0 : int32_t(sy >> 15) - 1;
    for (int32_t x = 0; x < 7; ++x) {
      // This divides afresh for each x, while the closed form below multiplies a truncated step,
      // 14128 here. Over seven pixels the two differ by at most one unit and pick the same
      // columns.
      const int32_t col = int32_t(((int64_t{x} * 32768 * 32768) / 76000) >> 15);
      EXPECT_EQ(dst4.pixel(x, y)[3], src4.pixel(std::min(col, 2), rowA)[3]) << x << "," << y;
    }
  }
}

// The sampling positions in closed form: column floor((sx0 + i step) / 2^15)
// and u = 2^15 - its fraction, rows from their own position.
struct Sampler {
  // sx0 is the position of the first column left after clipping. The step is truncated once and
  // then multiplied, so columns can lag behind a fresh division: at ratio 98304 the step is 10922,
  // and i = 3 gives 32766, still column 0, where the exact position is 32768, column 1.
  int64_t sx0, step;
  int32_t rsy;
  int64_t offY;
  int64_t column(int32_t i) const { return floorDiv(sx0 + i * step); }
  // Weight of the left column, from 1 to 32768; a position exactly on a column gives it
  // everything.
  int32_t u(int32_t i) const { return 32768 - int32_t((sx0 + i * step) - 32768 * column(i)); }
  // Each row is divided afresh, so rows don't gather the truncation error that columns do.
  int64_t sy(int32_t y) const { return ((int64_t{y} * 32768 - offY) * 32768) / rsy; }
  // Rounds down for negative positions, where plain division would round toward zero: -1 gives -1
  // and -32768 also gives -1.
  static int64_t floorDiv(int64_t a) { return a >= 0 ? a / 32768 : -((-a + 32767) / 32768); }
};

// Nearest and bilinear against the closed form on random sizes, ratios,
// offsets (negative, zero or whole pixels), rectangles, limits and
// orientations.
TYPED_TEST(ExpanderTest, MatchesTheClosedFormOnRandomGeometry) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  std::mt19937 rng(77);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int32_t formats[] = {QEL_FORMAT_RGB565, QEL_FORMAT_YUV444_YUV, QEL_FORMAT_RGBA8888};
  for (int iter = 0; iter < 400; ++iter) {
    const int32_t f = formats[iter % 3];
    // Formats change every iteration and the algorithm every third, so six iterations cover all
    // pairs of the two.
    const bool bilinear = (iter / 3) % 2 == 1;
    const int32_t sw = uni(1, 9), sh = uni(1, 9), dw = uni(1, 23), dh = uni(1, 23);
    const int32_t o = uni(0, 3);
    const int32_t ratioX = uni(20000, 200000), ratioY = uni(20000, 200000);
    const int64_t offX = iter % 3 == 0 ? -int64_t(uni(0, 90000)) : 32768 * int64_t(uni(-2, 3));
    const int64_t offY = iter % 4 == 0 ? -int64_t(uni(0, 90000)) : 32768 * int64_t(uni(-2, 3));
    // The nearest three- and four-byte workers read no limit.
    const bool readsLimits = bilinear || f == QEL_FORMAT_RGB565;
    const int32_t lw = readsLimits ? uni(1, sw) : sw, lh = readsLimits ? uni(1, sh) : sh;
    const bool turned = o == 1 || o == 3;
    // For orientations 1 and 3 the frame's width runs along the destination's height. Clipping and
    // sampling below work in frame axes, so sizes and ratios are exchanged first.
    const int32_t fw = turned ? dh : dw, fh = turned ? dw : dh;
    const int32_t rsx = turned ? ratioY : ratioX, rsy = turned ? ratioX : ratioY;
    RectInt32 rect{uni(-2, fw - 1), uni(-2, fh - 1), 0, 0};
    // Rectangles may overhang the frame on any side, or miss it altogether: left = -2 with width 1
    // ends at -1, and the expected image then stays as it was.
    rect.right = rect.left + uni(1, fw + 2);
    rect.bottom = rect.top + uni(1, fh + 2);

    TestImage<TypeParam> src(sw, sh, f), dst(dw, dh, f);
    src.randomize(rng);
    // Random content, copied into the expected image before drawing, so that a write outside the
    // clipped area shows up as a difference.
    dst.randomize(rng);
    std::vector<uint8_t> expected = dst.mem;
    ASSERT_EQ(C::init(&s.expander, f, bilinear ? 1 : 0, 0), QEL_OK);
    s.limits(lw, lh);
    s.orientation(o);

    const int64_t left = std::max<int64_t>({rect.left, 0, std::max<int64_t>(offX >> 15, 0)});
    const int64_t top = std::max<int64_t>({rect.top, 0, std::max<int64_t>(offY >> 15, 0)});
    // The source's far edge is rounded up to a whole destination pixel: 3 columns at ratio 40000
    // end at 120000, which is 3.66 pixels, so right is 4.
    const int64_t right =
        std::min<int64_t>({rect.right, fw, (sw * int64_t{rsx} + offX + 32767) >> 15});
    const int64_t bottom =
        std::min<int64_t>({rect.bottom, fh, (sh * int64_t{rsy} + offY + 32767) >> 15});
    const int32_t bpp = packedBytes(f);
    const Sampler sm{((left * 32768 - offX) * 32768) / rsx, (int64_t{1} << 30) / rsx, rsy, offY};
    for (int64_t Y = top; Y < bottom; ++Y) {
      // Y is at or after offY, and offY is negative, zero or whole pixels, so sy can't be negative
      // and the shift and mask split it into row and fraction.
      const int64_t sy = sm.sy(int32_t(Y));
      const int64_t r = sy >> 15;
      const int32_t fy = int32_t(sy & 32767);
      for (int64_t X = left; X < right; ++X) {
        const int32_t i = int32_t(X - left);
        int32_t col, row;
        orient(o, dw, dh, int32_t(X), int32_t(Y), &col, &row);
        uint8_t* out = expected.data() + dst.pixelOffset(col, row);
        const int64_t c = sm.column(i);
        if (!bilinear) {
          // The width limit takes hold only after the column first changes. With lw = 2 and a
          // clipped start in column 3, pixels still in column 3 read it, while the first in column
          // 4 reads column 1.
          int64_t sc = c;
          // RGB565 stops its column at the limit once the walk has advanced.
          if (f == QEL_FORMAT_RGB565 && c > sm.column(0)) sc = std::min<int64_t>(c, lw - 1);
          sc = std::clamp<int64_t>(sc, 0, sw - 1);
          // Nearest rows are held to the image's height, not to the limit lh.
          const int64_t sr = std::clamp<int64_t>(r, 0, sh - 1);
          std::memcpy(out, src.pixel(int32_t(sc), int32_t(sr)), bpp);
          continue;
        }
        // The row pair is r - 1 and r, with fy as the share of the lower one; both are held inside
        // the limit, so rows beyond it repeat the last permitted row.
        const int32_t rowA = r <= 0 ? 0 : int32_t(std::min<int64_t>(r - 1, lh - 1));
        const int32_t rowB = r <= 0 ? 0 : int32_t(std::min<int64_t>(r, lh - 1));
        const int32_t cl = int32_t(std::clamp<int64_t>(c, 0, lw - 1));
        const int32_t cr = int32_t(std::clamp<int64_t>(c + 1, 0, lw - 1));
        const uint32_t u = uint32_t(sm.u(i)), g = uint32_t(32768 - fy), fyu = uint32_t(fy);
        // Shifting each product by 8 keeps the weighted sums in 32 bits. The weights add up to at
        // most 2^22 and can fall short: fy = 1 and u = 1 give 127 + 4194048 + 0 + 127, two less,
        // so a flat area of 200 comes out as 199 where nothing is added before the final shift.
        const uint32_t w[4] = {(g * u) >> 8, (g * (32768 - u)) >> 8, (fyu * u) >> 8,
                               (fyu * (32768 - u)) >> 8};
        const uint8_t* tap[4] = {src.pixel(cl, rowA), src.pixel(cr, rowA), src.pixel(cl, rowB),
                                 src.pixel(cr, rowB)};
        if (f == QEL_FORMAT_RGB565) {
          // Each 565 field is blended on its own and rounded by half a unit, so no carry can pass
          // from one field to the next.
          auto field = [&](int shift, uint32_t mask) {
            uint32_t sum = 0;
            for (int t = 0; t < 4; ++t)
              sum += w[t] * (((tap[t][0] | tap[t][1] << 8) >> shift) & mask);
            return (sum + (1u << 21)) >> 22;
          };
          const uint32_t v = field(11, 31) << 11 | field(5, 63) << 5 | field(0, 31);
          out[0] = uint8_t(v), out[1] = uint8_t(v >> 8);
        } else {
          for (int ch = 0; ch < 3; ++ch) {
            uint32_t sum = 0;
            for (int t = 0; t < 4; ++t) sum += w[t] * tap[t][ch];
            out[ch] = uint8_t(sum >> 22);
          }
          if (bpp == 4) out[3] = tap[0][3];
        }
      }
    }
    ASSERT_EQ(C::expand2(&s.expander, &dst.image, &src.image, &rect, ratioX, ratioY, offX, offY),
              QEL_OK);
    // The comparison covers the whole buffer, including guard bytes and pixels outside the
    // rectangle.
    ASSERT_EQ(dst.mem, expected) << "iteration " << iter << " format " << f << " bilinear "
                                 << bilinear << " orientation " << o;
  }
}

// Draws once unturned, then moves that result pixel by pixel to where each orientation should put
// it. No sampling model is involved, so this test checks only that turning leaves the sampled
// values alone.
TYPED_TEST(ExpanderTest, EveryOrientationIsOrientationZeroTurned) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  std::mt19937 rng(31);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 60; ++iter) {
    const int32_t f = iter % 2 ? QEL_FORMAT_RGB565 : QEL_FORMAT_RGB888;
    const int32_t sw = uni(1, 8), sh = uni(1, 8), fw = uni(3, 20), fh = uni(3, 20);
    TestImage<TypeParam> src(sw, sh, f);
    src.randomize(rng);
    // Right and bottom are at least 3 while left and top are at most 2, so the rectangle isn't
    // empty before clipping; it may overhang the frame by one.
    const RectInt32 rect{uni(0, 2), uni(0, 2), uni(3, fw + 1), uni(3, fh + 1)};
    // Ratios in the frame's axes; the expander takes them in the
    // destination's, so turned calls exchange them.
    const int32_t ax = uni(20000, 150000), ay = uni(20000, 150000);
    const int64_t ox = 32768 * int64_t(uni(-1, 2)), oy = -int64_t(uni(0, 50000));
    ASSERT_EQ(C::init(&s.expander, f, iter % 3 == 0 ? 1 : 0, 0), QEL_OK);
    // Drawn once per iteration, so all four orientations sample under the same limits.
    s.limits(uni(1, sw), uni(1, sh));
    TestImage<TypeParam> base(fw, fh, f);
    s.orientation(0);
    ASSERT_EQ(C::expand2(&s.expander, &base.image, &src.image, &rect, ax, ay, ox, oy), QEL_OK);
    for (int32_t o = 1; o < 4; ++o) {
      const bool turned = o == 1 || o == 3;
      const int32_t dw = turned ? fh : fw, dh = turned ? fw : fh;
      TestImage<TypeParam> out(dw, dh, f);
      // Starting from the new image keeps its bytes outside the pixels. Undrawn pixels are copied
      // from base too, so the test relies on both images being created with the same fill.
      std::vector<uint8_t> expected = out.mem;
      for (int32_t y = 0; y < fh; ++y) {
        for (int32_t x = 0; x < fw; ++x) {
          int32_t col, row;
          orient(o, dw, dh, x, y, &col, &row);
          std::memcpy(expected.data() + out.pixelOffset(col, row), base.pixel(x, y),
                      out.bytesPerPixel());
        }
      }
      s.orientation(o);
      // Only the ratios are exchanged for a turn; the rectangle and offsets stay in frame axes.
      ASSERT_EQ(C::expand2(&s.expander, &out.image, &src.image, &rect, turned ? ay : ax,
                           turned ? ax : ay, ox, oy),
                QEL_OK);
      ASSERT_EQ(out.mem, expected) << "iteration " << iter << " orientation " << o;
    }
  }
}

}  // namespace
}  // namespace scale_test

namespace scale_test {
namespace {

// Extreme offsets and ratios give defined results: no overflow (the
// sanitizer build checks), no read or write outside the images.
TYPED_TEST(ExpanderTest, ExtremeArgumentsStayDefined) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  for (int32_t f :
       {QEL_FORMAT_RGB888, QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR}) {
    TestImage<TypeParam> src(9, 7, f), dst(11, 13, f);
    std::mt19937 rng(f);
    src.randomize(rng);
    s.limits(9, 7);
    // An ordinary rectangle, one spanning the whole int range, whose width doesn't fit in 32 bits,
    // and one with right far below left.
    const RectInt32 rects[] = {
        {0, 0, 11, 13}, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, {INT32_MAX, 0, INT32_MIN, 5}};
    const int64_t offsets[] = {0,  INT64_MIN, INT64_MAX, -(int64_t{1} << 45), int64_t{1} << 45,
                               -1, 12345};
    const int32_t ratios[] = {1, 3, 4, 32768, 65536, INT32_MAX};
    for (int32_t o = 0; o < 4; ++o) {
      s.orientation(o);
      for (int algo = 0; algo < 2; ++algo) {
        ASSERT_EQ(C::init(&s.expander, f, algo, 0), QEL_OK);
        ASSERT_EQ(C::init(&s.reducer, f, 13, 0), QEL_OK);
        for (const RectInt32& r : rects)
          for (int64_t ox : offsets)
            for (int32_t ratio : ratios) {
              // Negating INT64_MIN would itself overflow, so its counterpart is INT64_MAX.
              const int64_t oy = ox == INT64_MIN ? INT64_MAX : -ox;
              EXPECT_EQ(C::expand2(&s.expander, &dst.image, &src.image, &r, ratio, ratio, ox, oy),
                        QEL_OK);
              // The reducer gets 32-bit offsets. Clamping keeps the extremes, where a plain cast
              // would turn 2^45 into 0.
              const int32_t ox32 = int32_t(std::clamp<int64_t>(ox, INT32_MIN, INT32_MAX));
              const int32_t oy32 = int32_t(std::clamp<int64_t>(oy, INT32_MIN, INT32_MAX));
              // Q12 ratio 1 makes every destination pixel walk 4096 x 4096
              // source pieces; one such call below is enough.
              if (ratio == 4) continue;
              // Ratios are capped at 32768, so the reducer isn't asked to enlarge.
              const QelResult rc =
                  C::reduce2(&s.reducer, &dst.image, &src.image, &r, std::min(ratio, 32768),
                             std::min(ratio, 32768), ox32, oy32);
              // Either result will do, as some of these combinations may be refused; what matters
              // is that the call returns and stays inside the buffers.
              EXPECT_TRUE(rc == QEL_OK || rc == QEL_ERROR_PARAM);
            }
      }
    }
    s.orientation(0);
    // The ratio 4 skipped in the loop is run here once per format, unturned and with zero offsets.
    const RectInt32 all{0, 0, 11, 13};
    EXPECT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &all, 4, 4, 0, 0), QEL_OK);
    // Guards around the planes are untouched.
    for (size_t i = 0; i < kGuardBytes; ++i) {
      // Index i walks the front guard forwards, and the next check walks the back guard from the
      // buffer's end.
      EXPECT_EQ(dst.mem[i], kGuardByte);
      EXPECT_EQ(dst.mem[dst.mem.size() - 1 - i], kGuardByte);
    }
  }
}

}  // namespace
}  // namespace scale_test
