// Reducer object and packed-pixel workers, both copies: init and its codes,
// refusals that write nothing, worked examples, source-limit repetition, the
// independent area-average model on random geometry, and orientation k equal
// to orientation 0 followed by the turn.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "AreaReference.h"
#include "ScaleTestSupport.h"
#include "image/scale/ScaleCommon.h"

namespace scale_test {
namespace {

// The clipping of every run the scalers store: index i of [0, count) is in
// the range exactly when base + i x step lies in [0, limit), for unit steps
// (each row's run) and longer ones (quarter-turned chroma) alike.
TEST(RunClipping, RangeHoldsExactlyTheIndicesInsideThePlane) {
  // Step 0 is in the list because there every index lands on base, so the range must be all of [0,
  // count) or empty. A negative example: base 7, step -3, limit 5, count 15 visits 7, 4, 1, -2, so
  // only indices 1 and 2 are inside and the range must be [1, 3).
  for (int32_t step : {-3, -2, -1, 0, 1, 2, 3}) {
    for (int64_t base = -12; base <= 24; ++base) {
      for (int64_t limit = 0; limit <= 13; ++limit) {
        for (int32_t count = 0; count <= 15; ++count) {
          const qel::scale::IndexRange r = qel::scale::clipLine(base, step, limit, count);
          // This must hold for empty ranges too, including count 0, where the loop below has
          // nothing to check.
          ASSERT_LE(r.lo, r.hi);
          for (int32_t i = 0; i < count; ++i) {
            const int64_t at = base + int64_t{i} * step;
            ASSERT_EQ(at >= 0 && at < limit, i >= r.lo && i < r.hi)
                << "step " << step << " base " << base << " limit " << limit << " count " << count
                << " i " << i;
          }
        }
      }
    }
  }
}

// googletest builds a fresh fixture for each test, so no test inherits another's reducer, limits
// or orientation. The base class depends on the type parameter, which is why the test bodies write
// this->s and declare C again.
template <class ImageT>
class ReducerTest : public ::testing::Test {
 protected:
  using C = Copy<ImageT>;
  Scalers<ImageT> s;
};

using Copies = ::testing::Types<qel_kst_tak_Image, qel_Image>;
TYPED_TEST_SUITE(ReducerTest, Copies);

// The calls below share one reducer and their order matters: each init starts from the state the
// previous one left, so the checks also cover moving from a good buffer to a refusal and back.
TYPED_TEST(ReducerTest, InitPicksWorkersAndSizesTheAccumulator) {
  using C = Copy<TypeParam>;
  auto& r = this->s.reducer;
  EXPECT_EQ(r.format, QEL_FORMAT_NONE);
  EXPECT_EQ(r.accBuffer, nullptr);
  EXPECT_EQ(C::init(&r, QEL_FORMAT_RGB888, 100, 0), QEL_OK);
  EXPECT_EQ(r.accCapacity, 100);
  ASSERT_NE(r.accBuffer, nullptr);
  ASSERT_NE(r.reduceFunc, nullptr);
  // The same arguments again reallocate nothing.
  uint32_t* before = r.accBuffer;
  void* next = C::heapMalloc(&this->s.heap, 64);  // the block right after
  EXPECT_EQ(C::init(&r, QEL_FORMAT_RGB888, 100, 0), QEL_OK);
  EXPECT_EQ(r.accBuffer, before);
  EXPECT_NE(next, nullptr);

  // A refused format still becomes the reducer's format, but the buffer of the earlier successful
  // init does not survive and the capacity drops to 0.
  EXPECT_EQ(C::init(&r, QEL_FORMAT_BGR888, 100, 0), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(r.accBuffer, nullptr);
  EXPECT_EQ(r.accCapacity, 0);
  EXPECT_EQ(r.format, QEL_FORMAT_BGR888);
  // Length 0 is accepted even for the format that was just refused at length 100.
  EXPECT_EQ(C::init(&r, QEL_FORMAT_BGR888, 0, 0), QEL_OK);
  EXPECT_EQ(C::init(&r, QEL_FORMAT_YUV444_PLANAR, 10, 0), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(C::init(&r, -3, 10, 0), QEL_ERROR_UNSUPPORTED);
  // More than the heap holds, and more than 32 bits of bytes.
  EXPECT_EQ(C::init(&r, QEL_FORMAT_ARGB8888, 1 << 20, 0), QEL_ERROR_MALLOC);
  EXPECT_EQ(r.accCapacity, 0);
  // INT32_MAX entries of uint32_t take 8589934588 bytes, so a byte count kept in 32 bits would
  // wrap; the answer has to be the allocation error, as for the smaller request above.
  EXPECT_EQ(C::init(&r, QEL_FORMAT_ARGB8888, INT32_MAX, 0), QEL_ERROR_MALLOC);
  // The last argument is 1 here and 0 in the other init calls. Each round replaces the set-up of
  // the one before.
  for (int32_t f : {0, 1, 3, 14, 24, 26, 27, 28, 29, 34}) {
    EXPECT_EQ(C::init(&r, f, 8, 1), QEL_OK) << f;
  }
  EXPECT_EQ(C::destruct(&r), QEL_OK);
  EXPECT_EQ(r.accBuffer, nullptr);
  // Checked last, after the reallocations, the failed requests and destruct, while the block
  // behind next is still allocated.
  EXPECT_EQ(C::heapChecks(&this->s.heap), 1);
}

// A source and destination with recognisable bytes and a reducer ready to
// draw the whole destination at ratio 16384.
template <class ImageT>
struct Setup {
  // Ratio 32768 means one to one, so 16384 halves 8 x 6 to exactly 4 x 3. The accumulator is made
  // for 4 columns, which the case of a too wide rectangle relies on. The check is an EXPECT
  // because googletest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  Setup(Scalers<ImageT>& s, int32_t format) : src(8, 6, format), dst(4, 3, format) {
    std::mt19937 rng(7);
    src.randomize(rng);
    dst.randomize(rng);
    EXPECT_EQ(Copy<ImageT>::init(&s.reducer, format, 4, 0), QEL_OK);
    s.limits(8, 6);
  }
  TestImage<ImageT> src;
  TestImage<ImageT> dst;
};

// Each refused call differs from an acceptable one in a single respect, so its code can be traced
// to that one cause.
TYPED_TEST(ReducerTest, RefusedCallsWriteNothing) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  Setup<TypeParam> t(s, QEL_FORMAT_RGB888);
  TestImage<TypeParam> other(8, 6, QEL_FORMAT_RGBA8888);
  const RectInt32 all{0, 0, 4, 3};
  const RectInt32 wide{0, 0, 5, 3};
  // At ratio 20480 the 8 source columns cover 8 x 20480 / 32768 = 5 columns, so the five-wide
  // rectangle lies wholly within the footprint and only the 4-column accumulator stands against
  // it.
  TestImage<TypeParam> wideDst(5, 3, QEL_FORMAT_RGB888);
  const std::vector<uint8_t> before = t.dst.mem;
  struct Case {
    const char* what;
    std::function<QelResult()> call;
    QelResult code;
  };
  // Ratios are rounded to Q12 as (ratio + 4) >> 3. Ratio 3 gives 0 and is refused, while 4 would
  // give 1. Ratio 32769 gives 4096, the same as 32768, so the upper bound has to be tested on the
  // ratio before rounding.
  const Case cases[] = {
      {"ratioX above 32768",
       [&] { return C::reduce2(&s.reducer, &t.dst.image, &t.src.image, &all, 32769, 16384, 0, 0); },
       QEL_ERROR_PARAM},
      {"ratioY above 32768",
       [&] { return C::reduce2(&s.reducer, &t.dst.image, &t.src.image, &all, 16384, 32769, 0, 0); },
       QEL_ERROR_PARAM},
      {"Q12 ratio 0",
       [&] { return C::reduce2(&s.reducer, &t.dst.image, &t.src.image, &all, 3, 16384, 0, 0); },
       QEL_ERROR_PARAM},
      {"negative ratio",
       [&] {
         return C::reduce2(&s.reducer, &t.dst.image, &t.src.image, &all, 16384, -16384, 0, 0);
       },
       QEL_ERROR_PARAM},
      {"foreign source",
       [&] { return C::reduce2(&s.reducer, &t.dst.image, &other.image, &all, 16384, 16384, 0, 0); },
       QEL_ERROR_PARAM},
      {"null rect",
       [&] {
         return C::reduce2(&s.reducer, &t.dst.image, &t.src.image, nullptr, 16384, 16384, 0, 0);
       },
       QEL_ERROR_PARAM},
      {"null source",
       [&] { return C::reduce2(&s.reducer, &t.dst.image, nullptr, &all, 16384, 16384, 0, 0); },
       QEL_ERROR_PARAM},
      {"wider than the accumulator",
       [&] {
         return C::reduce2(&s.reducer, &wideDst.image, &t.src.image, &wide, 20480, 16384, 0, 0);
       },
       QEL_ERROR_PARAM},
  };
  // The bytes are compared after every call, so a write is pinned to the case that made it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.code) << c.what;
    EXPECT_EQ(t.dst.mem, before) << c.what;
  }
  // Valid orientations are 0 to 3. It goes back to 0 before the limit is tested, so that the next
  // refusal has the limit as its only cause.
  s.orientation(4);
  EXPECT_EQ(C::reduce2(&s.reducer, &t.dst.image, &t.src.image, &all, 16384, 16384, 0, 0),
            QEL_ERROR_PARAM);
  s.orientation(0);
  // A limit of 0 leaves no last valid column to repeat.
  s.limits(0, 6);
  EXPECT_EQ(C::reduce2(&s.reducer, &t.dst.image, &t.src.image, &all, 16384, 16384, 0, 0),
            QEL_ERROR_PARAM);
  EXPECT_EQ(t.dst.mem, before);
  // Ratio 32768 is accepted.
  s.limits(8, 6);
  EXPECT_EQ(C::reduce2(&s.reducer, &t.dst.image, &t.src.image, &all, 32768, 32768, 0, 0), QEL_OK);
}

// The set-up's init succeeded first, so this shows that a later failure takes away the right to
// draw: the old 4-column buffer must not serve even a rectangle of one pixel.
TYPED_TEST(ReducerTest, FailedInitRefusesEveryRectangle) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  Setup<TypeParam> t(s, QEL_FORMAT_RGB888);
  EXPECT_EQ(C::init(&s.reducer, QEL_FORMAT_RGB888, 1 << 22, 0), QEL_ERROR_MALLOC);
  const std::vector<uint8_t> before = t.dst.mem;
  const RectInt32 one{0, 0, 1, 1};
  EXPECT_EQ(C::reduce2(&s.reducer, &t.dst.image, &t.src.image, &one, 16384, 16384, 0, 0),
            QEL_ERROR_PARAM);
  EXPECT_EQ(t.dst.mem, before);
}

// Every packed format at ratio 32768 copies the source unchanged, and the
// one-ratio form agrees.
TYPED_TEST(ReducerTest, RatioOneIsAnIdentity) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  for (int32_t f :
       {QEL_FORMAT_RGB565, QEL_FORMAT_RGB888, QEL_FORMAT_ARGB8888, QEL_FORMAT_YUV444_VUY}) {
    TestImage<TypeParam> src(7, 5, f), dst(7, 5, f);
    std::mt19937 rng(f);
    src.randomize(rng);
    ASSERT_EQ(C::init(&s.reducer, f, 7, 0), QEL_OK);
    s.limits(7, 5);
    const RectInt32 all{0, 0, 7, 5};
    // The one-ratio form applies 32768 to both axes. Each destination pixel then covers exactly
    // one source pixel, so the mean is that pixel and no field may lose a bit.
    ASSERT_EQ(C::reduce(&s.reducer, &dst.image, &src.image, &all, 32768, 0, 0), QEL_OK);
    EXPECT_EQ(dst.mem, src.mem) << f;
  }
}

TYPED_TEST(ReducerTest, TwoByTwoBlocksGiveTruncatedMeans) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  TestImage<TypeParam> src(2, 2, QEL_FORMAT_RGB565), dst(1, 1, QEL_FORMAT_RGB565);
  // Red fields 31, 31, 31, 30; green 63, 62, 0, 0; blue 1, 0, 0, 0.
  const uint16_t px[4] = {uint16_t(31 << 11 | 63 << 5 | 1), uint16_t(31 << 11 | 62 << 5),
                          uint16_t(31 << 11), uint16_t(30 << 11)};
  // Bit 0 of i is the column and bit 1 the row. The low byte is stored first, and the result is
  // read back in the same order.
  for (int i = 0; i < 4; ++i) {
    src.pixel(i & 1, i >> 1)[0] = uint8_t(px[i]);
    src.pixel(i & 1, i >> 1)[1] = uint8_t(px[i] >> 8);
  }
  ASSERT_EQ(C::init(&s.reducer, QEL_FORMAT_RGB565, 1, 0), QEL_OK);
  s.limits(2, 2);
  const RectInt32 all{0, 0, 1, 1};
  ASSERT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &all, 16384, 16384, 0, 0), QEL_OK);
  const uint32_t v = dst.pixel(0, 0)[0] | dst.pixel(0, 0)[1] << 8;
  // The red sum is 31 + 31 + 31 + 30 = 123, and 123 / 4 = 30.75. Rounding to nearest would give
  // 31, so 30 proves truncation.
  EXPECT_EQ(v >> 11, 30u);
  EXPECT_EQ((v >> 5) & 63, 31u);  // 125 / 4
  EXPECT_EQ(v & 31, 0u);          // 1 / 4

  TestImage<TypeParam> src3(2, 2, QEL_FORMAT_RGB888), dst3(1, 1, QEL_FORMAT_RGB888);
  const uint8_t bytes[12] = {10, 255, 0, 11, 254, 3, 12, 253, 0, 13, 255, 0};
  // One copy fills both rows, which needs the second row to start straight after the 6 bytes of
  // the first. The limits of 2 x 2 set above still apply, but the reducer needs a new init for the
  // new format.
  std::memcpy(src3.pixel(0, 0), bytes, 12);
  ASSERT_EQ(C::init(&s.reducer, QEL_FORMAT_RGB888, 1, 0), QEL_OK);
  ASSERT_EQ(C::reduce2(&s.reducer, &dst3.image, &src3.image, &all, 16384, 16384, 0, 0), QEL_OK);
  EXPECT_EQ(dst3.pixel(0, 0)[0], 11);   // 46 / 4
  EXPECT_EQ(dst3.pixel(0, 0)[1], 254);  // 1017 / 4
  EXPECT_EQ(dst3.pixel(0, 0)[2], 0);    // 3 / 4
}

TYPED_TEST(ReducerTest, QuarterTurnsOfATwoPixelRow) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  TestImage<TypeParam> src(2, 1, QEL_FORMAT_RGB888), dst(1, 2, QEL_FORMAT_RGB888);
  std::memcpy(src.pixel(0, 0), "\x01\x02\x03\x04\x05\x06", 6);
  ASSERT_EQ(C::init(&s.reducer, QEL_FORMAT_RGB888, 2, 0), QEL_OK);
  s.limits(2, 1);
  // The rectangle and the accumulator length are given in the frame before the turn, 2 wide and 1
  // high, although the destination is 1 wide and 2 high.
  const RectInt32 all{0, 0, 2, 1};
  s.orientation(1);
  ASSERT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &all, 32768, 32768, 0, 0), QEL_OK);
  // Orientation 1 puts the left source pixel at the bottom; orientation 3, below, puts it at the
  // top. The first bytes, 1 and 4, are enough to tell the two pixels apart.
  EXPECT_EQ(dst.pixel(0, 0)[0], 4);
  EXPECT_EQ(dst.pixel(0, 1)[0], 1);
  s.orientation(3);
  ASSERT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &all, 32768, 32768, 0, 0), QEL_OK);
  EXPECT_EQ(dst.pixel(0, 0)[0], 1);
  EXPECT_EQ(dst.pixel(0, 1)[0], 4);
}

// Rectangles that clipping leaves empty: a degenerate one inside the
// footprint draws its one column, one that starts at the frame's edge or
// right of the footprint draws nothing.
TYPED_TEST(ReducerTest, EmptyRectangles) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  TestImage<TypeParam> src(4, 4, QEL_FORMAT_RGB888), dst(8, 4, QEL_FORMAT_RGB888);
  std::mt19937 rng(3);
  src.randomize(rng);
  ASSERT_EQ(C::init(&s.reducer, QEL_FORMAT_RGB888, 8, 0), QEL_OK);
  s.limits(4, 4);
  const std::vector<uint8_t> before = dst.mem;
  // Left and right both equal the destination's width, so there is no column left to widen into.
  const RectInt32 atEdge{8, 0, 8, 4};
  EXPECT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &atEdge, 32768, 32768, 0, 0), QEL_OK);
  EXPECT_EQ(dst.mem, before);
  // The footprint of a 4-pixel row at ratio 1 ends at column 4.
  const RectInt32 beyond{5, 0, 7, 4};
  EXPECT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &beyond, 32768, 32768, 0, 0), QEL_OK);
  EXPECT_EQ(dst.mem, before);
  // Left equals right, yet the rectangle is widened to one column. At ratio one that column must
  // equal source column 2, and the other seven must keep their earlier bytes.
  const RectInt32 column{2, 0, 2, 4};
  EXPECT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &column, 32768, 32768, 0, 0), QEL_OK);
  for (int32_t y = 0; y < 4; ++y) {
    for (int32_t x = 0; x < 8; ++x) {
      const bool drawn = x == 2;
      EXPECT_EQ(std::memcmp(dst.pixel(x, y),
                            drawn ? src.pixel(2, y) : before.data() + dst.pixelOffset(x, y), 3),
                0)
          << x << "," << y;
    }
  }
}

TYPED_TEST(ReducerTest, AdjustDrawRectMinimumSizes) {
  using C = Copy<TypeParam>;
  TestImage<TypeParam> dst(6, 4, QEL_FORMAT_RGB888);
  struct Case {
    int32_t alignMode, orientation;
    RectInt32 in, out;
  };
  // An empty rectangle grows to 1 x 1. In these rows modes 1 and 4 ask for two columns and modes 2
  // and 3 for two rows. Growth stops at the 6 x 4 destination: from left 5, mode 1 would reach 7
  // but is cut to 6, and the rectangle at (6, 4) stays empty. A rectangle that is already large
  // enough is unchanged.
  const Case cases[] = {
      {0, 0, {2, 1, 2, 1}, {2, 1, 3, 2}}, {1, 0, {2, 1, 3, 2}, {2, 1, 4, 2}},
      {3, 1, {2, 1, 3, 2}, {2, 1, 3, 3}}, {2, 0, {2, 1, 3, 2}, {2, 1, 3, 3}},
      {4, 3, {2, 1, 3, 2}, {2, 1, 4, 2}}, {1, 0, {5, 3, 5, 3}, {5, 3, 6, 4}},
      {0, 0, {6, 4, 6, 4}, {6, 4, 6, 4}}, {7, 2, {0, 0, 5, 3}, {0, 0, 5, 3}},
  };
  for (const Case& c : cases) {
    RectInt32 r = c.in;
    EXPECT_EQ(C::adjust(&r, &dst.image, c.orientation, c.alignMode), QEL_OK);
    EXPECT_EQ(r.right, c.out.right) << c.alignMode << "/" << c.orientation;
    EXPECT_EQ(r.bottom, c.out.bottom) << c.alignMode << "/" << c.orientation;
    // The adjustment works in place, so the input is restored before the expander's version is
    // held to the same answer.
    r = c.in;
    EXPECT_EQ(C::adjustExpander(&r, &dst.image, c.orientation, c.alignMode), QEL_OK);
    EXPECT_EQ(r.right, c.out.right);
    EXPECT_EQ(r.bottom, c.out.bottom);
  }
}

// A limit below the source's size repeats the last valid column and row: the
// result equals that of a source whose further columns and rows are copies.
TYPED_TEST(ReducerTest, SourceLimitsRepeatTheLastValidColumnAndRow) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  const int32_t w = 13, h = 9, lw = 7, lh = 5;
  TestImage<TypeParam> src(w, h, QEL_FORMAT_RGBA8888), copy(w, h, QEL_FORMAT_RGBA8888);
  std::mt19937 rng(11);
  src.randomize(rng);
  copy.mem = src.mem;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      // Columns from 7 on take column 6 and rows from 5 on take row 4, which writes into the
      // pixels what the limits ask the reducer to do while reading.
      std::memcpy(copy.pixel(x, y), src.pixel(std::min(x, lw - 1), std::min(y, lh - 1)), 4);
    }
  }
  TestImage<TypeParam> a(6, 5, QEL_FORMAT_RGBA8888), b(6, 5, QEL_FORMAT_RGBA8888);
  ASSERT_EQ(C::init(&s.reducer, QEL_FORMAT_RGBA8888, 6, 0), QEL_OK);
  const RectInt32 all{0, 0, 6, 5};
  s.limits(lw, lh);
  // The footprint comes from the full source size, not from the limits: 13 x 14000 / 32768 is
  // about 5.6, so all six columns are drawn. The 7 valid columns alone would reach only about 3.0,
  // so the right half of the result rests on repeated pixels.
  ASSERT_EQ(C::reduce2(&s.reducer, &a.image, &src.image, &all, 14000, 17000, 0, 0), QEL_OK);
  s.limits(w, h);
  ASSERT_EQ(C::reduce2(&s.reducer, &b.image, &copy.image, &all, 14000, 17000, 0, 0), QEL_OK);
  EXPECT_EQ(a.mem, b.mem);
}

// Random sizes, ratios, offsets (whole and fractional, negative too),
// rectangles, limits and orientations against the independent model.
TYPED_TEST(ReducerTest, MatchesTheAreaModelOnRandomGeometry) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  std::mt19937 rng(2024);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int32_t formats[] = {QEL_FORMAT_RGB565, QEL_FORMAT_RGB888, QEL_FORMAT_BGRA8888};
  for (int iter = 0; iter < 300; ++iter) {
    const int32_t f = formats[iter % 3];
    const int32_t sw = uni(1, 23), sh = uni(1, 19), dw = uni(1, 17), dh = uni(1, 15);
    const int32_t o = uni(0, 3);
    // Every seventh round uses ratios that round to 1 to 8 in Q12, so one destination pixel spans
    // 512 to 4096 source columns. That is far beyond the source, so the repeated last column
    // dominates the mean.
    const int32_t ratioX = iter % 7 == 0 ? uni(4, 64) : uni(1500, 32768);
    const int32_t ratioY = iter % 5 == 0 ? 32768 : uni(1500, 32768);
    const int32_t offX = iter % 4 == 0 ? 32768 * uni(-3, 3) : uni(-150000, 150000);
    const int32_t offY = iter % 3 == 0 ? 0 : uni(-150000, 150000);
    const int32_t lw = uni(1, sw), lh = uni(1, sh);
    const bool turned = o == 1 || o == 3;
    // At orientations 1 and 3 the sides swap. The rectangle, the offsets and the accumulator
    // length all belong to this untwisted frame.
    const int32_t fw = turned ? dh : dw, fh = turned ? dw : dh;
    // The rectangle may start up to two pixels before the frame or exactly at its end, and may run
    // well past it, so clipping is exercised on all four sides.
    RectInt32 rect{uni(-2, fw), uni(-2, fh), 0, 0};
    rect.right = rect.left + uni(1, fw + 2);
    rect.bottom = rect.top + uni(1, fh + 2);

    TestImage<TypeParam> src(sw, sh, f), dst(dw, dh, f);
    src.randomize(rng);
    dst.randomize(rng);
    // The expectation starts as the random destination, so a write outside the clipped rectangle
    // or footprint shows up as a difference.
    std::vector<uint8_t> expected = dst.mem;
    ASSERT_EQ(C::init(&s.reducer, f, fw, 0), QEL_OK);
    s.limits(lw, lh);
    s.orientation(o);

    // The same rounding to Q12 as in the reducer, so 32768 becomes 4096. The shift rounds
    // downwards for negative offsets: -3 gives 0 and -5 gives -1.
    const int64_t rx = (ratioX + 4) >> 3, ry = (ratioY + 4) >> 3;
    const int64_t ox = (int64_t{offX} + 4) >> 3, oy = (int64_t{offY} + 4) >> 3;
    const AreaAxis ax{rx, ox, lw - 1}, ay{ry, oy, lh - 1};
    const int32_t bpp = packedBytes(f);
    // Draw-frame pixels that start inside the source's footprint.
    for (int64_t Y = std::max(rect.top, 0); Y < std::min(rect.bottom, fh); ++Y) {
      // A row is drawn when its start, 4096 x Y, lies in [oy, sh x ry + oy). With 10 source rows,
      // ry 2048 and oy 0 the end is 20480, so rows 0 to 4 are drawn. The full height counts here;
      // the limit lh only affects which source rows are read.
      if (4096 * Y < oy || 4096 * Y >= sh * ry + oy) continue;
      for (int64_t X = std::max(rect.left, 0); X < std::min(rect.right, fw); ++X) {
        if (4096 * X < ox || 4096 * X >= sw * rx + ox) continue;
        int32_t col, row;
        orient(o, dw, dh, int32_t(X), int32_t(Y), &col, &row);
        uint8_t* out = expected.data() + dst.pixelOffset(col, row);
        // The green field spans both bytes of a 565 pixel, so the mean is taken for each field and
        // the results are packed again, low byte first.
        if (f == QEL_FORMAT_RGB565) {
          uint32_t fields[3];
          const int shifts[3] = {11, 5, 0}, masks[3] = {31, 63, 31};
          for (int ch = 0; ch < 3; ++ch) {
            fields[ch] = areaMean(ax, ay, X, Y, [&](int64_t c, int64_t r) {
              const uint8_t* p = src.pixel(int32_t(c), int32_t(r));
              return ((p[0] | p[1] << 8) >> shifts[ch]) & masks[ch];
            });
          }
          const uint32_t v = fields[0] << 11 | fields[1] << 5 | fields[2];
          out[0] = uint8_t(v), out[1] = uint8_t(v >> 8);
        } else {
          // Here each channel is a whole byte and is averaged where it lies, so the model needs no
          // knowledge of the channel order.
          for (int ch = 0; ch < bpp; ++ch) {
            out[ch] = uint8_t(areaMean(ax, ay, X, Y, [&](int64_t c, int64_t r) {
              return uint32_t(src.pixel(int32_t(c), int32_t(r))[ch]);
            }));
          }
        }
      }
    }
    ASSERT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &rect, ratioX, ratioY, offX, offY),
              QEL_OK);
    ASSERT_EQ(dst.mem, expected) << "iteration " << iter << " format " << f << " orientation " << o;
  }
}

// Orientation k of the reducer equals orientation 0 followed by turning the
// destination: a test that catches index errors of each turn.
TYPED_TEST(ReducerTest, EveryOrientationIsOrientationZeroTurned) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  std::mt19937 rng(99);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 60; ++iter) {
    const int32_t f = iter % 2 ? QEL_FORMAT_RGB565 : QEL_FORMAT_ARGB8888;
    // The frame is at least 3 on each side so that the ranges for right and bottom below, 4 to
    // side + 1, are never empty.
    const int32_t sw = uni(1, 30), sh = uni(1, 30), fw = uni(3, 14), fh = uni(3, 14);
    TestImage<TypeParam> src(sw, sh, f);
    src.randomize(rng);
    // Left and top are at most 3 and right and bottom at least 4, so the rectangle is never empty;
    // it can pass the frame's edge by one pixel.
    const RectInt32 rect{uni(0, 3), uni(0, 3), uni(4, fw + 1), uni(4, fh + 1)};
    const int32_t rx = uni(3000, 32768), ry = uni(3000, 32768);
    const int32_t ox = uni(-40000, 40000), oy = uni(-40000, 40000);
    // Sixteen columns are enough for every frame here, since fw is at most 14 and all four
    // orientations share the same unturned width.
    ASSERT_EQ(C::init(&s.reducer, f, 16, 0), QEL_OK);
    s.limits(uni(1, sw), uni(1, sh));
    // Pixels the reducer does not draw are carried into the expectation as well, so the comparison
    // relies on new images starting with equal contents.
    TestImage<TypeParam> base(fw, fh, f);
    s.orientation(0);
    ASSERT_EQ(C::reduce2(&s.reducer, &base.image, &src.image, &rect, rx, ry, ox, oy), QEL_OK);
    // Rectangle, ratios, offsets and limits stay the same for every turn, because they are applied
    // before it; only the place where each pixel is stored may change.
    for (int32_t o = 1; o < 4; ++o) {
      const bool turned = o == 1 || o == 3;
      const int32_t dw = turned ? fh : fw, dh = turned ? fw : fh;
      TestImage<TypeParam> out(dw, dh, f);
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
      ASSERT_EQ(C::reduce2(&s.reducer, &out.image, &src.image, &rect, rx, ry, ox, oy), QEL_OK);
      ASSERT_EQ(out.mem, expected) << "iteration " << iter << " orientation " << o;
    }
  }
}

}  // namespace
}  // namespace scale_test
