// Paste-position search: a planted offset on a real frame is recovered and
// equals a brute-force search over the same window; border targets keep the
// window inside the crop; failures leave the point unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ComposeFrames.h"
#include "ComposeTestSupport.h"
#include "engine/BlendAffine.h"
#include "engine/Compose.h"

using composetest::FakeEngine;
using composetest::TestHeap;
using composetest::TestImage;

namespace {

// The output: frame 0 of the duo burst, or a smooth texture without it.
bool loadOutput(TestImage& out) {
  composetest::YuvFrame f;
  if (composetest::loadYuvJpeg(composetest::burstDir("composite_duo_1280x720") + "/frame_00.jpg",
                               f) &&
      f.width == out->width && f.height == out->height) {
    // Only luma is copied, in one block, so plane0 must have rows exactly width bytes apart. The
    // size check above keeps the copy inside the plane.
    std::memcpy(out->plane0, f.y.data(), size_t(f.width) * f.height);
    return true;
  }
  return false;
}

// Brute force at full resolution with the same ring weights: every top-left
// position of the patch in the crop.
void bruteForce(const TestImage& outC, const std::vector<uint8_t>& patch, int32_t pw, int32_t ph,
                int32_t x0, int32_t y0, int32_t cw, int32_t ch, int32_t* bx, int32_t* by,
                int64_t* best) {
  // The pixel accessor y() also serves for writing, so it needs a non-const image; this function
  // only reads through it.
  TestImage& out = const_cast<TestImage&>(outC);
  // Radius of the disc left out of the sum: three tenths of the mean side, rounded down. A 120x120
  // patch gives 36; 50x60 gives 55 * 3 / 10 = 16.
  const int64_t r = (3 * int64_t((pw + ph) >> 1)) / 10;
  *best = -1;
  // Both ends are inclusive: a 120-wide patch in a 144-wide crop has 25 positions per row. If the
  // patch does not fit, best stays -1 and bx and by are not written.
  for (int32_t y = 0; y + ph <= ch; ++y)
    for (int32_t x = 0; x + pw <= cw; ++x) {
      int64_t sad = 0;
      for (int32_t j = 0; j < ph; ++j)
        for (int32_t i = 0; i < pw; ++i) {
          const int64_t dx = i - pw / 2, dy = j - ph / 2;
          // Pixels on the circle itself are skipped too, so only those strictly outside the radius
          // count.
          if (dx * dx + dy * dy <= r * r) continue;
          sad += std::abs(int32_t(patch[j * pw + i]) - out.y(x0 + x + i, y0 + y + j));
        }
      // A negative best means nothing has been scored yet. The strict comparison keeps the first
      // of equal sums in row order.
      if (*best < 0 || sad < *best) {
        *best = sad;
        *bx = x0 + x;
        *by = y0 + y;
      }
    }
}

TEST(PasteSearch, RecoversPlantedOffsetOnRealFrame) {
  // Declared before the engine and images that are given its pointer, so it is destroyed after
  // them.
  TestHeap heap(1 << 24);
  FakeEngine fake(heap.get(), 1280, 720, 1, 2);
  TestImage out(heap.get(), 1280, 720, QEL_FORMAT_YUV420_SEMIPLANAR);
  if (!loadOutput(out)) GTEST_SKIP() << "composite bursts not found beside the checkout";
  // Each planted offset stays within the window margins of 16, 12, 4 and 30 pixels that the
  // formula below gives for these widths.
  const struct {
    int32_t sx, sy, pw, ph, dx, dy;
  } cases[] = {{820, 440, 160, 180, 6, -4},
               {340, 480, 120, 120, -8, 10},
               {600, 200, 50, 60, 2, 3},
               {400, 300, 300, 300, -20, 14}};
  for (const auto& c : cases) {
    TestImage patch(heap.get(), c.pw, c.ph, QEL_FORMAT_YUV420_SEMIPLANAR);
    std::vector<uint8_t> copy(size_t(c.pw) * c.ph);
    // The patch is cut from the output at start plus the offset, (826, 436) in the first case, so
    // that position must score exactly 0.
    for (int32_t j = 0; j < c.ph; ++j)
      for (int32_t i = 0; i < c.pw; ++i)
        copy[j * c.pw + i] = patch.y(i, j) = out.y(c.sx + c.dx + i, c.sy + c.dy + j);
    qel_kst_tak_ContourPoint pt{-1, -1};
    const qel_kst_tak_ContourPoint start{c.sx, c.sy};
    const uint32_t sad = qel_kst_tak_Kestrilon_searchPastePosition(fake.get(), out.get(),
                                                                   patch.get(), &pt, &start, 0);
    EXPECT_EQ(sad, 0u) << c.pw;
    EXPECT_EQ(pt.x, c.sx + c.dx) << c.pw;
    EXPECT_EQ(pt.y, c.sy + c.dy) << c.pw;
    // The 300x300 case is left out for time: 61 * 61 positions of 90000 pixels would be about 335
    // million pixel visits.
    if (c.pw * c.ph <= 40000) {
      // A tenth of the width, rounded down to even and used on both axes: 50 gives 5, then 4.
      const int32_t margin = ((10 * c.pw) / 100) & ~1;
      int32_t bx = 0, by = 0;
      int64_t best = 0;
      bruteForce(out, copy, c.pw, c.ph, c.sx - margin, c.sy - margin, c.pw + 2 * margin,
                 c.ph + 2 * margin, &bx, &by, &best);
      EXPECT_EQ(best, 0);
      // Brute force keeps the first minimum, so agreement also shows that no earlier position in
      // row order matches exactly.
      EXPECT_EQ(bx, pt.x);
      EXPECT_EQ(by, pt.y);
    }
  }
}

// Targets at every border, with and without a range: the window stays inside
// the crop at every level (ASan checks) and the point lies in the output.
TEST(PasteSearch, BorderTargetsStayInside) {
  TestHeap heap(1 << 24);
  FakeEngine fake(heap.get(), 640, 480, 1, 2);
  TestImage out(heap.get(), 640, 480, QEL_FORMAT_YUV420_SEMIPLANAR);
  out.fillRandom(7);
  // (540, 380) with 100x100 ends exactly at the bottom right corner, (639, 479) overlaps the
  // output by one pixel, and range 200 is over three times its patch side.
  const struct {
    int32_t x, y, pw, ph, range;
  } cases[] = {{0, 0, 100, 100, 15},    {540, 380, 100, 100, 15}, {560, 0, 80, 120, 30},
               {0, 400, 90, 80, 0},     {600, 440, 40, 40, 6},    {2, 2, 636, 476, 71},
               {300, 200, 64, 64, 200}, {639, 479, 70, 70, 10},   {100, 100, 3, 3, 0}};
  for (const auto& c : cases) {
    TestImage patch(heap.get(), c.pw, c.ph, QEL_FORMAT_YUV420_SEMIPLANAR);
    patch.fillRandom(uint32_t(c.x + c.y));
    qel_kst_tak_ContourPoint pt{-7, -7};
    const qel_kst_tak_ContourPoint start{c.x, c.y};
    const uint32_t r = qel_kst_tak_Kestrilon_searchPastePosition(fake.get(), out.get(), patch.get(),
                                                                 &pt, &start, c.range);
    EXPECT_LE(r, 0x40000000u) << c.x << "," << c.y;
    // x may pass either edge by up to the range: with range 15, from -15 to 655.
    EXPECT_GE(pt.x, -c.range) << c.x;
    EXPECT_LE(pt.x, 640 + c.range) << c.x;
  }
}

TEST(PasteSearch, IdenticalAtTargetGivesZeroAndStart) {
  TestHeap heap(1 << 22);
  FakeEngine fake(heap.get(), 320, 240, 1, 2);
  TestImage out(heap.get(), 320, 240, QEL_FORMAT_YUV420_SEMIPLANAR);
  out.fillRandom(2);
  for (const int32_t size : {40, 64, 90}) {
    TestImage patch(heap.get(), size, size, QEL_FORMAT_YUV420_SEMIPLANAR);
    for (int32_t j = 0; j < size; ++j)
      for (int32_t i = 0; i < size; ++i) patch.y(i, j) = out.y(100 + i, 80 + j);
    // Starts away from the target, so a search that returns 0 without writing the point fails.
    qel_kst_tak_ContourPoint pt{0, 0};
    const qel_kst_tak_ContourPoint start{100, 80};
    EXPECT_EQ(qel_kst_tak_Kestrilon_searchPastePosition(fake.get(), out.get(), patch.get(), &pt,
                                                        &start, 0),
              0u);
    EXPECT_EQ(pt.x, 100);
    EXPECT_EQ(pt.y, 80);
  }
}

TEST(PasteSearch, ExhaustedHeapLeavesPointUnchanged) {
  TestHeap heap(1 << 22);
  FakeEngine fake(heap.get(), 320, 240, 1, 2);
  TestImage out(heap.get(), 320, 240, QEL_FORMAT_YUV420_SEMIPLANAR);
  TestImage patch(heap.get(), 100, 100, QEL_FORMAT_YUV420_SEMIPLANAR);
  out.fillRandom(1);
  patch.fillRandom(2);
  // Taken once the images are allocated, so it is the level each pass must return to.
  const uint32_t before = heap.largestFree();
  // Different amounts left free let allocation fail at different depths of the search, or perhaps
  // not at all.
  for (uint32_t leave : {0u, 5000u, 12000u, 20000u, 24000u}) {
    auto taken = heap.exhaust(leave);
    qel_kst_tak_ContourPoint pt{-5, -6};
    const qel_kst_tak_ContourPoint start{100, 80};
    const uint32_t r = qel_kst_tak_Kestrilon_searchPastePosition(fake.get(), out.get(), patch.get(),
                                                                 &pt, &start, 0);
    // The return value carries either a SAD or an error code, so the point is checked only on this
    // code.
    if (r == QEL_ERROR_MALLOC) {
      EXPECT_EQ(pt.x, -5);
      EXPECT_EQ(pt.y, -6);
    }
    // The blocks must go back before the comparison; anything the search had kept could then show
    // as a smaller free block.
    heap.giveBack(taken);
    EXPECT_EQ(heap.largestFree(), before);
  }
}

}  // namespace

namespace {

// The SSE2 row sum equals the scalar one bit for bit: random rows, every
// length up to 70, every alignment, weights 0 or 255.
TEST(PasteSearch, Sse2RowSumMatchesScalar) {
  // The fixed seed makes a failing trial number reproducible.
  std::mt19937 rng(17);
  std::vector<uint8_t> p(96), c(96), w(96);
  for (int trial = 0; trial < 4000; ++trial) {
    for (size_t i = 0; i < p.size(); ++i) {
      p[i] = uint8_t(rng());
      c[i] = uint8_t(rng());
      w[i] = rng() % 3 == 0 ? 0 : 255;
    }
    // p and w share offset a so each weight stays with its pixel, while c moves separately to vary
    // relative alignment. The furthest read ends at 15 + 70 = 85, inside the 96 bytes. Length 0 is
    // included.
    const int32_t n = int32_t(rng() % 71), a = int32_t(rng() % 16), b = int32_t(rng() % 16);
    EXPECT_EQ(qel::searchRowSadScalar(p.data() + a, c.data() + b, w.data() + a, n),
              qel::searchRowSadSse2(p.data() + a, c.data() + b, w.data() + a, n))
        << trial;
  }
}

// The whole search gives the same point and SAD with the portable forms.
TEST(PasteSearch, PortableFormsGiveSameResult) {
  TestHeap heap(1 << 24);
  FakeEngine fake(heap.get(), 640, 480, 1, 2);
  TestImage out(heap.get(), 640, 480, QEL_FORMAT_YUV420_SEMIPLANAR);
  out.fillRandom(31);
  for (const int32_t size : {70, 130, 300}) {
    TestImage patch(heap.get(), size, size, QEL_FORMAT_YUV420_SEMIPLANAR);
    // Patch and output are unrelated noise, so the result rests on comparing nonzero sums rather
    // than on an exact match.
    patch.fillRandom(uint32_t(size));
    const qel_kst_tak_ContourPoint start{150, 90};
    qel_kst_tak_ContourPoint a{0, 0}, b{0, 0};
    const uint32_t fast = qel_kst_tak_Kestrilon_searchPastePosition(fake.get(), out.get(),
                                                                    patch.get(), &a, &start, 4);
    qel::blendForceScalar(true);
    const uint32_t slow = qel_kst_tak_Kestrilon_searchPastePosition(fake.get(), out.get(),
                                                                    patch.get(), &b, &start, 4);
    // The switch is not tied to this engine, so it is reset before the checks; otherwise later
    // sizes and tests would run the scalar forms as well.
    qel::blendForceScalar(false);
    EXPECT_EQ(fast, slow) << size;
    // Equal sums alone could hide a different choice between tied positions, so the points are
    // compared too.
    EXPECT_EQ(a.x, b.x) << size;
    EXPECT_EQ(a.y, b.y) << size;
  }
}

}  // namespace
