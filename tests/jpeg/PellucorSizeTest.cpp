// Codec API size tests without encoding: the size-per-quality table and its
// search from four trial sizes (hand-computed cases, the degenerate curves,
// sizes beyond 32-bit products), the sample counts and positions of a size
// prediction, and the fit size of a decoded picture inside a box with its
// refusals.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jpeg/Pellucor.h"
#include "tests/SharedData.h"
#include "tests/jpeg/PellucorTestSupport.h"

namespace {

using pellucor_test::Api;
using pellucor_test::CallerImage;

constexpr int32_t kBuffer = 4 << 20;

// ---- Quality table ------------------------------------------------------------

struct Table {
  Api api{kBuffer};
  int32_t estimate(std::initializer_list<int32_t> trial, int32_t target) {
    const std::vector<int32_t> t(trial);
    api.c()->encodeParam.targetSize = target;
    return quelta_Pellucor_estimateQualityForSize(api.c(), t.data());
  }
  int32_t at(int32_t q) const { return const_cast<Api&>(api).c()->sizeTable[q]; }
  bool nonDecreasing(int32_t from, int32_t to) const {
    for (int32_t q = from; q < to; ++q)
      if (at(q + 1) < at(q)) return false;
    return true;
  }
};

// Trial sizes 1000, 2300, 3000, 4000: the line is 10 q + 600 from q = 40
// (one more below, where the quotient truncates toward zero), the hyperbola
// (46 + 384000 ... ) / (348 - q) with k = 96, and they cross at q = 200, so
// the blend spans 190..215.
TEST(PellucorQualityTable, HandComputedCurvesAndKnee) {
  Table t;
  t.estimate({1000, 2300, 3000, 4000}, 1);
  EXPECT_EQ(t.at(1), 611);
  EXPECT_EQ(t.at(40), 1000);
  EXPECT_EQ(t.at(100), 1600);
  EXPECT_EQ(t.at(189), 2490);
  EXPECT_EQ(t.at(190), 2500);  // the blend starts on the line
  EXPECT_EQ(t.at(215), 2887);  // and ends on the hyperbola, (66 + 384000) / 133
  EXPECT_EQ(t.at(230), 3254);
  EXPECT_EQ(t.at(231), 3282);
  EXPECT_EQ(t.at(254), 4085);
  EXPECT_EQ(t.at(255), 4085);  // the two top entries repeat 254
  EXPECT_EQ(t.at(256), 4085);
  EXPECT_TRUE(t.nonDecreasing(1, 256));
  for (int32_t q = 191; q < 215; ++q) {
    EXPECT_GE(t.at(q), 2500);
    EXPECT_LE(t.at(q), 2887);
  }
}

// The search answers the quality whose next entry is still below the target.
TEST(PellucorQualityTable, SearchFindsTheQualityForATarget) {
  struct Case {
    int32_t target, quality;
  } cases[] = {
      {4086, 256},     // above every entry
      {1 << 30, 256},  //
      {1, 1},          // below every entry
      {621, 1},        // entry 2 (621) is not below 621
      {622, 1},        // entry 2 below, entry 3 (631) not: 1
      {632, 2},        //
      {1605, 99},      // 1600 at 100 is below, 1610 at 101 is not
      {1610, 99},      //
      {1611, 100},     //
      {3255, 229},     // on the hyperbola: 3254 at 230, 3282 at 231
      {4085, 252},     // entries 254..256 equal the target
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Table t;
    EXPECT_EQ(t.estimate({1000, 2300, 3000, 4000}, c.target), c.quality);
  }
}

// s252 = s220 makes k = 0: the hyperbola is 0 at q = 256, so the knee is
// found at once there, the line covers 1..255 and the blend runs 246..256,
// ending on h(256) = 0.
TEST(PellucorQualityTable, EqualHighTrialsPutTheKneeAt256) {
  Table t;
  const int32_t q = t.estimate({1000, 2300, 3000, 3000}, 2000);
  for (int32_t i = 1; i <= 245; ++i) ASSERT_EQ(t.at(i), 10 * i + (i < 40 ? 601 : 600)) << i;
  EXPECT_GE(t.at(246), 3060);  // the curve leaves lin(246) = 3060
  EXPECT_LE(t.at(246), 3065);
  EXPECT_EQ(t.at(256), 0);
  EXPECT_EQ(q, 138);  // 1990 at 139 below 2000, 2000 at 140 not
}

// A line that the hyperbola never undercuts writes the hyperbola into every
// entry, 0 included, and nothing beside the table.
TEST(PellucorQualityTable, NoKneeFillsEveryEntryInsideTheTable) {
  Table t;
  PellucorContext* c = t.api.c();
  c->mcuTotal = 0x5A5A5A5A;
  c->retryScale = 0x3C3C3C3C;
  const int32_t q = t.estimate({0, 0, 100, 200}, 150);
  EXPECT_EQ(c->mcuTotal, 0x5A5A5A5A);
  EXPECT_EQ(c->retryScale, 0x3C3C3C3C);
  EXPECT_EQ(t.at(0), 23);     // (142 + 6400) / 284
  EXPECT_EQ(t.at(200), 76);   // (42 + 6400) / 84
  EXPECT_EQ(t.at(252), 200);  // the trial itself
  EXPECT_GE(q, 1);
  EXPECT_LE(q, 256);
}

// Trial sizes of a 100 MB-class picture: the line's and the hyperbola's
// products pass 2^31 but the table still runs through the trials.
TEST(PellucorQualityTable, LargeTrialSizesDoNotOverflow) {
  Table t;
  const int32_t q = t.estimate({30000000, 60000000, 90000000, 200000000}, 60000001);
  EXPECT_EQ(t.at(40), 30000000);
  EXPECT_EQ(t.at(170), 60000000);
  EXPECT_EQ(t.at(252), 200000000);
  EXPECT_TRUE(t.nonDecreasing(1, 256));
  EXPECT_GT(t.at(1), 0);
  EXPECT_EQ(q, 169);
  // Near the 32-bit limit with a hyperbola factor k beyond 2^31.
  const int32_t top = t.estimate({1000000, 2000000, 2147483000, 2147483001}, 2147483647);
  EXPECT_GE(top, 1);
  EXPECT_LE(top, 256);
  EXPECT_EQ(t.at(252), 2147483001);
}

// ---- Sampling -----------------------------------------------------------------

TEST(PellucorSampling, SampleCounts) {
  const std::pair<int32_t, int32_t> cases[] = {
      {1, 1}, {4, 4}, {5, 5}, {54, 5}, {55, 5}, {110, 10}, {1418, 128}, {1419, 128}, {47000, 128}};
  for (const auto& [mcus, samples] : cases)
    EXPECT_EQ(qel::pellucorSampleCount(mcus), samples) << mcus;
}

// Every sample lies inside the MCU grid; on grids large enough for the step
// to pass one MCU the samples are distinct and reach the far rows.
TEST(PellucorSampling, SamplesCoverTheGrid) {
  const std::pair<int32_t, int32_t> grids[] = {
      {1, 1}, {9, 6}, {11, 5}, {40, 30}, {250, 188}, {500, 375}, {1, 300}, {300, 1}, {8192, 8192}};
  for (const auto& [cols, rows] : grids) {
    SCOPED_TRACE(testing::Message() << cols << " x " << rows);
    int32_t xs[qel::kPellucorMaxSamples], ys[qel::kPellucorMaxSamples];
    const int32_t m = qel::pellucorSampleMcus(cols, rows, xs, ys);
    EXPECT_EQ(m, qel::pellucorSampleCount(cols * rows));
    std::set<std::pair<int32_t, int32_t>> seen;
    int32_t lowest = 0;
    for (int32_t k = 0; k < m; ++k) {
      ASSERT_GE(xs[k], 0);
      ASSERT_LT(xs[k], cols);
      ASSERT_GE(ys[k], 0);
      ASSERT_LT(ys[k], rows);
      seen.insert({xs[k], ys[k]});
      lowest = std::max(lowest, ys[k]);
    }
    if (cols * rows >= 55 && cols > 1 && rows > 1) {
      EXPECT_EQ(static_cast<int32_t>(seen.size()), m);
      EXPECT_GE(lowest, rows / 2);
    }
  }
}

// ---- Fit size -------------------------------------------------------------------

// A decode of a 640 x 480 photograph started through the API.
struct StartedDecode {
  Api api{kBuffer};
  std::vector<uint8_t> jpeg = jpeg_test::readFile(std::string(KESTRILON_SHARED_DIR) +
                                                  "/data/faces/negatives/opencv_doc/aero1.jpg");
  explicit StartedDecode(const char* format = "RGB888", int32_t rotation = 0,
                         const RectInt32* rect = nullptr) {
    quelta_Pellucor_setImageFormat(api.h(), format);
    quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE);
    quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
    const PellucorDecodeParam p{1, rotation, 0};
    quelta_Pellucor_setDecodeParam(api.h(), &p);
    quelta_Pellucor_setTargetRect(api.h(), rect);
    EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  }
  struct Fit {
    QelResult rc;
    int32_t w, h, x, y;
  };
  Fit fit(int32_t boxW, int32_t boxH) {
    Fit f{0, -1, -1, -1, -1};
    f.rc = quelta_Pellucor_getFitSize(api.h(), boxW, boxH, &f.w, &f.h, &f.x, &f.y);
    return f;
  }
};

TEST(PellucorFitSize, SizesInsideBoxes) {
  KESTRILON_SKIP_WITHOUT_SHARED("data/faces/negatives/opencv_doc/aero1.jpg");
  struct Case {
    const char* format;
    int32_t rotation;
    RectInt32 rect;
    int32_t boxW, boxH, w, h, x, y;
  } cases[] = {
      {"RGB888", 0, {0, 0, 0, 0}, 320, 240, 320, 240, 0, 0},          // half size at 1/2 reduction
      {"RGB888", 0, {0, 0, 0, 0}, 640, 480, 640, 480, 0, 0},          // 1:1
      {"RGB888", 0, {0, 0, 0, 0}, 320, 400, 320, 240, 0, 80},         // bars above and below
      {"RGB888", 0, {0, 0, 0, 0}, 500, 240, 320, 240, 90, 0},         // bars left and right
      {"RGB888", 1, {0, 0, 0, 0}, 240, 320, 240, 320, 0, 0},          // a quarter turn
      {"RGB888", 0, {100, 100, 420, 340}, 320, 240, 320, 240, 0, 0},  // a cut at 1:1
      // 4:2:0: 225 rows at ratio 15360 become 226 so chroma rows stay whole.
      {"YUV420_SEMIPLANAR", 0, {0, 0, 0, 0}, 301, 225, 300, 226, 0, 0},
      {"RGB888", 0, {0, 0, 0, 0}, 301, 225, 300, 225, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.format << " rot " << c.rotation << " box " << c.boxW << " x " << c.boxH);
    const RectInt32* rect = c.rect.right > 0 ? &c.rect : nullptr;
    StartedDecode d(c.format, c.rotation, rect);
    const auto f = d.fit(c.boxW, c.boxH);
    EXPECT_EQ(f.rc, QEL_OK);
    EXPECT_EQ(f.w, c.w);
    EXPECT_EQ(f.h, c.h);
    EXPECT_EQ(f.x, c.x);
    EXPECT_EQ(f.y, c.y);
  }
}

// Over many boxes and every rotation, 4:2:0 formats get even sizes and
// offsets, 4:2:2 formats even widths and x; an odd box side may be
// exceeded by the one pixel that completes a chroma pair.
TEST(PellucorFitSize, ChromaPairsStayWhole) {
  KESTRILON_SKIP_WITHOUT_SHARED("data/faces/negatives/opencv_doc/aero1.jpg");
  const char* formats[] = {"YUV420_PLANAR", "YUV420_SEMIPLANAR", "YVU420_SEMIPLANAR",
                           "YUV422_SEMIPLANAR", "YUV422_YUYV"};
  for (const char* format : formats) {
    const bool both = std::string(format).find("420") != std::string::npos;
    for (int32_t rotation = 0; rotation < 4; ++rotation) {
      StartedDecode d(format, rotation);
      for (int32_t boxW = 1; boxW <= 700; boxW += 37) {
        for (int32_t boxH = 1; boxH <= 560; boxH += 29) {
          const auto f = d.fit(boxW, boxH);
          SCOPED_TRACE(testing::Message()
                       << format << " rot " << rotation << " box " << boxW << " x " << boxH);
          ASSERT_EQ(f.rc, QEL_OK);
          // A box far thinner than the picture's aspect can leave 0 lines.
          ASSERT_GE(f.w, 0);
          ASSERT_GE(f.h, 0);
          ASSERT_LE(f.w, boxW + 1);
          ASSERT_LE(f.h, boxH + 1);
          ASSERT_EQ(f.w % 2, 0);
          ASSERT_EQ(f.x % 2, 0);
          if (both) {
            ASSERT_EQ(f.h % 2, 0);
            ASSERT_EQ(f.y % 2, 0);
          }
        }
      }
    }
  }
}

TEST(PellucorFitSize, Refusals) {
  KESTRILON_SKIP_WITHOUT_SHARED("data/faces/negatives/opencv_doc/aero1.jpg");
  int32_t w = 0, h = 0, x = 0, y = 0;
  {  // function set, not started; then stopped
    Api api(kBuffer);
    quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE);
    EXPECT_EQ(quelta_Pellucor_getFitSize(api.h(), 10, 10, &w, &h, &x, &y), QEL_ERROR_STATE);
  }
  {  // an encode
    Api api(kBuffer);
    const CallerImage src(16, 16, QEL_FORMAT_RGB888);
    std::vector<uint8_t> out(1 << 16);
    quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_ENCODE);
    quelta_Pellucor_setInputImage(api.h(), &src.data);
    quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size()));
    ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
    EXPECT_EQ(quelta_Pellucor_getFitSize(api.h(), 10, 10, &w, &h, &x, &y), QEL_ERROR_STATE);
  }
  {  // a start whose data is no JPEG: no picture to fit
    Api api(kBuffer);
    const uint8_t junk[64] = {1, 2, 3};
    quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE);
    quelta_Pellucor_setInputData(api.h(), junk, sizeof junk);
    quelta_Pellucor_start(api.h());
    EXPECT_EQ(api.c()->state, PELLUCOR_STATE_DECODE_STARTED);
    EXPECT_EQ(quelta_Pellucor_getFitSize(api.h(), 10, 10, &w, &h, &x, &y), QEL_ERROR_STATE);
  }
  StartedDecode d;
  EXPECT_EQ(quelta_Pellucor_getFitSize(nullptr, 10, 10, &w, &h, &x, &y), QEL_ERROR_PARAM);
  EXPECT_EQ(d.fit(0, 10).rc, QEL_ERROR_PARAM);
  EXPECT_EQ(d.fit(10, -1).rc, QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_getFitSize(d.api.h(), 10, 10, nullptr, &h, &x, &y), QEL_ERROR_PARAM);
  const RectInt32 outside{700, 0, 800, 100};  // right of the picture
  StartedDecode cut("RGB888", 0, &outside);
  EXPECT_EQ(cut.fit(100, 100).rc, QEL_ERROR_PARAM);
  EXPECT_EQ(cut.fit(100, 100).w, -1);  // nothing written
  EXPECT_EQ(quelta_Pellucor_stop(d.api.h()), QEL_OK);
  EXPECT_EQ(d.fit(10, 10).rc, QEL_ERROR_STATE);
}

}  // namespace
