// Contour limits per person and direction; a neighbour is spared by the
// seam of another person.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ComposeTestSupport.h"
#include "engine/Compose.h"

using composetest::FakeEngine;
using composetest::TestHeap;
using composetest::TestImage;

namespace {

struct Limits {
  explicit Limits(int32_t n) : points(size_t(n) * 60), rx(size_t(n) * 60), ry(size_t(n) * 60) {}
  std::vector<qel_kst_tak_ContourPoint> points;
  std::vector<int32_t> rx, ry;
};

TEST(ContourLimits, SinglePersonGrowsEveryStep) {
  TestHeap heap(1 << 20);
  const struct { int32_t turned, rx, ry; } cases[] = {{0, 200, 225}, {1, 225, 200}};
  for (const auto& c : cases) {
    FakeEngine fake(heap.get(), 1920, 1080, 1, 2);
    fake.setFace(0, 0, 900, 500, 100, 1);
    fake.setPersons(1);
    Limits lim(1);
    const uint32_t before = heap.largestFree();
    ASSERT_EQ(
        qel_kst_tak_Kestrilon_calcFaceContourLimits(lim.points.data(), lim.rx.data(), lim.ry.data(),
                                                    fake.get(), 1920 / 50, &c.turned),
        0u);
    EXPECT_EQ(heap.largestFree(), before);
    for (int32_t k = 0; k < 60; ++k) {
      EXPECT_EQ(lim.rx[k], c.rx);
      EXPECT_EQ(lim.ry[k], c.ry);
    }
    // Points clamp to 5 .. size - 6.
    for (const auto& p : lim.points) {
      EXPECT_GE(p.x, 5);
      EXPECT_LE(p.x, 1920 - 6);
      EXPECT_GE(p.y, 5);
      EXPECT_LE(p.y, 1080 - 6);
    }
  }
}

TEST(ContourLimits, NoPersonsAndBadArguments) {
  TestHeap heap(1 << 20);
  FakeEngine fake(heap.get(), 640, 480, 1, 2);
  EXPECT_EQ(qel_kst_tak_Kestrilon_calcFaceContourLimits(nullptr, nullptr, nullptr, fake.get(), 12,
                                                        nullptr),
            0u);
  fake.setFace(0, 0, 100, 100, 50, 1);
  fake.setPersons(1);
  EXPECT_EQ(qel_kst_tak_Kestrilon_calcFaceContourLimits(nullptr, nullptr, nullptr, fake.get(), 12,
                                                        nullptr),
            QEL_ERROR_PARAM);
  Limits lim(1);
  lim.rx[0] = 77;
  auto taken = heap.exhaust(0);
  EXPECT_EQ(qel_kst_tak_Kestrilon_calcFaceContourLimits(lim.points.data(), lim.rx.data(),
                                                        lim.ry.data(), fake.get(), 12, nullptr),
            QEL_ERROR_GENERAL);
  EXPECT_EQ(lim.rx[0], 77);
  heap.giveBack(taken);
}

// Two distant persons: the directions facing each other are held back, stay
// at least about minDistance apart, and never go below 0; near persons do
// not hold each other back.
TEST(ContourLimits, NeighboursHoldEachOtherBack) {
  TestHeap heap(1 << 20);
  FakeEngine fake(heap.get(), 1000, 600, 1, 3);
  fake.setFace(0, 0, 200, 250, 100, 1);  // centre (250, 300)
  fake.setFace(0, 1, 560, 250, 100, 2);  // centre (610, 300): 360 apart, not near
  fake.setPersons(2);
  Limits lim(2);
  ASSERT_EQ(qel_kst_tak_Kestrilon_calcFaceContourLimits(lim.points.data(), lim.rx.data(),
                                                        lim.ry.data(), fake.get(), 20, nullptr),
            0u);
  // Direction 0 of person 0 faces person 1; direction 30 faces away.
  EXPECT_LT(lim.rx[0], lim.rx[30]);
  EXPECT_LT(lim.rx[60 + 30], lim.rx[60 + 0]);
  int32_t closest = 1 << 30;
  for (int32_t k = 0; k < 60; ++k)
    for (int32_t l = 0; l < 60; ++l) {
      const auto& a = lim.points[k];
      const auto& b = lim.points[60 + l];
      closest = std::min(closest, std::abs(a.x - b.x) + std::abs(a.y - b.y));
    }
  EXPECT_GE(closest, 20 - 2 * 3 - 2);  // one step of 3 each side, even rounding
  for (int32_t v : lim.rx) EXPECT_GE(v, 0);
  for (int32_t v : lim.ry) EXPECT_GE(v, 0);

  // The same faces 120 apart are near (120 < 150): both grow freely.
  fake.setFace(0, 1, 320, 250, 100, 2);
  ASSERT_EQ(qel_kst_tak_Kestrilon_calcFaceContourLimits(lim.points.data(), lim.rx.data(),
                                                        lim.ry.data(), fake.get(), 20, nullptr),
            0u);
  for (int32_t k = 0; k < 120; ++k) EXPECT_EQ(lim.rx[k], 200);
}

// Persons held back for many steps keep radii of 0 or more (a negative
// radius would mirror the point to the far side of the face).
TEST(ContourLimits, RadiiNeverNegative) {
  TestHeap heap(1 << 20);
  FakeEngine fake(heap.get(), 400, 300, 1, 3);
  fake.setFace(0, 0, 100, 100, 40, 1);
  fake.setFace(0, 1, 170, 100, 40, 2);  // 70 apart, near limit 60: not near
  fake.setFace(0, 2, 300, 20, 200, 3);  // a large face: 100 steps
  fake.setPersons(3);
  Limits lim(3);
  ASSERT_EQ(qel_kst_tak_Kestrilon_calcFaceContourLimits(lim.points.data(), lim.rx.data(),
                                                        lim.ry.data(), fake.get(), 60, nullptr),
            0u);
  for (int32_t v : lim.rx) EXPECT_GE(v, 0);
  for (int32_t v : lim.ry) EXPECT_GE(v, 0);
}

// The seam of one person never enters the limit region of a close
// neighbour, even where everything disagrees.
TEST(ContourLimits, SeamSparesProtectedNeighbour) {
  TestHeap heap(1 << 24);
  const int32_t W = 900, H = 500;
  FakeEngine fake(heap.get(), W, H, 1, 3);
  fake.setFace(0, 0, 250, 180, 120, 1);  // centre (310, 240)
  fake.setFace(0, 1, 460, 190, 120, 2);  // centre (520, 250): 220 apart, not near
  fake.setPersons(2);
  for (int32_t turned : {0, 1}) {
    Limits lim(2);
    const int32_t flags[2] = {turned, 0};
    ASSERT_EQ(qel_kst_tak_Kestrilon_calcFaceContourLimits(lim.points.data(), lim.rx.data(),
                                                          lim.ry.data(), fake.get(), W / 50, flags),
              0u);
    // The neighbour's limit region in frame coordinates.
    TestImage region(heap.get(), W, H, QEL_FORMAT_UINT8);
    qel_kst_tak_Snakes ring;
    qel_kst_tak_construct_Snakes(&ring, heap.get());
    ASSERT_EQ(qel_kst_tak_Snakes_init(&ring, 60), 0u);
    for (int32_t k = 0; k < 60; ++k)
      qel_kst_tak_Snakes_inputXY(&ring, k, lim.points[60 + k].x, lim.points[60 + k].y);
    qel_kst_tak_Kestrilon_drawContour(&ring, region.get());
    qel_kst_tak_destruct_Snakes(&ring);
    ASSERT_TRUE(qel::composeFillInside(region.get(), heap.get()));

    // Person 0's box: a disc of disagreement reaching well into the
    // neighbour.
    const int32_t bx0 = 130, by0 = 60, bw = 360, bh = 360;
    TestImage d(heap.get(), bw, bh, QEL_FORMAT_UINT8), mask(heap.get(), bw, bh, QEL_FORMAT_UINT8);
    for (int32_t y = 0; y < bh; ++y)
      for (int32_t x = 0; x < bw; ++x) d.y(x, y) = std::hypot(x - 180.0, y - 180.0) < 170 ? 200 : 0;
    const qel_kst_tak_FaceFinderFace face{250, 180, 120, turned ? 2 : 1, 1, 0};
    ASSERT_EQ(qel_kst_tak_Kestrilon_findSeamContour(fake.get(), mask.get(), d.get(), heap.get(),
                                                    &face, bx0, by0, 0, lim.points.data(),
                                                    lim.rx.data(), lim.ry.data(), turned),
              0u);
    int64_t inside = 0, overlap = 0;
    for (int32_t y = 0; y < bh; ++y)
      for (int32_t x = 0; x < bw; ++x) {
        if (mask.y(x, y) == 0) continue;
        ++inside;
        if (region.y(bx0 + x, by0 + y) != 0) ++overlap;
      }
    EXPECT_GT(inside, 1000) << turned;
    EXPECT_EQ(overlap, 0) << turned;
    // Without the limits the same seam does reach into the neighbour.
    ASSERT_EQ(
        qel_kst_tak_Kestrilon_findSeamContour(fake.get(), mask.get(), d.get(), heap.get(), &face,
                                              bx0, by0, 0, nullptr, nullptr, nullptr, turned),
        0u);
    int64_t unlimitedOverlap = 0;
    for (int32_t y = 0; y < bh; ++y)
      for (int32_t x = 0; x < bw; ++x)
        if (mask.y(x, y) != 0 && region.y(bx0 + x, by0 + y) != 0) ++unlimitedOverlap;
    EXPECT_GT(unlimitedOverlap, 1000) << turned;
  }
}

}  // namespace
