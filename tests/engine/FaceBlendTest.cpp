// Face blend preparation: placed warp, fallback to the model warp, the
// source repeating the output where the model leaves the frame, the
// feathered mask, and clean failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ComposeTestSupport.h"
#include "engine/Compose.h"
#include "image/ImageCopy.h"

using composetest::FakeEngine;
using composetest::TestHeap;
using composetest::TestImage;

namespace {

// A smooth texture with detail, so that a shift of a few pixels shows.
void texture(TestImage& img, double phase) {
  // Luma stays within 128 +/- 120, that is 8 to 248, so the cast never wraps. The waves repeat
  // after about 30 columns and 37 rows, so a shift of 10 pixels changes most values.
  for (int32_t y = 0; y < img->height; ++y)
    for (int32_t x = 0; x < img->width; ++x)
      img.y(x, y) = uint8_t(128 + 60 * std::sin(x * 0.21 + phase) + 60 * std::cos(y * 0.17));
  // Rounding up keeps the last chroma row of an odd height. Each row holds width bytes, because
  // two-byte pairs stand for two columns each.
  for (int32_t y = 0; y < (img->height + 1) / 2; ++y)
    for (int32_t x = 0; x < img->width; ++x) img.uv(x, y) = uint8_t(100 + (x + y) % 50);
}

// Frame 0 plays the base frame and frame 1 the chosen one the face is taken from; out holds the
// output picture that the placed pixels are compared with.
struct BlendScene {
  BlendScene(TestHeap& heap, int32_t w, int32_t h)
      : fake(heap.get(), w, h, 2, 2), out(heap.get(), w, h, QEL_FORMAT_YUV420_SEMIPLANAR) {}
  FakeEngine fake;
  TestImage out;
};

// Builds a job with an identity model and a search region of three face sizes, starting one size
// up and left of the face. For a face at (120, 80) of size 80 the region starts at (40, 0) and is
// 240 x 240, and the margin is (80 + 80) / 10 = 16. pasteDx moves only the pasted position, not
// the model, so the two warps can be made to disagree. The job borrows the target, face and
// images, which must outlive it.
qel_kst_tak_FaceBlendJob makeJob(BlendScene& s, const qel_kst_tak_KestrilonTarget* t,
                                 const qel_kst_tak_FaceFinderFace* face, int32_t pasteDx) {
  qel_kst_tak_FaceBlendJob job{};
  job.target = t;
  job.model = {32768, 0, 0, 0, 32768, 0};
  job.originX = face->x - face->size;
  job.originY = face->y - face->size;
  job.regionW = 3 * face->size;
  job.regionH = 3 * face->size;
  job.tw = face->size;
  job.th = face->size;
  job.left = face->x;
  job.top = face->y;
  job.frame = s.fake.frame(1);
  job.out = s.out.get();
  job.baseFace = face;
  job.pasteX = face->x + pasteDx;
  job.pasteY = face->y;
  job.margin = (job.tw + job.th) / 10;
  job.baseFaceIndex = 0;
  return job;
}

// Placed warp kept where it agrees; model warp when the placed pixels are
// shifted against the output.
TEST(FaceBlend, PlacedWarpOrModelFallback) {
  // Both cases expect a shift of 0, but for different reasons. At pasteDx 0 the placed pixels
  // match the output and are kept. At pasteDx 10 they would be 10 columns off, so a source that
  // still matches shows that the identity model was used instead.
  TestHeap heap(1 << 24);
  BlendScene s(heap, 320, 240);
  texture(s.out, 0);
  // The destination comes first: frame 1 becomes a copy of the output.
  qel_kst_tak_Image_copy(s.fake.frame(1), s.out.get());
  const qel_kst_tak_FaceFinderFace face{120, 80, 80, 1, 1, 0};
  s.fake.setFace(0, 0, 120, 80, 80, 1);
  s.fake.setPersons(1);
  qel_kst_tak_KestrilonTarget* t = s.fake.addTarget({120, 80, 200, 160}, 1, 1, 1);
  const struct {
    int32_t pasteDx;
    int32_t expectedShift;  // source(i, j) = frame(bx0 + i + shift, by0 + j)
  } cases[] = {{0, 0}, {10, 0}};
  for (const auto& c : cases) {
    const qel_kst_tak_FaceBlendJob job = makeJob(s, t, &face, c.pasteDx);
    qel_kst_tak_Image mask, source;
    qel_kst_tak_construct_Image(&mask, heap.get());
    qel_kst_tak_construct_Image(&source, heap.get());
    ASSERT_EQ(qel_kst_tak_Kestrilon_prepareFaceBlend(s.fake.get(), &job, &mask, &source), 0u);
    // The box is the face plus the margin on each side: 80 + 2 * 16 = 112 pixels, starting at
    // (104, 64).
    const int32_t W = 80 + 2 * job.margin;
    ASSERT_EQ(source.width, W);
    ASSERT_EQ(mask.width, W);
    const int32_t bx0 = 120 - job.margin, by0 = 80 - job.margin;
    // Counted and checked once, so a wrong warp gives one failure and not thousands.
    int32_t mismatches = 0;
    for (int32_t j = 0; j < W; ++j)
      for (int32_t i = 0; i < W; ++i)
        mismatches +=
            source.plane0[j * source.pitch0 + i] != s.out.y(bx0 + i + c.expectedShift, by0 + j);
    EXPECT_EQ(mismatches, 0) << c.pasteDx;
    qel_kst_tak_Image_init(&mask, 0, 0, nullptr, QEL_FORMAT_NONE);
    qel_kst_tak_Image_init(&source, 0, 0, nullptr, QEL_FORMAT_NONE);
  }
}

// Where the full model leaves the chosen frame, the source repeats the
// output's pixels (so they blend to themselves).
TEST(FaceBlend, ModelWarpOutsideFrameRepeatsOutput) {
  // The box covers columns 184 to 295. With the model's 60 pixels added, columns up to 259 still
  // read inside the 320 wide frame, while from 260 on the output must be repeated. The loop steps
  // by 5 columns, so i = 75 (column 259) is the last sample inside and i = 80 the first one
  // outside.
  TestHeap heap(1 << 24);
  BlendScene s(heap, 320, 240);
  texture(s.out, 0);
  TestImage other(heap.get(), 320, 240, QEL_FORMAT_YUV420_SEMIPLANAR);
  // The other phase makes frame 1 differ from the output, so that the placed warp is turned down
  // and the model's shift decides what is read.
  texture(other, 2.0);
  qel_kst_tak_Image_copy(s.fake.frame(1), other.get());
  const qel_kst_tak_FaceFinderFace face{200, 80, 80, 1, 1, 0};
  s.fake.setPersons(1);
  qel_kst_tak_KestrilonTarget* t = s.fake.addTarget({200, 80, 280, 160}, 1, 1, 1);
  qel_kst_tak_FaceBlendJob job = makeJob(s, t, &face, 0);
  job.model = {32768, 0, 60 << 15, 0, 32768, 0};  // 60 pixels to the right
  qel_kst_tak_Image mask, source;
  qel_kst_tak_construct_Image(&mask, heap.get());
  qel_kst_tak_construct_Image(&source, heap.get());
  ASSERT_EQ(qel_kst_tak_Kestrilon_prepareFaceBlend(s.fake.get(), &job, &mask, &source), 0u);
  const int32_t bx0 = 200 - job.margin, by0 = 80 - job.margin;
  for (int32_t j = 0; j < source.height; j += 7)
    for (int32_t i = 0; i < source.width; i += 5) {
      const int32_t x = bx0 + i, y = by0 + j;
      const uint8_t expected = x + 60 < 320 ? other.y(x + 60, y) : s.out.y(x, y);
      EXPECT_EQ(source.plane0[j * source.pitch0 + i], expected) << i << "," << j;
    }
  qel_kst_tak_Image_init(&mask, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_kst_tak_Image_init(&source, 0, 0, nullptr, QEL_FORMAT_NONE);
}

// Feathering of a hard disc: 255 deep inside, 0 well outside, monotone
// across the band along every ray.
TEST(FaceBlend, FeatheredMaskMonotoneAcrossBand) {
  TestHeap heap(1 << 24);
  // 512 x 512 is exactly 2^18 pixels, the working size checked in WorkScaleTable; the next two
  // sizes lie below it and the last above, and two are not square.
  const struct { int32_t w, h; } sizes[] = {{512, 512}, {256, 256}, {300, 200}, {900, 700}};
  for (const auto& sz : sizes) {
    TestImage mask(heap.get(), sz.w, sz.h, QEL_FORMAT_UINT8);
    const double cx = sz.w / 2.0, cy = sz.h / 2.0, r = std::min(sz.w, sz.h) * 0.3;
    for (int32_t y = 0; y < sz.h; ++y)
      for (int32_t x = 0; x < sz.w; ++x) mask.y(x, y) = std::hypot(x - cx, y - cy) < r ? 255 : 0;
    // Whatever the feathering borrows from the heap must be back when it returns.
    const uint32_t before = heap.largestFree();
    qel::composeFeatherMask(heap.get(), mask.get());
    EXPECT_EQ(heap.largestFree(), before);
    // 60 rays, 6 degrees apart.
    for (int32_t k = 0; k < 60; ++k) {
      const double c = std::cos(k * M_PI / 30), s = std::sin(k * M_PI / 30);
      EXPECT_EQ(mask.y(int32_t(cx + 0.8 * r * c), int32_t(cy + 0.8 * r * s)), 255);
      const double far = r + 0.2 * sz.w;
      const int32_t fx = int32_t(cx + far * c), fy = int32_t(cy + far * s);
      // The far point can leave the mask: at 300 x 200 the radius is 60 and the point lies 120
      // from the centre, but only 100 rows are there above it.
      if (fx >= 0 && fy >= 0 && fx < sz.w && fy < sz.h) {
        EXPECT_EQ(mask.y(fx, fy), 0);
      }
      int32_t last = 255;
      bool sawBand = false;
      // Half-pixel steps keep the walk from jumping over band pixels.
      for (double d = 0.5 * r; d < r + 0.15 * sz.w; d += 0.5) {
        const int32_t x = int32_t(cx + d * c), y = int32_t(cy + d * s);
        // A ray that has left the mask cannot come back in, so the walk ends here.
        if (x < 0 || y < 0 || x >= sz.w || y >= sz.h) break;
        const int32_t v = mask.y(x, y);
        EXPECT_LE(v, last + 1) << sz.w << " ray " << k << " at " << d;  // rounding of the resample
        if (v > 0 && v < 255) sawBand = true;
        // Keeping the lowest value so far stops the tolerance of 1 from adding up: after 100 a 101
        // passes, but a following 102 fails.
        last = std::min(last, v);
      }
      // A mask left hard would also pass the monotone check, so each ray must meet at least one
      // value between 0 and 255.
      EXPECT_TRUE(sawBand) << sz.w << " ray " << k;
    }
  }
}

// Runs the preparation with ever more heap left, so that allocations can fail at different points.
// Either result is accepted, since the amount needed is not fixed here; what counts is that
// nothing stays allocated.
TEST(FaceBlend, ExhaustedHeapFailsCleanly) {
  TestHeap heap(1 << 22);
  BlendScene s(heap, 320, 240);
  texture(s.out, 0);
  qel_kst_tak_Image_copy(s.fake.frame(1), s.out.get());
  const qel_kst_tak_FaceFinderFace face{120, 80, 80, 1, 1, 0};
  s.fake.setPersons(1);
  qel_kst_tak_KestrilonTarget* t = s.fake.addTarget({120, 80, 200, 160}, 1, 1, 1);
  const qel_kst_tak_FaceBlendJob job = makeJob(s, t, &face, 0);
  // Taken once the scene is built, so only blocks of the preparation itself can make a difference.
  const uint32_t before = heap.largestFree();
  for (uint32_t leave : {0u, 14000u, 30000u, 60000u, 90000u, 200000u, 400000u}) {
    auto taken = heap.exhaust(leave);
    qel_kst_tak_Image mask, source;
    qel_kst_tak_construct_Image(&mask, heap.get());
    qel_kst_tak_construct_Image(&source, heap.get());
    const QelResult r = qel_kst_tak_Kestrilon_prepareFaceBlend(s.fake.get(), &job, &mask, &source);
    EXPECT_TRUE(r == 0 || r == QEL_ERROR_MALLOC) << leave;
    // Both images are released after a failed run too, and the held blocks are returned before the
    // heap is compared; otherwise they would look like a leak.
    qel_kst_tak_Image_init(&mask, 0, 0, nullptr, QEL_FORMAT_NONE);
    qel_kst_tak_Image_init(&source, 0, 0, nullptr, QEL_FORMAT_NONE);
    heap.giveBack(taken);
    EXPECT_EQ(heap.largestFree(), before) << leave;
  }
  // No chosen frame: refused.
  qel_kst_tak_FaceBlendJob noFrame = job;
  // Only the frame differs from the job used above, so the refusal can come from nothing else.
  noFrame.frame = nullptr;
  qel_kst_tak_Image mask, source;
  qel_kst_tak_construct_Image(&mask, heap.get());
  qel_kst_tak_construct_Image(&source, heap.get());
  EXPECT_EQ(qel_kst_tak_Kestrilon_prepareFaceBlend(s.fake.get(), &noFrame, &mask, &source),
            QEL_ERROR_PARAM);
}

}  // namespace

namespace {

// The working scale brings a box to about 2^18 pixels.
TEST(FaceBlend, WorkScaleTable) {
  // 32768 is a scale of 1.0, and the scale is about the square root of 2^18 / (w * h): 256 x 256
  // needs 2.0, 32 x 32 needs 16.0. A 20 x 20 box would need 25.6 but stays at 1.0, so very small
  // boxes are not enlarged. For 4000 x 3000 the exact value is about 4843; the table expects the
  // slightly smaller 4832.
  const struct {
    int32_t w, h, scale;
  } cases[] = {{512, 512, 32768}, {256, 256, 65536}, {1024, 1024, 16384},
               {20, 20, 32768},   {32, 32, 524288},  {4000, 3000, 4832}};
  for (const auto& c : cases) EXPECT_EQ(qel::composeWorkScale(c.w, c.h), c.scale) << c.w;
}

// Exactly 40 % of the box at a difference of 16 or more falls back to the
// model warp; 39 % does not.
TEST(FaceBlend, FallbackThresholdAtFortyPercent) {
  TestHeap heap(1 << 24);
  // The box has 112 * 112 = 12544 pixels. 45 rows are 5040 of them, or 40.2 %, and 44 rows are
  // 4928, or 39.3 %, so the two cases sit on either side of the limit.
  const struct {
    int32_t rows;  // rows of the 112-row box that disagree by 20
    bool fallback;
  } cases[] = {{45, true}, {44, false}, {0, false}};
  for (const auto& c : cases) {
    // A new scene for each case, because the frame is altered below.
    BlendScene s(heap, 320, 240);
    // Values run from 60 to 179, so adding 20 cannot wrap. Four columns further on the value
    // differs by 28 or 92, so reading with the wrong shift mismatches at every pixel.
    for (int32_t y = 0; y < 240; ++y)
      for (int32_t x = 0; x < 320; ++x) s.out.y(x, y) = uint8_t(60 + (x * 7 + y * 13) % 120);
    qel_kst_tak_Image_copy(s.fake.frame(1), s.out.get());
    const qel_kst_tak_FaceFinderFace face{120, 80, 80, 1, 1, 0};
    s.fake.setPersons(1);
    qel_kst_tak_KestrilonTarget* t = s.fake.addTarget({120, 80, 200, 160}, 1, 1, 1);
    qel_kst_tak_FaceBlendJob job = makeJob(s, t, &face, 0);
    // The 112 and 16 written out below hold only for this margin.
    ASSERT_EQ(job.margin, 16);
    const int32_t bx0 = 120 - 16, by0 = 80 - 16;
    for (int32_t j = 0; j < c.rows; ++j)
      for (int32_t i = 0; i < 112; ++i) s.fake.frame(1)->plane0[(by0 + j) * 320 + bx0 + i] += 20;
    // The model's translation shows only in the model warp.
    job.model.c = 4 << 15;
    qel_kst_tak_Image mask, source;
    qel_kst_tak_construct_Image(&mask, heap.get());
    qel_kst_tak_construct_Image(&source, heap.get());
    ASSERT_EQ(qel_kst_tak_Kestrilon_prepareFaceBlend(s.fake.get(), &job, &mask, &source), 0u);
    // The source is compared with the altered frame itself, so the added 20 cancels out and only
    // the position read from is tested.
    const int32_t shift = c.fallback ? 4 : 0;
    int32_t mismatches = 0;
    // The last 4 columns are left out so that i + shift stays inside the box.
    for (int32_t j = 0; j < 112; ++j)
      for (int32_t i = 0; i < 112 - 4; ++i)
        mismatches += source.plane0[j * source.pitch0 + i] !=
                      s.fake.frame(1)->plane0[(by0 + j) * 320 + bx0 + i + shift];
    EXPECT_EQ(mismatches, 0) << c.rows;
    qel_kst_tak_Image_init(&mask, 0, 0, nullptr, QEL_FORMAT_NONE);
    qel_kst_tak_Image_init(&source, 0, 0, nullptr, QEL_FORMAT_NONE);
  }
}

}  // namespace
