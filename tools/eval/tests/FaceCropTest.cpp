// Positive windows of the cascade trainer: a tilted face comes out level in
// its unjittered copy, jittered copies turn it by up to the tilt range
// either way with the whole picture around it, and sizes drawn in log scale
// stay inside the scan's range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/cascade/FaceData.h"

namespace {

using namespace qel::cascade;

constexpr double kPi = 3.14159265358979323846;

// A mid-grey picture with two dark eye spots of radius 3 on a line tilted
// by `degrees` around (cx, cy), `iod` apart, and a bright spot (the
// surroundings) one eye distance below the face's centre.
struct TiltedFace {
  Luma picture;
  FaceLabel label;
};

TiltedFace tiltedFace(double degrees, double iod) {
  TiltedFace t;
  t.picture.width = 320;
  t.picture.height = 320;
  t.picture.pixels.assign(320 * 320, 128);
  const double cx = 160, cy = 150, a = degrees * kPi / 180.0;
  const double ex = 0.5 * iod * std::cos(a), ey = 0.5 * iod * std::sin(a);
  auto spot = [&](double x, double y, uint8_t value) {
    for (int v = 0; v < 320; ++v) {
      for (int u = 0; u < 320; ++u) {
        if ((u + 0.5 - x) * (u + 0.5 - x) + (v + 0.5 - y) * (v + 0.5 - y) <= 9) {
          t.picture.pixels[size_t(v) * 320 + u] = value;
        }
      }
    }
  };
  spot(cx - ex, cy - ey, 10);
  spot(cx + ex, cy + ey, 10);
  // Straight below the face in its own frame: (0, iod) turned by a.
  spot(cx - iod * std::sin(a), cy + iod * std::cos(a), 250);
  t.label.hasEyes = true;
  t.label.eyeLeft[0] = cx - ex;
  t.label.eyeLeft[1] = cy - ey;
  t.label.eyeRight[0] = cx + ex;
  t.label.eyeRight[1] = cy + ey;
  return t;
}

// Centre of the pixels at most `level` (or at least, when bright) inside
// the rectangle of the crop.
bool spotCentre(const Luma& crop, int x0, int y0, int x1, int y1, bool bright, double* x,
                double* y) {
  double sx = 0, sy = 0;
  int n = 0;
  for (int v = std::max(0, y0); v < std::min(crop.height, y1); ++v) {
    for (int u = std::max(0, x0); u < std::min(crop.width, x1); ++u) {
      const int p = crop.pixels[size_t(v) * crop.width + u];
      if (bright ? p >= 200 : p <= 60) {
        sx += u + 0.5;
        sy += v + 0.5;
        ++n;
      }
    }
  }
  if (n == 0) return false;
  *x = sx / n;
  *y = sy / n;
  return true;
}

struct EyeLine {
  double degrees = 0;
  double leftX = 0, leftY = 0, rightX = 0, rightY = 0;
};

// The eye spots of a crop, found left and right of the window's middle.
bool eyeLine(const Luma& crop, int x, int y, int size, EyeLine* e) {
  const int mid = x + size / 2;
  if (!spotCentre(crop, x - size / 4, y - size / 4, mid, y + size / 2, false, &e->leftX,
                  &e->leftY) ||
      !spotCentre(crop, mid, y - size / 4, x + size + size / 4, y + size / 2, false, &e->rightX,
                  &e->rightY)) {
    return false;
  }
  e->degrees = std::atan2(e->rightY - e->leftY, e->rightX - e->leftX) * 180.0 / kPi;
  return true;
}

Augment plainAugment() {
  Augment a;
  a.mirror = false;
  a.contrast = 0;
  a.brightness = 0;
  a.scaleJitter = 0;
  a.shiftJitter = 0;
  return a;
}

class LevelCropTest : public ::testing::TestWithParam<double> {};

TEST_P(LevelCropTest, UnjitteredCopyPutsTheEyesLevelAtTheWindowsEyePoints) {
  const TiltedFace t = tiltedFace(GetParam(), 42);
  FaceWindow fw;
  ASSERT_TRUE(faceWindow(t.label, &fw));
  Rng rng(1);
  Luma crop;
  int x = 0, y = 0, size = 0;
  ASSERT_TRUE(faceCrop(t.picture, fw, rng, plainAugment(), false, &crop, &x, &y, &size));
  EXPECT_EQ(size, 100);
  EyeLine e;
  ASSERT_TRUE(eyeLine(crop, x, y, size, &e));
  EXPECT_NEAR(e.degrees, 0.0, 1.5);
  EXPECT_NEAR(e.leftX, x + 0.29 * size, 1.0);
  EXPECT_NEAR(e.rightX, x + 0.71 * size, 1.0);
  EXPECT_NEAR(e.leftY, y + 0.31 * size, 1.0);
  // The picture around the face turned with it: the bright spot below the
  // face lies straight below the eye midpoint.
  double bx = 0, by = 0;
  ASSERT_TRUE(spotCentre(crop, 0, 0, crop.width, crop.height, true, &bx, &by));
  EXPECT_NEAR(bx, x + 0.5 * size, 1.0);
  EXPECT_NEAR(by, y + 0.31 * size + 42, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Tilts, LevelCropTest, ::testing::Values(0.0, 12.0, -25.0, 40.0));

TEST(FaceCropTest, JitteredCopiesCoverTheTiltRangeBothWays) {
  const TiltedFace t = tiltedFace(15.0, 42);
  FaceWindow fw;
  ASSERT_TRUE(faceWindow(t.label, &fw));
  Augment a = plainAugment();
  a.maxTilt = 20.0 * kPi / 180.0;
  Rng rng(7);
  double lo = 90, hi = -90;
  for (int i = 0; i < 200; ++i) {
    Luma crop;
    int x = 0, y = 0, size = 0;
    ASSERT_TRUE(faceCrop(t.picture, fw, rng, a, true, &crop, &x, &y, &size));
    EyeLine e;
    ASSERT_TRUE(eyeLine(crop, x, y, size, &e));
    // The crop turns the picture by the face's angle plus the draw, so the
    // face appears tilted by minus the draw.
    lo = std::min(lo, e.degrees);
    hi = std::max(hi, e.degrees);
  }
  EXPECT_LE(hi, 21.5);
  EXPECT_GE(lo, -21.5);
  EXPECT_GE(hi, 17.0);
  EXPECT_LE(lo, -17.0);
}

TEST(FaceCropTest, LogScaleSizesStayInsideTheRangeAndReachBothEnds) {
  const TiltedFace t = tiltedFace(0.0, 42);
  FaceWindow fw;
  ASSERT_TRUE(faceWindow(t.label, &fw));
  Augment a = plainAugment();
  a.scaleJitter = 0.15;
  a.logScale = true;
  Rng rng(3);
  int lo = 1000, hi = 0;
  for (int i = 0; i < 300; ++i) {
    Luma crop;
    int x = 0, y = 0, size = 0;
    ASSERT_TRUE(faceCrop(t.picture, fw, rng, a, true, &crop, &x, &y, &size));
    lo = std::min(lo, size);
    hi = std::max(hi, size);
  }
  // 100 / 1.15 = 87.0 and 100 x 1.15 = 115.
  EXPECT_GE(lo, 87);
  EXPECT_LE(hi, 115);
  EXPECT_LE(lo, 89);
  EXPECT_GE(hi, 113);
}

}  // namespace
