// Skin colour map: the colour rule's cases, every format's classification
// against a naive reference (small cells included, on exactly sized planes),
// counting, block clearing against a brute-force map, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "DetectCoreTestSupport.h"
#include "face/detect/FaceFinderCmap.h"

namespace {

using detecttest::PlaneImage;
using detecttest::TestHeap;

// Components are int32_t because referenceYuv does not clamp: y = 255, u = 128, v = 255 gives r =
// 433.
struct Rgb {
  int32_t r, g, b;
};

bool referenceRule(Rgb c) {
  // Red wins ties for the maximum, so greys take the first branch. There a colour passes if its
  // spread d is at most about a tenth of the maximum, or if its hue lies between -30 and 60
  // degrees. The hue test is multiplied through by d, which avoids a division by zero when d = 0.
  const int32_t mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b}), d = mx - mn;
  if (c.r == mx) {
    return d <= (mx * 3277) >> 15 || (-30 * d <= 60 * (c.g - c.b) && 60 * (c.g - c.b) <= 60 * d);
  }
  return mn > 250 || mx < 10;
}

Rgb referenceYuv(int32_t y, int32_t u, int32_t v) {
  // Fixed point with 15 fraction bits. The constants cancel a chroma of 128, so u = v = 128 gives
  // r = g = b = y. Results may be negative or above 255 and go to the rule that way.
  return {(32768 * y + 45941 * v - 5880414) >> 15,
          (32768 * y - 23396 * v - 11272 * u + 4437574) >> 15,
          (32768 * y + 58065 * u - 7432307) >> 15};
}

// Plane reads with positions clamped into the plane.
struct Reader {
  PlaneImage& img;
  int32_t w, h;
  // Only the row is clamped here. The caller clamps the column first, because bytes per pixel or
  // pair differ by format; rows is passed in since chroma planes can be shorter than the image.
  uint8_t at(int32_t plane, int32_t byteX, int32_t row, int32_t rows) const {
    const qel_kst_tak_Image& im = *img.get();
    const int32_t pitch = plane == 0 ? im.pitch0 : plane == 1 ? im.pitch1 : im.pitch2;
    return img.plane(plane).at(size_t(std::min(row, rows - 1)) * pitch + byteX);
  }
};

// The classification of the cell at image pixel (x, y).
bool referenceFlag(PlaneImage& img, int32_t format, int32_t x, int32_t y) {
  // The cell size is not a parameter: the samples sit at fixed offsets from the cell's first
  // pixel, so with small cells they reach into neighbouring cells, and at the right and bottom
  // edges they are clamped.
  const qel_kst_tak_Image& im = *img.get();
  const int32_t w = im.width, h = im.height;
  const Reader rd{img, w, h};
  const auto px = [&](int32_t xx) { return std::min(xx, w - 1); };
  // An odd width still has a last, half-used pair: w = 37 gives 19 pairs, so pr stops at 18.
  const int32_t pairs = (w + 1) / 2;
  const auto pr = [&](int32_t k) { return std::min(k, pairs - 1); };
  if (format == 0 || format == 1 || (format >= 3 && format <= 14)) {
    int32_t r = 0, g = 0, b = 0;
    // RGB formats average two pixels, one above the other, before the rule is applied.
    for (int32_t dy = 0; dy < 2; ++dy) {
      if (format == 0) {
        const int32_t p = rd.at(0, 2 * px(x), y + dy, h) | rd.at(0, 2 * px(x) + 1, y + dy, h) << 8;
        // Each field moves to the top of its byte and the low bits stay 0, so full red reads as
        // 248 and full green as 252.
        r += (p & 0xF800) >> 8, g += (p & 0x07E0) >> 3, b += (p & 0x1F) * 8;
      } else {
        const int32_t bytes = format == 1 ? 3 : 4;
        // RGB888 bytes R, G, B; RGBA8888 (8) R, G, B, A; ARGB8888 (14) A, R, G, B; BGRA8888 (3).
        int32_t ri = 0, gi = 1, bi = 2;
        if (format == 14) ri = 1, gi = 2, bi = 3;
        if (format == 3) ri = 2, gi = 1, bi = 0;
        r += rd.at(0, bytes * px(x) + ri, y + dy, h);
        g += rd.at(0, bytes * px(x) + gi, y + dy, h);
        b += rd.at(0, bytes * px(x) + bi, y + dy, h);
      }
    }
    return referenceRule({r >> 1, g >> 1, b >> 1});
  }
  if (format >= 23 && format <= 28) {
    const bool half = format == 25 || format == 26 || format == 28;
    // Halved chroma rows round up: 29 image rows have 15 chroma rows, and clamping against h
    // instead would index past them.
    const int32_t crows = half ? (h + 1) / 2 : h;
    // Luma comes from two diagonal pixels, and the loop below takes chroma from two diagonal
    // pairs. At x = 5 these are pixels 5 and 6 but pairs 2 and 3.
    const int32_t yy = (rd.at(0, px(x), y, h) + rd.at(0, px(x + 1), y + 1, h)) >> 1;
    const int32_t cy = half ? y / 2 : y;
    int32_t u = 0, v = 0;
    for (int32_t k = 0; k < 2; ++k) {
      const int32_t c = pr(x / 2 + k), row = cy + k;
      if (format == 23 || format == 25) {
        u += rd.at(1, c, row, crows), v += rd.at(2, c, row, crows);
      } else {
        const bool vFirst = format == 27 || format == 28;
        u += rd.at(1, 2 * c + (vFirst ? 1 : 0), row, crows);
        v += rd.at(1, 2 * c + (vFirst ? 0 : 1), row, crows);
      }
    }
    return referenceRule(referenceYuv(yy, u >> 1, v >> 1));
  }
  if (format >= 15 && format <= 22) {
    // YUYV (15): Y0 U Y1 V; UYVY (20): U Y0 V Y1.
    const int32_t y0 = format == 15 ? 0 : 1, y1 = format == 15 ? 2 : 3;
    const int32_t ui = format == 15 ? 1 : 0, vi = format == 15 ? 3 : 2;
    const int32_t p = x / 2;
    // Four samples on four successive rows, zigzagging over two pairs: x = 6 reads pixels 6, 9, 7
    // and 8. An odd x starts from the same pair as the even x before it.
    const int32_t tapPair[4] = {p, p + 1, p, p + 1};
    const int32_t tapLuma[4] = {y0, y1, y1, y0};
    int32_t yy = 0, u = 0, v = 0;
    for (int32_t k = 0; k < 4; ++k) {
      // The pair is clamped, not the pixel, so at an odd width the second luma of the last pair is
      // read as stored.
      const int32_t base = 4 * pr(tapPair[k]);
      yy += rd.at(0, base + tapLuma[k], y + k, h);
      u += rd.at(0, base + ui, y + k, h);
      v += rd.at(0, base + vi, y + k, h);
    }
    return referenceRule(referenceYuv(yy >> 2, u >> 2, v >> 2));
  }
  // 4:4:4: YUV (29) Y U V; VUY (34) V U Y.
  const int32_t yi = format == 29 ? 0 : 2, ui = 1, vi = format == 29 ? 2 : 0;
  const int32_t tx[4] = {x, x + 1, x, x + 1};
  int32_t yy = 0, u = 0, v = 0;
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t base = 3 * px(tx[k]);
    yy += rd.at(0, base + yi, y + k, h);
    u += rd.at(0, base + ui, y + k, h);
    v += rd.at(0, base + vi, y + k, h);
  }
  return referenceRule(referenceYuv(yy >> 2, u >> 2, v >> 2));
}

std::vector<uint32_t> integralOf(const std::vector<uint8_t>& flags, int32_t cols, int32_t rows) {
  // The extra first row and column stay 0, so the recurrence needs no edge cases: with 18 columns
  // the first cell is entry 20, with entry 1 above it and entry 0 diagonal to it.
  std::vector<uint32_t> t(size_t(cols + 1) * (rows + 1), 0);
  for (int32_t j = 0; j < rows; ++j) {
    for (int32_t i = 0; i < cols; ++i) {
      const size_t at = size_t(j + 1) * (cols + 1) + i + 1;
      t[at] = flags[size_t(j) * cols + i] + t[at - 1] + t[at - cols - 1] - t[at - cols - 2];
    }
  }
  return t;
}

// A map of one image at one cell size over (width / cell) x (height / cell) cells.
struct Map {
  qel_kst_tak_FaceFinderCmap cmap;
  int32_t cols, rows;
  // Partial cells are dropped: 37 x 29 at cell 8 gives 4 x 3 cells. The heap must outlive the map,
  // since the destructor releases through it.
  Map(qel_kst_tak_Heap* heap, qel_kst_tak_Image* image, int32_t cell)
      : cols(image->width / cell), rows(image->height / cell) {
    qel_kst_tak_construct_FaceFinderCmap(&cmap, heap);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(qel_kst_tak_FaceFinderCmap_init(&cmap, cols, rows), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceFinderCmap_set(&cmap, image, 0, 0, cell), QEL_OK);
  }
  ~Map() { qel_kst_tak_destruct_FaceFinderCmap(&cmap); }
  std::vector<uint32_t> table() const {
    return {cmap.table, cmap.table + size_t(cols + 1) * (rows + 1)};
  }
};

TEST(SkinMap, ColourRuleCases) {
  // The hue edge by numbers: (200, 100, 150) has d = 100 and 60 x -50 = -3000, exactly -30 x 100,
  // while blue 151 gives -3060 and fails. The grey edge: at maximum 200 the limit is 20, so d = 20
  // passes and d = 21 falls through to the hue test.
  struct Case {
    Rgb c;
    bool skin;
  } cases[] = {
      {{100, 100, 100}, true},   // grey: d = 0
      {{0, 0, 255}, false},      // pure blue
      {{255, 0, 0}, true},       // pure red, hue 0
      {{200, 200, 100}, true},   // R = G > B: 60 (G - B) = 60 d
      {{100, 200, 50}, false},   // green the unique maximum
      {{5, 9, 3}, true},         // ... unless near black
      {{251, 255, 252}, true},   // ... or near white
      {{250, 255, 252}, false},  // minimum not above 250
      {{200, 100, 150}, true},   // hue exactly -30 degrees
      {{200, 100, 151}, false},  // just beyond
      {{200, 180, 199}, true},   // nearly grey: d = (mx x 3277) >> 15
      {{200, 179, 199}, false},  // d one above, hue outside
      {{0, 0, 0}, true},         // black: grey and near black
  };
  TestHeap heap;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.c.r << "," << k.c.g << "," << k.c.b);
    EXPECT_EQ(referenceRule(k.c), k.skin);
    PlaneImage img(8, 8, QEL_FORMAT_RGB888);
    for (size_t i = 0; i < img.plane(0).size(); i += 3) {
      img.plane(0)[i] = uint8_t(k.c.r), img.plane(0)[i + 1] = uint8_t(k.c.g),
      img.plane(0)[i + 2] = uint8_t(k.c.b);
    }
    Map m(heap.heap(), img.get(), 2);
    // A uniform image gives its 4 x 4 cells the same flag, so the sum is either 16 or 0.
    EXPECT_EQ(qel_kst_tak_FaceFinderCmap_getSum(&m.cmap, 0, 0, 8, 8), k.skin ? 16u : 0u);
  }
}

TEST(SkinMap, EveryFormatMatchesTheReferenceAtEveryCellSize) {
  const int32_t formats[] = {0, 1, 3, 8, 14, 15, 20, 23, 24, 25, 26, 27, 28, 29, 34};
  // 37 x 29 is odd both ways, which exercises the half-used last pair and, at cell 1, the clamping
  // at both edges; 40 x 32 divides evenly by each cell size except 3.
  const int32_t sizes[][2] = {{37, 29}, {40, 32}};
  std::mt19937 rng(5);
  TestHeap heap;
  for (int32_t format : formats) {
    for (const auto& sz : sizes) {
      PlaneImage img(sz[0], sz[1], format);
      img.fillRandom(rng);
      for (int32_t cell : {1, 2, 3, 4, 8}) {
        SCOPED_TRACE(testing::Message() << "format " << format << " size " << sz[0] << "x" << sz[1]
                                        << " cell " << cell);
        Map m(heap.heap(), img.get(), cell);
        EXPECT_EQ(m.cmap.cellSize, cell);
        std::vector<uint8_t> flags(size_t(m.cols) * m.rows);
        for (int32_t j = 0; j < m.rows; ++j) {
          for (int32_t i = 0; i < m.cols; ++i) {
            flags[size_t(j) * m.cols + i] = referenceFlag(img, format, i * cell, j * cell);
          }
        }
        const std::vector<uint32_t> expected = integralOf(flags, m.cols, m.rows);
        // Comparing whole tables pins down each cell's flag, where a total alone could hide two
        // errors that cancel.
        EXPECT_EQ(m.table(), expected);
      }
    }
  }
  EXPECT_TRUE(heap.allReturned());
}

TEST(SkinMap, Uint8MarksEveryCellAndRefusalsKeepTheMap) {
  TestHeap heap;
  PlaneImage grey(24, 16, QEL_FORMAT_UINT8);
  Map m(heap.heap(), grey.get(), 4);
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_getSum(&m.cmap, 0, 0, 24, 16), 24u);
  // The block is given in pixels: 8 x 8 pixels at (4, 4) cover 2 x 2 cells of size 4.
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_getSum(&m.cmap, 4, 4, 8, 8), 4u);
  const std::vector<uint32_t> before = m.table();

  PlaneImage bgr(24, 16, QEL_FORMAT_BGR888);
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_set(&m.cmap, grey.get(), 1, 0, 4), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_set(&m.cmap, grey.get(), 0, 2, 4), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_set(&m.cmap, bgr.get(), 0, 0, 4), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_set(&m.cmap, grey.get(), 0, 0, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_set(&m.cmap, nullptr, 0, 0, 4), QEL_ERROR_PARAM);
  // The refused calls above must leave both the table and the cell size untouched.
  EXPECT_EQ(m.table(), before);
  EXPECT_EQ(m.cmap.cellSize, 4);

  // init with the same counts changes nothing, not even the cell size.
  uint32_t* table = m.cmap.table;
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_init(&m.cmap, 6, 4), QEL_OK);
  EXPECT_EQ(m.cmap.table, table);
  EXPECT_EQ(m.cmap.cellSize, 4);
  EXPECT_EQ(m.table(), before);
  // Other counts need a new set before anything can be counted.
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_init(&m.cmap, 3, 2), QEL_OK);
  EXPECT_EQ(m.cmap.table, table);  // a smaller table reuses the block
  // The kept block still holds counts from the old grid, so getSum has to report the state error
  // through its return value instead of a number.
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_getSum(&m.cmap, 0, 0, 24, 16), QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_clearRect(&m.cmap, 0, 0, 8, 8), QEL_ERROR_STATE);

  qel_kst_tak_FaceFinderCmap empty;
  qel_kst_tak_construct_FaceFinderCmap(&empty, heap.heap());
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_set(&empty, grey.get(), 0, 0, 4), QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_getSum(&empty, 0, 0, 4, 4), QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_init(&empty, -1, 2), QEL_ERROR_PARAM);
  // Clearing a map that never got a table succeeds and leaves -1 in the stride and the capacity.
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_clear(&empty), QEL_OK);
  EXPECT_EQ(empty.gridStride, -1);
  EXPECT_EQ(empty.capacity, -1);
}

TEST(SkinMap, ClearedBlocksReadAsZeroAndEverythingElseStays) {
  std::mt19937 rng(3);
  TestHeap heap;
  PlaneImage img(64, 48, QEL_FORMAT_RGB888);
  img.fillRandom(rng);
  const int32_t cell = 2;
  Map m(heap.heap(), img.get(), cell);
  std::vector<uint8_t> flags(size_t(m.cols) * m.rows);
  for (int32_t j = 0; j < m.rows; ++j) {
    for (int32_t i = 0; i < m.cols; ++i) {
      flags[size_t(j) * m.cols + i] = referenceFlag(img, 1, i * cell, j * cell);
    }
  }
  // Fatal, because the later comparisons make sense only if the map and flags start out equal.
  ASSERT_EQ(m.table(), integralOf(flags, m.cols, m.rows));
  for (int32_t n = 0; n < 60; ++n) {
    // The random value is converted to signed before the subtraction, which would otherwise wrap.
    // Blocks start from (-8, -6) up to (71, 53), so some begin before the 64 x 48 image and some
    // beyond it.
    const int32_t x = int32_t(rng() % 80) - 8, y = int32_t(rng() % 60) - 6;
    const int32_t w = int32_t(rng() % 30), h = int32_t(rng() % 30);
    ASSERT_EQ(qel_kst_tak_FaceFinderCmap_clearRect(&m.cmap, x, y, w, h), QEL_OK);
    // Cells of columns (x / cell) .. ((x + w) / cell) - 1, clamped, and rows likewise.
    const auto lo = [&](int32_t v, int32_t n) { return std::clamp(v / cell, 0, n); };
    // Both ends round toward zero: x = 5, w = 6 clears columns 2 to 4 and leaves column 5,
    // although pixel 10 lies in it. A block wholly outside clamps to equal ends and clears
    // nothing.
    for (int32_t j = lo(y, m.rows); j < lo(y + h, m.rows); ++j) {
      for (int32_t i = lo(x, m.cols); i < lo(x + w, m.cols); ++i) flags[size_t(j) * m.cols + i] = 0;
    }
    ASSERT_EQ(m.table(), integralOf(flags, m.cols, m.rows)) << n;
    // Smaller or negative-origin blocks are left to the table comparison above.
    if (w >= cell && h >= cell && x >= 0 && y >= 0) {
      EXPECT_EQ(qel_kst_tak_FaceFinderCmap_getSum(&m.cmap, x, y, w, h), 0u);
    }
  }
  // An oversized block clamps to the whole map, whose total is the table's last entry.
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_getSum(&m.cmap, -50, -50, 500, 500), m.table().back());
}

TEST(SkinMap, ClearRectWithoutScratchLeavesTheMap) {
  PlaneImage grey(40, 40, QEL_FORMAT_UINT8);
  const int32_t table = qel_kst_tak_FaceFinderCmap_getBufferSize(10, 10);
  ASSERT_GT(table, 0);
  // Exactly the table and its clearing scratch: clearing works.
  {
    // The inner scope destroys the map before its heap.
    TestHeap exact{uint32_t(table)};
    Map m(exact.heap(), grey.get(), 4);
    EXPECT_EQ(qel_kst_tak_FaceFinderCmap_clearRect(&m.cmap, 0, 0, 40, 40), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceFinderCmap_getSum(&m.cmap, 0, 0, 40, 40), 0u);
  }
  // Room for the table alone: the scratch is missing and nothing changes.
  TestHeap tight{uint32_t(11 * 11 * 4 + 16 + 8)};
  Map m(tight.heap(), grey.get(), 4);
  const std::vector<uint32_t> before = m.table();
  // The scratch must be obtained before any entry changes, or this failure would leave a
  // half-cleared table.
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_clearRect(&m.cmap, 0, 0, 40, 40), QEL_ERROR_MALLOC);
  EXPECT_EQ(m.table(), before);
  // An empty block needs no scratch.
  EXPECT_EQ(qel_kst_tak_FaceFinderCmap_clearRect(&m.cmap, 8, 8, 3, 3), QEL_OK);
}

}  // namespace
