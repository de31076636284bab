// The pixel writers on synthetic MCUs: colour conversion, the 1/8 path, the
// four-byte block converters and their SSSE3 twins, clearing, clipping,
// Fast against the general writers, and the chroma placement of every YUV
// layout.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "JpegDecTestSupport.h"

namespace {

using jpeg_test::Planes;
using jpeg_test::planesOf;
using jpeg_test::TestEnvironment;

// Twelve sample blocks (4 Y, 4 Cb, 4 Cr) and the decoder's clamp table.
struct Mcu {
  alignas(16) uint8_t blocks[12][64];
  uint8_t* y[4];
  uint8_t* cb[4];
  uint8_t* cr[4];
  uint8_t range[1024];

  // The pointers go to this object's own blocks, so a copied Mcu would still point into the
  // original; it is passed by reference. The blocks start uninitialised, so flat() or random() has
  // to run before a writer reads them.
  Mcu() {
    for (int i = 0; i < 4; ++i) {
      y[i] = blocks[i];
      cb[i] = blocks[4 + i];
      cr[i] = blocks[8 + i];
    }
    // Three stretches: entries 0 to 511 hold 0, 512 to 767 hold 0 to 255, and the rest hold 255.
    // Since s() points at entry 512, a converted value can index it directly from -512 to 511:
    // s()[-2] is 0, s()[81] is 81 and s()[306] is 255.
    for (int i = 0; i < 1024; ++i)
      range[i] = static_cast<uint8_t>(i < 512 ? 0 : i > 767 ? 255 : i - 512);
  }
  // With every block of a component constant, the expected pixel does not depend on which block or
  // sample a writer picks.
  void flat(uint8_t luma, uint8_t u, uint8_t v) {
    for (int i = 0; i < 4; ++i) {
      std::memset(y[i], luma, 64);
      std::memset(cb[i], u, 64);
      std::memset(cr[i], v, 64);
    }
  }
  // The same seed gives the same samples on every run, so a failure that prints its seed or
  // placement can be repeated.
  void random(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& b : blocks) {
      for (uint8_t& s : b) s = static_cast<uint8_t>(rng());
    }
  }
  const uint8_t* s() const { return range + 512; }
};

// An image of the writers' output on its own heap, pre-filled.
// Writer outputs, every byte set to 0xA5 first.
struct Output : jpeg_test::WriterOutput {
  Output(int32_t w, int32_t h, int32_t format, uint8_t fill = 0xA5)
      : WriterOutput(w, h, format, fill) {}
};

// Horizontal and vertical sampling factors of Y, Cb and Cr. An MCU covers 8 * hy by 8 * vy pixels
// at full size, so k420 is 16 x 16 and k411 is 32 x 8 with four luma blocks side by side.
struct Factors {
  int32_t hy, vy, hcb, vcb, hcr, vcr;
};
constexpr Factors k444{1, 1, 1, 1, 1, 1};
constexpr Factors k422{2, 1, 1, 1, 1, 1};
constexpr Factors k440{1, 2, 1, 1, 1, 1};
constexpr Factors k420{2, 2, 1, 1, 1, 1};
constexpr Factors k411{4, 1, 1, 1, 1, 1};

// The rectangle is in output pixels, after any reduction, with right and bottom exclusive. A shift
// of n stands for a scale of 1 / 2^n, so 3 selects the 1/8 path.
QelResult put(qel_JpegDecToImageFunc writer, Output& out, Mcu& m, RectInt32 rect, Factors f,
              int32_t shift = 0) {
  return writer(&out.image, m.y, m.cb, m.cr, &rect, f.hy, f.vy, f.hcb, f.vcb, f.hcr, f.vcr, shift,
                m.s());
}

struct RgbPixel {
  int r, g, b;
};

RgbPixel pixel(const Output& out, int32_t x, int32_t y) {
  const Planes p = planesOf(out.image);
  return {p.c[0].at(x, y), p.c[1].at(x, y), p.c[2].at(x, y)};
}

TEST(JpegDecWriter, ColourConversion) {
  // The expected values follow the usual JPEG conversion, clamped to a byte. For {76, 84, 255}:
  // red is 76 + 1.402 * 127 = 254, green is 76 + 0.344 * 44 - 0.714 * 127, which is just above 0,
  // and blue is 76 - 1.772 * 44 = -2, clamped to 0.
  struct Case {
    uint8_t y, cb, cr;
    RgbPixel rgb;
  };
  const Case cases[] = {
      {255, 128, 128, {255, 255, 255}},
      {0, 128, 128, {0, 0, 0}},
      {76, 84, 255, {254, 0, 0}},
      {128, 0, 255, {255, 81, 0}},
  };
  const qel_JpegDecToImageFunc writers[] = {
      qel_JpegDecImageFuncRgb888_toImageAll,   qel_JpegDecImageFuncRgb888_toImageFast,
      qel_JpegDecImageFuncUint8888_toImageAll, qel_JpegDecImageFuncRgb565_toImageFast,
      qel_JpegDecImageFuncRgb565_toImageAll,
  };
  const int32_t formats[] = {QEL_FORMAT_RGB888, QEL_FORMAT_RGB888, QEL_FORMAT_ARGB8888,
                             QEL_FORMAT_RGB565, QEL_FORMAT_RGB565};
  for (const Case& c : cases) {
    // The writers and formats arrays run in parallel, so a new writer needs its format at the same
    // index and a higher bound here.
    for (size_t w = 0; w < 5; ++w) {
      Mcu m;
      m.flat(c.y, c.cb, c.cr);
      Output out(8, 8, formats[w]);
      ASSERT_EQ(put(writers[w], out, m, {0, 0, 8, 8}, k444), QEL_OK);
      const RgbPixel p = pixel(out, 3, 5);
      // RGB565 keeps five bits of red and blue and six of green. The expected values have their
      // low bits cleared to match: white reads back as (248, 252, 248), and a green of 81 as 80.
      const int mask = formats[w] == QEL_FORMAT_RGB565 ? 0xF8 : 0xFF;
      const int gMask = formats[w] == QEL_FORMAT_RGB565 ? 0xFC : 0xFF;
      EXPECT_EQ(p.r, c.rgb.r & mask) << w;
      EXPECT_EQ(p.g, c.rgb.g & gMask) << w;
      EXPECT_EQ(p.b, c.rgb.b & mask) << w;
    }
  }
  // RGB565 is little-endian RRRRRGGG GGGBBBBB: (254, 0, 0) is 0xF800.
  Mcu m;
  m.flat(76, 84, 255);
  Output out(8, 8, QEL_FORMAT_RGB565);
  put(qel_JpegDecImageFuncRgb565_toImageFast, out, m, {0, 0, 8, 8}, k444);
  EXPECT_EQ(out.image.plane0[0], 0x00);
  EXPECT_EQ(out.image.plane0[1], 0xF8);
}

TEST(JpegDecWriter, EighthScaleTakesOnePixelPerLumaBlock) {
  Mcu m;
  m.flat(0, 128, 128);
  // Only the first sample of each luma block is set apart, as 10, 20, 30 and 40, so a writer that
  // reads another sample gives 0. Neutral chroma makes the pixels grey, and green alone then shows
  // the luma.
  for (int i = 0; i < 4; ++i) m.y[i][0] = static_cast<uint8_t>(10 * (i + 1));
  for (auto writer :
       {qel_JpegDecImageFuncRgb888_toImageAll, qel_JpegDecImageFuncRgb888_toImageFast}) {
    Output out(2, 2, QEL_FORMAT_RGB888, 0x77);
    // A 4:2:0 MCU at 1/8 is 2 x 2 pixels; here only its left column is inside.
    ASSERT_EQ(put(writer, out, m, {1, 0, 2, 2}, k420, 3), QEL_OK);
    // Luma blocks are in row order, so the left column comes from blocks 0 and 2, giving 10 and
    // 30. Blocks 1 and 3 fall at x = 2, past the right edge.
    EXPECT_EQ(pixel(out, 1, 0).g, 10);
    EXPECT_EQ(pixel(out, 1, 1).g, 30);
    EXPECT_EQ(pixel(out, 0, 0).g, 0x77);
  }
}

TEST(JpegDecWriter, FourByteBlockConvertersOnlyForWholeBlocks) {
  // Cb 255 makes the block converters' saturated blue term differ from the
  // scalar conversion: 100 + 127 against 255.
  struct Case {
    int32_t w, h, shift;
    RectInt32 rect;
    int blue;
  };
  const Case cases[] = {
      {16, 16, 0, {0, 0, 8, 8}, 227},  {16, 16, 0, {8, 8, 16, 16}, 227},
      {16, 15, 0, {0, 0, 8, 8}, 255},   // aligned height not a multiple of 8
      {12, 16, 0, {0, 0, 8, 8}, 255},   // aligned width not a multiple of 8
      {16, 16, 1, {0, 0, 4, 4}, 255},   // reduced
      {16, 16, 0, {-2, 0, 6, 8}, 255},  // clipped block
  };
  for (const Case& c : cases) {
    Mcu m;
    m.flat(100, 255, 128);
    Output out(c.w, c.h, QEL_FORMAT_BGRA8888);
    ASSERT_EQ(put(qel_JpegDecImageFuncUint8888_toImageFast, out, m, c.rect, k444, c.shift), QEL_OK);
    // A rectangle that starts left of the image is checked at its first visible pixel, column 0; a
    // negative column would address bytes before the row.
    const int32_t x = c.rect.left > 0 ? c.rect.left : 0;
    const uint8_t* p = out.image.plane0 + 4 * (c.rect.top * c.w + x);
    // In BGRA order byte 0 is blue and byte 3 is alpha. Blue tells which conversion ran, while
    // alpha has to be 255 on either road.
    EXPECT_EQ(p[0], c.blue) << c.w << "x" << c.h << " shift " << c.shift;
    EXPECT_EQ(p[3], 255);
  }
}

TEST(JpegDecWriter, Ssse3BlockConvertersMatchTheReference) {
  if (!qel::cpuHasSsse3()) GTEST_SKIP() << "no SSSE3 on this processor";
  const qel::JpegBlockChroma layouts[] = {qel::JpegBlockChroma::k444, qel::JpegBlockChroma::k422,
                                          qel::JpegBlockChroma::k420};
  const int32_t formats[] = {QEL_FORMAT_BGRA8888, QEL_FORMAT_RGBA8888, QEL_FORMAT_ARGB8888,
                             QEL_FORMAT_GBRA8888, QEL_FORMAT_ABRG8888};
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    for (qel::JpegBlockChroma layout : layouts) {
      for (int32_t format : formats) {
        Mcu m;
        m.random(seed);
        int32_t b = 0, g = 0, r = 0, a = 0;
        // Yields the byte position of each channel within a pixel of this format. The lookup
        // returns them in the order b, g, r, a, but the converters below take r, g, b, a.
        qel_ImageUint8888_getUint8888Index(&b, &g, &r, &a, format);
        Output scalar(24, 16, format), simd(24, 16, format);
        // Three neighbouring blocks fill the lower eight rows. The upper eight keep their fill,
        // and as whole buffers are compared, a SIMD store that strays there shows up as a
        // difference.
        for (int32_t x : {0, 8, 16}) {
          qel::jpegBlockConverterScalar(layout)(&scalar.image, m.y[0], m.cb[1], m.cr[2], x, 8, r, g,
                                                b, a);
          qel::jpegBlockConverterSsse3(layout)(&simd.image, m.y[0], m.cb[1], m.cr[2], x, 8, r, g, b,
                                               a);
        }
        ASSERT_EQ(scalar.bytes(), simd.bytes()) << seed << " " << format;
      }
    }
  }
}

TEST(JpegDecWriter, ClearFillsTheFormatsBlack) {
  // The bytes of one black pixel in memory order. Alpha is opaque wherever the format puts it, and
  // YUV black has chroma at 128, so clearing to zero throughout would not do. The vector's length
  // also serves as the bytes per pixel.
  struct Case {
    int32_t format;
    std::vector<uint8_t> pixel;
  };
  const Case cases[] = {
      {QEL_FORMAT_RGB888, {0, 0, 0}},         {QEL_FORMAT_RGB565, {0, 0}},
      {QEL_FORMAT_BGRA8888, {0, 0, 0, 255}},  {QEL_FORMAT_ARGB8888, {255, 0, 0, 0}},
      {QEL_FORMAT_YUV444_YUV, {0, 128, 128}},
  };
  const qel_JpegDecClearImageFunc clears[] = {
      qel_JpegDecImageFuncRgb888_clearImage, qel_JpegDecImageFuncRgb565_clearImage,
      qel_JpegDecImageFuncUint8888_clearImage, qel_JpegDecImageFuncUint8888_clearImage,
      qel_JpegDecImageFuncYuv444Yuv_clearImage};
  for (size_t i = 0; i < 5; ++i) {
    Output out(10, 6, cases[i].format, 0x5C);
    const RectInt32 rect{2, 1, 7, 4};
    ASSERT_EQ(clears[i](&out.image, &rect), QEL_OK);
    const size_t n = cases[i].pixel.size();
    for (int32_t y = 0; y < 6; ++y) {
      for (int32_t x = 0; x < 10; ++x) {
        // Right and bottom are exclusive, so {2, 1, 7, 4} clears 5 x 3 pixels. Every other pixel
        // must still hold the 0x5C fill, which catches a clear that runs one column or row too
        // far.
        const bool inside = x >= 2 && x < 7 && y >= 1 && y < 4;
        for (size_t k = 0; k < n; ++k) {
          EXPECT_EQ(out.image.plane0[(static_cast<size_t>(y) * 10 + x) * n + k],
                    inside ? cases[i].pixel[k] : 0x5C)
              << cases[i].format << " " << x << "," << y;
        }
      }
    }
  }
}

// The general and the Fast writer for one output format. Other tests pick entries of kFamilies by
// index, so reordering the table changes what they cover.
struct Family {
  int32_t format;
  qel_JpegDecToImageFunc all, fast;
};

const Family kFamilies[] = {
    {QEL_FORMAT_RGB565, qel_JpegDecImageFuncRgb565_toImageAll,
     qel_JpegDecImageFuncRgb565_toImageFast},
    {QEL_FORMAT_RGB888, qel_JpegDecImageFuncRgb888_toImageAll,
     qel_JpegDecImageFuncRgb888_toImageFast},
    {QEL_FORMAT_RGBA8888, qel_JpegDecImageFuncUint8888_toImageAll,
     qel_JpegDecImageFuncUint8888_toImageFast},
    {QEL_FORMAT_YUV422_UYVY, qel_JpegDecImageFuncYuv422Interleaved_toImageAll,
     qel_JpegDecImageFuncYuv422Interleaved_toImageFast},
    {QEL_FORMAT_YUV422_PLANAR, qel_JpegDecImageFuncYuv422Planar_toImageAll,
     qel_JpegDecImageFuncYuv422Planar_toImageFast},
    {QEL_FORMAT_YVU422_SEMIPLANAR, qel_JpegDecImageFuncYuv422Semiplanar_toImageAll,
     qel_JpegDecImageFuncYuv422Semiplanar_toImageFast},
    {QEL_FORMAT_YUV420_PLANAR, qel_JpegDecImageFuncYuv420Planar_toImageAll,
     qel_JpegDecImageFuncYuv420Planar_toImageFast},
    {QEL_FORMAT_YUV420_SEMIPLANAR, qel_JpegDecImageFuncYuv420Semiplanar_toImageAll,
     qel_JpegDecImageFuncYuv420Semiplanar_toImageFast},
    {QEL_FORMAT_YUV444_YUV, qel_JpegDecImageFuncYuv444Yuv_toImageAll,
     qel_JpegDecImageFuncYuv444Yuv_toImageFast},
};

TEST(JpegDecWriter, RectanglesOutsideTheImageWriteNothing) {
  for (const Family& f : kFamilies) {
    for (int32_t shift = 0; shift < 4; ++shift) {
      // Each rectangle below touches one edge of the 14 x 12 image without overlapping it: left
      // equals the width, top equals the height, or right or bottom is 0. An edge test that is off
      // by one would write a row or column.
      const int32_t s = 16 >> shift;  // a 4:2:0 MCU
      const RectInt32 outside[] = {
          {14, 0, 14 + s, s}, {0, 12, s, 12 + s}, {-s, 0, 0, s}, {0, -s, s, 0}};
      for (const RectInt32& r : outside) {
        Mcu m;
        m.random(7);
        Output all(14, 12, f.format), fast(14, 12, f.format);
        const std::vector<uint8_t> untouched = all.bytes();
        put(f.all, all, m, r, k420, shift);
        put(f.fast, fast, m, r, k420, shift);
        EXPECT_EQ(all.bytes(), untouched) << f.format;
        EXPECT_EQ(fast.bytes(), untouched) << f.format;
      }
    }
  }
}

// The MCUs of a picture's top-left corner at a few placements, some partly
// outside the image.
const RectInt32 kPlacements[] = {{0, 0, 16, 16}, {-3, -5, 13, 11}, {5, 2, 21, 18}, {-9, 4, 7, 20}};

TEST(JpegDecWriter, FastRgbWritersGiveTheGeneralWritersValues) {
  const Factors layouts[] = {k444, k422, k440, k420};
  // Entries 0 to 2 are the RGB families: RGB565, RGB888 and RGBA8888.
  for (int f = 0; f < 3; ++f) {
    const Family& family = kFamilies[f];
    for (const Factors& l : layouts) {
      for (int32_t shift = 0; shift < 4; ++shift) {
        for (const RectInt32& r : kPlacements) {
          Mcu m;
          m.random(static_cast<uint32_t>(100 * shift + l.hy * 10 + l.vy));
          // 13 x 11: no whole-block conversion for the four-byte orders.
          Output all(13, 11, family.format), fast(13, 11, family.format);
          // Only the left and top of a placement are used; the size comes from the layout.
          // Shifting rounds negative positions down: {-3, -5} with 4:2:0 at shift 1 gives {-2, -3,
          // 6, 5}, an 8 x 8 MCU cut at the left and top.
          const RectInt32 rect{r.left >> shift, r.top >> shift,
                               (r.left >> shift) + ((8 * l.hy) >> shift),
                               (r.top >> shift) + ((8 * l.vy) >> shift)};
          put(family.all, all, m, rect, l, shift);
          put(family.fast, fast, m, rect, l, shift);
          ASSERT_EQ(all.bytes(), fast.bytes())
              << family.format << " " << l.hy << "x" << l.vy << " shift " << shift << " at "
              << r.left << "," << r.top;
        }
      }
    }
  }
}

TEST(JpegDecWriter, FastYuvWritersMatchTheGeneralOnesWhereTheChromaGridsAgree) {
  struct Case {
    // An index into kFamilies, not a format constant.
    int32_t family;
    Factors layout;
  };
  // Each output's own chroma grid: 4:2:0 into 4:2:0, 4:2:2 into 4:2:2,
  // 4:4:4 into 4:4:4.
  const Case cases[] = {{6, k420}, {7, k420}, {3, k422}, {4, k422}, {5, k422}, {8, k444}};
  for (const Case& c : cases) {
    const Family& family = kFamilies[c.family];
    // Up to shift 2 an MCU is at least 2 x 2 pixels, so the placements below start on even columns
    // and rows, in line with the subsampled chroma. At shift 3 a 4:2:2 MCU would be 2 x 1 and
    // start on row 1.
    for (int32_t shift = 0; shift < 3; ++shift) {
      Mcu m;
      m.random(static_cast<uint32_t>(c.family + 17 * shift));
      Output all(32, 32, family.format), fast(32, 32, family.format);
      const int32_t w = (8 * c.layout.hy) >> shift, h = (8 * c.layout.vy) >> shift;
      // Places the MCU one whole MCU in from the left and top, so it lies inside the 32 x 32 image
      // without clipping, for instance {16, 16, 32, 32} for 4:2:0 at full size.
      put(family.all, all, m, {w, h, 2 * w, 2 * h}, c.layout, shift);
      put(family.fast, fast, m, {w, h, 2 * w, 2 * h}, c.layout, shift);
      EXPECT_EQ(all.bytes(), fast.bytes()) << family.format << " shift " << shift;
    }
  }
}

// Chroma samples that tell their position: Cb 16 v + u + 1, Cr 200 - that.
void positionedChroma(Mcu& m) {
  // This has to come first, as it sets all chroma blocks to 0. Only Cb block 0 and Cr block 0 then
  // get positions, with Cb from 1 to 120 and Cr from 80 to 199, so a 0 in the output means that a
  // wrong block was read.
  m.flat(50, 0, 0);
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      m.cb[0][8 * v + u] = static_cast<uint8_t>(16 * v + u + 1);
      m.cr[0][8 * v + u] = static_cast<uint8_t>(200 - (16 * v + u + 1));
    }
  }
}

// Has to stay in step with the formula in positionedChroma(). It returns int so that tests can add
// samples without wrapping: cbAt(3, 2) is 36, and the matching Cr is 164.
int cbAt(int u, int v) {
  return 16 * v + u + 1;
}

TEST(JpegDecWriter, Yuv420From420CopiesTheChromaGrid) {
  Mcu m;
  positionedChroma(m);
  Output out(16, 16, QEL_FORMAT_YUV420_SEMIPLANAR);
  put(qel_JpegDecImageFuncYuv420Semiplanar_toImageFast, out, m, {0, 0, 16, 16}, k420);
  const Planes p = planesOf(out.image);
  for (int j = 0; j < 8; ++j) {
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(p.c[1].at(k, j), cbAt(k, j));
      EXPECT_EQ(p.c[2].at(k, j), 200 - cbAt(k, j));
    }
  }
}

TEST(JpegDecWriter, Yuv420From444AveragesPairsOfTheUpperRow) {
  Mcu m;
  positionedChroma(m);
  Output out(8, 8, QEL_FORMAT_YUV420_PLANAR);
  put(qel_JpegDecImageFuncYuv420Planar_toImageFast, out, m, {0, 0, 8, 8}, k444);
  const Planes p = planesOf(out.image);
  for (int j = 0; j < 4; ++j) {
    for (int k = 0; k < 4; ++k) {
      // For k = 1, j = 1 the Cb samples 35 and 36 give 71 >> 1 = 35, and the Cr samples 165 and
      // 164 give 329 >> 1 = 164. Truncation makes Cb equal the left sample and Cr the right one,
      // so the two checks together rule out a writer that just takes one side.
      EXPECT_EQ(p.c[1].at(k, j), (cbAt(2 * k, 2 * j) + cbAt(2 * k + 1, 2 * j)) >> 1);
      EXPECT_EQ(p.c[2].at(k, j), (400 - cbAt(2 * k, 2 * j) - cbAt(2 * k + 1, 2 * j)) >> 1);
    }
  }
}

TEST(JpegDecWriter, Yuv420From422TakesTheUpperRowsChroma) {
  Mcu m;
  positionedChroma(m);
  Output out(16, 8, QEL_FORMAT_YUV420_PLANAR);
  put(qel_JpegDecImageFuncYuv420Planar_toImageFast, out, m, {0, 0, 16, 8}, k422);
  const Planes p = planesOf(out.image);
  for (int j = 0; j < 4; ++j) {
    // 4:2:2 has a chroma row for each pixel row and the output one for every two. Output row 1
    // takes source row 2, which starts with 33; row 3, starting with 49, is dropped.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(p.c[1].at(k, j), cbAt(k, 2 * j));
  }
}

TEST(JpegDecWriter, Yuv422From420SharesChromaRowsBetweenPairs) {
  Mcu m;
  positionedChroma(m);
  Output out(16, 16, QEL_FORMAT_YUV422_SEMIPLANAR);
  put(qel_JpegDecImageFuncYuv422Semiplanar_toImageFast, out, m, {0, 0, 16, 16}, k420);
  const Planes p = planesOf(out.image);
  for (int y = 0; y < 16; ++y) {
    // The 4:2:0 source has half as many chroma rows as the output, so each is used twice: output
    // rows 6 and 7 both take source row 3, starting with 49.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(p.c[1].at(k, y), cbAt(k, y / 2));
  }
}

TEST(JpegDecWriter, OddHeightInto420RepeatsTheLastRow) {
  Mcu m;
  m.random(3);
  Output out(16, 15, QEL_FORMAT_YUV420_SEMIPLANAR);
  // Row 15 lies below the picture but inside the buffer; the checks on it below rely on this
  // padding row being there.
  ASSERT_EQ(out.image.alignedHeight, 16);
  put(qel_JpegDecImageFuncYuv420Semiplanar_toImageFast, out, m, {0, 0, 16, 15}, k420);
  const Planes p = planesOf(out.image);
  for (int x = 0; x < 16; ++x) {
    // Row 14 is row 6 of the lower luma blocks, block 2 for x below 8 and block 3 from there on.
    // Row 15 must repeat it and not take row 7 of those blocks, though the MCU holds samples
    // there.
    EXPECT_EQ(p.c[0].at(x, 14), m.y[2 + x / 8][8 * 6 + x % 8]);
    EXPECT_EQ(p.c[0].at(x, 15), p.c[0].at(x, 14));
  }
}

TEST(JpegDecWriter, Clear420PlanarWritesEachChromaRowOnce) {
  Output out(16, 4, QEL_FORMAT_YUV420_PLANAR, 0x11);
  // Two luma rows share one chroma row. The clear must therefore stop after chroma row 0; stepping
  // chroma once per luma row would also overwrite row 1, which is checked for the 0x11 fill.
  const RectInt32 rect{0, 0, 16, 2};
  qel_JpegDecImageFuncYuv420Planar_clearImage(&out.image, &rect);
  const Planes p = planesOf(out.image);
  for (int x = 0; x < 16; ++x) {
    EXPECT_EQ(p.c[0].at(x, 0), 0);
    EXPECT_EQ(p.c[0].at(x, 1), 0);
    EXPECT_EQ(p.c[0].at(x, 2), 0x11);
  }
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(p.c[1].at(k, 0), 128);
    EXPECT_EQ(p.c[2].at(k, 0), 128);
    EXPECT_EQ(p.c[1].at(k, 1), 0x11);
  }
}

TEST(JpegDecWriter, EighthScale444Into420PlanarSplitsThePairs) {
  // Four MCUs of one pixel each; even pixels carry Cb into U, odd ones Cr
  // into V, and only even rows write chroma.
  Output out(2, 2, QEL_FORMAT_YUV420_PLANAR, 0x11);
  for (int i = 0; i < 4; ++i) {
    Mcu m;
    m.flat(static_cast<uint8_t>(10 + i), static_cast<uint8_t>(20 + i),
           static_cast<uint8_t>(30 + i));
    put(qel_JpegDecImageFuncYuv420Planar_toImageFast, out, m, {i % 2, i / 2, i % 2 + 1, i / 2 + 1},
        k444, 3);
  }
  const Planes p = planesOf(out.image);
  EXPECT_EQ(p.c[0].at(0, 0), 10);
  EXPECT_EQ(p.c[0].at(1, 1), 13);
  // Pixels 2 and 3 are on the odd row. Had they written chroma, U would be 22 and V 33 here.
  EXPECT_EQ(p.c[1].at(0, 0), 20);  // Cb of pixel 0
  EXPECT_EQ(p.c[2].at(0, 0), 31);  // Cr of pixel 1
}

TEST(JpegDecWriter, GeneralSemiplanarKeepsEachPixelsOwnSample) {
  // 4:1:1 into 4:2:0 semi-planar: byte x of a chroma row takes pixel x's
  // own Cb (even x) or Cr (odd x), and the odd row's write is what stays.
  Mcu m;
  positionedChroma(m);
  Output out(32, 8, QEL_FORMAT_YUV420_SEMIPLANAR);
  put(qel_JpegDecImageFuncYuv420Semiplanar_toImageAll, out, m, {0, 0, 32, 8}, k411);
  const Planes p = planesOf(out.image);
  for (int j = 0; j < 4; ++j) {
    for (int k = 0; k < 16; ++k) {
      // One 4:1:1 chroma sample spans four pixels. For k = 3, j = 1, pixels 6 and 7 both fall in
      // sample 1, and row 3 is the later of the two rows, so Cb is 50 and Cr 150.
      EXPECT_EQ(p.c[1].at(k, j), cbAt((2 * k) / 4, 2 * j + 1));
      EXPECT_EQ(p.c[2].at(k, j), 200 - cbAt((2 * k + 1) / 4, 2 * j + 1));
    }
  }
}

TEST(JpegDecWriter, GeneralPlanarWritersFillChromaFromSinglePixelRuns) {
  // At 1/8 every luma block of a 4:1:1 MCU is a run of one pixel; each
  // run that starts a pair writes that pair's chroma.
  const Family planar[] = {kFamilies[4], kFamilies[6]};
  for (const Family& f : planar) {
    Mcu m;
    m.flat(90, 60, 70);
    Output out(4, 2, f.format, 0x11);
    // The MCU is 4 x 1 pixels here, one per luma block. The runs at x = 0 and x = 2 start pairs
    // and must fill chroma samples 0 and 1; a writer that handled only runs of two or more would
    // leave 0x11.
    put(f.all, out, m, {0, 0, 4, 1}, k411, 3);
    const Planes p = planesOf(out.image);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(p.c[0].at(2 * k, 0), 90);
      EXPECT_EQ(p.c[1].at(k, 0), 60) << f.format;
      EXPECT_EQ(p.c[2].at(k, 0), 70) << f.format;
    }
  }
}

TEST(JpegDecWriter, InterleavedOrders) {
  Mcu m;
  m.flat(0, 30, 40);
  // Only the first two luma samples differ from the flat block, so the four bytes of the first
  // pixel pair are all distinct and show the order. Constant chroma gives 30 and 40 whether a
  // writer averages the pair or takes one sample.
  m.y[0][0] = 10;
  m.y[0][1] = 20;
  struct Case {
    int32_t format;
    uint8_t bytes[4];
  };
  const Case cases[] = {{QEL_FORMAT_YUV422_YUYV, {10, 30, 20, 40}},
                        {QEL_FORMAT_YUV422_UYVY, {30, 10, 40, 20}},
                        {QEL_FORMAT_YUV422_YVYU, {10, 40, 20, 30}}};
  for (const Case& c : cases) {
    for (auto writer : {qel_JpegDecImageFuncYuv422Interleaved_toImageAll,
                        qel_JpegDecImageFuncYuv422Interleaved_toImageFast}) {
      Output out(8, 8, c.format);
      put(writer, out, m, {0, 0, 8, 8}, k444);
      // Vectors compare the four bytes by value and print them on failure, where bare arrays would
      // compare as pointers.
      EXPECT_EQ(std::vector<uint8_t>(out.image.plane0, out.image.plane0 + 4),
                std::vector<uint8_t>(c.bytes, c.bytes + 4))
          << c.format;
    }
  }
}

}  // namespace
