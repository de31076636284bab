// Channel positions and conversions between RGB888, the four-byte orders
// and RGB565, in both copies, checked against a per-pixel model on guarded
// images: every byte outside the converted pixels (guards, row slack, other
// pixels) must stay as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ConvertTestSupport.h"
#include "image/ImageRgb.h"
#include "image/RgbPixels.h"

namespace {

using convert_test::Copy;
using convert_test::GuardedPlane;
using convert_test::TestImage;

// ---- Model -----------------------------------------------------------------

const char* formatName(int32_t f) {
  // Both copies share this one name lookup, which the model uses to place channels as well as to
  // label failures, so expected byte orders depend on the engine's name table.
  return qel_kst_tak_Image_getImageFormatStr(f);
}

// Byte position of a channel letter in a four-byte format's name.
int32_t namePosition(int32_t format, char channel) {
  // Relies on a name whose first four characters are the channel letters in address order. In
  // "ARGB8888", for example, 'R' is found at index 1.
  const char* name = formatName(format);
  for (int32_t i = 0; i < 4; ++i) {
    if (name[i] == channel) return i;
  }
  // A caller must not index a pixel with this -1. position() avoids that by asking only for labels
  // 3 to 14.
  return -1;
}

struct Colour {
  uint8_t r, g, b;
};

// How a test pixel is laid out: 565 words, three bytes R, G, B in address
// order, or a four-byte order (a foreign label reads as "BGRA8888").
enum class Kind { k565, k888, k8888 };

// This is the step between neighbouring pixels in a row, used to turn a column x into a byte
// offset.
int32_t bytesOf(Kind k) {
  return k == Kind::k565 ? 2 : k == Kind::k888 ? 3 : 4;
}

// Labels 3 to 14 take their order from the name. Any other label gets B, G, R, A at 0, 1, 2, 3,
// which is how a foreign four-byte source is expected to be read.
int32_t position(int32_t format, char channel) {
  if (format >= 3 && format <= 14) return namePosition(format, channel);
  return channel == 'B' ? 0 : channel == 'G' ? 1 : channel == 'R' ? 2 : 3;
}

// Extracts one pixel as 8-bit channels. The format matters only for four-byte pixels; a three-byte
// pixel is read as R, G, B even when its label is BGR888.
Colour readModel(Kind kind, int32_t format, const uint8_t* p) {
  switch (kind) {
    case Kind::k565: {
      // The word is assembled low byte first, so the result does not depend on the host's byte
      // order or on the alignment of p.
      const uint32_t w = p[0] | p[1] << 8;
      // Each 565 field is moved to the top of its byte and the mask clears the neighbouring
      // field's bits, leaving the low bits zero. For 0x0821 this gives r = 8, g = 4, b = 8.
      return {uint8_t((w >> 8) & 0xF8), uint8_t((w >> 3) & 0xFC), uint8_t((w << 3) & 0xF8)};
    }
    case Kind::k888:
      return {p[0], p[1], p[2]};
    case Kind::k8888:
      return {p[position(format, 'R')], p[position(format, 'G')], p[position(format, 'B')]};
  }
  // Every enumerator returns inside the switch, so this is reached only for a value outside Kind.
  return {};
}

// Counterpart of readModel that touches only the bytes of one pixel, so whatever else the expected
// image holds stays as it was copied.
void writeModel(Kind kind, int32_t format, uint8_t* p, Colour c) {
  switch (kind) {
    case Kind::k565: {
      // Low channel bits are dropped, not rounded: r = 7 and g = 3 both become 0, while (8, 4, 8)
      // becomes 1 << 11 | 1 << 5 | 1 = 0x0821.
      const uint32_t w = (c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3);
      p[0] = uint8_t(w);
      p[1] = uint8_t(w >> 8);
      break;
    }
    case Kind::k888:
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      break;
    case Kind::k8888:
      p[position(format, 'R')] = c.r;
      p[position(format, 'G')] = c.g;
      p[position(format, 'B')] = c.b;
      // Sources that carry alpha are not consulted here, because Colour has no alpha; a four-byte
      // result is expected to be opaque.
      p[position(format, 'A')] = 255;
      break;
  }
}

// ---- Conversions under test -------------------------------------------------

enum class Extent { kSource, kDestination, kDstWidthSrcHeight };

// One table row per conversion, parameterised on the image type so that the same test bodies can
// run over both copies.
template <class ImageT>
struct Conversion {
  const char* name;
  QelResult (*convert)(ImageT*, const ImageT*);
  Kind from;
  Kind to;
  // Tells which image's width and height set the number of pixels converted; the other image has
  // to be at least that large.
  Extent extent;
};

// Declared without a body on purpose of dispatch: each image type needs its own specialisation
// below, and a further type added to the suite would fail to link until it has one.
template <class ImageT>
std::vector<Conversion<ImageT>> conversions();

// In this copy the two Rgb888 conversions take their extent from the source, and the last one
// takes width from the destination and height from the source. The sizes built by sizesFor depend
// on these entries being right.
template <>
std::vector<Conversion<qel_kst_tak_Image>> conversions() {
  return {
      {"Rgb888_toUint8888", qel_kst_tak_ImageRgb888_toUint8888, Kind::k888, Kind::k8888,
       Extent::kSource},
      {"Rgb888_toRgb565", qel_kst_tak_ImageRgb888_toRgb565, Kind::k888, Kind::k565,
       Extent::kSource},
      {"Uint8888_toRgb888", qel_kst_tak_ImageUint8888_toRgb888, Kind::k8888, Kind::k888,
       Extent::kDestination},
      {"Uint8888_toRgb565", qel_kst_tak_ImageUint8888_toRgb565, Kind::k8888, Kind::k565,
       Extent::kDestination},
      {"Rgb565_toRgb888", qel_kst_tak_ImageRgb565_toRgb888, Kind::k565, Kind::k888,
       Extent::kDestination},
      {"Rgb565_toUint8888", qel_kst_tak_ImageRgb565_toUint8888, Kind::k565, Kind::k8888,
       Extent::kDstWidthSrcHeight},
  };
}

// Here all four conversions take their extent from the destination, including the two from Rgb888
// that follow the source in the other table. There are no conversions from Rgb565.
template <>
std::vector<Conversion<qel_Image>> conversions() {
  return {
      {"Rgb888_toUint8888", qel_ImageRgb888_toUint8888, Kind::k888, Kind::k8888,
       Extent::kDestination},
      {"Rgb888_toRgb565", qel_ImageRgb888_toRgb565, Kind::k888, Kind::k565, Extent::kDestination},
      {"Uint8888_toRgb888", qel_ImageUint8888_toRgb888, Kind::k8888, Kind::k888,
       Extent::kDestination},
      {"Uint8888_toRgb565", qel_ImageUint8888_toRgb565, Kind::k8888, Kind::k565,
       Extent::kDestination},
  };
}

// Labels a test image of each kind may carry.  "BGR888" sources and
// destinations are read and written in RGB address order; "INT32" is a
// four-byte label that is not an RGB order.
std::vector<int32_t> sourceFormats(Kind k) {
  if (k == Kind::k565) return {QEL_FORMAT_RGB565};
  if (k == Kind::k888) return {QEL_FORMAT_RGB888, QEL_FORMAT_BGR888};
  std::vector<int32_t> all;
  for (int32_t f = 3; f <= 14; ++f) all.push_back(f);
  // Adds a label outside 3 to 14 so that the BGRA fallback in position() is exercised for sources
  // too.
  all.push_back(QEL_FORMAT_INT32);
  return all;
}
std::vector<int32_t> destinationFormats(Kind k) {
  // Four-byte destinations leave out INT32, since the fallback order applies to reading only. For
  // the other kinds the source and destination labels are the same.
  if (k == Kind::k8888) {
    std::vector<int32_t> all;
    for (int32_t f = 3; f <= 14; ++f) all.push_back(f);
    return all;
  }
  return sourceFormats(k);
}

struct Size {
  int32_t w, h;
};

// Sizes of both images for an extent of w x h: the image that does not give
// the extent is larger by `grow` in each direction that it must cover.
void sizesFor(Extent e, Size extent, int32_t grow, Size* dst, Size* src) {
  // With an extent of 5x3 and grow 2, kSource gives a 7x5 destination, kDestination a 7x5 source,
  // and kDstWidthSrcHeight a 5x5 destination with a 7x3 source.
  switch (e) {
    case Extent::kSource:
      *src = extent;
      *dst = {extent.w + grow, extent.h + grow};
      break;
    case Extent::kDestination:
      *dst = extent;
      *src = {extent.w + grow, extent.h + grow};
      break;
    case Extent::kDstWidthSrcHeight:
      *dst = {extent.w, extent.h + grow};
      *src = {extent.w + grow, extent.h};
      break;
  }
}

// Builds the expected destination from the model, runs the conversion and compares whole
// snapshots. The function must return void because ASSERT_EQ leaves it with a bare return; a
// failure there ends this one combination, not the caller's loops.
template <class ImageT>
void expectConversion(const Conversion<ImageT>& c, int32_t dstFormat, int32_t srcFormat,
                      Size extent, int32_t slack, std::mt19937& rng) {
  Size ds{}, ss{};
  sizesFor(c.extent, extent, 2, &ds, &ss);
  TestImage<ImageT> dst(ds.w, ds.h, dstFormat, slack);
  // The source gets different row slack from the destination, which helps to expose code that
  // steps one image with the other's stride.
  TestImage<ImageT> src(ss.w, ss.h, srcFormat, slack + 3);
  dst.randomize(rng);
  src.randomize(rng);

  TestImage<ImageT> expected(ds.w, ds.h, dstFormat, slack);
  // The copy must be taken after dst is randomized and before the conversion. Both images then
  // start from the same bytes, so anything changed outside the modelled pixels shows up as a
  // difference.
  expected.plane() = dst.plane();
  // Only the extent is modelled. The extra rows and columns of a larger destination keep their
  // random bytes in the expected image.
  for (int32_t y = 0; y < extent.h; ++y) {
    for (int32_t x = 0; x < extent.w; ++x) {
      const Colour colour = readModel(c.from, srcFormat, src.row(y) + x * bytesOf(c.from));
      writeModel(c.to, dstFormat, expected.row(y) + x * bytesOf(c.to), colour);
    }
  }
  const std::vector<uint8_t> srcBefore = src.snapshot();
  ASSERT_EQ(QEL_OK, c.convert(dst.get(), src.get()))
      << c.name << " " << formatName(dstFormat) << " <- " << formatName(srcFormat);
  EXPECT_EQ(expected.snapshot(), dst.snapshot())
      << c.name << " " << formatName(dstFormat) << " <- " << formatName(srcFormat) << " "
      << extent.w << "x" << extent.h << " slack " << slack;
  // The source must come through unchanged as well, including its surroundings.
  EXPECT_EQ(srcBefore, src.snapshot());
}

template <class ImageT>
class RgbConvert : public ::testing::Test {};
TYPED_TEST_SUITE(RgbConvert, convert_test::Copies, convert_test::CopyNames);

// Runs each table entry with every pair of labels, four extents and two slacks. The generator has
// a fixed seed and is shared by all combinations, so a run is repeatable, but adding a case shifts
// the data of those after it.
TYPED_TEST(RgbConvert, EveryConversionAndLabelMatchesThePixelModel) {
  std::mt19937 rng(1);
  const Size extents[] = {{1, 1}, {5, 3}, {17, 4}, {40, 2}};
  for (const auto& c : conversions<TypeParam>()) {
    for (int32_t dstFormat : destinationFormats(c.to)) {
      for (int32_t srcFormat : sourceFormats(c.from)) {
        for (Size e : extents) {
          for (int32_t slack : {0, 5}) expectConversion(c, dstFormat, srcFormat, e, slack, rng);
        }
      }
    }
  }
}

TYPED_TEST(RgbConvert, ImagesTooSmallForTheExtentAreRefusedUntouched) {
  std::mt19937 rng(2);
  for (const auto& c : conversions<TypeParam>()) {
    const int32_t dstFormat = destinationFormats(c.to)[0];
    const int32_t srcFormat = sourceFormats(c.from)[0];
    Size ds{}, ss{};
    // With grow 0 both images are exactly 6x4 whatever the extent rule, so taking one pixel off a
    // single side is the smallest shortage possible.
    sizesFor(c.extent, {6, 4}, 0, &ds, &ss);
    // Shrink the image that must cover the extent, one direction at a time.
    for (int shrinkWidth = 0; shrinkWidth < 2; ++shrinkWidth) {
      Size d = ds, s = ss;
      // For kSource the destination has to cover the extent; for kDestination the source does. The
      // mixed rule is handled separately below, since there each image is bound in one direction
      // only.
      Size& other = c.extent == Extent::kSource ? d : s;
      if (c.extent == Extent::kDstWidthSrcHeight) {
        // Source must be as wide as dst, dst as high as src.
        if (shrinkWidth)
          s.w -= 1;
        else
          d.h -= 1;
      } else if (shrinkWidth) {
        // The covering image becomes 5x4 against an extent of 6x4; in the other pass it becomes
        // 6x3.
        other.w -= 1;
      } else {
        other.h -= 1;
      }
      TestImage<TypeParam> dst(d.w, d.h, dstFormat, 2);
      TestImage<TypeParam> src(s.w, s.h, srcFormat, 2);
      dst.randomize(rng);
      src.randomize(rng);
      const std::vector<uint8_t> before = dst.snapshot();
      EXPECT_EQ(QEL_ERROR_PARAM, c.convert(dst.get(), src.get())) << c.name;
      // An error code alone is not enough: the size check has to happen before the first pixel is
      // written.
      EXPECT_EQ(before, dst.snapshot()) << c.name;
    }
  }
}

TYPED_TEST(RgbConvert, ImagesWhoseFormatHoldsTooFewBytesAreRefused) {
  // A UINT8 image has one byte per pixel: it can be neither read nor written
  // as any RGB layout, whatever its size.
  std::mt19937 rng(3);
  for (const auto& c : conversions<TypeParam>()) {
    for (bool badDst : {true, false}) {
      if (badDst && c.to == Kind::k8888) continue;  // a format check answers first
      // Exactly one of the two images is UINT8 and the other carries a suitable label. Both are
      // 4x3, so pixel dimensions alone give no reason to refuse.
      TestImage<TypeParam> dst(4, 3, badDst ? QEL_FORMAT_UINT8 : destinationFormats(c.to)[0]);
      TestImage<TypeParam> src(4, 3, badDst ? sourceFormats(c.from)[0] : QEL_FORMAT_UINT8);
      dst.randomize(rng);
      const std::vector<uint8_t> before = dst.snapshot();
      EXPECT_EQ(QEL_ERROR_PARAM, c.convert(dst.get(), src.get())) << c.name;
      EXPECT_EQ(before, dst.snapshot()) << c.name;
    }
  }
}

TYPED_TEST(RgbConvert, NullImagesAreRefused) {
  // RGBA8888 is a valid four-byte destination, so when the source is null those conversions have
  // no label to object to and the null itself must produce the error.
  TestImage<TypeParam> img(2, 2, QEL_FORMAT_RGBA8888);
  for (const auto& c : conversions<TypeParam>()) {
    EXPECT_EQ(QEL_ERROR_PARAM, c.convert(nullptr, img.get())) << c.name;
    EXPECT_EQ(QEL_ERROR_PARAM, c.convert(img.get(), nullptr)) << c.name;
  }
}

// ---- Channel positions ---------------------------------------------------------

TYPED_TEST(RgbConvert, FourByteIndexFollowsTheFormatName) {
  // The range reaches past both ends of 3 to 14, so a negative label and many larger ones must be
  // reported as unknown.
  for (int32_t f = -1; f <= 64; ++f) {
    // 9 cannot be a channel position, which makes an output that was never written recognisable.
    int32_t b = 9, g = 9, r = 9, a = 9;
    const bool known = f >= 3 && f <= 14;
    // The two copies report differently: the engine one returns a QelResult, the other 1 for a
    // known label and 0 for an unknown one. Both take their outputs in the order b, g, r, a.
    if constexpr (Copy<TypeParam>::kEngine) {
      EXPECT_EQ(known ? QEL_OK : QEL_ERROR_UNSUPPORTED,
                qel_kst_tak_ImageUint8888_getUint8888Index(&b, &g, &r, &a, f));
    } else {
      EXPECT_EQ(known ? 1 : 0, qel_ImageUint8888_getUint8888Index(&b, &g, &r, &a, f));
    }
    if (known) {
      EXPECT_EQ(namePosition(f, 'B'), b) << formatName(f);
      EXPECT_EQ(namePosition(f, 'G'), g) << formatName(f);
      EXPECT_EQ(namePosition(f, 'R'), r) << formatName(f);
      EXPECT_EQ(namePosition(f, 'A'), a) << formatName(f);
    } else {
      // For an unknown label all four outputs must keep their previous values, so a caller cannot
      // count on them being initialised.
      EXPECT_TRUE(b == 9 && g == 9 && r == 9 && a == 9) << "outputs written for " << f;
    }
  }
}

TYPED_TEST(RgbConvert, ThreeByteIndexKnowsRgbAndBgrOnly) {
  struct Case {
    int32_t format;
    QelResult rc;
    int32_t r, g, b;
  };
  // Unsupported labels expect all three positions to be 0. This differs from the four-byte lookup,
  // which leaves its outputs alone.
  const Case cases[] = {{QEL_FORMAT_RGB888, QEL_OK, 0, 1, 2},
                        {QEL_FORMAT_BGR888, QEL_OK, 2, 1, 0},
                        {QEL_FORMAT_RGBA8888, QEL_ERROR_UNSUPPORTED, 0, 0, 0},
                        {QEL_FORMAT_RGB565, QEL_ERROR_UNSUPPORTED, 0, 0, 0}};
  for (const Case& c : cases) {
    TestImage<TypeParam> img(1, 1, c.format);
    // Starting from 7 proves that the zeros expected for unsupported labels were really stored by
    // the call.
    int32_t r = 7, g = 7, b = 7;
    if constexpr (Copy<TypeParam>::kEngine) {
      EXPECT_EQ(c.rc, qel_kst_tak_ImageRgb888_getRgbIndex(img.get(), &r, &g, &b));
    } else {
      EXPECT_EQ(c.rc, qel_ImageRgb888_getRgbIndex(img.get(), &r, &g, &b));
    }
    EXPECT_EQ(c.r, r);
    EXPECT_EQ(c.g, g);
    EXPECT_EQ(c.b, b);
  }
}

// ---- Values and labels ---------------------------------------------------------

template <class ImageT>
QelResult rgb888ToRgb565(ImageT* d, const ImageT* s) {
  // The branch must be if constexpr: it discards the call meant for the other copy, whereas a
  // plain if would need both calls to compile for the same image type.
  if constexpr (Copy<ImageT>::kEngine)
    return qel_kst_tak_ImageRgb888_toRgb565(d, s);
  else
    return qel_ImageRgb888_toRgb565(d, s);
}
template <class ImageT>
QelResult rgb888ToUint8888(ImageT* d, const ImageT* s) {
  if constexpr (Copy<ImageT>::kEngine)
    return qel_kst_tak_ImageRgb888_toUint8888(d, s);
  else
    return qel_ImageRgb888_toUint8888(d, s);
}
template <class ImageT>
QelResult uint8888ToRgb888(ImageT* d, const ImageT* s) {
  if constexpr (Copy<ImageT>::kEngine)
    return qel_kst_tak_ImageUint8888_toRgb888(d, s);
  else
    return qel_ImageUint8888_toRgb888(d, s);
}

TYPED_TEST(RgbConvert, PackingTruncatesAndBgrSourcesSwapRedAndBlue) {
  struct Case {
    int32_t srcFormat;
    uint8_t bytes[3];
    uint16_t word;
  };
  // 7 >> 3 and 3 >> 2 are both 0, so the second case packs to black, and 8, 4, 8 is the smallest
  // input that sets the lowest bit of every field. In the last case the first byte fills the top
  // five bits, 0xF800, under the BGR888 label just as it would under RGB888.
  const Case cases[] = {{QEL_FORMAT_RGB888, {255, 255, 255}, 0xFFFF},
                        {QEL_FORMAT_RGB888, {7, 3, 7}, 0x0000},
                        {QEL_FORMAT_RGB888, {8, 4, 8}, 0x0821},
                        {QEL_FORMAT_BGR888, {255, 0, 0}, 0xF800}};
  for (const Case& c : cases) {
    TestImage<TypeParam> src(1, 1, c.srcFormat);
    TestImage<TypeParam> dst(1, 1, QEL_FORMAT_RGB565);
    std::memcpy(src.row(0), c.bytes, 3);
    ASSERT_EQ(QEL_OK, rgb888ToRgb565(dst.get(), src.get()));
    // Reads the stored word low byte first, which fixes the byte order in memory as well as the
    // value.
    EXPECT_EQ(c.word, dst.row(0)[0] | dst.row(0)[1] << 8);
  }
}

TYPED_TEST(RgbConvert, FourByteDestinationsGetTheirOrderAndOpaqueAlpha) {
  struct Case {
    int32_t dstFormat;
    uint8_t expect[4];
  };
  // Literal expectations that do not go through the model. The source values 10, 20 and 30 differ
  // from each other and from 255, so any misplaced channel or alpha changes the comparison.
  const Case cases[] = {{QEL_FORMAT_ARGB8888, {255, 10, 20, 30}},
                        {QEL_FORMAT_BGRA8888, {30, 20, 10, 255}}};
  for (const Case& c : cases) {
    TestImage<TypeParam> src(1, 1, QEL_FORMAT_RGB888);
    TestImage<TypeParam> dst(1, 1, c.dstFormat);
    const uint8_t rgb[3] = {10, 20, 30};
    std::memcpy(src.row(0), rgb, 3);
    ASSERT_EQ(QEL_OK, rgb888ToUint8888(dst.get(), src.get()));
    EXPECT_EQ(0, std::memcmp(c.expect, dst.row(0), 4)) << formatName(c.dstFormat);
  }
}

TYPED_TEST(RgbConvert, FourByteSourcesReadTheirOrderOrFallBackToBgra) {
  TestImage<TypeParam> rgba(1, 1, QEL_FORMAT_RGBA8888);
  TestImage<TypeParam> foreign(1, 1, QEL_FORMAT_INT32);
  TestImage<TypeParam> dst(1, 1, QEL_FORMAT_RGB888);
  // The same four bytes are read under two labels. As RGBA they give 10, 20, 30; as INT32 they are
  // taken as B, G, R, A, so red comes from byte 2 and the result is 30, 20, 10. The 40 is dropped
  // both times.
  const uint8_t bytes[4] = {10, 20, 30, 40};
  std::memcpy(rgba.row(0), bytes, 4);
  std::memcpy(foreign.row(0), bytes, 4);
  ASSERT_EQ(QEL_OK, uint8888ToRgb888(dst.get(), rgba.get()));
  // The extra parentheses around the braced list keep the preprocessor from splitting the macro's
  // arguments at its commas.
  EXPECT_EQ((std::vector<uint8_t>{10, 20, 30}), std::vector<uint8_t>(dst.row(0), dst.row(0) + 3));
  ASSERT_EQ(QEL_OK, uint8888ToRgb888(dst.get(), foreign.get()));
  EXPECT_EQ((std::vector<uint8_t>{30, 20, 10}), std::vector<uint8_t>(dst.row(0), dst.row(0) + 3));
}

TYPED_TEST(RgbConvert, WrongFourByteDestinationIsRefusedBeforeAnEmptyExtent) {
  // Height 0 leaves nothing to convert, yet the unsuitable destination label must still be
  // reported, just as with height 3.
  for (int32_t h : {0, 3}) {
    TestImage<TypeParam> src(4, h, QEL_FORMAT_RGB888);
    TestImage<TypeParam> dst(4, h, QEL_FORMAT_RGB888);
    const std::vector<uint8_t> before = dst.snapshot();
    EXPECT_EQ(QEL_ERROR_UNSUPPORTED, rgb888ToUint8888(dst.get(), src.get()));
    EXPECT_EQ(before, dst.snapshot());
  }
  TestImage<TypeParam> src(4, 0, QEL_FORMAT_RGB888);
  TestImage<TypeParam> dst(4, 0, QEL_FORMAT_RGBA8888);
  // With an accepted label the same empty extent succeeds, which shows that the refusals above
  // come from the label and not from the zero height.
  EXPECT_EQ(QEL_OK, rgb888ToUint8888(dst.get(), src.get()));
}

// Not a typed test, because only the engine table has conversions from Rgb565.
TEST(RgbConvertValues, Rgb565WidensWithoutReplicatingHighBits) {
  struct Case {
    uint16_t word;
    uint8_t r, g, b;
  };
  // The largest red and blue fields give 31 << 3 = 248 and the largest green gives 63 << 2 = 252.
  // Copying the high bits into the low ones would give 255 instead.
  const Case cases[] = {{0xFFFF, 248, 252, 248}, {0xF800, 248, 0, 0}, {0x001F, 0, 0, 248}};
  for (const Case& c : cases) {
    TestImage<qel_kst_tak_Image> src(1, 1, QEL_FORMAT_RGB565);
    TestImage<qel_kst_tak_Image> dst(1, 1, QEL_FORMAT_RGB888);
    src.row(0)[0] = uint8_t(c.word);
    src.row(0)[1] = uint8_t(c.word >> 8);
    ASSERT_EQ(QEL_OK, qel_kst_tak_ImageRgb565_toRgb888(dst.get(), src.get()));
    EXPECT_EQ(c.r, dst.row(0)[0]);
    EXPECT_EQ(c.g, dst.row(0)[1]);
    EXPECT_EQ(c.b, dst.row(0)[2]);
  }
}

// ---- Engine rectangle forms -------------------------------------------------

using RectFn = QelResult (*)(qel_kst_tak_Image*, const qel_kst_tak_Image*, const RectInt32*);

struct RectConversion {
  const char* name;
  RectFn convert;
  Kind to;
  // Stored per entry because the four-byte form accepts only four-byte labels, while the 565 form
  // needs a two-byte destination.
  int32_t dstFormat;
};
const RectConversion kRectConversions[] = {
    {"toUint8888_withRect", qel_kst_tak_ImageRgb888_toUint8888_withRect, Kind::k8888,
     QEL_FORMAT_ABRG8888},
    {"toRgb565_withRect", qel_kst_tak_ImageRgb888_toRgb565_withRect, Kind::k565, QEL_FORMAT_RGB565},
};

TEST(RgbConvertRect, WritesExactlyTheRectangle) {
  std::mt19937 rng(4);
  // Right and bottom are exclusive: {1, 1, 3, 2} covers the pixels at x = 1 and 2 of row 1. The
  // others are the whole image, its last column, its last row and a strip one pixel wide and two
  // high.
  const RectInt32 rects[] = {{1, 1, 3, 2}, {0, 0, 4, 4}, {3, 0, 4, 4}, {0, 3, 4, 4}, {2, 1, 3, 3}};
  for (const RectConversion& c : kRectConversions) {
    for (const RectInt32& rect : rects) {
      TestImage<qel_kst_tak_Image> src(4, 4, QEL_FORMAT_RGB888, 3);
      TestImage<qel_kst_tak_Image> dst(4, 4, c.dstFormat, 1);
      TestImage<qel_kst_tak_Image> expected(4, 4, c.dstFormat, 1);
      src.randomize(rng);
      dst.randomize(rng);
      expected.plane() = dst.plane();
      for (int32_t y = rect.top; y < rect.bottom; ++y) {
        for (int32_t x = rect.left; x < rect.right; ++x) {
          // Source and destination use the same x and y, so the rectangle selects the same area in
          // both images and is not moved to the destination's origin.
          writeModel(c.to, c.dstFormat, expected.row(y) + x * bytesOf(c.to),
                     readModel(Kind::k888, QEL_FORMAT_RGB888, src.row(y) + 3 * x));
        }
      }
      ASSERT_EQ(QEL_OK, c.convert(dst.get(), src.get(), &rect)) << c.name;
      EXPECT_EQ(expected.snapshot(), dst.snapshot())
          << c.name << " " << rect.left << "," << rect.top << "," << rect.right << ","
          << rect.bottom;
    }
  }
}

TEST(RgbConvertRect, EmptyRectanglesWriteNothingAndOutsideOnesAreRefused) {
  std::mt19937 rng(5);
  struct Case {
    RectInt32 rect;
    QelResult rc;
  };
  // An empty or inverted rectangle succeeds even at -9, so emptiness is decided before bounds. {0,
  // 0, 5, 4} fits the source but exceeds the destination's width of 4; {0, 0, 4, 5} fits the
  // destination but exceeds the source's height of 4. Negative edges and a right edge at the int32
  // maximum are refused too.
  const Case cases[] = {
      {{2, 2, 2, 4}, QEL_OK},
      {{3, 1, 1, 3}, QEL_OK},
      {{-9, -9, -9, -9}, QEL_OK},
      {{0, 0, 5, 4}, QEL_ERROR_PARAM},
      {{0, 0, 4, 5}, QEL_ERROR_PARAM},
      {{-1, 0, 2, 2}, QEL_ERROR_PARAM},
      {{0, -1, 2, 2}, QEL_ERROR_PARAM},
      {{0, 0, 6, 3}, QEL_ERROR_PARAM},
      {{1, 0, 0x7FFFFFFF, 1}, QEL_ERROR_PARAM},
  };
  for (const RectConversion& c : kRectConversions) {
    for (const Case& k : cases) {
      // The source is wider than dst, dst taller than the source, so each
      // image limits the rectangle in one direction.
      TestImage<qel_kst_tak_Image> src(6, 4, QEL_FORMAT_RGB888);
      TestImage<qel_kst_tak_Image> dst(4, 5, c.dstFormat);
      src.randomize(rng);
      dst.randomize(rng);
      const std::vector<uint8_t> before = dst.snapshot();
      EXPECT_EQ(k.rc, c.convert(dst.get(), src.get(), &k.rect)) << c.name;
      // Holds for both outcomes: neither a successful empty rectangle nor a refused one may alter
      // the destination.
      EXPECT_EQ(before, dst.snapshot()) << c.name;
    }
    TestImage<qel_kst_tak_Image> img(2, 2, c.dstFormat);
    TestImage<qel_kst_tak_Image> src(2, 2, QEL_FORMAT_RGB888);
    // A null rectangle is an error; it does not stand for the whole image.
    EXPECT_EQ(QEL_ERROR_PARAM, c.convert(img.get(), src.get(), nullptr)) << c.name;
  }
  // The format check still comes first.
  TestImage<qel_kst_tak_Image> src(4, 4, QEL_FORMAT_RGB888);
  TestImage<qel_kst_tak_Image> dst(4, 4, QEL_FORMAT_RGB888);
  const RectInt32 empty{1, 1, 1, 1};
  // The empty rectangle alone would return QEL_OK, so the unsupported result can come only from
  // the destination's label.
  EXPECT_EQ(QEL_ERROR_UNSUPPORTED,
            qel_kst_tak_ImageRgb888_toUint8888_withRect(dst.get(), src.get(), &empty));
}

TEST(RgbConvertEngine, Rgb565ToUint8888IsBoundedByBothImages) {
  // Destination 4 wide, source 6 wide: the first 4 columns of every source row.
  std::mt19937 rng(6);
  TestImage<qel_kst_tak_Image> src(6, 3, QEL_FORMAT_RGB565);
  TestImage<qel_kst_tak_Image> dst(4, 3, QEL_FORMAT_RGBA8888);
  src.randomize(rng);
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageRgb565_toUint8888(dst.get(), src.get()));
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 4; ++x) {
      const Colour c = readModel(Kind::k565, QEL_FORMAT_RGB565, src.row(y) + 2 * x);
      const uint8_t* p = dst.row(y) + 4 * x;
      // RGBA8888 positions are written out as 0 to 3 here, so this check does not depend on the
      // name lookup.
      EXPECT_EQ(c.r, p[0]);
      EXPECT_EQ(c.g, p[1]);
      EXPECT_EQ(c.b, p[2]);
      EXPECT_EQ(255, p[3]);
    }
  }
  // Fewer destination rows than source rows: the rows would run past the
  // destination, so the call is refused.
  TestImage<qel_kst_tak_Image> lowDst(4, 2, QEL_FORMAT_RGBA8888);
  const std::vector<uint8_t> before = lowDst.snapshot();
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageRgb565_toUint8888(lowDst.get(), src.get()));
  EXPECT_EQ(before, lowDst.snapshot());
  // The source doubles as destination, so the sizes match exactly and only its RGB565 label is
  // left to be refused.
  EXPECT_EQ(QEL_ERROR_UNSUPPORTED, qel_kst_tak_ImageRgb565_toUint8888(src.get(), src.get()));
}

// ---- SSE2 twin -----------------------------------------------------------------

TEST(RgbConvertSse2, EqualsTheReferenceAtEveryAlignmentAndWidth) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  // 34 consecutive offsets cover every address remainder modulo 16 at least twice, wherever the
  // vector's storage begins.
  for (int32_t srcOffset = 0; srcOffset < 34; ++srcOffset) {
    for (int32_t dstOffset : {0, 1, 5, 16}) {
      // Widths from 0 to 83 include the empty row and every remainder modulo 16, so both full
      // blocks and leftovers of any length are compared.
      for (int32_t n = 0; n <= 83; ++n) {
        std::vector<uint8_t> src(srcOffset + 2 * n + 16);
        for (uint8_t& v : src) v = uint8_t(byte(rng));
        // Both outputs start with the same 0x5A fill, including the bytes before dstOffset and the
        // 16 after the row. Comparing whole vectors therefore also catches a stray write made by
        // just one of the two functions.
        std::vector<uint8_t> viaScalar(dstOffset + 3 * n + 16, 0x5A);
        std::vector<uint8_t> viaSse2 = viaScalar;
        qel::rgb565ToRgb888RowScalar(viaScalar.data() + dstOffset, src.data() + srcOffset, n);
        qel::rgb565ToRgb888RowSse2(viaSse2.data() + dstOffset, src.data() + srcOffset, n);
        ASSERT_EQ(viaScalar, viaSse2)
            << "source offset " << srcOffset << " dst offset " << dstOffset << " width " << n;
      }
    }
  }
}

TEST(RgbConvertSse2, WritesNoByteBeyondTheRow) {
  // Exact-size rows: the sanitizer build catches any access past them.
  std::mt19937 rng(8);
  // Apart from 1 and 100, the widths sit at and beside 16 and 32. The vectors have no spare bytes,
  // unlike those in the previous test, so an access past 2 * n or 3 * n leaves the allocation's
  // elements.
  for (int32_t n : {1, 15, 16, 17, 31, 32, 33, 100}) {
    std::vector<uint8_t> src(2 * n);
    for (uint8_t& v : src) v = uint8_t(rng());
    std::vector<uint8_t> dst(3 * n);
    qel::rgb565ToRgb888RowSse2(dst.data(), src.data(), n);
    std::vector<uint8_t> ref(3 * n);
    qel::rgb565ToRgb888RowScalar(ref.data(), src.data(), n);
    EXPECT_EQ(ref, dst);
  }
}

}  // namespace
