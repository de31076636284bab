// The detector on synthetic frames of a known motion: a textured scene seen
// through each motion, measured against the unmoved frame, for every model
// type within its degrees of freedom.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "AlignTestSupport.h"
#include "align/MvecDetect.h"

namespace {

using aligntest::Affine;
using aligntest::hostDouble;
using aligntest::TestHeap;
using aligntest::Texture;
using Detector = qel_kst_tak_MvecDetect;

constexpr int32_t kWidth = 512, kHeight = 384;

// A motion from base pixels to frame pixels and its inverse.
struct Motion {
  std::string name;
  std::function<void(double, double, double&, double&)> forward;
  std::function<void(double, double, double&, double&)> backward;
};

Motion affineMotion(const std::string& name, const Affine& m) {
  const Affine inv = m.inverse();
  return Motion{name, [m](double x, double y, double& ox, double& oy) { m.map(x, y, ox, oy); },
                [inv](double x, double y, double& ox, double& oy) { inv.map(x, y, ox, oy); }};
}

// x' = x + p0 y^2 + p1 y + p2, y' = p3 y^2 + p4 y + p5.
Motion rollingMotion(const std::string& name, const std::array<double, 6>& p) {
  auto forward = [p](double x, double y, double& ox, double& oy) {
    ox = x + p[0] * y * y + p[1] * y + p[2];
    oy = p[3] * y * y + p[4] * y + p[5];
  };
  auto backward = [p](double x, double y, double& ox, double& oy) {
    double r = y;  // Newton on p3 r^2 + p4 r + p5 = y
    for (int i = 0; i < 20; ++i) r -= (p[3] * r * r + p[4] * r + p[5] - y) / (2 * p[3] * r + p[4]);
    oy = r;
    ox = x - (p[0] * r * r + p[1] * r + p[2]);
  };
  return Motion{name, forward, backward};
}

Affine aboutCentre(double deg, double scale, double tx, double ty) {
  return Affine::similarity(deg, scale, kWidth / 2.0, kHeight / 2.0, tx, ty);
}

class WarpTest : public ::testing::Test {
 protected:
  void begin(int32_t type) {
    ASSERT_NO_FATAL_FAILURE(aligntest::beginDetector(&d, heap.get(), kWidth, kHeight, type));
    measureFrame([](double x, double y, double& u, double& v) { u = x, v = y; });
    ASSERT_TRUE(aligntest::isIdentityMvec(d.resultMvec));
  }
  void TearDown() override { qel_kst_tak_MvecDetect_end(&d); }

  QelResult measureFrame(const std::function<void(double, double, double&, double&)>& toScene,
                         const void* hint = nullptr) {
    qel_kst_tak_Image* in = &d.inputImages[0];
    EXPECT_EQ(qel_kst_tak_Image_init(in, kWidth, kHeight, nullptr, QEL_FORMAT_UINT8), 0u);
    aligntest::render(*in, scene, toScene);
    return qel_kst_tak_MvecDetect_detectMvec(&d, hint, nullptr);
  }

  // Largest distance between the measured model and the truth over a grid of
  // points that stay well inside both frames.
  double worstError(const Motion& truth, bool rolling) {
    double worst = 0;
    for (int gy = 0; gy <= 6; ++gy) {
      for (int gx = 0; gx <= 8; ++gx) {
        const double x = 24 + gx * (kWidth - 48) / 8.0, y = 24 + gy * (kHeight - 48) / 6.0;
        double tx, ty, mx, my;
        truth.forward(x, y, tx, ty);
        if (rolling) {
          const auto* r = static_cast<const qel_kst_tak_MvecRolling*>(d.resultModel);
          double p[6];
          for (int i = 0; i < 6; ++i) p[i] = hostDouble(r->p[i]);
          mx = x + p[0] * y * y + p[1] * y + p[2];
          my = p[3] * y * y + p[4] * y + p[5];
        } else {
          aligntest::mapAffine(d.resultMvec, x, y, mx, my);
        }
        worst = std::max(worst, std::hypot(mx - tx, my - ty));
      }
    }
    return worst;
  }

  void expectRecovered(int32_t type, const Motion& truth, double tolerance = 0.25) {
    begin(type);
    ASSERT_EQ(measureFrame(truth.backward), 0u) << truth.name;
    const double error = worstError(truth, type == 7);
    EXPECT_LT(error, tolerance) << "type " << type << ": " << truth.name;
    RecordProperty("error_" + std::to_string(type) + "_" + truth.name, std::to_string(error));
    qel_kst_tak_MvecDetect_end(&d);
  }

  TestHeap heap{32 << 20};
  Texture scene{12};
  Detector d;
};

TEST_F(WarpTest, IdentityModelStaysIdentity) {
  begin(0);
  ASSERT_EQ(measureFrame([](double x, double y, double& u, double& v) { u = x, v = y; }), 0u);
  EXPECT_TRUE(aligntest::isIdentityMvec(d.resultMvec));
  // Whatever the frame shows, the identity model cannot move.
  ASSERT_EQ(measureFrame([](double x, double y, double& u, double& v) { u = x + 6, v = y - 3; }),
            0u);
  EXPECT_TRUE(aligntest::isIdentityMvec(d.resultMvec));
}

TEST_F(WarpTest, TranslationModelRecoversShifts) {
  for (auto [tx, ty] : {std::pair{12.0, -7.0}, {-20.0, 16.0}, {1.0, 0.0}, {19.0, 20.0}}) {
    expectRecovered(2, affineMotion("shift", aboutCentre(0, 1, tx, ty)), 0.05);
  }
  // Blocks are matched at whole pixels, so a pure translation by a fraction
  // of a pixel is rounded the same way at every point and cannot be
  // recovered more finely than about half a pixel.  (Rotations and zooms
  // spread the fractions, which then average out.)
  for (auto [tx, ty] : {std::pair{12.5, -7.25}, {-19.6, 15.75}, {0.4, 0.3}}) {
    expectRecovered(2, affineMotion("fractional", aboutCentre(0, 1, tx, ty)), 0.5);
  }
}

TEST_F(WarpTest, RotationModelRecoversRotations) {
  expectRecovered(3, affineMotion("rot2", aboutCentre(2, 1, 5.3, -4.1)));
  expectRecovered(3, affineMotion("rot-1.5", aboutCentre(-1.5, 1, -12, 8.5)));
  expectRecovered(3, affineMotion("rot0.5", aboutCentre(0.5, 1, 0, 0)));
}

TEST_F(WarpTest, ScalingModelRecoversZooms) {
  expectRecovered(-3, affineMotion("zoom1.02", aboutCentre(0, 1.02, 3.5, -2.25)));
  expectRecovered(-3, affineMotion("zoom0.98", aboutCentre(0, 0.98, -10, 6)));
}

TEST_F(WarpTest, SimilarityModelRecoversSimilarities) {
  expectRecovered(4, affineMotion("sim", aboutCentre(1.2, 1.015, 7.5, -5.5)));
  expectRecovered(4, affineMotion("sim-", aboutCentre(-2, 0.98, -15, 12)));
}

TEST_F(WarpTest, AffineModelRecoversEveryAffineMotion) {
  expectRecovered(6, affineMotion("shear", Affine{1.01, 0.02, 8.5, -0.015, 0.995, -3.25}));
  expectRecovered(6, affineMotion("shear2", Affine{0.985, -0.018, -6, 0.012, 1.012, 11.5}));
  expectRecovered(6, affineMotion("shift", aboutCentre(0, 1, -18, 14)));
  expectRecovered(6, affineMotion("rot", aboutCentre(2, 1, 4, 3)));
  expectRecovered(6, affineMotion("zoom", aboutCentre(0, 1.02, -5, 2)));
  expectRecovered(6, affineMotion("all", aboutCentre(-1.8, 0.982, 16, -12)));
}

TEST_F(WarpTest, RollingModelRecoversRollingShutterMotion) {
  expectRecovered(7, rollingMotion("roll", {2e-5, 0.02, 5.3, -1e-5, 1.01, -3.7}));
  expectRecovered(7, rollingMotion("roll2", {-3e-5, -0.015, -8.5, 2e-5, 0.99, 6.25}));
  expectRecovered(7, rollingMotion("shift", {0, 0, 12, 0, 1, -9}));
}

}  // namespace
