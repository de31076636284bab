// Luminance shrink of raw Bayer frames: every id 36..55 by factors 1 to 9
// through the dispatcher against a model that finds the green sites from the
// format's name, the worked examples, the reads that must stay inside the
// rectangle, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ConvertTestSupport.h"
#include "image/ImageBayerShrink.h"
#include "image/ImageShrink.h"

namespace {

using convert_test::TestHeap;
using convert_test::TestImage;
using Engine = qel_kst_tak_Image;

// Besides labelling failures, this string is where the model gets its colour order, from the last
// four letters.
std::string nameOf(int32_t f) {
  return qel_kst_tak_Image_getImageFormatStr(f);
}

// ---- Model -----------------------------------------------------------------

bool isPacked(int32_t f) {
  // Packed rows store four pixels in five bytes: one byte with the high eight bits of each pixel,
  // then a byte the luminance does not use.
  return f >= 44 && f <= 47;
}
bool isEightBit(int32_t f) {
  return f >= 36 && f <= 39;
}
// Final shift of the 16-bit containers.
int32_t shiftOf(int32_t f) {
  // The shift brings the largest sample of each depth to 255: 1023 >> 2, 4095 >> 4 and 65535 >> 8.
  // The 8-bit and packed kinds are read as bytes already and need none.
  if (f >= 40 && f <= 43) return 2;
  if (f >= 48 && f <= 51) return 4;
  if (f >= 52 && f <= 55) return 8;
  return 0;
}

// The last four letters are the 2 by 2 tile, row by row. For RGGB, (1, 0) reads index 1 and (0, 1)
// index 2, both G, while (0, 0) reads R. Coordinates are those of the source, not of the
// rectangle, and must not be negative.
bool greenAt(int32_t f, int32_t x, int32_t y) {
  const std::string name = nameOf(f);
  return name[name.size() - 4 + 2 * (y % 2) + x % 2] == 'G';
}

uint32_t sampleAt(TestImage<Engine>& src, int32_t f, int32_t x, int32_t y) {
  const uint8_t* row = src.row(y);
  if (isEightBit(f)) return row[x];
  // Pixel 6 is byte 5 * 1 + 2 = 7; the fifth byte of each group, here byte 4, is stepped over.
  if (isPacked(f)) return row[5 * (x / 4) + x % 4];
  // The 16-bit containers hold their low byte first.
  return row[2 * x] | row[2 * x + 1] << 8;
}

// The expected output, one pixel at a time, from formulas written out for each factor. Sizes are
// divided rounding down, so columns and rows that do not fill a block are dropped: 31 columns at
// factor 2 give 15. The rectangle must lie inside the source.
std::vector<uint8_t> shrinkModel(TestImage<Engine>& src, int32_t f, RectInt32 r, int32_t shrink) {
  const int32_t w = (r.right - r.left) / shrink, h = (r.bottom - r.top) / shrink;
  const uint32_t k = shiftOf(f);
  auto S = [&](int32_t x, int32_t y) { return sampleAt(src, f, x, y); };
  auto G = [&](int32_t x, int32_t y) { return greenAt(f, x, y); };
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      // The block's origin in the source. Its parity, and so the choice of green sites, follows
      // the absolute position: with left 3 and factor 3, the blocks start at columns 3, 6 and 9
      // and alternate between the two patterns.
      const int32_t X = r.left + x * shrink, Y = r.top + y * shrink;
      uint32_t v = 0;
      if (shrink == 1) {
        int32_t col;
        if (isPacked(f)) {
          // In packed rows each pixel decides for itself: a green one gives its own value, any
          // other that of its right neighbour.
          col = G(X, Y) ? X : X + 1;
        } else {
          // The other kinds work in pairs counted from the rectangle's left edge, and both pixels
          // of a pair show the pair's one green sample. With left 0, x = 3 looks at the pair 2 and
          // 3.
          const int32_t a = r.left + 2 * (x / 2);
          col = G(a, Y) ? a : a + 1;
        }
        // Two columns back is the nearest green site to the left in the same row. In a rectangle
        // of columns 0 to 6 a last pair whose green is column 7 takes column 5. A rectangle one
        // column wide has no such site, which is why it is refused.
        if (col >= r.left + w) col -= 2;  // nothing right of the rectangle
        v = S(col, Y) >> k;
      } else if (shrink == 2) {
        // A 2 by 2 block has its two greens on a diagonal, and the origin's colour tells which
        // one.
        v = (G(X, Y) ? S(X, Y) + S(X + 1, Y + 1) : S(X + 1, Y) + S(X, Y + 1)) / 2 >> k;
      } else if (shrink == 3) {
        // A block with a green origin has five greens, of which the centre is left out; otherwise
        // the greens are the four edge centres. Either way four samples are averaged.
        const uint32_t sum = G(X, Y)
                                 ? S(X, Y) + S(X + 2, Y) + S(X, Y + 2) + S(X + 2, Y + 2)
                                 : S(X + 1, Y) + S(X, Y + 1) + S(X + 2, Y + 1) + S(X + 1, Y + 2);
        v = sum / 4 >> k;
      } else if (shrink == 4) {
        // Only four of the block's eight greens count: two columns apart, in rows 0 and 2, moved
        // right by one when the origin is not green.
        const int32_t p = G(X, Y) ? 0 : 1;
        v = (S(X + p, Y) + S(X + p + 2, Y) + S(X + p, Y + 2) + S(X + p + 2, Y + 2)) / 4 >> k;
      } else if (shrink == 5 && isEightBit(f)) {
        // The 8-bit kinds take a shortcut at factor 5, with four greens from rows 1 and 3. Other
        // kinds average all greens of the block, in the last branch.
        v = G(X, Y + 1)
                ? (S(X, Y + 1) + S(X + 2, Y + 1) + S(X + 2, Y + 3) + S(X + 4, Y + 3)) / 4
                : (S(X + 1, Y + 1) + S(X + 3, Y + 1) + S(X + 1, Y + 3) + S(X + 3, Y + 3)) / 4;
      } else {
        // A block of odd size has one green more when its origin is green, 13 against 12 at factor
        // 5, so the divisor is counted and not assumed.
        uint64_t sum = 0, count = 0;
        for (int32_t dy = 0; dy < shrink; ++dy) {
          for (int32_t dx = 0; dx < shrink; ++dx) {
            if (G(X + dx, Y + dy)) sum += S(X + dx, Y + dy), ++count;
          }
        }
        v = uint32_t((sum >> k) / count);
      }
      // Keeps the low eight bits and does not clamp. A 10-bit container holding 0x1234 gives
      // 0x1234 >> 2 = 0x48D and comes out as 0x8D.
      out.push_back(uint8_t(v));
    }
  }
  return out;
}

// Copies width bytes of each row and leaves out the padding up to the pitch, so the result
// compares directly with the model's. It fits images of one byte per pixel only.
std::vector<uint8_t> pixelsOf(const Engine& img) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < img.height; ++y) {
    out.insert(out.end(), img.plane0 + y * img.pitch0, img.plane0 + y * img.pitch0 + img.width);
  }
  return out;
}

// The inverse of sampleAt, with the same byte positions. The one-byte kinds keep only the low
// eight bits of v, and the fifth byte of a packed group is left as it was.
void fillSample(TestImage<Engine>& src, int32_t f, int32_t x, int32_t y, uint32_t v) {
  uint8_t* row = src.row(y);
  if (isEightBit(f)) {
    row[x] = uint8_t(v);
  } else if (isPacked(f)) {
    row[5 * (x / 4) + x % 4] = uint8_t(v);
  } else {
    row[2 * x] = uint8_t(v);
    row[2 * x + 1] = uint8_t(v >> 8);
  }
}

// The base supplies run() and the destination dst_, which keeps its buffer and contents from one
// run to the next within a test.
class BayerShrink : public convert_test::EngineShrinkFixture {};

// ---- Every kind and factor -----------------------------------------------------

TEST_F(BayerShrink, EveryIdAndFactorMatchesTheModel) {
  // The seed is fixed, so a failure repeats with the same pixels.
  std::mt19937 rng(61);
  // Relies on the 20 ids from 36 to 55 being consecutive.
  for (int32_t f = QEL_FORMAT_BAYER8_RGGB; f <= QEL_FORMAT_BAYER16_BGGR; ++f) {
    TestImage<Engine> src(31, 27, f, 3);
    src.randomize(rng);  // words beyond a kind's range: the output keeps the low 8 bits
    for (int32_t shrink = 1; shrink <= 9; ++shrink) {
      // The source is just large enough for factor 9, where the second rectangle becomes {3, 1,
      // 31, 19} and touches the right edge. A larger factor needs a larger source.
      const RectInt32 rects[] = {
          {0, 0, 31, 27},                              // whole image, odd width at factor 1
          {3, 1, 3 + 3 * shrink + 1, 1 + 2 * shrink},  // odd left, a spare column
          {4, 5, 4 + 2 * shrink, 5 + 2 * shrink + 1},  // even left, odd top
          {30 - 2 * shrink, 26 - shrink, 31, 27},      // ends at the right and bottom edges
      };
      for (const RectInt32& r : rects) {
        // Stops the test on failure, since dst_ would then hold nothing worth comparing.
        ASSERT_EQ(QEL_OK, run(src.get(), r, shrink)) << nameOf(f) << " factor " << shrink;
        EXPECT_EQ((r.right - r.left) / shrink, dst_.width);
        EXPECT_EQ((r.bottom - r.top) / shrink, dst_.height);
        EXPECT_EQ(QEL_FORMAT_UINT8, dst_.format);
        EXPECT_EQ(shrinkModel(src, f, r, shrink), pixelsOf(dst_))
            << nameOf(f) << " factor " << shrink << " rect " << r.left << "," << r.top << ","
            << r.right << "," << r.bottom;
      }
    }
  }
}

TEST_F(BayerShrink, NothingOutsideTheRectangleIsRead) {
  // Every source byte outside the rectangle is changed between two runs; at
  // factor 1 this covers the last pair of an odd-width row, whose green site
  // can be the pixel just right of the rectangle.
  std::mt19937 rng(62);
  const int32_t formats[] = {QEL_FORMAT_BAYER8_RGGB, QEL_FORMAT_BAYER8_GBRG,
                             QEL_FORMAT_BAYER10_M8L2PACKED_RGGB, QEL_FORMAT_BAYER10_M8L2PACKED_GRBG,
                             QEL_FORMAT_BAYER16_BGGR};
  for (int32_t f : formats) {
    for (int32_t shrink = 1; shrink <= 7; ++shrink) {
      // An even and an odd left edge swap the green pattern seen from the rectangle's corner.
      for (int32_t left : {4, 5}) {
        // At factor 7 the rectangle ends at column 5 + 21 = 26 and row 2 + 21 = 23, which still
        // leaves pixels outside it on every side.
        TestImage<Engine> src(32, 24, f);
        src.randomize(rng);
        const RectInt32 r{left, 2, left + 3 * shrink, 2 + 3 * shrink};
        ASSERT_EQ(QEL_OK, run(src.get(), r, shrink));
        const std::vector<uint8_t> first = pixelsOf(dst_);
        for (int32_t y = 0; y < 24; ++y) {
          for (int32_t x = 0; x < 32; ++x) {
            if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) {
              // The mask has bits set in both bytes, so the sample changes for the one-byte kinds
              // as well as for the 16-bit ones.
              fillSample(src, f, x, y, sampleAt(src, f, x, y) ^ 0x5A5A);
            }
          }
        }
        ASSERT_EQ(QEL_OK, run(src.get(), r, shrink));
        EXPECT_EQ(first, pixelsOf(dst_)) << nameOf(f) << " factor " << shrink << " left " << left;
      }
    }
  }
}

TEST_F(BayerShrink, FactorOneOnATightSourceStaysInsideItsRows) {
  // Odd widths whose last pair has its green site beyond the right edge: the
  // rows end exactly where the buffer does, so a read past them is caught.
  for (int32_t f : {QEL_FORMAT_BAYER8_GRBG, QEL_FORMAT_BAYER10_UNPACKED_RGGB,
                    QEL_FORMAT_BAYER10_M8L2PACKED_BGGR}) {
    const int32_t w = 7, h = 3;
    // The size of a single row is the pitch, so the buffer made from it has no byte to spare after
    // the last row.
    const uint32_t pitch = qel_kst_tak_Image_getSize(w, 1, f, 0);
    std::vector<uint8_t> pixels(pitch * h);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(3 * i + 1);
    Engine src{};
    qel_kst_tak_construct_Image(&src, nullptr);
    ASSERT_EQ(QEL_OK, qel_kst_tak_Image_init(&src, w, h, pixels.data(), f));
    const RectInt32 r{0, 0, w, h};
    ASSERT_EQ(QEL_OK, qel_kst_tak_Image_toYUint8Shrink(&dst_, &src, &r, 1)) << nameOf(f);
    // Only the size is compared here; what the test is after is an access outside the vector,
    // which a memory checker reports.
    EXPECT_EQ(w, dst_.width);
  }
}

// ---- Worked examples -------------------------------------------------------------

TEST_F(BayerShrink, FactorThreeCornersAndEdgeCentres) {
  // "BAYER8_RGGB" (0, 0)-(6, 6): origins (0, 0) red and (3, 3) blue take the
  // edge centres, (3, 0) and (0, 3) green the corners.
  TestImage<Engine> src(6, 6, QEL_FORMAT_BAYER8_RGGB);
  // On a plain ramp the corners and the edge centres of a block have the same mean, and picking
  // the wrong set would go unseen. The last term separates them in the block at (3, 3): the edge
  // centres give 138 / 4 = 34, the corners 124 / 4 = 31.
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) src.row(y)[x] = uint8_t(1 + x + 6 * y + (x * y) % 7);
  ASSERT_EQ(QEL_OK, run(src.get(), {0, 0, 6, 6}, 3));
  auto S = [&](int32_t x, int32_t y) { return int32_t(src.row(y)[x]); };
  // With the values above this is (2 + 7 + 11 + 16) >> 2 = 9.
  EXPECT_EQ((S(1, 0) + S(0, 1) + S(2, 1) + S(1, 2)) >> 2, dst_.plane0[0]);
  EXPECT_EQ((S(3, 0) + S(5, 0) + S(3, 2) + S(5, 2)) >> 2, dst_.plane0[1]);
  // Index 2 is the start of the second row, which holds as long as the pitch of the 2 by 2 output
  // equals its width.
  EXPECT_EQ((S(0, 3) + S(2, 3) + S(0, 5) + S(2, 5)) >> 2, dst_.plane0[2]);
  EXPECT_EQ((S(4, 3) + S(3, 4) + S(5, 4) + S(4, 5)) >> 2, dst_.plane0[3]);
}

TEST_F(BayerShrink, FactorOnePairsAndPackedNeighbours) {
  TestImage<Engine> eight(6, 2, QEL_FORMAT_BAYER8_RGGB);
  for (int32_t i = 0; i < 6; ++i)
    eight.row(0)[i] = uint8_t(10 + i), eight.row(1)[i] = uint8_t(20 + i);
  // Sample values are 10 times the row number plus one, plus the column, so each expected number
  // names the site it came from.
  ASSERT_EQ(QEL_OK, run(eight.get(), {0, 0, 6, 2}, 1));
  // Row 0 greens at odd x, row 1 at even x; both pixels of a pair share one.
  EXPECT_EQ((std::vector<uint8_t>{11, 11, 13, 13, 15, 15, 20, 20, 22, 22, 24, 24}), pixelsOf(dst_));

  TestImage<Engine> packed(8, 2, QEL_FORMAT_BAYER10_M8L2PACKED_RGGB);
  for (int32_t x = 0; x < 8; ++x) {
    fillSample(packed, QEL_FORMAT_BAYER10_M8L2PACKED_RGGB, x, 0, 10 + x);
    fillSample(packed, QEL_FORMAT_BAYER10_M8L2PACKED_RGGB, x, 1, 20 + x);
  }
  // The second row ends in three 26s: pixel 5 takes its neighbour 6, pixel 6 is green itself, and
  // pixel 7 would need column 8 and falls back to 6.
  ASSERT_EQ(QEL_OK, run(packed.get(), {0, 0, 8, 2}, 1));
  // Row 0: S(1), S(1), S(3), S(3), ...; row 1: S(0), S(2), S(2), S(4), ...
  EXPECT_EQ((std::vector<uint8_t>{11, 11, 13, 13, 15, 15, 17, 17, 20, 22, 22, 24, 24, 26, 26, 26}),
            pixelsOf(dst_));
}

TEST_F(BayerShrink, FactorTwoFollowsTheGreenSitesOfTheSource) {
  TestImage<Engine> src(4, 2, QEL_FORMAT_BAYER8_GRBG);
  const uint8_t rows[2][4] = {{10, 21, 40, 77}, {90, 31, 55, 66}};
  for (int32_t y = 0; y < 2; ++y) std::memcpy(src.row(y), rows[y], 4);
  ASSERT_EQ(QEL_OK, run(src.get(), {0, 0, 2, 2}, 2));
  EXPECT_EQ((10 + 31) / 2, dst_.plane0[0]);  // S(0, 0) and S(1, 1)
  // The rectangle now starts on a red site. Had the pattern been counted from the rectangle and
  // not from the source, the result would be (21 + 55) / 2 = 38 instead of 35.
  ASSERT_EQ(QEL_OK, run(src.get(), {1, 0, 3, 2}, 2));
  EXPECT_EQ((40 + 31) / 2, dst_.plane0[0]);  // S(2, 0) and S(1, 1)
}

TEST_F(BayerShrink, BlockMeansOverEighteenAndThirtyTwoGreenSites) {
  std::mt19937 rng(63);
  TestImage<Engine> rggb(6, 6, QEL_FORMAT_BAYER8_RGGB);
  rggb.randomize(rng);
  ASSERT_EQ(QEL_OK, run(rggb.get(), {0, 0, 6, 6}, 6));
  // The sum is formed here by parity alone, without the model: in RGGB the greens are where x + y
  // is odd, 18 of 36 sites.
  uint32_t sum = 0, count = 0;
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x)
      if ((x + y) % 2 == 1) sum += rggb.row(y)[x], ++count;
  EXPECT_EQ(18u, count);
  EXPECT_EQ(sum / 18, dst_.plane0[0]);

  TestImage<Engine> gbrg(12, 14, QEL_FORMAT_BAYER8_GBRG);
  gbrg.randomize(rng);
  // The 8 by 8 block starts at the odd position (3, 5). In GBRG the greens are where x + y is
  // even, so the parity must come from the source position.
  ASSERT_EQ(QEL_OK, run(gbrg.get(), {3, 5, 11, 13}, 8));
  sum = count = 0;
  for (int32_t y = 5; y <= 12; ++y)
    for (int32_t x = 3; x <= 10; ++x)
      if ((x + y) % 2 == 0) sum += gbrg.row(y)[x], ++count;
  EXPECT_EQ(32u, count);
  EXPECT_EQ(sum / 32, dst_.plane0[0]);
}

TEST_F(BayerShrink, FullScaleSamplesGiveWhiteAtEveryFactor) {
  struct Case {
    int32_t format;
    uint32_t sample;
  };
  // Each sample is the largest its kind can hold. Four samples of 0xFFFF already sum to 262140, so
  // a 16-bit sum would wrap and show up as a pixel other than 255.
  const Case cases[] = {{QEL_FORMAT_BAYER16_RGGB, 0xFFFF},
                        {QEL_FORMAT_BAYER16_GBRG, 0xFFFF},
                        {QEL_FORMAT_BAYER10_UNPACKED_GRBG, 1023},
                        {QEL_FORMAT_BAYER12_UNPACKED_BGGR, 4095},
                        {QEL_FORMAT_BAYER8_BGGR, 255},
                        {QEL_FORMAT_BAYER10_M8L2PACKED_GBRG, 255}};
  for (const Case& c : cases) {
    TestImage<Engine> src(18, 18, c.format);
    for (int32_t y = 0; y < 18; ++y)
      for (int32_t x = 0; x < 18; ++x) fillSample(src, c.format, x, y, c.sample);
    for (int32_t factor = 1; factor <= 9; ++factor) {
      ASSERT_EQ(QEL_OK, run(src.get(), {0, 0, 18, 18}, factor));
      EXPECT_EQ(std::vector<uint8_t>(dst_.width * dst_.height, 255), pixelsOf(dst_))
          << nameOf(c.format) << " factor " << factor;
    }
  }
}

TEST_F(BayerShrink, OnlyTheSampledSitesMatter) {
  // Factor 4 reads columns p and p + 2 of rows 0 and 2; the 8-bit kinds at
  // factor 5 read rows 1 and 3 only; the fifth byte of a packed group is
  // never read.
  std::mt19937 rng(64);
  struct Case {
    int32_t format;
    int32_t factor;
  };
  const Case cases[] = {{QEL_FORMAT_BAYER8_RGGB, 4},
                        {QEL_FORMAT_BAYER16_GRBG, 4},
                        {QEL_FORMAT_BAYER8_GBRG, 5},
                        {QEL_FORMAT_BAYER10_M8L2PACKED_BGGR, 1},
                        {QEL_FORMAT_BAYER10_M8L2PACKED_RGGB, 3},
                        {QEL_FORMAT_BAYER10_M8L2PACKED_GRBG, 7}};
  for (const Case& c : cases) {
    // One group of four columns more than the blocks need, so the rectangle can start at column 1
    // and stay inside.
    TestImage<Engine> src(4 * c.factor + 4, 3 * c.factor, c.format);
    src.randomize(rng);
    const RectInt32 r{1, 0, 1 + 4 * c.factor, 3 * c.factor};
    ASSERT_EQ(QEL_OK, run(src.get(), r, c.factor));
    const std::vector<uint8_t> first = pixelsOf(dst_);
    for (int32_t y = 0; y < 3 * c.factor; ++y) {
      const int32_t oy = y % c.factor;
      if (isPacked(c.format)) {
        // Visits the fifth byte of every group in the row. At factor 3 the row has 16 pixels in 4
        // groups, and g takes 4, 9, 14 and 19.
        for (int32_t g = 4; g < 5 * ((4 * c.factor + 7) / 4); g += 5) src.row(y)[g] ^= 0xFF;
        continue;
      }
      for (int32_t x = r.left; x < r.right; ++x) {
        // Position inside the block, and from it the block's origin. Row offsets need no such
        // correction because the rectangle starts at row 0.
        const int32_t ox = (x - r.left) % c.factor;
        const int32_t X = x - ox, Y = y - oy;
        bool read = false;
        if (c.factor == 4) {
          const int32_t p = greenAt(c.format, X, Y) ? 0 : 1;
          read = (oy == 0 || oy == 2) && (ox == p || ox == p + 2);
        } else {
          // Coarser than the sampling itself: at factor 5 the whole of rows 1 and 3 stays
          // unchanged, and only rows 0, 2 and 4 are shown not to matter.
          read = oy == 1 || oy == 3;
        }
        if (!read) fillSample(src, c.format, x, y, sampleAt(src, c.format, x, y) ^ 0x3C3C);
      }
    }
    ASSERT_EQ(QEL_OK, run(src.get(), r, c.factor));
    EXPECT_EQ(first, pixelsOf(dst_)) << nameOf(c.format) << " factor " << c.factor;
  }
}

// ---- Refusals -----------------------------------------------------------------------

TEST_F(BayerShrink, RefusalsBeforeTheDestinationIsTouched) {
  TestImage<Engine> src(8, 8, QEL_FORMAT_BAYER12_UNPACKED_BGGR);
  ASSERT_EQ(QEL_OK, run(src.get(), {0, 0, 8, 8}, 2));
  // A copy of the structure, including its buffer address. The pixels need a copy of their own,
  // since the structure only points at them.
  const Engine before = dst_;
  const std::vector<uint8_t> pixels = pixelsOf(dst_);
  auto untouched = [&] {
    EXPECT_EQ(0, std::memcmp(&before, &dst_, sizeof before));
    EXPECT_EQ(pixels, pixelsOf(dst_));
  };
  const RectInt32 inside{0, 0, 8, 8};
  EXPECT_EQ(QEL_ERROR_PARAM,
            qel_kst_tak_ImageBayer12Unpacked_toYUint8Shrink(&dst_, nullptr, &inside, 2));
  EXPECT_EQ(QEL_ERROR_PARAM,
            qel_kst_tak_ImageBayer12Unpacked_toYUint8Shrink(nullptr, src.get(), &inside, 2));
  // A 16-bit-container entry given another kind's id.
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageBayer16_toYUint8Shrink(&dst_, src.get(), &inside, 2));
  EXPECT_EQ(QEL_ERROR_PARAM,
            qel_kst_tak_ImageBayer10Unpacked_toYUint8Shrink(&dst_, src.get(), &inside, 2));
  untouched();

  // In order: left of the image, one column too wide, one row too tall, left beyond right, and top
  // beyond bottom.
  const RectInt32 bad[] = {{-1, 0, 8, 8}, {0, 0, 9, 8}, {0, 0, 8, 9}, {5, 0, 3, 8}, {0, 6, 8, 2}};
  for (const RectInt32& r : bad) {
    EXPECT_EQ(QEL_ERROR_PARAM, run(src.get(), r, 2));
    untouched();
  }
  EXPECT_EQ(QEL_ERROR_PARAM, run(src.get(), inside, 0));
  EXPECT_EQ(QEL_ERROR_PARAM, run(src.get(), inside, -3));
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_Image_toYUint8Shrink(&dst_, src.get(), nullptr, 2));
  // With one image as both source and destination, setting up the output would replace the picture
  // still to be read.
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_Image_toYUint8Shrink(src.get(), src.get(), &inside, 2));
  // One column at factor 1: every other row of it has no green site.
  EXPECT_EQ(QEL_ERROR_PARAM, run(src.get(), {3, 0, 4, 8}, 1));
  // The worker's phase and shift.
  const int32_t phaseAndShift[][2] = {{2, 4}, {-1, 4}, {1, -1}, {0, 16}, {1, 40}};
  // Each pair has one bad value: phase 2 or -1 with the usable shift 4, then phase 0 or 1 with
  // shift -1, 16 or 40. Shifting a 32-bit value by a negative count or by 32 and more is undefined
  // in C++.
  for (const auto& c : phaseAndShift) {
    EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageBayerUnpacked_toYUint8Shrink_sub(
                                   &dst_, src.get(), &inside, 2, c[0], c[1]));
  }
  untouched();
}

TEST_F(BayerShrink, SourcesWhoseRowsAreTooShortAreRefused) {
  // An 8-bit image relabelled as 16-bit would be read past its rows.
  TestImage<Engine> bytes(8, 4, QEL_FORMAT_BAYER8_RGGB);
  // Eight pixels need 16 bytes a row as 16-bit samples and 10 as two packed groups, against 8 as
  // bytes.
  for (int32_t f : {QEL_FORMAT_BAYER16_RGGB, QEL_FORMAT_BAYER10_M8L2PACKED_RGGB}) {
    bytes->format = f;
    const Engine before = dst_;
    EXPECT_EQ(QEL_ERROR_PARAM, run(bytes.get(), {0, 0, 8, 4}, 1)) << nameOf(f);
    EXPECT_EQ(0, std::memcmp(&before, &dst_, sizeof before));
  }
}

TEST_F(BayerShrink, ForeignIdsAreRefusedAfterReinitialising) {
  // The 8-bit and packed members re-initialise the destination first.
  TestImage<Engine> src(8, 6, QEL_FORMAT_BAYER10_UNPACKED_RGGB);
  const RectInt32 r{0, 0, 8, 6};
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_ImageBayer8_toYUint8Shrink(&dst_, src.get(), &r, 2));
  // The destination has the new size, 8 / 2 by 6 / 2, although the call failed, so a caller cannot
  // count on its old contents after this error.
  EXPECT_EQ(4, dst_.width);
  EXPECT_EQ(3, dst_.height);
  EXPECT_EQ(QEL_FORMAT_UINT8, dst_.format);
  EXPECT_NE(nullptr, dst_.plane0);
  EXPECT_EQ(QEL_ERROR_PARAM,
            qel_kst_tak_ImageBayer10M8L2Packed_toYUint8Shrink(&dst_, src.get(), &r, 3));
  EXPECT_EQ(2, dst_.width);
  EXPECT_EQ(2, dst_.height);
}

TEST_F(BayerShrink, EmptyOutputsAndExhaustedHeapsGiveMalloc) {
  TestImage<Engine> src(8, 8, QEL_FORMAT_BAYER16_GBRG);
  // The rectangle is 2 wide and 6 high, so the output would be 2 / 3 = 0 by 6 / 3 = 2. An empty
  // output counts as a failed allocation, yet the computed size stays in the destination.
  EXPECT_EQ(QEL_ERROR_MALLOC, run(src.get(), {1, 1, 3, 7}, 3));
  EXPECT_EQ(0, dst_.width);
  EXPECT_EQ(2, dst_.height);
  EXPECT_EQ(nullptr, dst_.plane0);

  TestHeap<Engine> small(256);
  Engine dst{};
  qel_kst_tak_construct_Image(&dst, small.get());
  TestImage<Engine> big(64, 64, QEL_FORMAT_BAYER8_RGGB);
  const RectInt32 r{0, 0, 64, 64};
  // The output needs 64 * 64 = 4096 bytes from a heap of 256.
  EXPECT_EQ(QEL_ERROR_MALLOC, qel_kst_tak_Image_toYUint8Shrink(&dst, big.get(), &r, 1));
  EXPECT_EQ(nullptr, dst.plane0);

  // A destination without a heap cannot get a buffer.
  Engine orphan{};
  qel_kst_tak_construct_Image(&orphan, nullptr);
  // This is a parameter error and not an allocation error, unlike the exhausted heap above.
  EXPECT_EQ(QEL_ERROR_PARAM, qel_kst_tak_Image_toYUint8Shrink(&orphan, big.get(), &r, 2));
  EXPECT_EQ(nullptr, orphan.plane0);
}

TEST_F(BayerShrink, TheSameOutputSizeReusesTheBuffer) {
  std::mt19937 rng(65);
  TestImage<Engine> src(20, 20, QEL_FORMAT_BAYER10_M8L2PACKED_GBRG);
  src.randomize(rng);
  ASSERT_EQ(QEL_OK, run(src.get(), {0, 0, 20, 20}, 4));
  const uint8_t* buffer = dst_.plane0;
  // 15 by 15 at factor 3 gives 5 by 5, the same as 20 by 20 at factor 4.
  const RectInt32 r{1, 2, 16, 17};
  ASSERT_EQ(QEL_OK, run(src.get(), r, 3));
  EXPECT_EQ(buffer, dst_.plane0);
  // Comparing the pixels as well shows that the kept buffer was filled again and does not still
  // hold the first result.
  EXPECT_EQ(shrinkModel(src, QEL_FORMAT_BAYER10_M8L2PACKED_GBRG, r, 3), pixelsOf(dst_));
}

}  // namespace
