// Encoder pixel readers: colour conversion values, and every reader against
// a model that states for each block sample which image sample it must hold
// (and which samples must stay untouched), over random pictures, MCU shapes,
// edge positions and read limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "JpegEncTestSupport.h"
#include "jpeg/JpegEncReader.h"
#include "runtime/KernelChoice.h"

namespace {

using jpeg_enc_test::CallerImage;
using jpeg_enc_test::formatName;
using jpeg_enc_test::isYuv420;
using jpeg_enc_test::isYuv42x;
using jpeg_enc_test::Picture;

constexpr uint8_t kSentinel = 0xA5;

struct Blocks {
  alignas(16) uint8_t luma[4][64];
  alignas(16) uint8_t cb[64];
  alignas(16) uint8_t cr[64];
  uint8_t* lumaPtr[4] = {luma[0], luma[1], luma[2], luma[3]};

  Blocks() {
    std::memset(luma, kSentinel, sizeof luma);
    std::memset(cb, kSentinel, sizeof cb);
    std::memset(cr, kSentinel, sizeof cr);
  }
  void read(const qel_Image* image, int32_t limitX, int32_t limitY, int32_t x, int32_t y,
            int32_t bh, int32_t bv) {
    const qel_JpegEncReaderFunc reader = qel::jpegEncReaderFor(image->format);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader(lumaPtr, cb, cr, image, limitX, limitY, x, y, bh, bv), QEL_OK);
  }
};

Picture rgbPicture(int32_t w, int32_t h, const std::vector<uint8_t>& rgb) {
  return jpeg_enc_test::pictureFor(QEL_FORMAT_RGB888, w, h, rgb);
}

TEST(JpegEncReaderTest, RgbPixelsConvertToFullRangeYcc) {
  struct Case {
    uint8_t r, g, b;
    int y, cb, cr;
  };
  const Case cases[] = {{255, 255, 255, 255, 128, 128},
                        {255, 0, 0, 76, 84, 255},
                        {0, 0, 255, 29, 255, 107},
                        {0, 0, 0, 0, 128, 128}};
  for (const Case& c : cases) {
    // A 1 x 1 picture takes the single-pixel path.
    const Picture p = rgbPicture(1, 1, {c.r, c.g, c.b});
    CallerImage image(QEL_FORMAT_RGB888, p);
    Blocks b;
    b.read(image.image(), 1, 1, 0, 0, 1, 1);
    EXPECT_EQ(b.luma[0][0], c.y);
    EXPECT_EQ(b.cb[0], c.cb);
    EXPECT_EQ(b.cr[0], c.cr);
  }
}

TEST(JpegEncReaderTest, Rgb565WidensWithHalfAStep) {
  Picture p = rgbPicture(1, 1, {255, 255, 255});
  CallerImage image(QEL_FORMAT_RGB565, p);  // 0xFFFF: (252, 254, 252)
  Blocks b;
  b.read(image.image(), 1, 1, 0, 0, 1, 1);
  EXPECT_EQ(b.luma[0][0], 253);
}

TEST(JpegEncReaderTest, OneBlockMcuGivesEveryPixelItsOwnChroma) {
  std::mt19937 rng(3);
  std::vector<uint8_t> rgb(8 * 8 * 3);
  for (uint8_t& v : rgb) v = static_cast<uint8_t>(rng());
  for (int32_t w : {8, 7}) {
    const Picture p = rgbPicture(8, 8, rgb);
    CallerImage image(QEL_FORMAT_RGB888, p);
    Blocks b;
    b.read(image.image(), w, 8, 0, 0, 1, 1);
    int groupsAllEqual = 0;
    for (int gy = 0; gy < 8; gy += 2) {
      for (int gx = 0; gx + 1 < w; gx += 2) {
        const uint8_t c = b.cb[8 * gy + gx];
        groupsAllEqual += c == b.cb[8 * gy + gx + 1] && c == b.cb[8 * (gy + 1) + gx] &&
                          c == b.cb[8 * (gy + 1) + gx + 1];
      }
    }
    // Random colours: in the single-pixel path hardly any group repeats.  A
    // one-block MCU has a chroma position per pixel, so even blocks take
    // that path too (2 x 2 groups would blur its chroma to 4:2:0).
    EXPECT_LT(groupsAllEqual, 3) << "width " << w;
  }
}

// ---- The model --------------------------------------------------------------

struct Expected {
  int value[64];
  bool defined[64];   // must hold value
  bool extended[64];  // may be written (the 4:2:x readers' extra row and pair sample)
  Expected() {
    for (int i = 0; i < 64; ++i) value[i] = -1, defined[i] = extended[i] = false;
  }
};

struct Model {
  Expected luma[4], cb, cr;
};

struct Rgb {
  int r, g, b;
};

Rgb pixelRgb(int32_t format, const Picture& p, int32_t c, int32_t r) {
  const int i = r * p.width + c;
  if (format == QEL_FORMAT_RGB565) {
    // The 5- and 6-bit fields as stored, widened with half a step.
    return {((p.r[i] >> 3) << 3) + 4, ((p.g[i] >> 2) << 2) + 2, ((p.b[i] >> 3) << 3) + 4};
  }
  return {p.r[i], p.g[i], p.b[i]};
}

int lumaOf(const Rgb& p) {
  return (9798 * p.r + 19235 * p.g + 3735 * p.b) >> 15;
}
int cbOf(const Rgb& p) {
  return ((-5538 * p.r - 10846 * p.g + 16384 * p.b) >> 15) + 128;
}
int crOf(const Rgb& p) {
  return ((16384 * p.r - 13730 * p.g - 2654 * p.b) >> 15) + 128;
}

bool semiOrInterleaved(int32_t f) {
  return isYuv42x(f) && f != QEL_FORMAT_YUV422_PLANAR && f != QEL_FORMAT_YUV420_PLANAR;
}

// What the readers must leave in the blocks for an MCU at (x, y), x and y
// even: for each block sample the image sample it stands for.
Model model(int32_t format, const Picture& p, int32_t alignedWidth, int32_t limitX, int32_t limitY,
            int32_t x, int32_t y, int32_t bh, int32_t bv) {
  Model m;
  const int32_t sh = bh - 1, sv = bv - 1;
  const bool yuv42x = isYuv42x(format), rgb = jpeg_enc_test::isRgbFormat(format);
  struct Span {
    bool any = false;
    int32_t c0 = 0, n = 0, r0 = 0, r1 = 0, nExt = 0, rowsExt = 0;
    int32_t nChromaExt = 0;  // a chroma sample covers a pixel pair, written whole
  } span[4];
  for (int32_t by = 0; by < bv; ++by) {
    for (int32_t bx = 0; bx < bh; ++bx) {
      Span& s = span[2 * by + bx];
      s.c0 = x + 8 * bx;
      s.r0 = y + 8 * by;
      s.n = std::min(s.c0 + 8, limitX) - s.c0;
      s.r1 = std::min(s.r0 + 8, limitY);
      s.any = s.c0 < p.width && s.r0 < p.height && s.n > 0 && s.r1 > s.r0;
      if (!s.any) continue;
      const int32_t rows = s.r1 - s.r0;
      s.rowsExt = rows + (yuv42x && (rows & 1) ? 1 : 0);
      s.nExt = s.n + (semiOrInterleaved(format) && (s.n & 1) && s.c0 + s.n < alignedWidth ? 1 : 0);
      s.nChromaExt = s.n + (yuv42x && (s.n & 1) ? 1 : 0);
      Expected& e = m.luma[2 * by + bx];
      for (int32_t j = 0; j < s.rowsExt; ++j) {
        for (int32_t i = 0; i < s.nExt; ++i) {
          const int k = 8 * j + i;
          if (i >= s.n || j >= rows) {
            e.extended[k] = true;
            continue;
          }
          e.defined[k] = true;
          const int32_t c = s.c0 + i, r = s.r0 + j;
          e.value[k] = rgb ? lumaOf(pixelRgb(format, p, c, r)) : p.y[r * p.width + c];
        }
      }
    }
  }
  for (int32_t cr = 0; cr < 8; ++cr) {
    for (int32_t cc = 0; cc < 8; ++cc) {
      // The chroma sample's first pixel, MCU-relative, and its block.
      const int32_t px = cc << sh, py = cr << sv;
      const int32_t bx = px / 8, by = py / 8, i = px % 8, j = py % 8;
      const Span& s = span[2 * by + bx];
      if (!s.any) continue;
      const int32_t rows = s.r1 - s.r0;
      const int k = 8 * cr + cc;
      if (i >= s.nChromaExt || j >= s.rowsExt) continue;
      if (i >= s.n || j >= rows) {
        m.cb.extended[k] = m.cr.extended[k] = true;
        continue;
      }
      m.cb.defined[k] = m.cr.defined[k] = true;
      int u, v;
      if (yuv42x) {
        const int32_t a = y + py;  // image row of the first pixel
        int32_t pixelRow = a;
        if (sv == 1) pixelRow = std::min(a + 1, s.r1 - 1);  // the lower row of the pair
        int32_t chromaRow = pixelRow;
        if (isYuv420(format))
          chromaRow = (format == QEL_FORMAT_YUV420_PLANAR && sv == 1) ? a / 2 : pixelRow / 2;
        const int32_t chromaCol = (x + px) / 2;
        u = p.u[chromaRow * p.cw + chromaCol];
        v = p.v[chromaRow * p.cw + chromaCol];
      } else {
        // One-block MCUs have a chroma position per pixel and never group.
        const bool pairs = (sh != 0 || sv != 0) && (s.n & 1) == 0 && (rows & 1) == 0;
        if (pairs) {
          // The 2 x 2 group of the pixel, averaged.
          const int32_t gi = i & ~1, gj = j & ~1;
          int su = 0, sv2 = 0;
          Rgb sum{0, 0, 0};
          for (int dj = 0; dj < 2; ++dj) {
            for (int di = 0; di < 2; ++di) {
              const int32_t c = s.c0 + gi + di, r = s.r0 + gj + dj;
              if (rgb) {
                const Rgb q = pixelRgb(format, p, c, r);
                sum.r += q.r, sum.g += q.g, sum.b += q.b;
              } else {
                su += p.u[r * p.cw + c];
                sv2 += p.v[r * p.cw + c];
              }
            }
          }
          if (rgb) {
            const Rgb mean{(sum.r + 2) >> 2, (sum.g + 2) >> 2, (sum.b + 2) >> 2};
            u = cbOf(mean), v = crOf(mean);
          } else {
            u = su >> 2, v = sv2 >> 2;
          }
        } else {
          // The last pixel (in row order) of those sharing the sample.
          const int32_t li = std::min(i + (1 << sh) - 1, s.n - 1);
          const int32_t lj = std::min(j + (1 << sv) - 1, rows - 1);
          const int32_t c = s.c0 + li, r = s.r0 + lj;
          if (rgb) {
            const Rgb q = pixelRgb(format, p, c, r);
            u = cbOf(q), v = crOf(q);
          } else {
            u = p.u[r * p.cw + c], v = p.v[r * p.cw + c];
          }
        }
      }
      m.cb.value[k] = u;
      m.cr.value[k] = v;
    }
  }
  return m;
}

void expectBlock(const uint8_t* got, const Expected& e, const char* what,
                 const std::string& where) {
  for (int k = 0; k < 64; ++k) {
    if (e.defined[k]) {
      ASSERT_EQ(got[k], e.value[k]) << what << " sample " << k << where;
    } else if (!e.extended[k]) {
      ASSERT_EQ(got[k], kSentinel) << what << " sample " << k << " was written" << where;
    }
  }
}

Picture randomPicture(int32_t format, int32_t w, int32_t h, std::mt19937& rng) {
  Picture p;
  p.width = w;
  p.height = h;
  auto fill = [&](std::vector<uint8_t>& v, size_t n) {
    v.resize(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  };
  if (jpeg_enc_test::isRgbFormat(format)) {
    fill(p.r, static_cast<size_t>(w * h));
    fill(p.g, static_cast<size_t>(w * h));
    fill(p.b, static_cast<size_t>(w * h));
  } else {
    jpeg_enc_test::chromaSize(format, w, h, &p.cw, &p.ch);
    fill(p.y, static_cast<size_t>(w * h));
    fill(p.u, static_cast<size_t>(p.cw * p.ch));
    fill(p.v, static_cast<size_t>(p.cw * p.ch));
  }
  return p;
}

TEST(JpegEncReaderTest, EveryReaderMatchesTheModel) {
  std::mt19937 rng(11);
  for (int32_t format : jpeg_enc_test::readableFormats()) {
    for (int trial = 0; trial < 60; ++trial) {
      const int32_t w = 1 + static_cast<int32_t>(rng() % 40);
      const int32_t h = 1 + static_cast<int32_t>(rng() % 40);
      const Picture p = randomPicture(format, w, h, rng);
      CallerImage image(format, p);
      for (int32_t shape = 0; shape < 4; ++shape) {
        const int32_t bh = 1 + (shape & 1), bv = 1 + (shape >> 1);
        // MCU positions on the grid, including the last partial ones and
        // one beyond the picture; sometimes an encoded area smaller than
        // the image.
        const int32_t mx = 8 * bh * static_cast<int32_t>(rng() % ((w + 8 * bh) / (8 * bh) + 1));
        const int32_t my = 8 * bv * static_cast<int32_t>(rng() % ((h + 8 * bv) / (8 * bv) + 1));
        int32_t limitX = w, limitY = h;
        if (rng() % 3 == 0) limitX = std::max(0, w - static_cast<int32_t>(rng() % 9));
        if (rng() % 3 == 0) limitY = std::max(0, h - static_cast<int32_t>(rng() % 9));
        Blocks b;
        b.read(image.image(), limitX, limitY, mx, my, bh, bv);
        const Model m =
            model(format, p, image.image()->alignedWidth, limitX, limitY, mx, my, bh, bv);
        const std::string where = " of " + formatName(format) + " " + std::to_string(w) + "x" +
                                  std::to_string(h) + " MCU " + std::to_string(8 * bh) + "x" +
                                  std::to_string(8 * bv) + " at " + std::to_string(mx) + "," +
                                  std::to_string(my) + " limits " + std::to_string(limitX) + "," +
                                  std::to_string(limitY);
        for (int blk = 0; blk < 4; ++blk) expectBlock(b.luma[blk], m.luma[blk], "luma", where);
        expectBlock(b.cb, m.cb, "cb", where);
        expectBlock(b.cr, m.cr, "cr", where);
      }
    }
  }
}

// The chroma split of whole semi-planar 4:2:0 MCUs, in its SSE2 form and in
// the portable loop (reference kernels forced), against the model: UV and
// VU order, every whole MCU of a picture wider than its MCU grid, and the
// split itself at every alignment of its rows.
TEST(JpegEncReaderTest, WholeSemiplanarMcusMatchTheModelInBothKernels) {
  std::mt19937 rng(5);
  for (const int32_t format : {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YVU420_SEMIPLANAR}) {
    const Picture p = randomPicture(format, 54, 36, rng);
    CallerImage image(format, p);
    for (const bool forced : {false, true}) {
      for (int32_t my = 0; my + 16 <= 36; my += 16) {
        for (int32_t mx = 0; mx + 16 <= 54; mx += 16) {
          qel::forceReferenceKernels(forced);
          Blocks b;
          b.read(image.image(), 54, 36, mx, my, 2, 2);
          qel::forceReferenceKernels(false);
          const Model m = model(format, p, image.image()->alignedWidth, 54, 36, mx, my, 2, 2);
          const std::string where = formatName(format) + (forced ? " portable" : " sse2") + " at " +
                                    std::to_string(mx) + "," + std::to_string(my);
          for (int blk = 0; blk < 4; ++blk) expectBlock(b.luma[blk], m.luma[blk], "luma", where);
          expectBlock(b.cb, m.cb, "cb", where);
          expectBlock(b.cr, m.cr, "cr", where);
        }
      }
    }
  }
  std::vector<uint8_t> rows(16 + 8 * 37);
  for (uint8_t& v : rows) v = static_cast<uint8_t>(rng());
  for (int32_t offset = 0; offset < 16; ++offset) {
    alignas(16) uint8_t a1[64], a2[64], b1[64], b2[64];
    qel::jpegSplitPairs8x8(rows.data() + offset, 37, a1, a2);
    qel::jpegSplitPairs8x8Sse2(rows.data() + offset, 37, b1, b2);
    EXPECT_EQ(std::memcmp(a1, b1, 64), 0) << offset;
    EXPECT_EQ(std::memcmp(a2, b2, 64), 0) << offset;
  }
}

TEST(JpegEncReaderTest, ChromaGridExamples) {
  // 4:2:2 with 16 x 16 MCUs: each chroma row takes the lower of its two
  // source rows.
  Picture p;
  p.width = p.height = 16;
  jpeg_enc_test::chromaSize(QEL_FORMAT_YUV422_PLANAR, 16, 16, &p.cw, &p.ch);
  p.y.assign(256, 0);
  for (int32_t r = 0; r < p.ch; ++r)
    for (int32_t c = 0; c < p.cw; ++c) {
      p.u.push_back(static_cast<uint8_t>(r));
      p.v.push_back(static_cast<uint8_t>(100 + c));
    }
  {
    CallerImage image(QEL_FORMAT_YUV422_PLANAR, p);
    Blocks b;
    b.read(image.image(), 16, 16, 0, 0, 2, 2);
    for (int cr = 0; cr < 8; ++cr) EXPECT_EQ(b.cb[8 * cr], 2 * cr + 1);
  }
  // 4:2:0 with 8 x 8 MCUs: each source chroma sample fills a 2 x 2 square.
  Picture q;
  q.width = q.height = 8;
  jpeg_enc_test::chromaSize(QEL_FORMAT_YUV420_SEMIPLANAR, 8, 8, &q.cw, &q.ch);
  q.y.assign(64, 0);
  for (int32_t i = 0; i < q.cw * q.ch; ++i) {
    q.u.push_back(static_cast<uint8_t>(i));
    q.v.push_back(static_cast<uint8_t>(200 - i));
  }
  CallerImage image(QEL_FORMAT_YUV420_SEMIPLANAR, q);
  Blocks b;
  b.read(image.image(), 8, 8, 0, 0, 1, 1);
  for (int cr = 0; cr < 8; ++cr)
    for (int cc = 0; cc < 8; ++cc) EXPECT_EQ(b.cb[8 * cr + cc], (cr / 2) * 4 + cc / 2);
}

TEST(JpegEncReaderTest, FormatsWithoutReader) {
  for (int32_t f :
       std::vector<int32_t>{QEL_FORMAT_BGR888, QEL_FORMAT_YUV444_YVU, QEL_FORMAT_YUV444_PLANAR,
                            QEL_FORMAT_UINT8, QEL_FORMAT_NONE, -1})
    EXPECT_EQ(qel::jpegEncReaderFor(f), nullptr) << f;
  for (int32_t f : jpeg_enc_test::readableFormats()) EXPECT_NE(qel::jpegEncReaderFor(f), nullptr);
}

}  // namespace
