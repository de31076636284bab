// Luminance shrink of every format family by factors 1 to 7, in both copies,
// against a model that reads the luminance sample of each format and applies
// the factor rules; plus the refusals that keep every read inside the source.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ConvertTestSupport.h"
#include "image/ImageShrink.h"

namespace {

using convert_test::Copy;
using convert_test::TestHeap;
using convert_test::TestImage;

const char* formatName(int32_t f) {
  const char* name = qel_kst_tak_Image_getImageFormatStr(f);
  return name != nullptr ? name : "?";
}

// Position of the n-th occurrence of a letter in a format name's channel part.
int32_t channelPosition(int32_t format, char letter, int occurrence = 0) {
  // Cutting at the first underscore keeps the family part out of the search: "YUV422_YVYU" is
  // searched as "YVYU", where the letters of the leading "YUV" would otherwise be found first.
  std::string name = formatName(format);
  if (name.find('_') != std::string::npos) name = name.substr(name.find('_') + 1);
  for (size_t i = 0; i < name.size(); ++i) {
    // The count drops only when the letter matches, because the right side of && is skipped
    // otherwise. For the second Y of "YVYU", i = 0 takes occurrence from 1 to 0 and i = 2 returns.
    if (name[i] == letter && occurrence-- == 0) return int32_t(i);
  }
  return -1;
}

// ---- Model -----------------------------------------------------------------

// L(x) of one source row: the Y byte, the green byte, or 4 x the 6-bit green
// of RGB565.
int32_t lumaModel(int32_t format, const uint8_t* row, int32_t x) {
  if (format == QEL_FORMAT_RGB565) return 4 * (((row[2 * x] | row[2 * x + 1] << 8) >> 5) & 63);
  if (format == QEL_FORMAT_RGB888 || format == QEL_FORMAT_BGR888) return row[3 * x + 1];
  if (format >= 3 && format <= 14) return row[4 * x + channelPosition(format, 'G')];
  if (format >= 15 && format <= 22) {
    // Four bytes carry two pixels, so x / 2 picks the group and x % 2 picks its first or second Y.
    // In YUYV pixel 3 is byte 4 * 1 + 2 = 6.
    return row[4 * (x / 2) + channelPosition(format, 'Y', x % 2)];
  }
  if (format >= 29 && format <= 34) return row[3 * x + channelPosition(format, 'Y')];
  return row[x];  // UINT8 and the Y plane of the planar and semiplanar formats
}

// The expected bytes are packed row after row without padding, the same shape pixelsOf gives, so
// the two vectors compare directly. Factors 1, 5, 6 and 7 take the block's top left sample; 2, 3
// and 4 take a mean.
template <class ImageT>
std::vector<uint8_t> shrinkModel(TestImage<ImageT>& src, int32_t format, RectInt32 r,
                                 int32_t shrink) {
  // 4:2:2 sampling starts on a whole group, so an odd left moves down by one. The output width
  // still comes from the unrounded rectangle: left 3, right 8 at factor 1 gives 5 pixels read from
  // columns 2 to 6.
  const int32_t left = (format >= 15 && format <= 22) ? (r.left & ~1) : r.left;
  // Division drops a partial block at the right and bottom: 29 columns at factor 4 give 7 outputs,
  // and column 28 is not read.
  const int32_t w = (r.right - r.left) / shrink, h = (r.bottom - r.top) / shrink;
  auto L = [&](int32_t x, int32_t y) { return lumaModel(format, src.row(y), x); };
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int32_t X = left + x * shrink, Y = r.top + y * shrink;
      int32_t v = L(X, Y);
      if (shrink == 2) v = (L(X, Y) + L(X + 1, Y + 1)) >> 1;
      // Factor 4 uses the same offsets 0 and 2 as factor 3, so the last column and row of its 4 x
      // 4 block do not count. The sum reaches at most 4 * 255 = 1020 and the shift rounds the mean
      // down.
      if (shrink == 3 || shrink == 4) {
        v = (L(X, Y) + L(X + 2, Y) + L(X, Y + 2) + L(X + 2, Y + 2)) >> 2;
      }
      out.push_back(uint8_t(v));
    }
  }
  return out;
}

// The destination's pixels, row by row without padding.
template <class ImageT>
std::vector<uint8_t> pixelsOf(const ImageT& img) {
  std::vector<uint8_t> out;
  // Stepping by the pitch while copying width bytes leaves the padding out, so images with
  // different pitches compare equal when their pixels do.
  const int32_t pitch = Copy<ImageT>::pitch(img);
  for (int32_t y = 0; y < img.height; ++y) {
    out.insert(out.end(), img.plane0 + y * pitch, img.plane0 + y * pitch + img.width);
  }
  return out;
}

// ---- Members under test -------------------------------------------------------

template <class ImageT>
using ShrinkFn = QelResult (*)(ImageT*, const ImageT*, const RectInt32*, int32_t);

// The position of an entry matters as well as its content: tests pick members by front(), back(),
// [1] and [2] and pair them with a source format that the entry has to accept. New entries must
// keep those places.
template <class ImageT>
struct Family {
  const char* name;
  ShrinkFn<ImageT> shrink;
  std::vector<int32_t> formats;
};

std::vector<int32_t> range(int32_t lo, int32_t hi) {
  std::vector<int32_t> v;
  for (int32_t f = lo; f <= hi; ++f) v.push_back(f);
  return v;
}

template <class ImageT>
std::vector<Family<ImageT>> families();

// The engine's families all go through the dispatcher.
template <>
std::vector<Family<qel_kst_tak_Image>> families() {
  std::vector<int32_t> planes = range(23, 28);
  planes.push_back(QEL_FORMAT_YUV444_PLANAR);
  // BGR888 is left out, since the dispatcher answers it with QEL_ERROR_UNSUPPORTED, while the
  // other copy's list below includes it. As the entries all hold the same function, tests that
  // index this list get the dispatcher whatever the index.
  return {
      {"RGB565", qel_kst_tak_Image_toYUint8Shrink, {QEL_FORMAT_RGB565}},
      {"RGB888", qel_kst_tak_Image_toYUint8Shrink, {QEL_FORMAT_RGB888}},
      {"four-byte", qel_kst_tak_Image_toYUint8Shrink, range(3, 14)},
      {"4:2:2 interleaved", qel_kst_tak_Image_toYUint8Shrink, range(15, 22)},
      {"planar and semiplanar", qel_kst_tak_Image_toYUint8Shrink, planes},
      {"4:4:4 interleaved", qel_kst_tak_Image_toYUint8Shrink, range(29, 34)},
      {"UINT8", qel_kst_tak_Image_toYUint8Shrink, {QEL_FORMAT_UINT8}},
  };
}

template <>
std::vector<Family<qel_Image>> families() {
  // Here each entry is a separate member, so the index decides what runs: front() must read
  // RGB888, [1] four-byte pixels, [2] 4:2:2 groups and back() 4:4:4 triples.
  return {
      {"RGB888", qel_ImageRgb888_toYUint8Shrink, {QEL_FORMAT_RGB888, QEL_FORMAT_BGR888}},
      {"four-byte", qel_ImageUint8888_toYUint8Shrink, range(3, 14)},
      {"4:2:2 interleaved", qel_ImageYuv422Interleaved_toYUint8Shrink, range(15, 22)},
      {"4:4:4 interleaved", qel_ImageYuv444Interleaved_toYUint8Shrink, range(29, 34)},
  };
}

// Members called directly.
template <class ImageT>
struct Members;
template <>
struct Members<qel_kst_tak_Image> {
  static constexpr ShrinkFn<qel_kst_tak_Image> kYuv422 =
      qel_kst_tak_ImageYuv422Interleaved_toYUint8Shrink;
  static constexpr ShrinkFn<qel_kst_tak_Image> kYuv444 =
      qel_kst_tak_ImageYuv444Interleaved_toYUint8Shrink;
  static std::vector<ShrinkFn<qel_kst_tak_Image>> multiByte() {
    return {qel_kst_tak_ImageRgb565_toYUint8Shrink, qel_kst_tak_ImageRgb888_toYUint8Shrink,
            qel_kst_tak_ImageUint8888_toYUint8Shrink};
  }
};
template <>
struct Members<qel_Image> {
  static constexpr ShrinkFn<qel_Image> kYuv422 = qel_ImageYuv422Interleaved_toYUint8Shrink;
  static constexpr ShrinkFn<qel_Image> kYuv444 = qel_ImageYuv444Interleaved_toYUint8Shrink;
  static std::vector<ShrinkFn<qel_Image>> multiByte() {
    return {qel_ImageRgb888_toYUint8Shrink, qel_ImageUint8888_toYUint8Shrink};
  }
};

template <class ImageT>
class Shrink : public ::testing::Test {
 protected:
  // heap_ is declared before dst_ and so outlives it, and TearDown runs while both still exist, so
  // the final reinitialisation of dst_ can still reach the heap it was constructed with.
  TestHeap<ImageT> heap_;
  ImageT dst_{};
  void SetUp() override { Copy<ImageT>::construct(&dst_, heap_.get()); }
  void TearDown() override { Copy<ImageT>::init(&dst_, 0, 0, nullptr, QEL_FORMAT_NONE); }
};
TYPED_TEST_SUITE(Shrink, convert_test::Copies, convert_test::CopyNames);

TYPED_TEST(Shrink, EveryFamilyAndFactorMatchesTheModel) {
  std::mt19937 rng(21);
  for (const auto& family : families<TypeParam>()) {
    for (int32_t format : family.formats) {
      TestImage<TypeParam> src(29, 23, format, 3);
      src.randomize(rng);
      for (int32_t shrink = 1; shrink <= 7; ++shrink) {
        // The rectangles scale with the factor so that they stay inside 29 x 23 up to factor 7:
        // there the second is {3, 1, 25, 15} and gives 3 x 2 outputs, and the last is {21, 15, 29,
        // 23} and gives one. The last ends on the source's final column and row.
        const RectInt32 rects[] = {
            {0, 0, 29, 23},                              // whole image, edges not multiples
            {3, 1, 3 + 3 * shrink + 1, 1 + 2 * shrink},  // odd left
            {5, 4, 5 + 3 * shrink, 4 + 2 * shrink + 2},  // odd left, spare rows
            {28 - shrink, 22 - shrink, 29, 23},          // bottom-right corner
        };
        for (const RectInt32& r : rects) {
          ASSERT_EQ(QEL_OK, family.shrink(&this->dst_, src.get(), &r, shrink))
              << formatName(format) << " factor " << shrink;
          EXPECT_EQ((r.right - r.left) / shrink, this->dst_.width);
          EXPECT_EQ((r.bottom - r.top) / shrink, this->dst_.height);
          EXPECT_EQ(QEL_FORMAT_UINT8, this->dst_.format);
          EXPECT_EQ(0, this->dst_.isExternal);
          if constexpr (Copy<TypeParam>::kEngine) {
            EXPECT_EQ(this->dst_.width, this->dst_.pitch0);
          }
          EXPECT_EQ(shrinkModel(src, format, r, shrink), pixelsOf(this->dst_))
              << family.name << " " << formatName(format) << " factor " << shrink << " rect "
              << r.left << "," << r.top << "," << r.right << "," << r.bottom;
        }
      }
    }
  }
}

TYPED_TEST(Shrink, OnlyTheSampledPositionsMatter) {
  // Everything but the samples each factor reads is changed between two runs.
  std::mt19937 rng(22);
  // back() is the UINT8 entry in the engine's list and the 4:4:4 entry in the other, which has no
  // UINT8 member; the format has to follow that choice.
  const int32_t format = Copy<TypeParam>::kEngine ? QEL_FORMAT_UINT8 : QEL_FORMAT_YUV444_YUV;
  const auto shrinkFn = families<TypeParam>().back().shrink;
  for (int32_t shrink = 1; shrink <= 7; ++shrink) {
    // 3 x 2 output blocks and shrink - 1 spare columns and rows.
    const int32_t w = 4 * shrink - 1, h = 3 * shrink - 1;
    TestImage<TypeParam> src(w, h, format);
    src.randomize(rng);
    // The rectangle spans the spare columns and rows too, so a member that went on past the last
    // whole block would read changed bytes. At factor 3 it is 11 x 8 while the blocks cover 9 x 6.
    const RectInt32 r{0, 0, w, h};
    ASSERT_EQ(QEL_OK, shrinkFn(&this->dst_, src.get(), &r, shrink));
    const std::vector<uint8_t> first = pixelsOf(this->dst_);
    const int32_t bytes = format == QEL_FORMAT_UINT8 ? 1 : 3;
    const int32_t yAt = format == QEL_FORMAT_UINT8 ? 0 : channelPosition(format, 'Y');
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const int32_t ox = x % shrink, oy = y % shrink;
        const bool inBlocks = x < 3 * shrink && y < 2 * shrink;
        bool sampled = ox == 0 && oy == 0;
        if (shrink == 2) sampled = ox == oy;
        if (shrink == 3 || shrink == 4) sampled = ox % 2 == 0 && oy % 2 == 0 && ox < 3 && oy < 3;
        // XOR with a nonzero value alters the byte whatever it held, where writing a constant
        // could leave it as it was. In three-byte pixels only the Y byte is flipped.
        if (!(inBlocks && sampled)) src.row(y)[bytes * x + yAt] ^= 0x5A;
      }
    }
    ASSERT_EQ(QEL_OK, shrinkFn(&this->dst_, src.get(), &r, shrink));
    EXPECT_EQ(first, pixelsOf(this->dst_)) << "factor " << shrink;
  }
}

TYPED_TEST(Shrink, RefusesRectanglesOutsideTheSourceAndBadFactorsUntouched) {
  std::mt19937 rng(23);
  TestImage<TypeParam> src(8, 6, QEL_FORMAT_YUV444_VUY);
  const RectInt32 inside{0, 0, 4, 4};
  const auto shrinkFn = families<TypeParam>().back().shrink;
  // A successful call first gives dst_ a 2 x 2 buffer, so the refusals below can be seen to keep
  // real contents and not just an empty record.
  ASSERT_EQ(QEL_OK, shrinkFn(&this->dst_, src.get(), &inside, 2));
  const TypeParam before = this->dst_;
  const std::vector<uint8_t> pixels = pixelsOf(this->dst_);
  struct Case {
    RectInt32 rect;
    int32_t shrink;
  };
  // The source is 8 x 6, so right 9 and bottom 7 each miss by one. Reversed edges are refused as
  // well. The largest right edge and INT32_MIN as factor are values where 32-bit sums or a
  // negation would overflow.
  const Case cases[] = {
      {{-1, 0, 4, 4}, 1}, {{0, -2, 4, 4}, 1}, {{0, 0, 9, 4}, 1},          {{0, 0, 4, 7}, 1},
      {{4, 0, 2, 4}, 1},  {{0, 4, 4, 2}, 1},  {{0, 0, 0x7FFFFFFF, 4}, 3}, {{0, 0, 4, 4}, 0},
      {{0, 0, 4, 4}, -1}, {{0, 0, 4, 4}, -7}, {{0, 0, 4, 4}, INT32_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QEL_ERROR_PARAM, shrinkFn(&this->dst_, src.get(), &c.rect, c.shrink))
        << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom
        << " factor " << c.shrink;
    EXPECT_EQ(0, std::memcmp(&before, &this->dst_, sizeof before));
    EXPECT_EQ(pixels, pixelsOf(this->dst_));
  }
  EXPECT_EQ(QEL_ERROR_PARAM, shrinkFn(&this->dst_, src.get(), nullptr, 1));
  EXPECT_EQ(QEL_ERROR_PARAM, shrinkFn(nullptr, src.get(), &inside, 1));
  EXPECT_EQ(QEL_ERROR_PARAM, shrinkFn(&this->dst_, nullptr, &inside, 1));
  EXPECT_EQ(QEL_ERROR_PARAM, shrinkFn(src.get(), src.get(), &inside, 1));
  EXPECT_EQ(0, std::memcmp(&before, &this->dst_, sizeof before));
}

TYPED_TEST(Shrink, AnOutputNarrowerThanOnePixelHasNoBuffer) {
  // A rectangle 2 wide at factor 3: a 0 x 2 "UINT8" image without a buffer.
  TestImage<TypeParam> src(8, 8, QEL_FORMAT_RGB888);
  const RectInt32 r{1, 1, 3, 7};
  const auto shrinkFn = families<TypeParam>().front().shrink;
  // Width is 2 / 3 = 0 and height 6 / 3 = 2. Unlike the parameter refusals this one changes dst_:
  // size and format are set although no buffer exists, so callers must not take the record as
  // intact after QEL_ERROR_MALLOC.
  EXPECT_EQ(QEL_ERROR_MALLOC, shrinkFn(&this->dst_, src.get(), &r, 3));
  EXPECT_EQ(0, this->dst_.width);
  EXPECT_EQ(2, this->dst_.height);
  EXPECT_EQ(QEL_FORMAT_UINT8, this->dst_.format);
  EXPECT_EQ(nullptr, this->dst_.plane0);
}

TYPED_TEST(Shrink, AnExhaustedHeapGivesMalloc) {
  TestHeap<TypeParam> small(256);
  TypeParam dst{};
  // The fixture's dst_ sits on its own heap, so this test constructs a second record on the small
  // one. The output would need 40 * 40 = 1600 bytes.
  Copy<TypeParam>::construct(&dst, small.get());
  TestImage<TypeParam> src(40, 40, QEL_FORMAT_RGBA8888);
  const RectInt32 r{0, 0, 40, 40};
  const auto shrinkFn = families<TypeParam>()[1].shrink;
  EXPECT_EQ(QEL_ERROR_MALLOC, shrinkFn(&dst, src.get(), &r, 1));
  EXPECT_EQ(nullptr, dst.plane0);
}

TYPED_TEST(Shrink, TheSameOutputSizeReusesTheBuffer) {
  std::mt19937 rng(24);
  TestImage<TypeParam> src(12, 12, QEL_FORMAT_YUV422_YVYU);
  src.randomize(rng);
  const auto shrinkFn = families<TypeParam>()[2].shrink;
  // Both calls give 3 x 3 outputs, from 12 / 4 and from 9 / 3, so different factors and rectangles
  // ask for the same buffer size.
  const RectInt32 a{0, 0, 12, 12}, b{2, 2, 11, 11};
  ASSERT_EQ(QEL_OK, shrinkFn(&this->dst_, src.get(), &a, 4));
  const uint8_t* buffer = this->dst_.plane0;
  ASSERT_EQ(QEL_OK, shrinkFn(&this->dst_, src.get(), &b, 3));
  EXPECT_EQ(buffer, this->dst_.plane0);
  EXPECT_EQ(shrinkModel(src, QEL_FORMAT_YUV422_YVYU, b, 3), pixelsOf(this->dst_));
}

TYPED_TEST(Shrink, InterleavedMembersRefuseForeignFormatsAfterReinitialising) {
  TestImage<TypeParam> semiplanar(8, 8, QEL_FORMAT_YVU420_SEMIPLANAR);
  const RectInt32 r{0, 0, 8, 6};
  // These members report the foreign format only after dst_ has been set up, so 8 x 6 at factor 2
  // leaves a 4 x 3 UINT8 record with a buffer even though the call fails.
  for (ShrinkFn<TypeParam> member : {Members<TypeParam>::kYuv422, Members<TypeParam>::kYuv444}) {
    EXPECT_EQ(QEL_ERROR_PARAM, member(&this->dst_, semiplanar.get(), &r, 2));
    EXPECT_EQ(4, this->dst_.width);
    EXPECT_EQ(3, this->dst_.height);
    EXPECT_EQ(QEL_FORMAT_UINT8, this->dst_.format);
    EXPECT_NE(nullptr, this->dst_.plane0);
  }
}

TYPED_TEST(Shrink, SourcesWhoseRowsAreTooShortForTheMemberAreRefused) {
  // A UINT8 image has one byte per pixel: reading it as two-, three- or
  // four-byte pixels would run past its rows.
  TestImage<TypeParam> bytes(6, 6, QEL_FORMAT_UINT8);
  const RectInt32 r{0, 0, 6, 6};
  for (ShrinkFn<TypeParam> member : Members<TypeParam>::multiByte()) {
    // dst_ is still as constructed here; the row check has to come before any setup of it, in
    // contrast to the format check of the interleaved members.
    const TypeParam before = this->dst_;
    EXPECT_EQ(QEL_ERROR_PARAM, member(&this->dst_, bytes.get(), &r, 1));
    EXPECT_EQ(0, std::memcmp(&before, &this->dst_, sizeof before));
  }
}

// ---- Engine dispatcher and worked examples -------------------------------------------

using Engine = qel_kst_tak_Image;

class ShrinkEngine : public convert_test::EngineShrinkFixture {};

TEST_F(ShrinkEngine, FormatsWithoutAMemberAreUnsupportedUntouched) {
  // The raw Bayer ids have members of their own (BayerShrinkTest.cpp).
  const int32_t formats[] = {QEL_FORMAT_BGR888, QEL_FORMAT_INT32, QEL_FORMAT_HSV, QEL_FORMAT_NONE};
  for (int32_t f : formats) {
    TestImage<Engine> src(4, 4, f == QEL_FORMAT_NONE ? QEL_FORMAT_UINT8 : f);
    src->format = f;
    const Engine before = dst_;
    EXPECT_EQ(QEL_ERROR_UNSUPPORTED, run(src.get(), {0, 0, 4, 4}, 1)) << formatName(f);
    EXPECT_EQ(0, std::memcmp(&before, &dst_, sizeof before));
  }
  // The factor is checked first.
  TestImage<Engine> src(4, 4, QEL_FORMAT_BGR888);
  EXPECT_EQ(QEL_ERROR_PARAM, run(src.get(), {0, 0, 4, 4}, 0));
}

TEST_F(ShrinkEngine, DiagonalMeanAndRgb565GreenExamples) {
  TestImage<Engine> gray(2, 2, QEL_FORMAT_UINT8);
  gray.row(0)[0] = 0;
  gray.row(1)[1] = 255;
  gray.row(0)[1] = gray.row(1)[0] = 77;  // off the diagonal: ignored
  ASSERT_EQ(QEL_OK, run(gray.get(), {0, 0, 2, 2}, 2));
  EXPECT_EQ(127, dst_.plane0[0]);

  struct Case {
    int32_t factor;
    uint16_t word;
    uint8_t expect;
  };
  // The image is a single block filled with one word, so the mean equals the sample. 0xFFFF and
  // 0x07E0 both have green 63 and give 252, which shows that red and blue bits do not leak in;
  // 0x0020 has green 1 and gives 4.
  const Case cases[] = {{1, 0xFFFF, 252}, {2, 0x07E0, 252}, {3, 0x0020, 4}, {7, 0x07E0, 252}};
  for (const Case& c : cases) {
    TestImage<Engine> src(c.factor, c.factor, QEL_FORMAT_RGB565);
    for (int32_t y = 0; y < c.factor; ++y) {
      for (int32_t x = 0; x < c.factor; ++x) {
        src.row(y)[2 * x] = uint8_t(c.word);
        src.row(y)[2 * x + 1] = uint8_t(c.word >> 8);
      }
    }
    ASSERT_EQ(QEL_OK, run(src.get(), {0, 0, c.factor, c.factor}, c.factor));
    EXPECT_EQ(c.expect, dst_.plane0[0]) << "factor " << c.factor;
  }
}

TEST_F(ShrinkEngine, GreenBytesOfTheFourByteOrders) {
  struct Case {
    int32_t format;
    int32_t byte;
  };
  const Case cases[] = {{QEL_FORMAT_RGBA8888, 1},
                        {QEL_FORMAT_ARGB8888, 2},
                        {QEL_FORMAT_GBRA8888, 0},
                        {QEL_FORMAT_ABRG8888, 3}};
  for (const Case& c : cases) {
    TestImage<Engine> src(1, 1, c.format);
    const uint8_t bytes[4] = {10, 11, 12, 13};
    std::memcpy(src.row(0), bytes, 4);
    ASSERT_EQ(QEL_OK, run(src.get(), {0, 0, 1, 1}, 1));
    EXPECT_EQ(10 + c.byte, dst_.plane0[0]) << formatName(c.format);
  }
}

TEST_F(ShrinkEngine, Yuv422StartsAtTheEvenColumnBelowLeft) {
  TestImage<Engine> src(8, 1, QEL_FORMAT_YUV422_YUYV);
  for (int32_t i = 0; i < 16; ++i) src.row(0)[i] = uint8_t(i);
  ASSERT_EQ(QEL_OK, run(src.get(), {3, 0, 8, 1}, 1));
  ASSERT_EQ(5, dst_.width);
  // Pixel 2 is the Y0 byte of group 1 (byte 4), pixel 3 its Y1 (byte 6)...
  EXPECT_EQ((std::vector<uint8_t>{4, 6, 8, 10, 12}), pixelsOf(dst_));

  TestImage<Engine> yyuv(5, 1, QEL_FORMAT_YUV422_YYUV);
  for (int32_t i = 0; i < 12; ++i) yyuv.row(0)[i] = uint8_t(i);
  ASSERT_EQ(QEL_OK, run(yyuv.get(), {0, 0, 5, 1}, 1));
  EXPECT_EQ((std::vector<uint8_t>{0, 1, 4, 5, 8}), pixelsOf(dst_));
}

TEST_F(ShrinkEngine, MembersReadForeignLabelsAsTheirOwnLayout) {
  TestImage<Engine> three(2, 1, QEL_FORMAT_BGR888);
  const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(three.row(0), bytes, 6);
  RectInt32 r{0, 0, 2, 1};
  // These members choose the byte by format id and do not refuse a foreign label, as long as the
  // rows are long enough for three or four bytes per pixel.
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageRgb888_toYUint8Shrink(&dst_, three.get(), &r, 1));
  EXPECT_EQ((std::vector<uint8_t>{2, 5}), pixelsOf(dst_));  // BGR888: byte 1
  three->format = QEL_FORMAT_YUV444_YUV;
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageRgb888_toYUint8Shrink(&dst_, three.get(), &r, 1));
  EXPECT_EQ((std::vector<uint8_t>{1, 4}), pixelsOf(dst_));  // any other id: byte 0

  TestImage<Engine> four(2, 1, QEL_FORMAT_INT32);
  const uint8_t quads[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(four.row(0), quads, 8);
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageUint8888_toYUint8Shrink(&dst_, four.get(), &r, 1));
  EXPECT_EQ((std::vector<uint8_t>{2, 6}), pixelsOf(dst_));  // not a four-byte order: byte 1
}

TEST_F(ShrinkEngine, FactorOneReproducesTheYPlaneWhateverThePitch) {
  std::mt19937 rng(25);
  for (int32_t slack : {0, 1, 13}) {
    TestImage<Engine> src(11, 9, QEL_FORMAT_YUV420_SEMIPLANAR, slack);
    src.randomize(rng);
    ASSERT_EQ(QEL_OK, run(src.get(), {2, 3, 9, 8}, 1));
    std::vector<uint8_t> expect;
    for (int32_t y = 3; y < 8; ++y) expect.insert(expect.end(), src.row(y) + 2, src.row(y) + 9);
    EXPECT_EQ(expect, pixelsOf(dst_)) << "slack " << slack;
  }
}

TEST_F(ShrinkEngine, FrameCropAtFactorThree) {
  // A frame crop 3 x 1024 by 3 x 768 from (464, 348) gives 1024 x 768 means
  // of the block corners.
  std::mt19937 rng(26);
  // Five spare columns and three spare rows follow the crop, so the image is 3541 x 2655 and the
  // crop ends inside it.
  const int32_t w = 464 + 3 * 1024 + 5, h = 348 + 3 * 768 + 3;
  TestImage<Engine> src(w, h, QEL_FORMAT_YUV420_SEMIPLANAR);
  src.plane(0).randomize(rng);
  ASSERT_EQ(QEL_OK, run(src.get(), {464, 348, 464 + 3 * 1024, 348 + 3 * 768}, 3));
  ASSERT_EQ(1024, dst_.width);
  ASSERT_EQ(768, dst_.height);
  auto Y = [&](int32_t x, int32_t y) { return int32_t(src.row(y)[x]); };
  int32_t mismatches = 0;
  for (int32_t y = 0; y < 768; ++y) {
    for (int32_t x = 0; x < 1024; ++x) {
      const int32_t expect = (Y(464 + 3 * x, 348 + 3 * y) + Y(466 + 3 * x, 348 + 3 * y) +
                              Y(464 + 3 * x, 350 + 3 * y) + Y(466 + 3 * x, 350 + 3 * y)) >>
                             2;
      mismatches += expect != dst_.plane0[y * dst_.pitch0 + x];
    }
  }
  EXPECT_EQ(0, mismatches);
}

TEST(ShrinkCodec, Yuv422SourceWithStaleAlignedWidthIsRefused) {
  // Rows of 5 pixels in 4:2:2 take three groups of 4 bytes, so two rows fit the 24 bytes. The
  // refusal concerns the record's aligned width, not the buffer's size.
  std::vector<uint8_t> pixels(4 * 3 * 2);
  qel_Image src{};
  qel_construct_Image(&src, nullptr);
  ASSERT_EQ(QEL_OK, qel_Image_initWithPitch(&src, 5, 2, pixels.data(), QEL_FORMAT_YUV422_YUYV));
  TestHeap<qel_Image> heap;
  qel_Image dst{};
  qel_construct_Image(&dst, heap.get());
  const RectInt32 r{0, 0, 5, 2};
  EXPECT_EQ(QEL_ERROR_PARAM, qel_ImageYuv422Interleaved_toYUint8Shrink(&dst, &src, &r, 1));
  EXPECT_EQ(nullptr, dst.plane0);
}

}  // namespace
