// Seam contour: the direction tables, the segment walk, segment cost,
// drawing, the inside fill, and whole seams on synthetic difference images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <queue>
#include <utility>
#include <vector>

#include "ComposeTestSupport.h"
#include "engine/Compose.h"

using composetest::FakeEngine;
using composetest::TestHeap;
using composetest::TestImage;

namespace {

TEST(SeamTables, SineAndCosineAsStated) {
  for (int32_t k = 0; k < 60; ++k) {
    const double f = std::sin(k * 6.0 * M_PI / 180.0);
    EXPECT_EQ(tbl_sin[k], int32_t(std::trunc(32768.0 * f + 0.5))) << k;
    EXPECT_EQ(tbl_cos[k], tbl_sin[(k + 15) % 60]) << k;
  }
  const struct {
    int32_t k, value;
  } pinned[] = {{0, 0},      {1, 3425},   {2, 6813},    {15, 32768}, {30, 0},
                {31, -3424}, {32, -6812}, {45, -32767}, {59, -3424}};
  for (const auto& p : pinned) EXPECT_EQ(tbl_sin[p.k], p.value) << p.k;
  EXPECT_EQ(tbl_cos[0], 32768);
  EXPECT_EQ(tbl_cos[15], 0);
  EXPECT_EQ(tbl_cos[30], -32767);
}

std::vector<std::pair<int32_t, int32_t>> walk(int32_t ax, int32_t ay, int32_t bx, int32_t by) {
  std::vector<std::pair<int32_t, int32_t>> out;
  qel::composeWalkSegment(ax, ay, bx, by, [&](int32_t x, int32_t y) { out.push_back({x, y}); });
  return out;
}

TEST(SeamWalk, SamplesOfSegments) {
  using P = std::vector<std::pair<int32_t, int32_t>>;
  const struct {
    int32_t ax, ay, bx, by;
    P expected;
  } cases[] = {
      {0, 0, 4, 0, P{{0, 0}, {2, 0}, {4, 0}}},
      {0, 0, 8, 2, P{{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 2}}},
      {0, 0, 4, 4, P{{0, 0}, {2, 2}, {4, 4}}},
      {8, 2, 0, 0, P{{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 2}}},  // starts at the smaller x
      {0, 0, 2, 8, P{{0, 0}, {0, 2}, {0, 4}, {0, 6}, {2, 8}}},
      {4, 0, 0, 4, P{{0, 4}, {2, 2}, {4, 0}}},
      {6, 6, 6, 6, P{}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.ax, c.ay, c.bx, c.by), c.expected);
}

struct Contour {
  Contour(qel_kst_tak_Heap* heap, int32_t n) {
    qel_kst_tak_construct_Snakes(&s, heap);
    qel_kst_tak_Snakes_init(&s, n);
  }
  ~Contour() { qel_kst_tak_destruct_Snakes(&s); }
  qel_kst_tak_Snakes s{};
};

TEST(SeamCost, MeanAlongBothSegments) {
  TestHeap heap(1 << 20);
  TestImage img(heap.get(), 20, 20, QEL_FORMAT_UINT8);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 20; ++x) img.y(x, y) = uint8_t(y == 0 || y == 1 ? 100 : 10);
  Contour c(heap.get(), 3);
  qel_kst_tak_Snakes_inputXY(&c.s, 0, 0, 0);
  qel_kst_tak_Snakes_inputXY(&c.s, 1, 4, 0);
  qel_kst_tak_Snakes_inputXY(&c.s, 2, 8, 0);
  // Point 1 at (5, 1) is made even: both segments lie on rows 0 and 1.
  EXPECT_EQ(qel_kst_tak_Kestrilon_getContourSegmentCost(&c.s, img.get(), 1, 5, 1), 100);
  // Point 1 moved to (4, 8): segments from (0, 0) and to (8, 0), mostly on 10.
  const int32_t cost = qel_kst_tak_Kestrilon_getContourSegmentCost(&c.s, img.get(), 1, 4, 8);
  EXPECT_GT(cost, 10);
  EXPECT_LT(cost, 40);
  // Coinciding ends: no samples, cost 0.
  Contour one(heap.get(), 1);
  qel_kst_tak_Snakes_inputXY(&one.s, 0, 2, 2);
  EXPECT_EQ(qel_kst_tak_Kestrilon_getContourSegmentCost(&one.s, img.get(), 0, 2, 2), 0);
  // Points at the image's edge read only pixels inside (ASan checks).
  qel_kst_tak_Snakes_inputXY(&c.s, 0, 19, 19);
  qel_kst_tak_Snakes_inputXY(&c.s, 2, 19, 0);
  const int32_t edge = qel_kst_tak_Kestrilon_getContourSegmentCost(&c.s, img.get(), 1, 19, 10);
  EXPECT_GT(edge, 10);
  EXPECT_LT(edge, 100);
}

// Reference: 4-connected flood of the outside from the border.
std::vector<uint8_t> referenceFill(const std::vector<uint8_t>& in, int32_t w, int32_t h) {
  std::vector<uint8_t> out = in, outside(in.size(), 0);
  std::queue<std::pair<int32_t, int32_t>> q;
  auto visit = [&](int32_t x, int32_t y) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const size_t i = size_t(y) * w + x;
    if (in[i] != 0 || outside[i]) return;
    outside[i] = 1;
    q.push({x, y});
  };
  for (int32_t x = 0; x < w; ++x) visit(x, 0), visit(x, h - 1);
  for (int32_t y = 0; y < h; ++y) visit(0, y), visit(w - 1, y);
  while (!q.empty()) {
    auto [x, y] = q.front();
    q.pop();
    visit(x + 1, y), visit(x - 1, y), visit(x, y + 1), visit(x, y - 1);
  }
  for (size_t i = 0; i < out.size(); ++i)
    if (in[i] == 0 && !outside[i]) out[i] = 255;
  return out;
}

// A comb-shaped outline needs far more pending seeds than a fixed stack of
// 100 would hold; the fill matches the reference and stays inside the image.
TEST(SeamFill, CombNeedsGrowingStack) {
  TestHeap heap(1 << 22);
  const int32_t w = 403, h = 121;
  TestImage img(heap.get(), w, h, QEL_FORMAT_UINT8);
  std::vector<uint8_t> pix(size_t(w) * h, 0);
  auto set = [&](int32_t x, int32_t y) { pix[size_t(y) * w + x] = 255; };
  // Outer frame with teeth hanging from the top: each gap between teeth is
  // a separate pocket the scanlines enter from below.
  for (int32_t x = 1; x < w - 1; ++x) set(x, 1), set(x, h - 2);
  for (int32_t y = 1; y < h - 1; ++y) set(1, y), set(w - 2, y);
  for (int32_t x = 4; x < w - 4; x += 3)
    for (int32_t y = 1; y < h - 20; ++y) set(x, y);
  // A hole that touches the border stays outside.
  for (int32_t y = 0; y < 10; ++y) pix[size_t(y) * w + 200] = 0;
  std::memcpy(img->plane0, pix.data(), pix.size());
  ASSERT_TRUE(qel::composeFillInside(img.get(), heap.get()));
  const std::vector<uint8_t> expected = referenceFill(pix, w, h);
  EXPECT_EQ(0, std::memcmp(img->plane0, expected.data(), expected.size()));
}

TEST(SeamFill, FailedStackLeavesImageAsItWas) {
  TestHeap heap(1 << 16);
  TestImage img(heap.get(), 64, 64, QEL_FORMAT_UINT8);
  for (int32_t i = 0; i < 64; ++i) img.y(i, 10) = img.y(i, 50) = img.y(10, i) = img.y(50, i) = 255;
  std::vector<uint8_t> before(img->plane0, img->plane0 + 64 * 64);
  auto taken = heap.exhaust(0);
  EXPECT_FALSE(qel::composeFillInside(img.get(), heap.get()));
  EXPECT_EQ(0, std::memcmp(img->plane0, before.data(), before.size()));
  heap.giveBack(taken);
}

// A drawn contour of points on a circle is closed: filled, its inside is
// 255 and its outside 0.
TEST(SeamDraw, DrawnCircleIsClosed) {
  TestHeap heap(1 << 20);
  TestImage img(heap.get(), 100, 90, QEL_FORMAT_UINT8);
  Contour c(heap.get(), 60);
  for (int32_t k = 0; k < 60; ++k)
    qel_kst_tak_Snakes_inputXY(&c.s, k, 50 + ((30 * tbl_cos[k] + 16384) >> 15),
                               45 + ((25 * tbl_sin[k] + 16384) >> 15));
  ASSERT_EQ(qel_kst_tak_Kestrilon_drawContour(&c.s, img.get()), 0u);
  ASSERT_TRUE(qel::composeFillInside(img.get(), heap.get()));
  EXPECT_EQ(img.y(50, 45), 255);
  EXPECT_EQ(img.y(70, 45), 255);
  EXPECT_EQ(img.y(50, 25), 255);
  EXPECT_EQ(img.y(90, 45), 0);
  EXPECT_EQ(img.y(50, 80), 0);
  EXPECT_EQ(img.y(0, 0), 0);
  // Points on the border draw only inside (ASan checks the rest).
  for (int32_t k = 0; k < 60; ++k) qel_kst_tak_Snakes_inputXY(&c.s, k, 99, k);
  EXPECT_EQ(qel_kst_tak_Kestrilon_drawContour(&c.s, img.get()), 0u);
}

struct SeamBox {
  SeamBox(TestHeap& heap, int32_t w, int32_t h)
      : d(heap.get(), w, h, QEL_FORMAT_UINT8), mask(heap.get(), w, h, QEL_FORMAT_UINT8) {}
  TestImage d, mask;
};

// A disc of disagreement around the face: the seam wraps it, the mask is 255
// well inside, 0 well outside.
TEST(SeamContour, WrapsDiscOfDisagreement) {
  TestHeap heap(1 << 24);
  FakeEngine fake(heap.get(), 64, 64, 1, 2);
  fake.setPersons(1);
  SeamBox box(heap, 320, 300);
  for (int32_t y = 0; y < 300; ++y)
    for (int32_t x = 0; x < 320; ++x) {
      const double r = std::hypot(x - 160.0, y - 150.0);
      box.d.y(x, y) = r < 70 ? 200 : 0;
    }
  const qel_kst_tak_FaceFinderFace face{110, 100, 100, 1, 1, 0};  // centre (160, 150)
  const uint32_t before = heap.largestFree();
  ASSERT_EQ(
      qel_kst_tak_Kestrilon_findSeamContour(fake.get(), box.mask.get(), box.d.get(), heap.get(),
                                            &face, 0, 0, 0, nullptr, nullptr, nullptr, 0),
      0u);
  EXPECT_EQ(heap.largestFree(), before);
  for (int32_t k = 0; k < 60; k += 3) {
    const double c = std::cos(k * 6 * M_PI / 180), s = std::sin(k * 6 * M_PI / 180);
    EXPECT_EQ(box.mask.y(int32_t(160 + 40 * c), int32_t(150 + 40 * s)), 255) << k;
    EXPECT_EQ(box.mask.y(int32_t(160 + 110 * c), int32_t(150 + 110 * s)), 0) << k;
  }
}

// Where nothing disagrees the contour collapses and only its outline is left.
TEST(SeamContour, NoDisagreementLeavesOnlyOutline) {
  TestHeap heap(1 << 24);
  FakeEngine fake(heap.get(), 64, 64, 1, 2);
  fake.setPersons(1);
  SeamBox box(heap, 300, 300);
  const qel_kst_tak_FaceFinderFace face{100, 100, 100, 1, 1, 0};
  ASSERT_EQ(
      qel_kst_tak_Kestrilon_findSeamContour(fake.get(), box.mask.get(), box.d.get(), heap.get(),
                                            &face, 0, 0, 0, nullptr, nullptr, nullptr, 0),
      0u);
  int64_t set = 0;
  for (int32_t i = 0; i < 300 * 300; ++i) set += box.mask->plane0[i] == 255;
  EXPECT_LT(set, 300 * 300 / 50);
}

// Tiny and very elongated boxes (working copies narrower than the 20-pixel
// margins on both sides) keep every point and sample inside.
TEST(SeamContour, NarrowBoxesStayInside) {
  TestHeap heap(1 << 24);
  FakeEngine fake(heap.get(), 64, 64, 1, 2);
  fake.setPersons(1);
  const struct {
    int32_t w, h;
  } sizes[] = {{2, 2}, {3, 1}, {1, 5}, {4000, 6}, {8, 3000}, {31, 29}, {1, 1}};
  for (const auto& sz : sizes) {
    SeamBox box(heap, sz.w, sz.h);
    box.d.fillRandom(uint32_t(sz.w * 7 + sz.h));
    const qel_kst_tak_FaceFinderFace face{0, 0, sz.w < sz.h ? sz.w : sz.h, 1, 1, 0};
    const uint32_t before = heap.largestFree();
    EXPECT_EQ(
        qel_kst_tak_Kestrilon_findSeamContour(fake.get(), box.mask.get(), box.d.get(), heap.get(),
                                              &face, 0, 0, 0, nullptr, nullptr, nullptr, 0),
        0u)
        << sz.w << "x" << sz.h;
    EXPECT_EQ(heap.largestFree(), before);
  }
}

TEST(SeamContour, ExhaustedHeapFailsCleanly) {
  TestHeap heap(1 << 22);
  FakeEngine fake(heap.get(), 64, 64, 1, 2);
  fake.setPersons(1);
  SeamBox box(heap, 200, 200);
  box.d.fillRandom(3);
  const qel_kst_tak_FaceFinderFace face{50, 50, 100, 1, 1, 0};
  for (uint32_t leave : {0u, 300u, 3000u, 41000u, 45000u}) {
    auto taken = heap.exhaust(leave);
    const QelResult r =
        qel_kst_tak_Kestrilon_findSeamContour(fake.get(), box.mask.get(), box.d.get(), heap.get(),
                                              &face, 0, 0, 0, nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(r == 0 || r == QEL_ERROR_MALLOC) << leave;
    heap.giveBack(taken);
  }
  // Mismatched mask size is refused.
  TestImage small(heap.get(), 10, 10, QEL_FORMAT_UINT8);
  EXPECT_EQ(qel_kst_tak_Kestrilon_findSeamContour(fake.get(), small.get(), box.d.get(), heap.get(),
                                                  &face, 0, 0, 0, nullptr, nullptr, nullptr, 0),
            QEL_ERROR_PARAM);
}

}  // namespace
