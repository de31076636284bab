// Bayer mosaics (both copies) and demosaics (engine) against per-pixel
// models, the worked examples, the refusals that keep every read and write
// inside the images and tables, and mosaic-then-demosaic round trips of
// smooth images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ConvertTestSupport.h"
#include "image/ImageBayer.h"
#include "image/ImageRecordTestSupport.h"

namespace {

using convert_test::Copy;
using convert_test::TestHeap;
using convert_test::TestImage;
using Engine = qel_kst_tak_Image;

// Wraps the engine's format name in a std::string. colourAt slices it, and failure messages print
// it.
std::string nameOf(int32_t f) {
  return qel_kst_tak_Image_getImageFormatStr(f);
}

// Colour letter of (x, y) in a Bayer id's name: 'R', 'G' or 'B'.
char colourAt(int32_t f, int32_t x, int32_t y) {
  const std::string name = nameOf(f);
  // The name's last four characters spell the 2 x 2 cell row by row, so y picks the pair and x the
  // letter. For a name ending in GRBG, (1, 0) gives index size - 3, 'R'. Only parity matters, so
  // coordinates past the right or bottom edge still work, but negative ones do not.
  return name[name.size() - 4 + 2 * (y % 2) + x % 2];
}

template <class ImageT>
uint32_t wordAt(const ImageT& img, int32_t x, int32_t y) {
  // The pitch counts bytes while x counts 16-bit samples, hence 2 * x. The low byte comes first;
  // fillWords stores words in the same order.
  const uint8_t* p = img.plane0 + y * Copy<ImageT>::pitch(img) + 2 * x;
  return p[0] | p[1] << 8;
}

template <class ImageT>
uint8_t byteAt(const ImageT& img, int32_t x, int32_t y) {
  return img.plane0[y * Copy<ImageT>::pitch(img) + x];
}

// ---- Mosaics ---------------------------------------------------------------

template <class ImageT>
class BayerMosaic : public ::testing::Test {
 protected:
  // TearDown's 0 x 0 init gives back the buffer a mosaic drew, which has to happen while heap_
  // still exists.
  TestHeap<ImageT> heap_;
  ImageT dst_{};
  void SetUp() override { Copy<ImageT>::construct(&dst_, heap_.get()); }
  void TearDown() override { Copy<ImageT>::init(&dst_, 0, 0, nullptr, QEL_FORMAT_NONE); }
  // A mosaic reads its wanted pattern from the destination's format field, so this must run before
  // the call. Size and buffer stay as they were, which leaves the record describing a layout its
  // buffer may not have.
  void select(int32_t format) { dst_.format = format; }
};
TYPED_TEST_SUITE(BayerMosaic, convert_test::Copies, convert_test::CopyNames);

template <class ImageT>
QelResult rgb888ToBayer8(ImageT* d, const ImageT* s) {
  // The constexpr branch discards the call that does not fit ImageT. A plain if would have to
  // compile both calls, although the two functions take different record types.
  if constexpr (Copy<ImageT>::kEngine) {
    return qel_kst_tak_ImageRgb888_toBayer8(d, s);
  } else {
    return qel_ImageRgb888_toBayer8(d, s);
  }
}
template <class ImageT>
QelResult yuv444ToBayer8(ImageT* d, const ImageT* s) {
  if constexpr (Copy<ImageT>::kEngine) {
    return qel_kst_tak_ImageYuv444Interleaved_toBayer8(d, s);
  } else {
    return qel_ImageYuv444Interleaved_toBayer8(d, s);
  }
}

// Runs through even and odd sizes while reusing one destination, so each mosaic also has to cope
// with the size and format left by the previous one.
TYPED_TEST(BayerMosaic, EightBitSitesKeepTheirOwnChannel) {
  std::mt19937 rng(91);
  for (int32_t w : {2, 5, 8}) {
    for (int32_t h : {2, 3}) {
      for (int32_t src : {QEL_FORMAT_RGB888, QEL_FORMAT_BGR888, QEL_FORMAT_YUV444_VUY}) {
        TestImage<TypeParam> in(w, h, src, 3);
        in.randomize(rng);
        for (int32_t f = QEL_FORMAT_BAYER8_RGGB; f <= QEL_FORMAT_BAYER8_BGGR; ++f) {
          for (bool yuv : {false, true}) {
            this->select(f);
            ASSERT_EQ(QEL_OK, yuv ? yuv444ToBayer8(&this->dst_, in.get())
                                  : rgb888ToBayer8(&this->dst_, in.get()));
            // Clearing the low bit drops an odd last column or row, because only whole 2 x 2 cells
            // are written: 5 x 3 becomes 4 x 2.
            ASSERT_EQ(w & ~1, this->dst_.width);
            ASSERT_EQ(h & ~1, this->dst_.height);
            EXPECT_EQ(f, this->dst_.format);
            EXPECT_EQ(0, this->dst_.isExternal);
            for (int32_t y = 0; y < (h & ~1); ++y) {
              for (int32_t x = 0; x < (w & ~1); ++x) {
                // The RGB888 mosaic asks the source's positions (all byte 0 for a
                // format that is neither RGB888 nor BGR888); the 4:4:4 one
                // reads bytes 0, 1, 2 as R, G, B.
                const char c = colourAt(f, x, y);
                int32_t at = c == 'R' ? 0 : c == 'G' ? 1 : 2;
                // 2 - at swaps bytes 0 and 2 and leaves green at 1.
                if (!yuv && src == QEL_FORMAT_BGR888) at = 2 - at;
                if (!yuv && src == QEL_FORMAT_YUV444_VUY) at = 0;
                EXPECT_EQ(in.row(y)[3 * x + at], byteAt(this->dst_, x, y))
                    << nameOf(f) << " from " << nameOf(src) << " at " << x << "," << y;
              }
            }
          }
        }
      }
    }
  }
}

// Each source byte encodes its own origin as 100 * channel + 10 * row + column, at most 224, so it
// fits in a byte. An expected 213 therefore reads as blue, row 1, column 3, and a wrong value
// shows which sample was taken instead.
TYPED_TEST(BayerMosaic, FiveByThreeGivesFourByTwo) {
  TestImage<TypeParam> in(5, 3, QEL_FORMAT_RGB888);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x)
      for (int32_t c = 0; c < 3; ++c) in.row(y)[3 * x + c] = uint8_t(100 * c + 10 * y + x);
  this->select(QEL_FORMAT_BAYER8_RGGB);
  ASSERT_EQ(QEL_OK, rgb888ToBayer8(&this->dst_, in.get()));
  const uint8_t expect[2][4] = {{0, 101, 2, 103}, {110, 211, 112, 213}};  // R G R G / G B G B
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(expect[y][x], byteAt(this->dst_, x, y));
}

TYPED_TEST(BayerMosaic, RefusalsLeaveTheDestinationAsItWas) {
  TestImage<TypeParam> in(6, 4, QEL_FORMAT_RGB888);
  this->select(QEL_FORMAT_BAYER16_RGGB);  // not an 8-bit id
  // A byte copy of the whole record. Comparing it afterwards covers size, pointers and format
  // together, so a refusal that had already changed one field would show up.
  const TypeParam before = this->dst_;
  EXPECT_EQ(QEL_ERROR_PARAM, rgb888ToBayer8(&this->dst_, in.get()));
  EXPECT_EQ(QEL_ERROR_PARAM, yuv444ToBayer8(&this->dst_, in.get()));
  EXPECT_EQ(0, std::memcmp(&before, &this->dst_, sizeof before));
  // The cast is needed because a bare nullptr has no pointee type from which ImageT could be
  // deduced.
  EXPECT_EQ(QEL_ERROR_PARAM, rgb888ToBayer8(&this->dst_, static_cast<TypeParam*>(nullptr)));
  EXPECT_EQ(QEL_ERROR_PARAM, rgb888ToBayer8(static_cast<TypeParam*>(nullptr), in.get()));
  // The destination may not be the source it would release.
  in->format = QEL_FORMAT_BAYER8_GRBG;
  // The format was just set to a valid 8-bit Bayer id, so the refusal has to come from passing the
  // same image twice and not from the format check.
  EXPECT_EQ(QEL_ERROR_PARAM, rgb888ToBayer8(in.get(), in.get()));
  // A source whose rows are too short for three bytes per pixel.
  TestImage<TypeParam> bytes(6, 4, QEL_FORMAT_UINT8);
  // A valid id is selected first so that the short rows are what gets refused: six pixels need 18
  // bytes, and UINT8 supplies one byte per pixel. The record has changed since the first copy, so
  // a new one is taken.
  this->select(QEL_FORMAT_BAYER8_GRBG);
  const TypeParam selected = this->dst_;
  EXPECT_EQ(QEL_ERROR_PARAM, rgb888ToBayer8(&this->dst_, bytes.get()));
  EXPECT_EQ(0, std::memcmp(&selected, &this->dst_, sizeof selected));
}

TYPED_TEST(BayerMosaic, SmallSourcesAndExhaustedHeaps) {
  // A width of 1 rounds down to 0 and a height of 5 to 4. An empty result counts as success, keeps
  // its rounded height and has no plane.
  TestImage<TypeParam> column(1, 5, QEL_FORMAT_RGB888);
  this->select(QEL_FORMAT_BAYER8_BGGR);
  EXPECT_EQ(QEL_OK, rgb888ToBayer8(&this->dst_, column.get()));  // 0 x 4: nothing to write
  EXPECT_EQ(0, this->dst_.width);
  EXPECT_EQ(4, this->dst_.height);
  EXPECT_EQ(nullptr, this->dst_.plane0);

  // A 64 x 64 8-bit mosaic needs 4096 bytes, far more than this 256-byte heap can give. After the
  // failure the plane must be null, so that nobody uses or frees a buffer that was not obtained.
  TestHeap<TypeParam> small(256);
  TypeParam dst{};
  Copy<TypeParam>::construct(&dst, small.get());
  dst.format = QEL_FORMAT_BAYER8_RGGB;
  TestImage<TypeParam> big(64, 64, QEL_FORMAT_RGB888);
  EXPECT_EQ(QEL_ERROR_MALLOC, rgb888ToBayer8(&dst, big.get()));
  EXPECT_EQ(nullptr, dst.plane0);

  // A destination without a heap is reported as a parameter error, which callers can tell apart
  // from a heap that has run out.
  TypeParam orphan{};
  Copy<TypeParam>::construct(&orphan, nullptr);
  orphan.format = QEL_FORMAT_BAYER8_RGGB;
  EXPECT_EQ(QEL_ERROR_PARAM, rgb888ToBayer8(&orphan, big.get()));
}

class BayerEngine : public ::testing::Test {
 protected:
  // 4 MiB leaves room for the 768 KiB of tables that a 16-bit demosaic takes in addition to the
  // images.
  TestHeap<Engine> heap_{1u << 22};
  Engine dst_{};
  void SetUp() override { qel_kst_tak_construct_Image(&dst_, heap_.get()); }
  void TearDown() override { qel_kst_tak_Image_init(&dst_, 0, 0, nullptr, QEL_FORMAT_NONE); }
};

TEST_F(BayerEngine, SixteenBitMosaicsStoreOrShiftTheByte) {
  std::mt19937 rng(92);
  for (int32_t src : {QEL_FORMAT_RGB888, QEL_FORMAT_BGR888}) {
    TestImage<Engine> in(7, 5, src, 2);
    in.randomize(rng);
    for (int32_t f = QEL_FORMAT_BAYER16_RGGB; f <= QEL_FORMAT_BAYER16_BGGR; ++f) {
      for (bool shifted : {false, true}) {
        dst_.format = f;
        // Both functions write the same sites. One stores the byte as it is, the other moves it to
        // the high half of the word, so 200 becomes 200 or 51200.
        ASSERT_EQ(QEL_OK, shifted ? qel_kst_tak_Image_conv_Rgb888ToBayer16(&dst_, in.get())
                                  : qel_kst_tak_ImageRgb888_toBayer16(&dst_, in.get()));
        ASSERT_EQ(6, dst_.width);
        ASSERT_EQ(4, dst_.height);
        for (int32_t y = 0; y < 4; ++y) {
          for (int32_t x = 0; x < 6; ++x) {
            const char c = colourAt(f, x, y);
            int32_t at = c == 'R' ? 0 : c == 'G' ? 1 : 2;
            // Only the unshifted form follows the source's channel order.
            if (!shifted && src == QEL_FORMAT_BGR888) at = 2 - at;
            const uint32_t v = in.row(y)[3 * x + at];
            EXPECT_EQ(shifted ? v << 8 : v, wordAt(dst_, x, y)) << nameOf(f);
          }
        }
      }
    }
  }
  // With the same value in all three channels the site's colour does not matter, so the check at
  // (1, 1) isolates storing against shifting.
  TestImage<Engine> grey(2, 2, QEL_FORMAT_RGB888);
  std::memset(grey.row(0), 200, 6);
  std::memset(grey.row(1), 200, 6);
  dst_.format = QEL_FORMAT_BAYER16_GRBG;
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageRgb888_toBayer16(&dst_, grey.get()));
  EXPECT_EQ(200u, wordAt(dst_, 1, 1));
  ASSERT_EQ(QEL_OK, qel_kst_tak_Image_conv_Rgb888ToBayer16(&dst_, grey.get()));
  EXPECT_EQ(200u * 256u, wordAt(dst_, 1, 1));
  // Both 16-bit mosaics refuse a 12-bit id, even though its samples also sit in two-byte words.
  dst_.format = QEL_FORMAT_BAYER12_UNPACKED_RGGB;
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageRgb888_toBayer16(&dst_, grey.get()));
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_Image_conv_Rgb888ToBayer16(&dst_, grey.get()));
}

TEST_F(BayerEngine, AnOwnedBufferIsNotReusedUnderTheSelectedFormat) {
  // Selecting "BAYER16_RGGB" on an owned 8 x 8 "UINT8" image makes the
  // record claim the 128 bytes of the new image while its buffer holds 64;
  // the mosaic must draw a new buffer rather than write past the old one.
  Engine dst{};
  qel_kst_tak_construct_Image(&dst, heap_.get());
  ASSERT_EQ(QEL_OK, qel_kst_tak_Image_init(&dst, 8, 8, nullptr, QEL_FORMAT_UINT8));
  // Allocated right after the 64-byte image buffer and filled with a known pattern, so that writes
  // running past that buffer can be noticed here.
  auto* neighbour = static_cast<uint8_t*>(qel_kst_tak_Heap_malloc(heap_.get(), 256));
  ASSERT_NE(nullptr, neighbour);
  std::memset(neighbour, 0x3C, 256);
  TestImage<Engine> src(8, 8, QEL_FORMAT_RGB888);
  std::mt19937 rng(97);
  src.randomize(rng);
  dst.format = QEL_FORMAT_BAYER16_RGGB;
  ASSERT_EQ(QEL_OK, qel_kst_tak_Image_conv_Rgb888ToBayer16(&dst, src.get()));
  EXPECT_EQ(std::vector<uint8_t>(256, 0x3C), std::vector<uint8_t>(neighbour, neighbour + 256));
  // The pattern covers only the neighbour's own bytes, so the heap's consistency check is asked as
  // well.
  EXPECT_EQ(1, qel_kst_tak_Heap_checks(heap_.get()));
  // (7, 7) is the last site, held in the final two bytes of the 128. It reads back correctly only
  // if the new buffer has the full size.
  EXPECT_EQ(uint32_t(src.row(7)[3 * 7 + 2]) << 8, wordAt(dst, 7, 7));  // blue site
  qel_kst_tak_Heap_free(heap_.get(), neighbour);
  qel_kst_tak_Image_init(&dst, 0, 0, nullptr, QEL_FORMAT_NONE);
}

// ---- Demosaics ----------------------------------------------------------------

struct Rgb {
  int32_t r, g, b;
};

// Reflects about the edge sample without repeating it: for n = 4, -1 becomes 1 and 4 becomes 2.
// The parity of i is kept, so a mirrored neighbour has the same filter colour as the one it
// replaces. It reflects once only, so i must lie in -1..n and n must be at least 2.
int32_t mirrorModel(int32_t i, int32_t n) {
  if (i < 0) return -i;
  if (i >= n) return 2 * n - 2 - i;
  return i;
}

// Bilinear interpolation with mirrored edges; smoothGreen is the 16-bit
// containers' G at G sites.
template <class Sample>
Rgb interpolateModel(int32_t f, int32_t w, int32_t h, int32_t x, int32_t y, bool smoothGreen,
                     Sample S) {
  // Neighbours are fetched by offset and widened to int32_t, so sums of four 16-bit samples cannot
  // wrap.
  auto at = [&](int32_t dx, int32_t dy) {
    return int32_t(S(mirrorModel(x + dx, w), mirrorModel(y + dy, h)));
  };
  const char own = colourAt(f, x, y);
  const int32_t cross = at(-1, 0) + at(1, 0) + at(0, -1) + at(0, 1);
  const int32_t diag = at(-1, -1) + at(1, -1) + at(-1, 1) + at(1, 1);
  if (own == 'G') {
    const int32_t horizontal = (at(-1, 0) + at(1, 0) + 1) / 2;
    const int32_t vertical = (at(0, -1) + at(0, 1) + 1) / 2;
    // The diagonal neighbours of a green site are green too. The smoothed form weights the centre
    // 4/8 and each diagonal 1/8: a centre of 100 with diagonals of 60 gives (400 + 240 + 4) / 8 =
    // 80.
    const int32_t g = smoothGreen ? (4 * at(0, 0) + diag + 4) / 8 : at(0, 0);
    // In one row, green alternates with either red or blue, so the colour at x + 1 tells which
    // average is red. x + 1 may equal w, which is fine because colourAt looks only at parity.
    return colourAt(f, x + 1, y) == 'R' ? Rgb{horizontal, g, vertical}
                                        : Rgb{vertical, g, horizontal};
  }
  // Around a red or blue site the four direct neighbours are green and the four diagonals hold the
  // opposite colour. Adding 2 before dividing by 4 rounds to nearest.
  const int32_t g = (cross + 2) / 4, other = (diag + 2) / 4;
  return own == 'R' ? Rgb{at(0, 0), g, other} : Rgb{other, g, at(0, 0)};
}

// Copies only the 3 * width pixel bytes of each row, so images with different pitches can be
// compared directly.
std::vector<uint8_t> rgbPixels(const Engine& img) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < img.height; ++y)
    out.insert(out.end(), img.plane0 + y * img.pitch0, img.plane0 + y * img.pitch0 + 3 * img.width);
  return out;
}

TEST_F(BayerEngine, EightBitDemosaicMatchesTheModel) {
  std::mt19937 rng(93);
  for (int32_t w : {2, 3, 4, 7}) {
    for (int32_t h : {2, 3, 6}) {
      for (int32_t f = QEL_FORMAT_BAYER8_RGGB; f <= QEL_FORMAT_BAYER8_BGGR; ++f) {
        TestImage<Engine> src(w, h, f, 3);
        src.randomize(rng);
        ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer8_toRgb888(&dst_, src.get()));
        ASSERT_EQ(QEL_FORMAT_RGB888, dst_.format);
        std::vector<uint8_t> expect;
        for (int32_t y = 0; y < h; ++y) {
          for (int32_t x = 0; x < w; ++x) {
            const Rgb c = interpolateModel(f, w, h, x, y, false,
                                           [&](int32_t sx, int32_t sy) { return src.row(sy)[sx]; });
            expect.insert(expect.end(), {uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)});
          }
        }
        // Comparing whole vectors also checks the size: unlike the mosaics, the demosaic keeps odd
        // widths and heights.
        EXPECT_EQ(expect, rgbPixels(dst_)) << nameOf(f) << " " << w << "x" << h;
      }
    }
  }
}

TEST_F(BayerEngine, EightBitWorkedExamples) {
  // A uniform image stays uniform, edges included.
  TestImage<Engine> flat(5, 4, QEL_FORMAT_BAYER8_GBRG);
  for (int32_t y = 0; y < 4; ++y) std::memset(flat.row(y), 100, 5);
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer8_toRgb888(&dst_, flat.get()));
  EXPECT_EQ(std::vector<uint8_t>(60, 100), rgbPixels(dst_));

  // 2 x 2 RGGB (R, G1 / G2, B): at (0, 0) every diagonal mirrors onto (1, 1).
  TestImage<Engine> cell(2, 2, QEL_FORMAT_BAYER8_RGGB);
  const uint8_t R = 200, G1 = 50, G2 = 71, B = 9;
  cell.row(0)[0] = R;
  cell.row(0)[1] = G1;
  cell.row(1)[0] = G2;
  cell.row(1)[1] = B;
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer8_toRgb888(&dst_, cell.get()));
  EXPECT_EQ(R, dst_.plane0[0]);
  // Left and right both land on G1, up and down both on G2: (50 + 71 + 50 + 71 + 2) >> 2 = 61.
  EXPECT_EQ((G1 + G2 + G1 + G2 + 2) >> 2, dst_.plane0[1]);
  EXPECT_EQ(B, dst_.plane0[2]);
}

TEST_F(BayerEngine, EightBitDestinationsOfTheSourceSize) {
  std::mt19937 rng(94);
  TestImage<Engine> src(6, 4, QEL_FORMAT_BAYER8_BGGR);
  src.randomize(rng);
  // An external "RGB888" image of the source's size is written in place.
  TestImage<Engine> rgb(6, 4, QEL_FORMAT_RGB888, 5);
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer8_toRgb888(rgb.get(), src.get()));
  EXPECT_EQ(1, rgb->isExternal);
  EXPECT_EQ(rgb.row(0), rgb->plane0);
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer8_toRgb888(&dst_, src.get()));
  EXPECT_EQ(rgbPixels(dst_), rgbPixels(*rgb));

  // A same-size destination of another layout would receive 3 w h bytes it
  // cannot hold: refused, nothing written.
  for (int32_t f : {QEL_FORMAT_UINT8, QEL_FORMAT_RGB565, QEL_FORMAT_BGR888}) {
    TestImage<Engine> other(6, 4, f);
    // The snapshot guards the pixels and the record copy guards the fields; a refusal must leave
    // both alone.
    const auto before = other.snapshot();
    const Engine record = *other;
    EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageBayer8_toRgb888(other.get(), src.get()))
        << nameOf(f);
    EXPECT_EQ(before, other.snapshot());
    EXPECT_EQ(0, std::memcmp(&record, other.get(), sizeof record));
  }
  // Another size is re-initialised from the destination's heap.
  TestImage<Engine> wrong(3, 3, QEL_FORMAT_UINT8);
  // The record starts out on the test's own external buffer, so it needs a heap before it can be
  // given an owned one. That owned buffer has to be released again at the end of the test.
  wrong->heap = heap_.get();
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer8_toRgb888(wrong.get(), src.get()));
  EXPECT_EQ(0, wrong->isExternal);
  EXPECT_EQ(rgbPixels(dst_), rgbPixels(*wrong));
  qel_kst_tak_Image_init(wrong.get(), 0, 0, nullptr, QEL_FORMAT_NONE);
}

TEST_F(BayerEngine, DemosaicsRefuseWhatTheyCannotInterpolate) {
  // Below 2 x 2 the mirrored neighbours do not exist.
  for (int32_t f : {QEL_FORMAT_BAYER8_RGGB, QEL_FORMAT_BAYER16_GRBG}) {
    for (auto [w, h] : {std::pair{1, 4}, std::pair{4, 1}, std::pair{1, 1}, std::pair{0, 0}}) {
      TestImage<Engine> src(w, h, f);
      // dst_ is copied before each call because a refusal must come before any re-initialisation
      // of the destination.
      const Engine before = dst_;
      const QelResult rc = f == QEL_FORMAT_BAYER8_RGGB
                               ? qel_kst_tak_ImageBayer8_toRgb888(&dst_, src.get())
                               : qel_kst_tak_ImageBayer16_toRgb888(&dst_, src.get());
      EXPECT_EQ(QEL_ERROR_PARAM, rc) << nameOf(f) << " " << w << "x" << h;
      EXPECT_EQ(0, std::memcmp(&before, &dst_, sizeof before));
    }
  }
  TestImage<Engine> src(4, 4, QEL_FORMAT_BAYER8_RGGB);
  const Engine before = dst_;
  // Formats outside each demosaic's set.
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageBayer16_toRgb888(&dst_, src.get()));
  src->format = QEL_FORMAT_BAYER10_M8L2PACKED_RGGB;
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageBayer16_toRgb888(&dst_, src.get()));
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageBayer8_toRgb888(&dst_, src.get()));
  // 8-bit rows read as 16-bit words would run past them.
  src->format = QEL_FORMAT_BAYER16_RGGB;
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageBayer16_toRgb888(&dst_, src.get()));
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageBayer16_toRgb888(nullptr, src.get()));
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageBayer8_toRgb888(&dst_, nullptr));
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageBayer16ConvParam_init(nullptr));
  // One comparison covers all the refusals since the copy was taken, as none of them may touch
  // dst_.
  EXPECT_EQ(0, std::memcmp(&before, &dst_, sizeof before));
}

// 16-bit model: tables and matrix formed in 64 bits.
std::vector<uint8_t> demosaic16Model(TestImage<Engine>& src, int32_t levels,
                                     const qel_kst_tak_ImageBayer16ConvParam& p) {
  const int32_t w = src->width, h = src->height, f = src->format;
  auto table = [&](int32_t c, int32_t v) {
    // Gains are fixed point with 32768 as 1.0, and black levels are stored as level << 15. With
    // gain 45000, black 40 << 15 and v = 100 this gives (4500000 - 1800000) >> 15 = 82.
    int64_t t = (int64_t(p.gain[c]) * v - int64_t(p.black[c] >> 15) * p.gain[c]) >> 15;
    t = std::max<int64_t>(t, 0);
    // Rescales from the container's level count to 1024 steps, so one matrix serves every bit
    // depth: 4095 of 4096 levels becomes 1023.
    return std::min<int64_t>((t << 10) / levels, INT32_MAX);
  };
  auto S = [&](int32_t x, int32_t y) {
    // Samples are capped before interpolation, so the averages also stay below levels and remain
    // valid table indices.
    return std::min<uint32_t>(wordAt(*src, x, y), uint32_t(levels - 1));
  };
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const Rgb c = interpolateModel(f, w, h, x, y, true, S);
      const int64_t v[3] = {table(0, c.r), table(1, c.g), table(2, c.b)};
      for (int k = 0; k < 3; ++k) {
        int64_t sum = 0;
        for (int j = 0; j < 3; ++j) sum += int64_t(p.matrix[3 * k + j]) * v[j];
        // Of the 17 bits, 15 undo the matrix scale and 2 bring 1024 steps down to 256: 1023 *
        // 32768 >> 17 = 255. Negative sums stay negative through the shift and are then clamped to
        // 0.
        sum >>= 17;
        out.push_back(uint8_t(std::clamp<int64_t>(sum, 0, 255)));
      }
    }
  }
  return out;
}

int32_t levelsOf(int32_t f) {
  // Meaningful only for the ids listed in SixteenBitDemosaicMatchesTheModel. An id between those
  // groups would still get an answer.
  return f <= 43 ? 1024 : f <= 51 ? 4096 : 65536;
}

// limit is inclusive, so callers pass levels - 1 to stay within the container's range.
void fillWords(TestImage<Engine>& img, std::mt19937& rng, uint32_t limit) {
  std::uniform_int_distribution<uint32_t> sample(0, limit);
  for (int32_t y = 0; y < img->height; ++y) {
    for (int32_t x = 0; x < img->width; ++x) {
      const uint32_t v = sample(rng);
      img.row(y)[2 * x] = uint8_t(v);
      img.row(y)[2 * x + 1] = uint8_t(v >> 8);
    }
  }
}

TEST_F(BayerEngine, SixteenBitDemosaicMatchesTheModel) {
  std::mt19937 rng(95);
  qel_kst_tak_ImageBayer16ConvParam defaults;
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer16ConvParam_init(&defaults));
  qel_kst_tak_ImageBayer16ConvParam tuned = defaults;
  tuned.black[0] = 40 << 15;
  tuned.black[2] = 7 << 15;
  tuned.gain[0] = 45000;
  tuned.gain[1] = 30000;
  tuned.gain[2] = 52000;
  // The rows sum to 32768, 32764 and 32768, so greys stay nearly grey, while the negative entries
  // exercise signed sums.
  const int32_t matrix[9] = {40000, -6000, -1232, -4000, 39000, -2232, 1000, -9000, 40768};
  std::memcpy(tuned.matrix, matrix, sizeof matrix);
  const std::vector<int32_t> formats = {40, 41, 42, 43, 48, 49, 50, 51, 52, 53, 54, 55};
  for (int32_t f : formats) {
    for (auto [w, h] : {std::pair{2, 2}, std::pair{5, 3}, std::pair{8, 6}}) {
      TestImage<Engine> src(w, h, f, 2);
      fillWords(src, rng, uint32_t(levelsOf(f) - 1));
      ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer16_toRgb888(&dst_, src.get()));
      // The call without parameters must match the model run on the values from ConvParam_init,
      // which ties the built-in defaults to that function.
      EXPECT_EQ(demosaic16Model(src, levelsOf(f), defaults), rgbPixels(dst_)) << nameOf(f);
      ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer16_toRgb888WithParam(&dst_, src.get(), &tuned));
      EXPECT_EQ(demosaic16Model(src, levelsOf(f), tuned), rgbPixels(dst_)) << nameOf(f);
    }
  }
}

TEST_F(BayerEngine, SixteenBitWorkedExamples) {
  TestImage<Engine> full(4, 4, QEL_FORMAT_BAYER16_GRBG);
  for (int32_t y = 0; y < 4; ++y) std::memset(full.row(y), 0xFF, 8);
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer16_toRgb888(&dst_, full.get()));
  // 65535 scales to 1023 and then to 255. 48 is 4 x 4 pixels of three bytes.
  EXPECT_EQ(std::vector<uint8_t>(48, 255), rgbPixels(dst_));

  // All samples 64 with a black level of 64 for red: red vanishes.
  TestImage<Engine> dark(4, 4, QEL_FORMAT_BAYER10_UNPACKED_BGGR);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) dark.row(y)[2 * x] = 64, dark.row(y)[2 * x + 1] = 0;
  qel_kst_tak_ImageBayer16ConvParam p;
  qel_kst_tak_ImageBayer16ConvParam_init(&p);
  // The subtraction happens inside the gain product, so a red sample of 64 gives exactly 0, while
  // green keeps 64.
  p.black[0] = 64 << 15;
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer16_toRgb888WithParam(&dst_, dark.get(), &p));
  for (int32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(0, dst_.plane0[3 * i]);
    EXPECT_EQ(16, dst_.plane0[3 * i + 1]);  // 64 x 256 / 1024
  }
}

TEST_F(BayerEngine, SamplesAboveTheLevelsCountAsTheLastLevel) {
  // 10-bit and 12-bit containers holding larger words must not index past
  // their tables; such samples read as N - 1.
  for (int32_t f : {QEL_FORMAT_BAYER10_UNPACKED_RGGB, QEL_FORMAT_BAYER12_UNPACKED_GBRG}) {
    TestImage<Engine> src(6, 4, f);
    // Each word becomes 65535, far above the last levels 1023 and 4095. Both capped values scale
    // to 1023 and come out as 255.
    for (int32_t y = 0; y < 4; ++y) std::memset(src.row(y), 0xFF, 12);
    ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer16_toRgb888(&dst_, src.get()));
    EXPECT_EQ(std::vector<uint8_t>(72, 255), rgbPixels(dst_)) << nameOf(f);
  }
}

TEST_F(BayerEngine, LargeGainsAreComputedWithoutOverflow) {
  // Gains above 1.0 on 16-bit data overflow 32-bit products; outputs clamp.
  std::mt19937 rng(96);
  TestImage<Engine> src(6, 4, QEL_FORMAT_BAYER16_RGGB);
  fillWords(src, rng, 65535);
  qel_kst_tak_ImageBayer16ConvParam p;
  qel_kst_tak_ImageBayer16ConvParam_init(&p);
  // Multiplied by a sample of 65535 this needs about 47 bits. The green gain of 3.0 takes table
  // entries up to 3071, well past the normal 1023.
  p.gain[0] = INT32_MAX;
  p.gain[1] = 3 * 32768;
  p.black[2] = INT32_MIN;
  // With black at INT32_MIN the level is -65536, and its product with this negative gain exceeds
  // 32 bits. The blue entries come out negative and clamp to 0, so the huge matrix[5] multiplies
  // zero.
  p.gain[2] = -70000;
  p.matrix[1] = INT32_MAX;
  p.matrix[5] = INT32_MIN;
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer16_toRgb888WithParam(&dst_, src.get(), &p));
  EXPECT_EQ(demosaic16Model(src, 65536, p), rgbPixels(dst_));
}

TEST_F(BayerEngine, TablesComeFromTheHeapAndGoBack) {
  // A separate heap makes allReturned count only this test's blocks. dst is released before the
  // check, so anything left over would be the tables.
  imagetest::HeapFixture<imagetest::EngineCopy> heap(1u << 20);
  Engine dst{};
  qel_kst_tak_construct_Image(&dst, heap.heap());
  TestImage<Engine> src(16, 8, QEL_FORMAT_BAYER16_BGGR);
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer16_toRgb888(&dst, src.get()));
  qel_kst_tak_Image_init(&dst, 0, 0, nullptr, QEL_FORMAT_NONE);
  EXPECT_TRUE(heap.allReturned());

  // Room for the image but not for the 768 KiB of 16-bit tables: the
  // destination is re-initialised, its pixels are not written.
  imagetest::HeapFixture<imagetest::EngineCopy> small(64u << 10);
  // dst can be bound to another heap here because the 0 x 0 init has already returned its buffer
  // to the first one.
  qel_kst_tak_construct_Image(&dst, small.heap());
  EXPECT_EQ(QEL_ERROR_MALLOC, qel_kst_tak_ImageBayer16_toRgb888(&dst, src.get()));
  // Even after the error dst owns a 16 x 8 buffer of the new size, so the caller still has to
  // release it.
  EXPECT_EQ(16, dst.width);
  ASSERT_NE(nullptr, dst.plane0);
  qel_kst_tak_Image_init(&dst, 0, 0, nullptr, QEL_FORMAT_NONE);
  EXPECT_TRUE(small.allReturned());
  // The 10-bit tables (12 KiB) fit.
  src->format = QEL_FORMAT_BAYER10_UNPACKED_GRBG;
  EXPECT_EQ(QEL_OK, qel_kst_tak_ImageBayer16_toRgb888(&dst, src.get()));
  qel_kst_tak_Image_init(&dst, 0, 0, nullptr, QEL_FORMAT_NONE);
  EXPECT_TRUE(small.allReturned());
}

// ---- Round trips --------------------------------------------------------------

// A smooth colour field: slow gradients and a soft diagonal wave.
void paintSmooth(TestImage<Engine>& img) {
  // Values stay within a byte for the 64 x 48 image used here: red peaks at 40 + 126 + 47 = 213
  // and blue falls to 63. A much larger image would wrap and lose its smoothness.
  for (int32_t y = 0; y < img->height; ++y) {
    for (int32_t x = 0; x < img->width; ++x) {
      uint8_t* p = img.row(y) + 3 * x;
      p[0] = uint8_t(40 + 2 * x + y);
      p[1] = uint8_t(128 + 60 * std::sin(0.07 * (x + y)));
      p[2] = uint8_t(220 - x - 2 * y);
    }
  }
}

// a is tightly packed, as rgbPixels returns it, and must hold 3 * w * h bytes; b is read through
// its own rows. Both must have the same size, which is not checked.
double psnrAndMax(const std::vector<uint8_t>& a, TestImage<Engine>& b, int32_t* maxDiff) {
  double squares = 0;
  *maxDiff = 0;
  const int32_t w = b->width;
  for (int32_t y = 0; y < b->height; ++y) {
    for (int32_t i = 0; i < 3 * w; ++i) {
      const int32_t d = int32_t(a[size_t(y) * 3 * w + i]) - b.row(y)[i];
      squares += double(d) * d;
      *maxDiff = std::max(*maxDiff, std::abs(d));
    }
  }
  const double mse = squares / (3.0 * w * b->height);
  // Identical images have no error to divide by, so 99 stands in for infinity. An mse of 1 gives
  // about 48.1 dB.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(BayerEngine, MosaicThenDemosaicOfSmoothImagesStaysClose) {
  // Even dimensions keep the mosaic from cropping, so the demosaiced result has the source's size,
  // as psnrAndMax needs.
  TestImage<Engine> src(64, 48, QEL_FORMAT_RGB888);
  paintSmooth(src);
  for (int32_t i = 0; i < 4; ++i) {
    Engine raw{};
    qel_kst_tak_construct_Image(&raw, heap_.get());
    raw.format = QEL_FORMAT_BAYER8_RGGB + i;
    ASSERT_EQ(QEL_OK, qel_kst_tak_ImageRgb888_toBayer8(&raw, src.get()));
    ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer8_toRgb888(&dst_, &raw));
    int32_t maxDiff = 0;
    const double psnr = psnrAndMax(rgbPixels(dst_), src, &maxDiff);
    // 50 dB allows a mean squared error of about 0.65. The separate limit on maxDiff catches a few
    // bad pixels that the average would hide.
    EXPECT_GE(psnr, 50.0) << nameOf(raw.format);  // measured 56.4 .. 57.3
    EXPECT_LE(maxDiff, 6) << nameOf(raw.format);  // measured 3 .. 4

    raw.format = QEL_FORMAT_BAYER16_RGGB + i;
    // The shifted mosaic is required here because the demosaic scales from 65536 levels. 200 << 8
    // returns as 200, whereas an unshifted 200 would come out as 0.
    ASSERT_EQ(QEL_OK, qel_kst_tak_Image_conv_Rgb888ToBayer16(&raw, src.get()));
    ASSERT_EQ(QEL_OK, qel_kst_tak_ImageBayer16_toRgb888(&dst_, &raw));
    const double psnr16 = psnrAndMax(rgbPixels(dst_), src, &maxDiff);
    EXPECT_GE(psnr16, 50.0) << nameOf(raw.format);  // measured 54.5 .. 54.9
    EXPECT_LE(maxDiff, 6) << nameOf(raw.format);    // measured 4
    // raw is constructed anew in each pass, so its buffer has to go back to heap_ before the
    // record goes out of scope.
    qel_kst_tak_Image_init(&raw, 0, 0, nullptr, QEL_FORMAT_NONE);
  }
}

}  // namespace
