// Decode-area ratio tests: the share of MCUs a drawing needs, checked
// against real drawings.  The MCU rows are counted as the decoder writes
// them into the drawer's strip; the MCU columns are the narrowest run such
// that spoiling every decoded MCU outside it leaves the drawn output
// unchanged.  Whole-picture drawings take
// every MCU, and bad arguments are refused without writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "image/Image.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegDec.h"
#include "jpeg/JpegDrawer.h"
#include "jpeg/Pellucor.h"
#include "tests/jpeg/JpegTestSupport.h"

namespace {

using jpeg_test::TestEnvironment;

// A decoder over a test picture held in memory, header read.
struct Source {
  TestEnvironment te{8u << 20};
  qel_IStreamMemory memory{};
  qel_JpegDec dec{};
  std::vector<uint8_t> bytes;

  explicit Source(const std::string& name)
      : bytes(jpeg_test::readFile(std::string(KESTRILON_SOURCE_DIR) + "/tests/jpeg/data/" + name)) {
    qel_construct_IStreamMemory(&memory, te.env());
    qel_construct_JpegDec(&dec, te.heap());
    EXPECT_EQ(qel_JpegDec_init(&dec, 16, 16), QEL_OK);
    rewind();
  }
  ~Source() {
    qel_destruct_JpegDec(&dec);
    qel_destruct_IStreamMemory(&memory);
  }
  void rewind() {
    qel_IStreamMemory_setMemory(&memory, bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(qel_JpegDec_header(&dec, &memory.base), QEL_OK);
    EXPECT_EQ(qel_JpegDec_moveToScanHead(&dec), QEL_OK);
  }
  int32_t total() const { return dec.mcuColumns * dec.mcuRows; }
};

// What the decoder writes into the strip during one drawing: the MCU rows
// it wrote; MCUs outside the columns keep .. keepEnd - 1 are overwritten
// with a flat colour far from any picture's.
struct Probe {
  qel_JpegDec* dec = nullptr;
  qel_JpegDecToImageFunc write = nullptr;
  int32_t keep = 0;
  int32_t keepEnd = 0;
  std::set<int32_t> rows;
  std::set<int32_t> columns;
};
Probe* probe = nullptr;

QelResult probeWrite(qel_Image* image, uint8_t* const* y, uint8_t* const* cb, uint8_t* const* cr,
                     const RectInt32* rect, int32_t hy, int32_t vy, int32_t hcb, int32_t vcb,
                     int32_t hcr, int32_t vcr, int32_t shift, const uint8_t* rangeLimit) {
  const QelResult rc =
      probe->write(image, y, cb, cr, rect, hy, vy, hcb, vcb, hcr, vcr, shift, rangeLimit);
  probe->rows.insert(probe->dec->mcuRow);
  probe->columns.insert(probe->dec->mcuColumn);
  const int32_t column = probe->dec->mcuColumn;
  if (column < probe->keep || column >= probe->keepEnd) {
    const int32_t x0 = std::max(rect->left, 0), x1 = std::min(rect->right, image->alignedWidth);
    const int32_t y0 = std::max(rect->top, 0), y1 = std::min(rect->bottom, image->height);
    for (int32_t r = y0; r < y1; ++r) {
      for (int32_t x = x0; x < x1; ++x) {
        uint8_t* p = image->plane0 + (static_cast<size_t>(r) * image->alignedWidth + x) * 3;
        p[0] = 255, p[1] = 0, p[2] = 255;
      }
    }
  }
  return rc;
}

struct Drawing {
  const char* picture;
  int32_t ratioX, ratioY;
  int32_t offX, offY;  // whole pixels
  int32_t rotation;    // quarter turns
  int32_t outW, outH;  // the output image (turned already for 1 and 3)
  RectInt32 rect;      // in the unturned drawing's space, as the decode road gives it
};

void PrintTo(const Drawing& c, std::ostream* os) {
  *os << c.picture << " ratio " << c.ratioX << "/" << c.ratioY << " offset " << c.offX << ","
      << c.offY << " rotation " << c.rotation << " out " << c.outW << "x" << c.outH << " rect "
      << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom;
}

struct Result {
  std::vector<uint8_t> pixels;
  std::set<int32_t> rows;
  std::set<int32_t> columns;
};

// One drawing into a fresh RGB888 output, spoiling the MCUs outside the
// columns keep .. keepEnd - 1.
Result draw(Source& s, const Drawing& c, int32_t keep, int32_t keepEnd) {
  s.rewind();
  qel_JpegDrawer d{};
  qel_construct_JpegDrawer(&d, s.te.heap());
  d.rotation = c.rotation;
  EXPECT_EQ(qel_JpegDrawer_init(&d, QEL_FORMAT_RGB888, s.dec.width, 0), QEL_OK);
  EXPECT_EQ(qel_JpegDrawer_setExpAlgo(&d, 0), QEL_OK);
  const RectInt32 whole{0, 0, c.outW, c.outH};
  qel_JpegDrawer_setOutputSize(&d, c.outW, c.outH, &whole);
  EXPECT_EQ(qel_JpegDrawer_begin(&d, c.outW, c.outH, &s.dec, c.ratioX, c.ratioY,
                                 int64_t{c.offX} * 32768, int64_t{c.offY} * 32768, &c.rect),
            QEL_OK);
  Probe p;
  p.dec = &s.dec;
  p.write = s.dec.toImage;
  p.keep = keep;
  p.keepEnd = keepEnd;
  probe = &p;
  s.dec.toImage = probeWrite;

  Result out;
  out.pixels.assign(qel_Image_getSize(c.outW, c.outH, QEL_FORMAT_RGB888, 0), 0x5A);
  qel_Image image{};
  qel_construct_Image(&image, nullptr);
  EXPECT_EQ(qel_Image_init(&image, c.outW, c.outH, out.pixels.data(), QEL_FORMAT_RGB888), QEL_OK);
  for (int calls = 0; d.progress < 32768 && calls < 100000; ++calls) {
    EXPECT_EQ(qel_JpegDrawer_run(&d, &image), QEL_OK);
  }
  probe = nullptr;
  qel_Image_init(&image, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_destruct_JpegDrawer(&d);
  out.rows = std::move(p.rows);
  out.columns = std::move(p.columns);
  return out;
}

int32_t areaRatio(Source& s, const Drawing& c) {
  int32_t ratio = -1;
  EXPECT_EQ(calcDecodeAreaRatio(c.outW, c.outH, &s.dec, c.ratioX, c.ratioY, int64_t{c.offX} * 32768,
                                int64_t{c.offY} * 32768, 90 * c.rotation, &c.rect, &ratio),
            QEL_OK);
  return ratio;
}

int32_t share(int64_t mcus, int64_t total) {
  return static_cast<int32_t>((mcus * 32768 + total / 2) / total);
}

class DecodeAreaRatio : public ::testing::TestWithParam<Drawing> {};

// The ratio is the share of the MCU rows the drawer decodes times the MCU
// columns the drawn output depends on.
TEST_P(DecodeAreaRatio, CountsTheMcusTheDrawingNeeds) {
  const Drawing& c = GetParam();
  Source s(c.picture);
  const int32_t columns = s.dec.mcuColumns;
  const Result plain = draw(s, c, 0, columns);
  ASSERT_FALSE(plain.rows.empty());
  // Narrow the kept columns from each side while the output stays as it was.
  const auto unchanged = [&](int32_t keep, int32_t keepEnd) {
    return draw(s, c, keep, keepEnd).pixels == plain.pixels;
  };
  int32_t endColumn = columns;
  while (endColumn > 1 && unchanged(0, endColumn - 1)) --endColumn;
  int32_t firstColumn = 0;
  while (firstColumn + 1 < endColumn && unchanged(firstColumn + 1, endColumn)) ++firstColumn;
  // The first column the decoder writes is one the drawing reads (columns
  // left of it are not in the strip, so spoiling cannot see them).
  EXPECT_EQ(*plain.columns.begin(), firstColumn);
  const int64_t rows = static_cast<int64_t>(plain.rows.size());
  // The decoded rows are one run.
  EXPECT_EQ(*plain.rows.rbegin() - *plain.rows.begin() + 1, rows);
  EXPECT_EQ(areaRatio(s, c), share((endColumn - firstColumn) * rows, s.total()))
      << "columns " << firstColumn << ".." << endColumn << ", rows " << *plain.rows.begin() << ".."
      << *plain.rows.rbegin();
}

// large.jpg: 192 x 128, 16 x 16 MCUs (12 x 8); s11.jpg: 97 x 61, 8 x 8 MCUs
// (13 x 8).
INSTANTIATE_TEST_SUITE_P(
    Drawings, DecodeAreaRatio,
    ::testing::Values(
        // 1:1 through a target rectangle.
        Drawing{"large.jpg", 32768, 32768, 0, 0, 0, 192, 128, {20, 70, 90, 100}},
        // Half size: decoded at 1/2, drawn with the expander.
        Drawing{"large.jpg", 16384, 16384, 0, 0, 0, 96, 64, {10, 5, 60, 40}},
        // 0.3: decoded at 1/2 and reduced; a rectangle off the origin.
        Drawing{"large.jpg", 9830, 9830, 0, 0, 0, 58, 39, {21, 11, 50, 30}},
        // An eighth: 2 x 2 pixel MCUs.
        Drawing{"large.jpg", 4096, 4096, 0, 0, 0, 24, 16, {5, 3, 17, 12}},
        // Enlarged 2.5 times with the picture's origin left of and above the output.
        Drawing{"large.jpg", 81920, 81920, -50, -40, 0, 200, 150, {40, 30, 140, 110}},
        // Different ratios per axis: the smaller reduction wins.
        Drawing{"large.jpg", 20000, 12000, 0, 0, 0, 118, 47, {0, 0, 118, 47}},
        // The picture placed partly outside the output on the right.
        Drawing{"large.jpg", 32768, 32768, 100, 8, 0, 192, 128, {0, 0, 192, 128}},
        // A quarter turn: the output's height limits the picture's columns.
        Drawing{"large.jpg", 32768, 32768, 0, 0, 1, 200, 70, {0, 0, 70, 200}},
        Drawing{"large.jpg", 24576, 24576, 0, 0, 3, 120, 60, {0, 0, 60, 120}},
        // Eight-pixel MCUs at a quarter and at 1:1.
        Drawing{"s11.jpg", 6000, 6000, 0, 0, 0, 18, 12, {3, 2, 15, 10}},
        Drawing{"s11.jpg", 32768, 32768, 0, 0, 2, 97, 61, {33, 17, 61, 40}}));

// Drawing the whole picture, at any scale or turn, takes every MCU.
TEST(DecodeAreaRatio, WholePictureTakesEveryMcu) {
  struct Case {
    const char* picture;
    int32_t ratio;
    int32_t rotation;
    int32_t outW, outH;
  };
  const Case cases[] = {
      {"large.jpg", 32768, 0, 192, 128}, {"large.jpg", 16384, 0, 96, 64},
      {"large.jpg", 4096, 0, 24, 16},    {"large.jpg", 65536, 0, 384, 256},
      {"large.jpg", 32768, 1, 128, 192}, {"s11.jpg", 10923, 2, 33, 21},
      {"s22.jpg", 32768, 3, 61, 97},
  };
  for (const Case& c : cases) {
    Source s(c.picture);
    const bool turned = (c.rotation & 1) != 0;
    const RectInt32 rect{0, 0, turned ? c.outH : c.outW, turned ? c.outW : c.outH};
    int32_t ratio = -1;
    EXPECT_EQ(calcDecodeAreaRatio(c.outW, c.outH, &s.dec, c.ratio, c.ratio, 0, 0, 90 * c.rotation,
                                  &rect, &ratio),
              QEL_OK);
    EXPECT_EQ(ratio, 32768) << c.picture << " ratio " << c.ratio << " rotation " << c.rotation;
  }
}

// Drawings that decode nothing give 0; bad arguments are refused and the
// ratio is left as it was.
TEST(DecodeAreaRatio, EmptyDrawingsAndBadArguments) {
  Source s("large.jpg");
  const RectInt32 whole{0, 0, 192, 128};
  const RectInt32 empty{50, 0, 50, 128};
  struct Case {
    int32_t ratio;
    int64_t offX;
    const RectInt32* rect;
  };
  const Case nothing[] = {
      {32768, 0, &empty},                   // left == right
      {0, 0, &whole},                       // no scale at all
      {-5, 0, &whole},                      // a negative ratio
      {32768, int64_t{400} << 15, &whole},  // the picture right of the output
  };
  for (const Case& c : nothing) {
    int32_t ratio = -1;
    EXPECT_EQ(calcDecodeAreaRatio(192, 128, &s.dec, c.ratio, c.ratio, c.offX, 0, 0, c.rect, &ratio),
              QEL_OK);
    EXPECT_EQ(ratio, 0);
  }

  int32_t ratio = -1;
  EXPECT_EQ(calcDecodeAreaRatio(192, 128, nullptr, 32768, 32768, 0, 0, 0, &whole, &ratio),
            QEL_ERROR_PARAM);
  EXPECT_EQ(calcDecodeAreaRatio(192, 128, &s.dec, 32768, 32768, 0, 0, 0, nullptr, &ratio),
            QEL_ERROR_PARAM);
  EXPECT_EQ(calcDecodeAreaRatio(192, 128, &s.dec, 32768, 32768, 0, 0, 0, &whole, nullptr),
            QEL_ERROR_PARAM);
  EXPECT_EQ(ratio, -1);

  // A decoder without a header has no MCU grid: no division by its zero count.
  TestEnvironment te;
  qel_JpegDec fresh{};
  qel_construct_JpegDec(&fresh, te.heap());
  EXPECT_EQ(calcDecodeAreaRatio(192, 128, &fresh, 32768, 32768, 0, 0, 0, &whole, &ratio),
            QEL_ERROR_STATE);
  EXPECT_EQ(ratio, -1);
  qel_destruct_JpegDec(&fresh);
}

// 90 and 270 degrees exchange the output's sides, whole turns of 360 do not
// matter: a wide output limits the rows when unturned and the columns when
// turned.
TEST(DecodeAreaRatio, QuarterTurnsExchangeTheOutputSides) {
  Source s("large.jpg");
  const RectInt32 rect{0, 0, 1000, 1000};
  const auto at = [&](int32_t degrees) {
    int32_t ratio = -1;
    EXPECT_EQ(calcDecodeAreaRatio(192, 32, &s.dec, 32768, 32768, 0, 0, degrees, &rect, &ratio),
              QEL_OK);
    return ratio;
  };
  EXPECT_EQ(at(0), share(12 * 2, 96));  // 32 rows: 2 of 8 MCU rows
  EXPECT_EQ(at(180), share(12 * 2, 96));
  EXPECT_EQ(at(90), share(2 * 8, 96));  // 32 columns: 2 of 12 MCU columns
  EXPECT_EQ(at(270), share(2 * 8, 96));
  EXPECT_EQ(at(-90), at(270));
  EXPECT_EQ(at(450), at(90));
}

}  // namespace
