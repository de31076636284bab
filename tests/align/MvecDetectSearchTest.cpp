// The detector's searches on small synthetic frames: matches and weights of
// the feature search, its minimum count, border points, the voting search,
// the dense search's tie rule, hints and a second reference, and the
// engine's decimated use.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "AlignTestSupport.h"
#include "align/MvecDetect.h"
#include "align/MvecDetectCore.h"

namespace {

using aligntest::Affine;
using aligntest::TestHeap;
using aligntest::Texture;
using Detector = qel_kst_tak_MvecDetect;
using Mvec = qel_kst_tak_Mvec6F32;
using ToScene = std::function<void(double, double, double&, double&)>;

ToScene shifted(double dx, double dy) {
  return [dx, dy](double x, double y, double& u, double& v) { u = x - dx, v = y - dy; };
}

class SearchTest : public ::testing::Test {
 protected:
  void begin(int32_t w, int32_t h, int32_t type = 6) {
    aligntest::beginDetector(&d, heap.get(), w, h, type);
  }
  void TearDown() override { qel_kst_tak_MvecDetect_end(&d); }

  void write(qel_kst_tak_Image* image, const ToScene& toScene) {
    ASSERT_EQ(qel_kst_tak_Image_init(image, d.workWidth, d.workHeight, nullptr, QEL_FORMAT_UINT8),
              0u);
    aligntest::render(*image, scene, toScene);
  }
  QelResult measure(const ToScene& toScene, const void* hint = nullptr,
                    const void* second = nullptr) {
    write(&d.inputImages[0], toScene);
    return qel_kst_tak_MvecDetect_detectMvec(&d, hint, second);
  }
  void expectShift(double dx, double dy, double tolerance) {
    EXPECT_NEAR(d.resultMvec.c / 32768.0, dx, tolerance);
    EXPECT_NEAR(d.resultMvec.f / 32768.0, dy, tolerance);
    EXPECT_NEAR(d.resultMvec.a, 32768, 200);
    EXPECT_NEAR(d.resultMvec.e, 32768, 200);
  }

  TestHeap heap{16 << 20};
  Texture scene{21};
  Detector d;
};

TEST_F(SearchTest, AnIdenticalFrameMatchesEveryPointInPlace) {
  begin(256, 192);
  ASSERT_EQ(measure(shifted(0, 0)), 0u);
  ASSERT_EQ(measure(shifted(0, 0)), 0u);
  // The fit is the identity up to the truncation of its factors to Q15.
  for (double y : {0.0, 191.0}) {
    for (double x : {0.0, 255.0}) {
      double mx, my;
      aligntest::mapAffine(d.resultMvec, x, y, mx, my);
      EXPECT_NEAR(mx, x, 0.02);
      EXPECT_NEAR(my, y, 0.02);
    }
  }
  const qel_kst_tak_FeatPntList& list = d.baseFeatPnts[0];
  ASSERT_GT(list.count, 20);
  int32_t searched = 0;
  for (int32_t i = 0; i < list.count; ++i) {
    const qel_kst_tak_FeatPnt& p = list.points[i];
    EXPECT_EQ(p.x2, p.x);
    EXPECT_EQ(p.y2, p.y);
    // Zero cost: min(strength, 32) >> 1, kept whole by a zero residual.
    // Points within r + h of the border are not searched and weigh nothing.
    const bool inside = qel::searchWindowInside(p.x, p.y, 2, 3, 256, 192);
    EXPECT_EQ(p.weight, inside ? std::min(p.strength, 32) >> 1 : 0) << p.x << "," << p.y;
    searched += inside;
  }
  EXPECT_GT(searched, list.count / 2);
}

TEST_F(SearchTest, FitNeedsMoreThanMinMatchNumPointsAndSkipsBorderPoints) {
  begin(128, 96);
  ASSERT_EQ(measure(shifted(0, 0)), 0u);  // the base
  qel_kst_tak_FeatPntList& list = d.baseFeatPnts[0];
  ASSERT_GE(list.count, 6);
  // Keep the strongest points well inside, plus one at the border.
  std::vector<qel_kst_tak_FeatPnt> inner;
  for (int32_t i = 0; i < list.count; ++i) {
    const qel_kst_tak_FeatPnt& p = list.points[i];
    if (p.x >= 16 && p.x < 112 && p.y >= 16 && p.y < 80 && p.strength >= 8) inner.push_back(p);
  }
  ASSERT_GE(inner.size(), 5u);
  qel_kst_tak_FeatPnt border = inner[0];
  border.x = 4;  // predicted at 4: 4 - r < h
  border.mean = qel_kst_tak_MvecDetect_calcBlockMean(&d.baseImages[0], border.x, border.y, 7);

  write(&d.inputImages[0], shifted(1, 0));
  ASSERT_EQ(qel_kst_tak_MvecDetect_createMultiResoImages(&d, 0), 0u);
  for (size_t n : {4u, 5u}) {
    qel_kst_tak_FeatPntList_init(&list);
    for (size_t i = 0; i < n; ++i) qel_kst_tak_FeatPntList_add(&list, &inner[i]);
    qel_kst_tak_FeatPntList_add(&list, &border);
    d.mvecOps.setIdentity(d.workModel);
    ASSERT_EQ(qel_kst_tak_MvecDetect_detectMvecAtEachResolution(&d, 0, nullptr, nullptr), 0u);
    const auto* m = static_cast<const Mvec*>(d.workModel);
    if (n == 4) {
      EXPECT_TRUE(aligntest::isIdentityMvec(*m));  // four weighted points: the prediction
    } else {
      EXPECT_NEAR(m->c / 32768.0, 1.0, 0.1);  // five: fitted
    }
    const qel_kst_tak_FeatPnt& b = list.points[n];
    EXPECT_EQ(b.weight, 0);
    EXPECT_EQ(b.x2, border.x);  // kept its prediction
    EXPECT_EQ(b.y2, border.y);
  }
}

TEST_F(SearchTest, VotingSearchCorrectsTheTranslation) {
  begin(256, 192);
  d.spreadThreshold = INT32_MAX;  // every level with points votes
  ASSERT_EQ(measure(shifted(0, 0)), 0u);
  ASSERT_EQ(measure(shifted(7, -4)), 0u);
  EXPECT_TRUE(aligntest::isIdentityMvec(
      Mvec{d.resultMvec.a, d.resultMvec.b, 0, d.resultMvec.d, d.resultMvec.e, 0}));
  EXPECT_EQ(d.resultMvec.c, 7 << 15);
  EXPECT_EQ(d.resultMvec.f, -4 << 15);
  const qel_kst_tak_FeatPntList& list = d.baseFeatPnts[0];
  for (int32_t i = 0; i < list.count; ++i) EXPECT_LE(list.points[i].weight, 32);
}

TEST_F(SearchTest, NegativeRangesAndCountsAreRefusedAndChangeNothing) {
  qel_kst_tak_construct_MvecDetect(&d, heap.get());
  d.workWidth = 64;
  d.workHeight = 48;
  ASSERT_EQ(qel_kst_tak_MvecDetect_setResoParam(&d, 48, 128, 32, 2, 10), 0);
  const int32_t levels = d.levelNum;
  const int32_t range0 = d.searchRange[0];
  const int32_t cases[][4] = {
      {128, 32, -1, 10}, {128, 32, 2, -10}, {-1, 32, 2, 10}, {128, -1, 2, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(qel_kst_tak_MvecDetect_setResoParam(&d, 48, c[0], c[1], c[2], c[3]),
              static_cast<int32_t>(QEL_ERROR_PARAM));
    EXPECT_EQ(d.levelNum, levels);
    EXPECT_EQ(d.searchRange[0], range0);
  }
}

TEST_F(SearchTest, DenseSearchKeepsTheFirstOfEqualOffsets) {
  // One level only, matched densely; on flat frames every offset costs the
  // same and the first in scan order, (-r, -r), wins.
  qel_kst_tak_construct_MvecDetect(&d, heap.get());
  d.workWidth = 64;
  d.workHeight = 48;
  d.cropRect = RectInt32{0, 0, 64, 48};
  ASSERT_EQ(qel_kst_tak_MvecDetect_setResoParam(&d, 100, 128, 32, 2, 10), 0);
  ASSERT_EQ(d.levelNum, 1);
  ASSERT_EQ(d.searchRange[0], 10 * 55 / 100);
  // Black frames without normalisation stay 128 everywhere after the
  // local-mean removal.
  d.normalizeFlag = 0;
  ASSERT_EQ(qel_kst_tak_MvecDetect_begin(&d), 0u);
  for (int i = 0; i < 2; ++i) {
    qel_kst_tak_Image* in = &d.inputImages[0];
    qel_kst_tak_Image_init(in, 64, 48, nullptr, QEL_FORMAT_UINT8);
    aligntest::fillImage(*in, [](int, int) { return 0; });
    ASSERT_EQ(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr), 0u);
  }
  EXPECT_EQ(d.resultMvec.c, -5 << 15);
  EXPECT_EQ(d.resultMvec.f, -5 << 15);
  // A textured frame is found wherever it moved within the radius.
  qel_kst_tak_MvecDetect_end(&d);
  d.normalizeFlag = 1;
  ASSERT_EQ(qel_kst_tak_MvecDetect_begin(&d), 0u);
  ASSERT_EQ(measure(shifted(0, 0)), 0u);
  ASSERT_EQ(measure(shifted(-3, 4)), 0u);
  EXPECT_EQ(d.resultMvec.c, -3 << 15);
  EXPECT_EQ(d.resultMvec.f, 4 << 15);
}

TEST_F(SearchTest, HugeOrNegativeRadiiStayFinite) {
  begin(128, 96);
  ASSERT_EQ(measure(shifted(0, 0)), 0u);
  for (int32_t radius : {INT32_MAX, -7}) {
    for (int32_t& r : d.searchRange) r = radius;
    EXPECT_EQ(measure(shifted(2, 1)), 0u);
    d.spreadThreshold = INT32_MAX;  // the voting search too
    EXPECT_EQ(measure(shifted(2, 1)), 0u);
    d.spreadThreshold = 0;
  }
}

TEST_F(SearchTest, AHintExtendsTheCaptureRange) {
  begin(256, 192);
  ASSERT_EQ(measure(shifted(0, 0)), 0u);
  // 45 pixels: beyond the coarsest level's reach (radius 3 at 1/8 scale).
  ASSERT_EQ(measure(shifted(45, -30)), 0u);
  EXPECT_GT(std::fabs(d.resultMvec.c / 32768.0 - 45), 1.0);
  const Mvec hint{32768, 0, 42 << 15, 0, 32768, -27 << 15};
  ASSERT_EQ(measure(shifted(45, -30), &hint), 0u);
  expectShift(45, -30, 0.05);
}

TEST_F(SearchTest, ARollingModelTakesARollingHint) {
  begin(256, 192, 7);
  ASSERT_EQ(measure(shifted(0, 0)), 0u);
  qel_kst_tak_MvecRolling hint;
  qel_kst_tak_MvecRolling_setIdentity(&hint);
  qel_kst_tak_MvecRolling_shift(&hint, 42, -27);
  ASSERT_EQ(measure(shifted(45, -30), &hint), 0u);
  int32_t x, y;
  qel_kst_tak_MvecRolling_trans(static_cast<const qel_kst_tak_MvecRolling*>(d.resultModel), &x, &y,
                                100, 100);
  EXPECT_NEAR(x, 145, 1);
  EXPECT_NEAR(y, 70, 1);
  EXPECT_TRUE(aligntest::isIdentityMvec(d.resultMvec));  // not an affine type
}

TEST_F(SearchTest, SecondReferencePointsJoinTheFit) {
  begin(256, 192);
  ASSERT_EQ(measure(shifted(0, 0)), 0u);
  // The second reference shows the scene moved by (5, 3); its model maps its
  // pixels into the base.
  write(&d.secondImages[0], shifted(5, 3));
  const Mvec second{32768, 0, -5 << 15, 0, 32768, -3 << 15};
  const Affine motion = Affine::similarity(1, 1.01, 128, 96, 4, -6);
  const Affine inverse = motion.inverse();
  ASSERT_EQ(measure([&](double x, double y, double& u, double& v) { inverse.map(x, y, u, v); },
                    nullptr, &second),
            0u);
  int32_t weighted = 0;
  const qel_kst_tak_FeatPntList& list = d.secondFeatPnts[0];
  for (int32_t i = 0; i < list.count; ++i) weighted += list.points[i].weight > 0;
  EXPECT_GT(weighted, list.count / 2);
  for (double y : {20.0, 170.0}) {
    for (double x : {20.0, 230.0}) {
      double mx, my, tx, ty;
      aligntest::mapAffine(d.resultMvec, x, y, mx, my);
      motion.map(x, y, tx, ty);
      EXPECT_LT(std::hypot(mx - tx, my - ty), 0.25);
    }
  }
  // A second reference that was never written is refused.
  qel_kst_tak_Image_init(&d.secondImages[0], 0, 0, nullptr, QEL_FORMAT_NONE);
  EXPECT_TRUE(qelFailed(measure(shifted(0, 0), nullptr, &second)));
}

TEST_F(SearchTest, EngineDecimatedUseGivesInputPixels) {
  // A 1024 x 768 frame measured at half size, as the engine does.
  qel_kst_tak_construct_MvecDetect(&d, heap.get());
  ASSERT_EQ(qel_kst_tak_MvecDetect_setInputImageParam(&d, 1024, 1024, 768), 2);
  ASSERT_EQ(qel_kst_tak_MvecDetect_setResoParam(&d, 48, 128, 32, 2, 10), 0);
  d.blockSize = 7;
  d.mvecType = 6;
  ASSERT_EQ(qel_kst_tak_MvecDetect_begin(&d), 0u);
  const Affine motion = Affine::similarity(-1.5, 1.015, 512, 384, 14, -9);
  const Affine inverse = motion.inverse();
  for (int frame = 0; frame < 2; ++frame) {
    qel_kst_tak_Image* in = &d.inputImages[0];
    ASSERT_EQ(qel_kst_tak_Image_init(in, 512, 384, nullptr, QEL_FORMAT_UINT8), 0u);
    // Level 0 is the frame shrunk by 2: scene positions of the pixel centres
    // of the full frame, averaged 2 x 2.
    aligntest::render(*in, scene, [&](double x, double y, double& u, double& v) {
      const double fx = 2 * x + 0.5, fy = 2 * y + 0.5;
      if (frame == 0) {
        u = fx, v = fy;
      } else {
        inverse.map(fx, fy, u, v);
      }
    });
    ASSERT_EQ(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr), 0u);
  }
  double worst = 0;
  for (double y : {40.0, 384.0, 728.0}) {
    for (double x : {40.0, 512.0, 984.0}) {
      double mx, my, tx, ty;
      aligntest::mapAffine(d.resultMvec, x, y, mx, my);
      motion.map(x, y, tx, ty);
      worst = std::max(worst, std::hypot(mx - tx, my - ty));
    }
  }
  // A quarter of a level-0 pixel is half an input pixel.
  EXPECT_LT(worst, 0.5);
  RecordProperty("decimated_error", std::to_string(worst));
}

}  // namespace
