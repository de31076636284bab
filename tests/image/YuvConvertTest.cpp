// YUV to RGB conversions and the interleaved YUV byte positions, in both
// copies, checked against a per-pixel model on guarded images.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ConvertTestSupport.h"
#include "image/ImageYuv.h"
#include "image/YuvPixels.h"

namespace {

using convert_test::Copy;
using convert_test::TestImage;

// ---- Model -----------------------------------------------------------------

struct Colour {
  uint8_t r, g, b;
  bool operator==(const Colour&) const = default;
};

uint8_t clampModel(int32_t v) {
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The constants 5880448, 4437504 and 7432320 are the coefficients times 128, so U = V = 128 adds
// nothing and grey stays equal to Y. No rounding term is added: the shift rounds down, also for
// negative values, and green subtracts after the shift, which rounds it up. Exact agreement with
// the code under test depends on that order.
Colour modelRgb(int32_t y, int32_t u, int32_t v) {
  return {clampModel(y + ((45941 * v - 5880448) >> 15)),
          clampModel(y - ((11272 * u + 23396 * v - 4437504) >> 15)),
          clampModel(y + ((58065 * u - 7432320) >> 15))};
}

// There is no fallback for a missing name: callers build strings from the result, so they may pass
// only ids that have a name.
const char* formatName(int32_t f) {
  return qel_kst_tak_Image_getImageFormatStr(f);
}

// Position of the n-th occurrence of a letter in the suffix of a YUV name
// ("YUV422_UYVY": U at 0, first Y at 1, V at 2, second Y at 3).
int32_t suffixPosition(int32_t format, char letter, int occurrence = 0) {
  const std::string name = formatName(format);
  // Without an underscore find returns npos and npos + 1 wraps to 0, so the whole name is
  // searched.
  const std::string suffix = name.substr(name.find('_') + 1);
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (suffix[i] == letter && occurrence-- == 0) return int32_t(i);
  }
  return -1;
}

// Only the first four characters are looked at, which hold the channel letters in names such as
// "BGRA8888". putModel uses the result as an index without testing for -1, so it has to be given a
// four-byte format.
int32_t namePosition(int32_t format, char channel) {
  const char* name = formatName(format);
  for (int32_t i = 0; i < 4; ++i) {
    if (name[i] == channel) return i;
  }
  return -1;
}

// RGB888 destinations take R, G, B in address order; four-byte ones their
// name's positions with alpha 255.
int32_t bytesOf(int32_t dstFormat) {
  // Ids outside 3 to 14 count as three bytes, which also makes RGB888 and BGR888 destinations
  // alike: putModel writes R first for both.
  return dstFormat >= 3 && dstFormat <= 14 ? 4 : 3;
}
void putModel(uint8_t* p, int32_t dstFormat, Colour c) {
  if (bytesOf(dstFormat) == 3) {
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    return;
  }
  p[namePosition(dstFormat, 'R')] = c.r;
  p[namePosition(dstFormat, 'G')] = c.g;
  p[namePosition(dstFormat, 'B')] = c.b;
  p[namePosition(dstFormat, 'A')] = 255;
}

// Six of the twelve four-byte orders: three with alpha last and three with alpha first, with R, G
// and B each leading the colour letters once in either group.
const int32_t kFourByteSample[] = {QEL_FORMAT_BGRA8888, QEL_FORMAT_GRBA8888, QEL_FORMAT_RGBA8888,
                                   QEL_FORMAT_ABRG8888, QEL_FORMAT_AGRB8888, QEL_FORMAT_ARGB8888};

// The loops cover 16777216 inputs, so the comparison is a plain if, and FAIL leaves the test at
// the first mismatch instead of reporting thousands.
TEST(YuvFormula, MatchesTheQ15ModelForEveryInput) {
  for (int32_t y = 0; y < 256; ++y) {
    for (int32_t u = 0; u < 256; ++u) {
      for (int32_t v = 0; v < 256; ++v) {
        const qel::Rgb c = qel::yuvToRgb(y, u, v);
        const Colour m = modelRgb(y, u, v);
        if (c.r != m.r || c.g != m.g || c.b != m.b) {
          FAIL() << "Y " << y << " U " << u << " V " << v;
        }
      }
    }
  }
}

// ---- Positions -----------------------------------------------------------------

template <class ImageT>
class YuvConvert : public ::testing::Test {};
TYPED_TEST_SUITE(YuvConvert, convert_test::Copies, convert_test::CopyNames);

TYPED_TEST(YuvConvert, InterleavedIndexesFollowTheFormatNames) {
  constexpr bool kEngine = Copy<TypeParam>::kEngine;
  // Ids from -1 to 64 reach past both ends of the supported ranges. 9 is no valid position in a
  // group of three or four bytes, so a value still at 9 shows that an output was not written.
  for (int32_t f = -1; f <= 64; ++f) {
    int32_t y0 = 9, y1 = 9, u = 9, v = 9;
    const bool pairs = f >= 15 && f <= 22;
    const auto rc422 = kEngine
                           ? qel_kst_tak_ImageYuv422Interleaved_getYuvIndex(&y0, &y1, &u, &v, f)
                           : uint32_t(qel_ImageYuv422Interleaved_getYuvIndex(&y0, &y1, &u, &v, f));
    EXPECT_EQ(pairs ? (kEngine ? QEL_OK : 1u) : (kEngine ? QEL_ERROR_UNSUPPORTED : 0u), rc422);
    if (pairs) {
      EXPECT_EQ(suffixPosition(f, 'Y', 0), y0) << formatName(f);
      EXPECT_EQ(suffixPosition(f, 'Y', 1), y1) << formatName(f);
      EXPECT_EQ(suffixPosition(f, 'U'), u) << formatName(f);
      EXPECT_EQ(suffixPosition(f, 'V'), v) << formatName(f);
    } else {
      EXPECT_TRUE(y0 == 9 && y1 == 9 && u == 9 && v == 9) << f;
    }

    int32_t y = 9;
    // u and v may hold 4:2:2 positions from above and must go back to 9 before the unsupported
    // case can be checked.
    u = v = 9;
    const bool triples = f >= 29 && f <= 34;
    const auto rc444 = kEngine ? qel_kst_tak_ImageYuv444Interleaved_getYuvIndex(&y, &u, &v, f)
                               : uint32_t(qel_ImageYuv444Interleaved_getYuvIndex(&y, &u, &v, f));
    EXPECT_EQ(triples ? (kEngine ? QEL_OK : 1u) : (kEngine ? QEL_ERROR_UNSUPPORTED : 0u), rc444);
    if (triples) {
      EXPECT_EQ(suffixPosition(f, 'Y'), y) << formatName(f);
      EXPECT_EQ(suffixPosition(f, 'U'), u) << formatName(f);
      EXPECT_EQ(suffixPosition(f, 'V'), v) << formatName(f);
    } else {
      EXPECT_TRUE(y == 9 && u == 9 && v == 9) << f;
    }
  }
}

// ---- Interleaved 4:2:2 ---------------------------------------------------------

template <class ImageT>
QelResult yuv422To(ImageT* dst, const ImageT* src) {
  // Anything but a four-byte id goes to the RGB888 member, including UINT8, which the refusal test
  // uses to reach its row length check. The destination's format must therefore be set before the
  // call.
  const bool fourBytes = dst->format >= 3 && dst->format <= 14;
  if constexpr (Copy<ImageT>::kEngine) {
    return fourBytes ? qel_kst_tak_ImageYuv422Interleaved_toUint8888(dst, src)
                     : qel_kst_tak_ImageYuv422Interleaved_toRgb888(dst, src);
  } else {
    return fourBytes ? qel_ImageYuv422Interleaved_toUint8888(dst, src)
                     : qel_ImageYuv422Interleaved_toRgb888(dst, src);
  }
}

TYPED_TEST(YuvConvert, Yuv422InterleavedMatchesTheModelAtOddWidths) {
  std::mt19937 rng(11);
  std::vector<int32_t> targets(std::begin(kFourByteSample), std::end(kFourByteSample));
  targets.push_back(QEL_FORMAT_RGB888);
  targets.push_back(QEL_FORMAT_BGR888);
  for (int32_t srcFormat = 15; srcFormat <= 22; ++srcFormat) {
    for (int32_t dstFormat : targets) {
      // Widths 1, 5 and 13 leave the last group half used: at width 5 pixel 4 takes its Y from the
      // group at byte 8, and that group's second Y belongs to no pixel.
      for (auto [w, h] : {std::pair{1, 1}, {2, 1}, {5, 3}, {8, 2}, {13, 4}}) {
        TestImage<TypeParam> src(w, h, srcFormat, 3);
        TestImage<TypeParam> dst(w + 1, h + 2, dstFormat, 2);  // larger than the source
        src.randomize(rng);
        dst.randomize(rng);
        TestImage<TypeParam> expected(w + 1, h + 2, dstFormat, 2);
        // expected starts with dst's random bytes and gets just the converted pixels written over
        // them, so comparing snapshots also shows that the extra column and the two extra rows
        // kept their contents.
        expected.plane() = dst.plane();
        const int32_t y0 = suffixPosition(srcFormat, 'Y', 0),
                      y1 = suffixPosition(srcFormat, 'Y', 1);
        const int32_t u = suffixPosition(srcFormat, 'U'), v = suffixPosition(srcFormat, 'V');
        for (int32_t y = 0; y < h; ++y) {
          for (int32_t x = 0; x < w; ++x) {
            const uint8_t* pair = src.row(y) + 4 * (x / 2);
            putModel(expected.row(y) + bytesOf(dstFormat) * x, dstFormat,
                     modelRgb(pair[x % 2 ? y1 : y0], pair[u], pair[v]));
          }
        }
        ASSERT_EQ(QEL_OK, yuv422To(dst.get(), src.get()));
        EXPECT_EQ(expected.snapshot(), dst.snapshot())
            << formatName(dstFormat) << " <- " << formatName(srcFormat) << " " << w << "x" << h;
      }
    }
  }
}

TYPED_TEST(YuvConvert, Yuv422InterleavedUyvyExample) {
  TestImage<TypeParam> src(2, 1, QEL_FORMAT_YUV422_UYVY);
  TestImage<TypeParam> dst(2, 1, QEL_FORMAT_RGB888);
  // U and V are the neutral 128, so both pixels come out grey with the value of their own Y, 10
  // and then 20.
  const uint8_t bytes[4] = {128, 10, 128, 20};
  std::memcpy(src.row(0), bytes, 4);
  ASSERT_EQ(QEL_OK, yuv422To(dst.get(), src.get()));
  EXPECT_EQ((std::vector<uint8_t>{10, 10, 10, 20, 20, 20}),
            std::vector<uint8_t>(dst.row(0), dst.row(0) + 6));
}

TYPED_TEST(YuvConvert, Yuv422InterleavedRefusals) {
  std::mt19937 rng(12);
  struct Case {
    int32_t dstFormat, srcFormat;
    int32_t dstW, dstH;
    QelResult rc;
  };
  // The source is 5 x 3. A UINT8 row of 5 bytes cannot hold the 15 bytes that five RGB888 pixels
  // need, so it is refused as a parameter error and not as an unsupported format.
  const Case cases[] = {
      {QEL_FORMAT_RGB888, QEL_FORMAT_YUV444_YUV, 5, 3, QEL_ERROR_UNSUPPORTED},
      {QEL_FORMAT_RGBA8888, QEL_FORMAT_YUV420_SEMIPLANAR, 5, 3, QEL_ERROR_UNSUPPORTED},
      {QEL_FORMAT_RGB888, QEL_FORMAT_YUV422_YUYV, 4, 3, QEL_ERROR_PARAM},    // too narrow
      {QEL_FORMAT_RGBA8888, QEL_FORMAT_YUV422_YUYV, 5, 2, QEL_ERROR_PARAM},  // too low
      {QEL_FORMAT_UINT8, QEL_FORMAT_YUV422_YUYV, 5, 3, QEL_ERROR_PARAM},     // rows too short
  };
  for (const Case& c : cases) {
    TestImage<TypeParam> src(5, 3, c.srcFormat);
    TestImage<TypeParam> dst(c.dstW, c.dstH, c.dstFormat);
    dst.randomize(rng);
    const std::vector<uint8_t> before = dst.snapshot();
    EXPECT_EQ(c.rc, yuv422To(dst.get(), src.get()))
        << formatName(c.dstFormat) << " <- " << formatName(c.srcFormat);
    EXPECT_EQ(before, dst.snapshot());
  }
  // A four-byte conversion checks its destination's format before the source's.
  TestImage<TypeParam> src(2, 2, QEL_FORMAT_YUV444_YUV);
  TestImage<TypeParam> dst(2, 2, QEL_FORMAT_INT32);
  if constexpr (Copy<TypeParam>::kEngine) {
    EXPECT_EQ(QEL_ERROR_UNSUPPORTED,
              qel_kst_tak_ImageYuv422Interleaved_toUint8888(dst.get(), src.get()));
  } else {
    EXPECT_EQ(QEL_ERROR_UNSUPPORTED, qel_ImageYuv422Interleaved_toUint8888(dst.get(), src.get()));
  }
}

TEST(YuvConvertCodec, Yuv422SourceWithStaleAlignedWidthIsRefused) {
  // initWithPitch keeps the aligned width a constructed record started with;
  // rows laid out at it would not hold the image's width.
  std::vector<uint8_t> pixels(4 * 3 * 2);
  qel_Image src{};
  qel_construct_Image(&src, nullptr);
  ASSERT_EQ(QEL_OK, qel_Image_initWithPitch(&src, 5, 2, pixels.data(), QEL_FORMAT_YUV422_YUYV));
  // This states the premise: the refusal below is due to the aligned width, which must be under 5
  // here although the 24 bytes hold two rows of three groups.
  ASSERT_LT(src.alignedWidth, 5);
  TestImage<qel_Image> dst(5, 2, QEL_FORMAT_RGB888);
  EXPECT_EQ(QEL_ERROR_PARAM, qel_ImageYuv422Interleaved_toRgb888(dst.get(), &src));
}

// ---- Interleaved 4:4:4 ---------------------------------------------------------

template <class ImageT>
QelResult yuv444ToRgb888(ImageT* dst, const ImageT* src, const RectInt32* rect) {
  if constexpr (Copy<ImageT>::kEngine) {
    return rect == nullptr ? qel_kst_tak_ImageYuv444Interleaved_toRgb888(dst, src)
                           : qel_kst_tak_ImageYuv444Interleaved_toRgb888_withRect(dst, src, rect);
  } else {
    return qel_ImageYuv444Interleaved_toRgb888(dst, src, rect);
  }
}

// The sampling model: output (i, j) from source column w * (left + i) / dW
// and row h * (top + j) / dH.
template <class ImageT>
void expectYuv444(int32_t srcFormat, int32_t sw, int32_t sh, int32_t dw, int32_t dh,
                  const RectInt32* rect, std::mt19937& rng) {
  TestImage<ImageT> src(sw, sh, srcFormat, 2);
  TestImage<ImageT> dst(dw, dh, QEL_FORMAT_RGB888, 3);
  src.randomize(rng);
  dst.randomize(rng);
  TestImage<ImageT> expected(dw, dh, QEL_FORMAT_RGB888, 3);
  expected.plane() = dst.plane();
  // A null rectangle stands for the source's size and not the destination's. From 4 x 3 to 9 x 7
  // only the top left 4 x 3 outputs are written, from source columns 4 * i / 9 = 0, 0, 0, 1; the
  // rest must keep its random bytes.
  const RectInt32 r = rect != nullptr ? *rect : RectInt32{0, 0, sw, sh};
  const int32_t y = suffixPosition(srcFormat, 'Y'), u = suffixPosition(srcFormat, 'U'),
                v = suffixPosition(srcFormat, 'V');
  for (int32_t j = 0; j < r.bottom - r.top; ++j) {
    for (int32_t i = 0; i < r.right - r.left; ++i) {
      // The rectangle is given in destination scale and its output starts at (0, 0). With {1, 0,
      // 6, 2}, source width 3 and destination width 6, i = 0 reads column 3 * 1 / 6 = 0 and i = 4
      // reads 3 * 5 / 6 = 2. Multiplying before dividing keeps the fraction.
      const uint8_t* p = src.row(sh * (r.top + j) / dh) + 3 * (sw * (r.left + i) / dw);
      putModel(expected.row(j) + 3 * i, QEL_FORMAT_RGB888, modelRgb(p[y], p[u], p[v]));
    }
  }
  ASSERT_EQ(QEL_OK, yuv444ToRgb888(dst.get(), src.get(), rect));
  EXPECT_EQ(expected.snapshot(), dst.snapshot())
      << formatName(srcFormat) << " " << sw << "x" << sh << " -> " << dw << "x" << dh;
}

TYPED_TEST(YuvConvert, Yuv444InterleavedSamplesTheSource) {
  std::mt19937 rng(13);
  for (int32_t f = 29; f <= 34; ++f) {
    expectYuv444<TypeParam>(f, 7, 5, 7, 5, nullptr, rng);  // pixel for pixel
    expectYuv444<TypeParam>(f, 4, 3, 9, 7, nullptr, rng);  // larger destination
    const RectInt32 corner{2, 2, 4, 4};
    expectYuv444<TypeParam>(f, 4, 4, 4, 4, &corner, rng);
    const RectInt32 band{1, 0, 6, 2};
    expectYuv444<TypeParam>(f, 3, 2, 6, 4, &band, rng);
  }
}

TYPED_TEST(YuvConvert, Yuv444InterleavedRefusals) {
  std::mt19937 rng(14);
  struct Case {
    int32_t srcW, srcH, dstW, dstH;
    RectInt32 rect;
    bool withRect;
    QelResult rc;
  };
  // Positions are scaled by source size over destination size. In the first row output 3 would
  // read column 4 * 3 / 2 = 6 of a source 4 wide. A destination size of zero would be a zero
  // divisor: a rectangle with area is then refused as a parameter, while an empty or reversed one
  // ends in QEL_ERROR_GENERAL.
  const Case cases[] = {
      {4, 4, 2, 2, {}, false, QEL_ERROR_PARAM},             // samples beyond the source
      {4, 4, 2, 2, {2, 2, 4, 4}, true, QEL_ERROR_PARAM},    // right beyond the sampling width
      {4, 4, 4, 4, {-1, 0, 2, 2}, true, QEL_ERROR_PARAM},   // starts outside
      {4, 4, 4, 4, {0, 0, 5, 4}, true, QEL_ERROR_PARAM},    // ends outside
      {4, 4, 0, 0, {0, 0, 2, 2}, true, QEL_ERROR_PARAM},    // nothing to write into
      {0, 0, 0, 0, {}, false, QEL_ERROR_GENERAL},           // empty sampling size
      {4, 4, 0, 0, {3, 3, 1, 1}, true, QEL_ERROR_GENERAL},  // reversed: empty sampling size
      {4, 4, 4, 4, {3, 3, 1, 1}, true, QEL_OK},             // empty: nothing written
  };
  for (const Case& c : cases) {
    TestImage<TypeParam> src(c.srcW, c.srcH, QEL_FORMAT_YUV444_YUV);
    TestImage<TypeParam> dst(c.dstW, c.dstH, QEL_FORMAT_RGB888);
    dst.randomize(rng);
    const std::vector<uint8_t> before = dst.snapshot();
    EXPECT_EQ(c.rc, yuv444ToRgb888(dst.get(), src.get(), c.withRect ? &c.rect : nullptr))
        << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH;
    EXPECT_EQ(before, dst.snapshot());
  }
  TestImage<TypeParam> src(2, 2, QEL_FORMAT_YUV422_YUYV);
  TestImage<TypeParam> dst(2, 2, QEL_FORMAT_RGB888);
  EXPECT_EQ(QEL_ERROR_UNSUPPORTED, yuv444ToRgb888(dst.get(), src.get(), nullptr));
}

TYPED_TEST(YuvConvert, FormulaEdgeCasesClampEachChannel) {
  struct Case {
    uint8_t y, u, v;
    Colour rgb;
  };
  // In the third row green is 0 - ((23396 * 128 - 4437504) >> 15). The shifted value is -44.03
  // rounded down to -45, so green is 45; truncation toward zero would give 44. Blue is 0 - 227 and
  // clamps to 0.
  const Case cases[] = {
      {128, 128, 128, {128, 128, 128}},  // grey stays grey
      {255, 128, 255, {255, 165, 255}},  // red clamped high
      {0, 0, 128, {0, 45, 0}},           // blue clamped low
      {100, 0, 0, {0, 236, 0}},          // red and blue clamped low, green raised
      {0, 255, 255, {178, 0, 225}},      // green clamped low
      {255, 0, 0, {75, 255, 28}},        // green clamped high
  };
  for (const Case& c : cases) {
    TestImage<TypeParam> src(1, 1, QEL_FORMAT_YUV444_YUV);
    TestImage<TypeParam> dst(1, 1, QEL_FORMAT_RGB888);
    src.row(0)[0] = c.y;
    src.row(0)[1] = c.u;
    src.row(0)[2] = c.v;
    ASSERT_EQ(QEL_OK, yuv444ToRgb888(dst.get(), src.get(), nullptr));
    const Colour got{dst.row(0)[0], dst.row(0)[1], dst.row(0)[2]};
    EXPECT_EQ(c.rgb, got) << int(c.y) << " " << int(c.u) << " " << int(c.v);
  }
}

// ---- 4:2:0 semiplanar (engine) -------------------------------------------------

using Engine = qel_kst_tak_Image;

// Expected destination after converting rect (already rounded) of src.
void modelSemiplanar(TestImage<Engine>& expected, TestImage<Engine>& src, int32_t dstFormat,
                     RectInt32 r) {
  // Output goes to the same x and y as the input, unlike the 4:4:4 model, which moves the
  // rectangle to the origin. An empty rectangle leaves expected unchanged.
  for (int32_t y = r.top; y < r.bottom; ++y) {
    for (int32_t x = r.left; x < r.right; ++x) {
      // Two rows share a chroma row and two columns a U, V pair. Since a pair takes two bytes, its
      // byte offset is x with the low bit cleared: x = 5 reads bytes 4 and 5.
      const uint8_t* chroma = src.row(y / 2, 1) + (x & ~1);
      putModel(expected.row(y) + bytesOf(dstFormat) * x, dstFormat,
               modelRgb(src.row(y)[x], chroma[0], chroma[1]));
    }
  }
}

TEST(YuvConvertSemiplanar, WholeImagesMatchTheModel) {
  std::mt19937 rng(15);
  std::vector<int32_t> targets(std::begin(kFourByteSample), std::end(kFourByteSample));
  targets.push_back(QEL_FORMAT_RGB888);
  for (int32_t dstFormat : targets) {
    // Odd sizes need a chroma pair for the lone last column and a chroma row for the lone last
    // row: 5 x 3 takes three pairs in each of two rows.
    for (auto [w, h] : {std::pair{1, 1}, {5, 3}, {6, 4}, {9, 7}, {33, 5}}) {
      TestImage<Engine> src(w, h, QEL_FORMAT_YUV420_SEMIPLANAR, 3);
      TestImage<Engine> dst(w, h, dstFormat, 1);
      src.randomize(rng);
      dst.randomize(rng);
      TestImage<Engine> expected(w, h, dstFormat, 1);
      expected.plane() = dst.plane();
      modelSemiplanar(expected, src, dstFormat, {0, 0, w, h});
      const QelResult rc = bytesOf(dstFormat) == 3
                               ? qel_kst_tak_ImageYuv420Semiplanar_toRgb888(dst.get(), src.get())
                               : qel_kst_tak_ImageYuv420Semiplanar_toUint8888(dst.get(), src.get());
      ASSERT_EQ(QEL_OK, rc);
      EXPECT_EQ(expected.snapshot(), dst.snapshot())
          << formatName(dstFormat) << " " << w << "x" << h;
    }
  }
}

TEST(YuvConvertSemiplanar, ArgbGetsAlphaFirstAndBlueLast) {
  TestImage<Engine> src(2, 2, QEL_FORMAT_YUV420_SEMIPLANAR);
  TestImage<Engine> dst(2, 2, QEL_FORMAT_ARGB8888);
  std::memset(src.row(0), 100, 2);
  std::memset(src.row(1), 100, 2);
  src.row(0, 1)[0] = 0;  // U
  src.row(0, 1)[1] = 0;  // V
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageYuv420Semiplanar_toUint8888(dst.get(), src.get()));
  // With U = V = 0 and Y = 100 red is 100 - 180, green 100 + 136 and blue 100 - 227, so red and
  // blue clamp to 0. Row 1 is checked because it has to take its chroma from chroma row 0.
  EXPECT_EQ((std::vector<uint8_t>{255, 0, 236, 0}),
            std::vector<uint8_t>(dst.row(1), dst.row(1) + 4));
}

TEST(YuvConvertSemiplanar, RectanglesAreRoundedToChromaPairsInPlace) {
  std::mt19937 rng(16);
  struct Case {
    int32_t w, h;
    RectInt32 rect, rounded;
  };
  // Edges go down to even values, 3 to 2 and 7 to 6, except a right or bottom edge that equals an
  // odd image size, which keeps its 9. In the third row bottom 5 becomes 4, as the height is 9 and
  // 5 lies inside.
  const Case cases[] = {
      {10, 10, {3, 1, 7, 6}, {2, 0, 6, 6}},
      {9, 9, {3, 3, 9, 9}, {2, 2, 9, 9}},  // odd last column and row kept
      {9, 9, {4, 2, 9, 5}, {4, 2, 9, 4}},
      {10, 10, {5, 5, 5, 9}, {4, 4, 4, 8}},  // empty after rounding: nothing written
  };
  for (const Case& c : cases) {
    TestImage<Engine> src(c.w, c.h, QEL_FORMAT_YUV420_SEMIPLANAR, 2);
    TestImage<Engine> dst(c.w, c.h, QEL_FORMAT_RGB888, 2);
    src.randomize(rng);
    dst.randomize(rng);
    TestImage<Engine> expected(c.w, c.h, QEL_FORMAT_RGB888, 2);
    expected.plane() = dst.plane();
    modelSemiplanar(expected, src, QEL_FORMAT_RGB888, c.rounded);
    // The member writes the rounded edges back through the pointer, so it gets a copy and the
    // table keeps the input. Callers that need the original rectangle must copy it too.
    RectInt32 rect = c.rect;
    ASSERT_EQ(QEL_OK,
              qel_kst_tak_ImageYuv420Semiplanar_toRgb888_withRect(dst.get(), src.get(), &rect));
    EXPECT_EQ(c.rounded.left, rect.left);
    EXPECT_EQ(c.rounded.top, rect.top);
    EXPECT_EQ(c.rounded.right, rect.right);
    EXPECT_EQ(c.rounded.bottom, rect.bottom);
    EXPECT_EQ(expected.snapshot(), dst.snapshot());
  }
}

TEST(YuvConvertSemiplanar, RefusesWhatLiesOutsideEitherImage) {
  std::mt19937 rng(17);
  struct Case {
    int32_t srcW, srcH, dstW, dstH;
    RectInt32 rect;
  };
  // The rectangles are checked against both images: {0, 0, 8, 4} fails on a source 6 wide and on a
  // destination 6 wide. In the last row 9 is the destination's full size, but the source ends at
  // 7.
  const Case cases[] = {
      {8, 8, 8, 8, {-2, 0, 4, 4}}, {8, 8, 8, 8, {0, -1, 4, 4}}, {8, 8, 8, 8, {0, 0, 10, 4}},
      {8, 8, 8, 8, {0, 0, 4, 10}}, {6, 8, 8, 8, {0, 0, 8, 4}},  {8, 6, 8, 8, {0, 0, 4, 8}},
      {8, 8, 6, 8, {0, 0, 8, 4}},  {7, 7, 9, 9, {0, 0, 9, 9}},
  };
  for (const Case& c : cases) {
    TestImage<Engine> src(c.srcW, c.srcH, QEL_FORMAT_YUV420_SEMIPLANAR);
    TestImage<Engine> dst(c.dstW, c.dstH, QEL_FORMAT_RGB888);
    dst.randomize(rng);
    const std::vector<uint8_t> before = dst.snapshot();
    RectInt32 rect = c.rect;
    EXPECT_EQ(QEL_ERROR_PARAM,
              qel_kst_tak_ImageYuv420Semiplanar_toRgb888_withRect(dst.get(), src.get(), &rect));
    // Rounding would turn top -1 into -2, so equal bytes show that no rounded edges were written
    // back before the refusal.
    EXPECT_EQ(0, std::memcmp(&rect, &c.rect, sizeof rect));  // a refused rectangle stays
    EXPECT_EQ(before, dst.snapshot());
  }
  // Whole-image forms with a destination smaller than the source.
  TestImage<Engine> src(6, 4, QEL_FORMAT_YUV420_SEMIPLANAR);
  TestImage<Engine> narrow(5, 4, QEL_FORMAT_RGB888);
  TestImage<Engine> low(6, 3, QEL_FORMAT_RGBA8888);
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageYuv420Semiplanar_toRgb888(narrow.get(), src.get()));
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageYuv420Semiplanar_toUint8888(low.get(), src.get()));
  // A source without an interleaved chroma plane of whole pairs.
  TestImage<Engine> planar(6, 4, QEL_FORMAT_RGB888);
  TestImage<Engine> dst(6, 4, QEL_FORMAT_RGB888);
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageYuv420Semiplanar_toRgb888(dst.get(), planar.get()));
  RectInt32 any{0, 0, 2, 2};
  EXPECT_EQ(QEL_ERROR_PARAM,
            qel_kst_tak_ImageYuv420Semiplanar_toRgb888_sub(dst.get(), src.get(), nullptr));
  EXPECT_EQ(QEL_ERROR_PARAM,
            qel_kst_tak_ImageYuv420Semiplanar_toRgb888_sub(nullptr, src.get(), &any));
  // The four-byte form checks the destination's format first.
  EXPECT_EQ(QEL_ERROR_UNSUPPORTED,
            qel_kst_tak_ImageYuv420Semiplanar_toUint8888(dst.get(), src.get()));
}

}  // namespace
