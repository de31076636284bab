// PG templates and matching grids: the square-root table, the residual and
// the correlation against a direct evaluation of what they measure (also for
// windows and templates whose products leave 32 bits), the margin grid's
// spreading, windows at the crop's border, and the grids' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "face/detect/FaceFinderImage32.h"
#include "face/register/FaceRegPGTemplate.h"
#include "image/Image.h"
#include "runtime/Memory.h"
#include "tests/face/register/FaceRegTestSupport.h"

namespace {

using facereg::TestHeap;

// A grey crop with its integral images, as the PG crop fills them.
struct Crop {
  int32_t w, h;
  std::vector<uint8_t> pixels;
  qel_kst_tak_Image image{};
  qel_kst_tak_FaceFinderImage32 integral{};
  TestHeap heap{1 << 16};

  Crop(int32_t width, int32_t height) : w(width), h(height), pixels(size_t(width) * height) {
    qel_kst_tak_construct_Image(&image, nullptr);
    qel_kst_tak_Image_init(&image, w, h, pixels.data(), QEL_FORMAT_UINT8);
    qel_kst_tak_construct_FaceFinderImage32(&integral, heap.get());
    qel_kst_tak_FaceFinderImage32_init(&integral, w, h);
  }
  ~Crop() { qel_kst_tak_destruct_FaceFinderImage32(&integral); }
  void fill() { ASSERT_EQ(qel_kst_tak_FaceFinderImage32_set(&integral, &image, 0, 0, 1), QEL_OK); }
  uint8_t& at(int32_t x, int32_t y) { return pixels[size_t(y) * w + x]; }
};

struct Table {
  std::vector<int32_t> t = std::vector<int32_t>(QEL_PG_SQRT_TABLE_SIZE);
  Table() { qel_kst_tak_FaceRegPG_fillSqrtTable(t.data()); }
};

qel_kst_tak_FaceRegPG_Template makeTemplate(int32_t w, int32_t h, const std::vector<int32_t>& v,
                                            const Table& table) {
  qel_kst_tak_FaceRegPG_Template t;
  qel_kst_tak_construct_FaceRegPG_Template(&t, nullptr);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Template_set(&t, w, h, v.data()), QEL_OK);
  qel_kst_tak_FaceRegPG_Template_setSqrtTable(&t, table.t.data(), nullptr);
  return t;
}

// The window normalised by its mean and standard deviation, in Q14.
std::vector<int32_t> normalisedWindow(Crop& c, int32_t x, int32_t y, int32_t w, int32_t h,
                                      bool mirrored = false) {
  double mean = 0, var = 0;
  for (int32_t j = 0; j < h; ++j)
    for (int32_t i = 0; i < w; ++i) mean += c.at(x + i, y + j);
  mean /= w * h;
  for (int32_t j = 0; j < h; ++j)
    for (int32_t i = 0; i < w; ++i)
      var += (c.at(x + i, y + j) - mean) * (c.at(x + i, y + j) - mean);
  const double sd = std::sqrt(var / (w * h));
  std::vector<int32_t> v(size_t(w) * h);
  for (int32_t j = 0; j < h; ++j)
    for (int32_t i = 0; i < w; ++i)
      v[size_t(j) * w + i] =
          int32_t(std::lround(16384 * (c.at(x + (mirrored ? w - 1 - i : i), y + j) - mean) / sd));
  return v;
}

// What the residual measures: 32768 x the sum of squared differences between
// the normalised window and the template (both in units of the window's
// standard deviation).
double expectedResidual(Crop& c, int32_t x, int32_t y, int32_t w, int32_t h,
                        const std::vector<int32_t>& t) {
  const std::vector<int32_t> z = normalisedWindow(c, x, y, w, h);
  double s = 0;
  for (size_t k = 0; k < z.size(); ++k) {
    const double d = (z[k] - t[k]) / 16384.0;
    s += d * d;
  }
  return 32768 * s;
}

TEST(FaceRegPGSqrtTable, EntriesAre128TimesTheRootAndEntryZeroIs128) {
  Table table;
  struct Case {
    int i;
    int32_t want;
  } cases[] = {{0, 128}, {1, 128}, {4, 256}, {64, 1024}, {100, 1280}, {4095, 8190}};
  for (const Case& c : cases) EXPECT_EQ(table.t[size_t(c.i)], c.want) << c.i;
}

TEST(FaceRegPGTemplate, ResidualMeasuresTheNormalisedDifference) {
  Table table;
  Crop c(30, 30);
  std::mt19937 rng(7);
  for (auto& p : c.pixels) p = uint8_t(40 + rng() % 180);
  c.fill();
  // A template equal to a window's normalised pixels matches it (residual
  // near 0) and matches other windows worse; every residual is what it
  // measures within the table's and the integer means' rounding.
  const std::vector<int32_t> t = normalisedWindow(c, 11, 9, 7, 7);
  const auto tmpl = makeTemplate(7, 7, t, table);
  const uint32_t self =
      qel_kst_tak_FaceRegPG_Template_calcResidual(&tmpl, &c.image, &c.integral, 11, 9);
  EXPECT_LT(self, 32768u * 49 / 50);  // below 1/50 of a standard deviation per pixel
  for (int32_t y = 0; y <= 23; y += 3) {
    for (int32_t x = 0; x <= 23; x += 4) {
      const uint32_t r =
          qel_kst_tak_FaceRegPG_Template_calcResidual(&tmpl, &c.image, &c.integral, x, y);
      const double want = expectedResidual(c, x, y, 7, 7, t);
      EXPECT_NEAR(double(r), want, 0.03 * want + 32768 * 49 / 50.0) << x << "," << y;
      if (x != 11 || y != 9) {
        EXPECT_GT(r, self) << x << "," << y;
      }
    }
  }
}

TEST(FaceRegPGTemplate, StrongTemplatesOnHighContrastWindowsDoNotWrap) {
  // sd x template value and the squared differences leave 32 bits here: a
  // black and white window (sd ~ 127.5 levels) against a template of +-7
  // standard deviations.  The residual must stay what it measures (large),
  // not a wrapped small value that would win a search.
  Table table;
  Crop c(7, 7);
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 7; ++x) c.at(x, y) = (x + y) % 2 ? 255 : 0;
  c.fill();
  std::vector<int32_t> t(49);
  for (int k = 0; k < 49; ++k) t[size_t(k)] = ((k % 7 + k / 7) % 2 ? -7 : 7) * 16384;
  const auto tmpl = makeTemplate(7, 7, t, table);
  const uint32_t r =
      qel_kst_tak_FaceRegPG_Template_calcResidual(&tmpl, &c.image, &c.integral, 0, 0);
  const double want = expectedResidual(c, 0, 0, 7, 7, t);  // about 32768 x 49 x 64
  EXPECT_GT(want, 4e7);
  EXPECT_NEAR(double(r), want, 0.03 * want);
  // The same window against the matching sign: a near-perfect match.
  for (auto& v : t) v = -v / 7;
  const auto good = makeTemplate(7, 7, t, table);
  EXPECT_LT(qel_kst_tak_FaceRegPG_Template_calcResidual(&good, &c.image, &c.integral, 0, 0),
            32768u * 49 / 20);
}

TEST(FaceRegPGTemplate, FixedAnswersForDegenerateWindows) {
  Table table;
  std::vector<int32_t> t(49, 0);
  t[0] = 16384;
  t[1] = -16384;
  const auto tmpl = makeTemplate(7, 7, t, table);
  struct Case {
    uint8_t value;
    uint32_t residual;
  } cases[] = {
      {1, 131072},  // far too dark: twice the sum of halved squares is below the sum
      {0, 65536},   // black: sd 128 from entry 0, the template's two +-1 values
  };
  for (const Case& k : cases) {
    Crop c(9, 9);
    for (auto& p : c.pixels) p = k.value;
    c.fill();
    EXPECT_EQ(qel_kst_tak_FaceRegPG_Template_calcResidual(&tmpl, &c.image, &c.integral, 1, 1),
              k.residual);
    EXPECT_EQ(qel_kst_tak_FaceRegPG_Template_calcCorrelation(&tmpl, &c.image, &c.integral, 1, 1, 0),
              0);
  }
  // A uniform bright window takes sd = 128 from entry 0: finite answers.
  Crop u(9, 9);
  for (auto& p : u.pixels) p = 200;
  u.fill();
  const uint32_t r =
      qel_kst_tak_FaceRegPG_Template_calcResidual(&tmpl, &u.image, &u.integral, 1, 1);
  EXPECT_LT(r, 0xFFFFFFu);
  // Windows that leave the crop or its integral record are not read.
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Template_calcResidual(&tmpl, &u.image, &u.integral, 3, 0),
            QEL_PG_RESIDUAL_NONE);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Template_calcResidual(&tmpl, &u.image, &u.integral, -1, 0),
            QEL_PG_RESIDUAL_NONE);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Template_calcCorrelation(&tmpl, &u.image, &u.integral, 0, 3, 0),
            0);
}

TEST(FaceRegPGTemplate, CorrelationIsLargestForItsOwnWindowAndHonoursMirroring) {
  Table table;
  Crop c(24, 24);
  std::mt19937 rng(11);
  for (auto& p : c.pixels) p = uint8_t(rng() % 256);
  c.fill();
  const std::vector<int32_t> t = normalisedWindow(c, 6, 5, 11, 11);
  const std::vector<int32_t> tm = normalisedWindow(c, 6, 5, 11, 11, true);
  const auto plain = makeTemplate(11, 11, t, table);
  const auto mirror = makeTemplate(11, 11, tm, table);
  // 16384 x the sum of products of unit-variance values: about 16384 x 121.
  const int32_t self =
      qel_kst_tak_FaceRegPG_Template_calcCorrelation(&plain, &c.image, &c.integral, 6, 5, 0);
  EXPECT_NEAR(self, 16384.0 * 121, 0.03 * 16384 * 121);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Template_calcCorrelation(&mirror, &c.image, &c.integral, 6, 5, 1),
            self);
  for (int32_t y = 0; y <= 13; y += 2)
    for (int32_t x = 0; x <= 13; x += 2)
      if (x != 6 || y != 5) {
        EXPECT_LT(
            qel_kst_tak_FaceRegPG_Template_calcCorrelation(&plain, &c.image, &c.integral, x, y, 0),
            self);
      }
}

TEST(FaceRegPGTemplate, SetRefusesBadSizes) {
  std::vector<int32_t> v(49);
  qel_kst_tak_FaceRegPG_Template t;
  qel_kst_tak_construct_FaceRegPG_Template(&t, nullptr);
  EXPECT_EQ(t.width, -1);
  const int32_t sizes[][2] = {{0, 7}, {7, 0}, {-1, 7}, {65, 7}};
  for (const auto& s : sizes)
    EXPECT_EQ(qel_kst_tak_FaceRegPG_Template_set(&t, s[0], s[1], v.data()), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Template_set(&t, 7, 7, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(t.width, -1);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_Template_set(&t, 7, 7, v.data()), QEL_OK);
  EXPECT_EQ(t.inverseArea, 16384 / 49);
}

// ---- Margin grid --------------------------------------------------------------

struct FaceRegPGGrid : ::testing::Test {
  Table table;
  Crop crop{30, 30};
  TestHeap heap{1 << 16};
  std::vector<int32_t> values;
  qel_kst_tak_FaceRegPG_Template tmpl{};
  void SetUp() override {
    std::mt19937 rng(3);
    for (auto& p : crop.pixels) p = uint8_t(30 + rng() % 200);
    crop.fill();
    values = normalisedWindow(crop, 12, 12, 7, 7);
    tmpl = makeTemplate(7, 7, values, table);
  }
  uint32_t residualAt(int32_t cx, int32_t cy) {
    return qel_kst_tak_FaceRegPG_Template_calcResidual(&tmpl, &crop.image, &crop.integral, cx - 3,
                                                       cy - 3);
  }
};

TEST_F(FaceRegPGGrid, EachCellHoldsTheBestCandidateWithinItsMargins) {
  struct Case {
    int32_t x0, y0, x1, y1, rx, ry;
  } cases[] = {{10, 11, 15, 14, 0, 0}, {10, 11, 15, 14, 1, 1}, {13, 13, 16, 16, 2, 1}};
  for (const Case& k : cases) {
    qel_kst_tak_FaceRegPG_MatchingResultArea2 a;
    qel_kst_tak_construct_FaceRegPG_MatchingResultArea2(&a, heap.get());
    ASSERT_EQ(
        qel_kst_tak_FaceRegPG_MatchingResultArea2_init(&a, k.x0, k.y0, k.x1, k.y1, k.rx, k.ry),
        QEL_OK);
    EXPECT_EQ(a.width, k.x1 - k.x0 + 2 * k.rx);
    EXPECT_EQ(a.originX, k.x0 - k.rx);
    ASSERT_EQ(
        qel_kst_tak_FaceRegPG_Template_calcResidualArea2(&tmpl, &crop.image, &crop.integral, &a),
        QEL_OK);
    EXPECT_EQ(a.computed, 1);
    for (int32_t y = a.originY; y < a.originY + a.height; ++y) {
      for (int32_t x = a.originX; x < a.originX + a.width; ++x) {
        // The first smallest candidate centre within the margins, in scan
        // order (rows outer).
        uint32_t best = QEL_PG_RESIDUAL_NONE;
        int32_t bx = x, by = y;
        for (int32_t cy = k.y0; cy < k.y1; ++cy)
          for (int32_t cx = k.x0; cx < k.x1; ++cx)
            if (std::abs(cx - x) <= k.rx && std::abs(cy - y) <= k.ry && residualAt(cx, cy) < best)
              best = residualAt(cx, cy), bx = cx, by = cy;
        const auto* cell = qel_kst_tak_FaceRegPG_MatchingResultArea2_cell(&a, x, y);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->residual, best) << x << "," << y;
        if (best != QEL_PG_RESIDUAL_NONE) {
          EXPECT_EQ(cell->x, bx);
          EXPECT_EQ(cell->y, by);
        }
      }
    }
    EXPECT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea2_cell(&a, a.originX - 1, a.originY),
              nullptr);
    EXPECT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea2_cell(&a, a.originX, a.originY + a.height),
              nullptr);
    qel_kst_tak_destruct_FaceRegPG_MatchingResultArea2(&a);
  }
}

TEST_F(FaceRegPGGrid, CandidatesWhoseWindowLeavesTheCropAreNotEvaluated) {
  // Centres at the crop's corner: windows up to 3 pixels outside on each
  // side (under the sanitizers an unchecked read would be caught here).
  qel_kst_tak_FaceRegPG_MatchingResultArea2 a;
  qel_kst_tak_construct_FaceRegPG_MatchingResultArea2(&a, heap.get());
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea2_init(&a, -2, -2, 5, 5, 1, 1), QEL_OK);
  ASSERT_EQ(
      qel_kst_tak_FaceRegPG_Template_calcResidualArea2(&tmpl, &crop.image, &crop.integral, &a),
      QEL_OK);
  for (int32_t y = -2; y < 5; ++y) {
    for (int32_t x = -2; x < 5; ++x) {
      const auto* cell = qel_kst_tak_FaceRegPG_MatchingResultArea2_cell(&a, x, y);
      ASSERT_NE(cell, nullptr);
      // Only centres 3..4 have windows inside; cells reach them within 1.
      const bool reach = x >= 2 && y >= 2;
      EXPECT_EQ(cell->residual != QEL_PG_RESIDUAL_NONE, reach) << x << "," << y;
    }
  }
  // The same at the far corner, through the bottom and right edges.
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea2_init(&a, 25, 25, 32, 32, 0, 0), QEL_OK);
  ASSERT_EQ(
      qel_kst_tak_FaceRegPG_Template_calcResidualArea2(&tmpl, &crop.image, &crop.integral, &a),
      QEL_OK);
  EXPECT_NE(qel_kst_tak_FaceRegPG_MatchingResultArea2_cell(&a, 26, 26)->residual,
            QEL_PG_RESIDUAL_NONE);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea2_cell(&a, 27, 26)->residual,
            QEL_PG_RESIDUAL_NONE);
  qel_kst_tak_destruct_FaceRegPG_MatchingResultArea2(&a);
}

TEST_F(FaceRegPGGrid, InitRefusesEmptyAndHugeRangesAndReportsAnExhaustedHeap) {
  qel_kst_tak_FaceRegPG_MatchingResultArea2 a;
  qel_kst_tak_construct_FaceRegPG_MatchingResultArea2(&a, heap.get());
  EXPECT_EQ(a.x0, -1);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea2_init(&a, 5, 5, 5, 8, 0, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(a.width, 0);
  EXPECT_EQ(a.height, 3);
  EXPECT_EQ(a.cells, nullptr);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea2_init(&a, 0, 0, 4, 4, -1, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea2_init(&a, INT32_MIN, 0, INT32_MAX, 4, 0, 0),
            QEL_ERROR_PARAM);
  EXPECT_EQ(
      qel_kst_tak_FaceRegPG_Template_calcResidualArea2(&tmpl, &crop.image, &crop.integral, &a),
      QEL_ERROR_STATE);
  TestHeap tiny(64);
  qel_kst_tak_FaceRegPG_MatchingResultArea2 b;
  qel_kst_tak_construct_FaceRegPG_MatchingResultArea2(&b, tiny.get());
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea2_init(&b, 0, 0, 10, 10, 1, 1),
            QEL_ERROR_MALLOC);
  EXPECT_EQ(b.cells, nullptr);
  qel_kst_tak_destruct_FaceRegPG_MatchingResultArea2(&a);
  qel_kst_tak_destruct_FaceRegPG_MatchingResultArea2(&b);
}

TEST_F(FaceRegPGGrid, PlainGridGetAndWindowMinimum) {
  qel_kst_tak_FaceRegPG_MatchingResultArea a;
  qel_kst_tak_construct_FaceRegPG_MatchingResultArea(&a, heap.get());
  uint32_t v = 0;
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea_get(&a, 0, 0, &v), QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea_init(&a, 4, 4, 4, 9), QEL_ERROR_PARAM);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea_init(&a, 9, 9, 17, 16), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea_get(&a, 10, 10, &v), QEL_ERROR_STATE);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_Template_calcResidualArea(&tmpl, &crop.image, &crop.integral, &a),
            QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea_get(&a, 15, 12, &v), QEL_OK);
  EXPECT_EQ(v, residualAt(15, 12));
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea_get(&a, 17, 12, &v), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea_get(&a, 8, 12, &v), QEL_ERROR_PARAM);
  // The template was cut at centre (15, 15): the window minimum finds it.
  qel_kst_tak_FaceRegPG_MatchRecord rec{};
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea_getMin(&a, 14, 14, 2, 2, &rec), QEL_OK);
  EXPECT_EQ(rec.matchedX, 15);
  EXPECT_EQ(rec.matchedY, 15);
  EXPECT_EQ(uint32_t(rec.residual), residualAt(15, 15));
  // Nothing inside (or ry < 0): residual 0xFFFFFFFF.
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea_getMin(&a, 40, 40, 1, 1, &rec), QEL_OK);
  EXPECT_EQ(uint32_t(rec.residual), 0xFFFFFFFFu);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_MatchingResultArea_getMin(&a, 14, 14, 1, -1, &rec), QEL_OK);
  EXPECT_EQ(uint32_t(rec.residual), 0xFFFFFFFFu);
  qel_kst_tak_destruct_FaceRegPG_MatchingResultArea(&a);
}

TEST_F(FaceRegPGGrid, TemplateMatchFindsTheCutWindowAndStaysInsideTheCrop) {
  qel_kst_tak_FaceRegPG_MatchRecord rec{};
  ASSERT_EQ(
      qel_kst_tak_FaceRegPG_Template_match(&tmpl, &crop.image, &crop.integral, 14, 13, 3, 3, &rec),
      QEL_OK);
  EXPECT_EQ(rec.predictedX, 14);
  EXPECT_EQ(rec.matchedX, 15);
  EXPECT_EQ(rec.matchedY, 15);
  // A search around a point far outside clamps into the crop.
  ASSERT_EQ(
      qel_kst_tak_FaceRegPG_Template_match(&tmpl, &crop.image, &crop.integral, -50, 90, 2, 2, &rec),
      QEL_OK);
  EXPECT_EQ(rec.matchedX, -1);
  EXPECT_EQ(rec.residual, -1);
}

}  // namespace
