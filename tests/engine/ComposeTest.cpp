// Output composition: the base copy, user rectangles under the feathered
// ellipse, face targets through search, seam and block blend, on synthetic
// frames and on the composite group bursts (with a picture for review).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ComposeFrames.h"
#include "ComposeTestSupport.h"
#include "engine/BlendAffine.h"
#include "engine/Compose.h"
#include "engine/Kestrilon.h"
#include "image/ImageCopy.h"

using composetest::FakeEngine;
using composetest::TestHeap;
using composetest::TestImage;

namespace {

uint32_t bytesOf(qel_kst_tak_Image* img) {
  return qel_kst_tak_Image_getSize(img->width, img->height, img->format, 0);
}

void texture(qel_kst_tak_Image* img, double phase) {
  for (int32_t y = 0; y < img->height; ++y)
    for (int32_t x = 0; x < img->width; ++x)
      img->plane0[y * img->pitch0 + x] =
          uint8_t(128 + 50 * std::sin(x * 0.13 + phase) + 50 * std::cos(y * 0.11 + x * 0.02));
  for (int32_t y = 0; y < (img->height + 1) / 2; ++y)
    for (int32_t x = 0; x < img->width; ++x)
      img->plane1[y * img->pitch1 + x] = uint8_t(110 + (x / 2 + y) % 40);
}

TEST(Compose, NoTargetsIsTheBaseFrame) {
  TestHeap heap(1 << 24);
  FakeEngine fake(heap.get(), 160, 120, 2, 2);
  fake.frame(0)->plane0[0] = 1;
  texture(fake.frame(1), 0);
  fake.get()->baseImageIndex = 1;
  TestImage out(heap.get(), 160, 120, QEL_FORMAT_YUV420_SEMIPLANAR);
  const uint32_t high = heap.highWater();
  ASSERT_EQ(qel_kst_tak_Kestrilon_getImage(fake.get(), out.get()), 0u);
  EXPECT_EQ(0, std::memcmp(out->plane0, fake.frame(1)->plane0, bytesOf(out.get())));
  EXPECT_EQ(heap.highWater(), high);  // nothing else allocated
}

// Targets whose frame is the base leave the output as the base frame.
TEST(Compose, TargetsOnTheBaseFrameChangeNothing) {
  TestHeap heap(1 << 24);
  FakeEngine fake(heap.get(), 320, 240, 2, 2);
  texture(fake.frame(0), 0);
  texture(fake.frame(1), 1);
  fake.setFace(0, 0, 100, 80, 60, 1);
  fake.setFace(1, 0, 100, 80, 60, 1);
  fake.setPersons(1);
  fake.addTarget({100, 80, 160, 140}, 1, 1, 0);
  fake.addTarget({10, 10, 70, 50}, 2, 0, 0);
  TestImage out(heap.get(), 320, 240, QEL_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_EQ(qel_kst_tak_Kestrilon_getImage(fake.get(), out.get()), 0u);
  EXPECT_EQ(0, std::memcmp(out->plane0, fake.frame(0)->plane0, bytesOf(out.get())));
}

// A 100 x 60 user rectangle of white over black: the row through the centre
// shows the feathered ellipse's mask values.
TEST(Compose, UserRectangleUnderFeatheredEllipse) {
  TestHeap heap(1 << 24);
  for (ImageFormat format : {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_RGB888}) {
    FakeEngine fake(heap.get(), 320, 240, 2, 2, format);
    std::memset(fake.frame(0)->plane0, 0, bytesOf(fake.frame(0)));
    std::memset(fake.frame(1)->plane0, 255, bytesOf(fake.frame(1)));
    fake.addTarget({40, 50, 140, 110}, 3, 0, 1);
    TestImage out(heap.get(), 320, 240, format);
    const uint32_t before = heap.largestFree();
    ASSERT_EQ(qel_kst_tak_Kestrilon_getImage(fake.get(), out.get()), 0u);
    EXPECT_EQ(heap.largestFree(), before);
    const int32_t expected[] = {0,   20,  40,  58,  78,  96,  114, 132,
                                150, 166, 184, 200, 216, 230, 246, 255};
    const int32_t bpp = format == QEL_FORMAT_RGB888 ? 3 : 1;
    for (int32_t i = 0; i < 50; ++i) {
      const int32_t m = i < 16 ? expected[i] : 255;
      EXPECT_EQ(out->plane0[80 * out->pitch0 + (40 + i) * bpp], qel::blendMix(255, m, 0)) << i;
    }
    // The corners and the first pixel of the centre column are 0; outside
    // the rectangle the output is the base frame.
    EXPECT_EQ(out->plane0[50 * out->pitch0 + 40 * bpp], 0);
    EXPECT_EQ(out->plane0[50 * out->pitch0 + 90 * bpp], 0);
    EXPECT_EQ(out->plane0[49 * out->pitch0 + 90 * bpp], 0);
    EXPECT_EQ(out->plane0[80 * out->pitch0 + 140 * bpp], 0);
  }
}

// Rectangles below 2 x 2 after even rounding are refused; the output stays
// the base frame and the other targets are still composed.
TEST(Compose, TinyRectanglesRefused) {
  TestHeap heap(1 << 24);
  FakeEngine fake(heap.get(), 160, 120, 2, 2);
  std::memset(fake.frame(1)->plane0, 200, bytesOf(fake.frame(1)));
  fake.addTarget({10, 10, 11, 50}, 3, 0, 1);
  fake.addTarget({10, 10, 50, 11}, 4, 0, 1);
  fake.addTarget({60, 60, 100, 100}, 5, 0, 1);
  TestImage out(heap.get(), 160, 120, QEL_FORMAT_YUV420_SEMIPLANAR);
  EXPECT_EQ(qel_kst_tak_Kestrilon_getImage(fake.get(), out.get()), QEL_ERROR_PARAM);
  EXPECT_EQ(out.y(10, 10), 0);
  EXPECT_GT(out.y(80, 80), 150);
}

// A face target from a frame where the face differs: inside the face the
// output takes the chosen frame, outside the box exactly the base frame.
TEST(Compose, FaceTargetPastesChosenFace) {
  TestHeap heap(1 << 25);
  const int32_t W = 480, H = 360;
  FakeEngine fake(heap.get(), W, H, 2, 3);
  texture(fake.frame(0), 0);
  qel_kst_tak_Image_copy(fake.frame(1), fake.frame(0));
  // The face in frame 1: a bright pattern over the face box.
  for (int32_t y = 140; y < 220; ++y)
    for (int32_t x = 200; x < 280; ++x)
      fake.frame(1)->plane0[y * W + x] = uint8_t(230 - ((x / 8 + y / 8) % 2) * 40);
  for (int32_t f = 0; f < 2; ++f) {
    fake.setFace(f, 0, 200, 140, 80, 1);
    fake.setFace(f, 1, 40, 40, 60, 2);
  }
  fake.setPersons(2);
  fake.addTarget({200, 140, 280, 220}, 1, 1, 1);
  fake.addTarget({40, 40, 100, 100}, 2, 1, 0);
  TestImage out(heap.get(), W, H, QEL_FORMAT_YUV420_SEMIPLANAR);
  const uint32_t before = heap.largestFree();
  ASSERT_EQ(qel_kst_tak_Kestrilon_getImage(fake.get(), out.get()), 0u);
  EXPECT_EQ(heap.largestFree(), before);
  int64_t coreDiff = 0, core = 0;
  for (int32_t y = 160; y < 200; ++y)
    for (int32_t x = 220; x < 260; ++x) {
      coreDiff += std::abs(out.y(x, y) - fake.frame(1)->plane0[y * W + x]);
      ++core;
    }
  EXPECT_LT(coreDiff / core, 3);
  const int32_t m = (80 + 80) / 10;
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const bool inBox = x >= 200 - m && x < 280 + m && y >= 140 - m && y < 220 + m;
      if (!inBox) {
        ASSERT_EQ(out.y(x, y), fake.frame(0)->plane0[y * W + x]) << x << "," << y;
      }
    }
  for (int32_t y = 0; y < H / 2; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const bool inBox = x >= 200 - m - 2 && x < 280 + m && 2 * y >= 140 - m - 1 && 2 * y < 220 + m;
      if (!inBox) {
        ASSERT_EQ(out.uv(x, y), fake.frame(0)->plane1[y * W + x]);
      }
    }
}

// Faces whose box reaches past the output border, persons missing from the
// chosen frame and stale frame indices: no access outside any image (ASan),
// the rest of the output intact, the failures reported.
TEST(Compose, BorderFacesAndMissingPersons) {
  TestHeap heap(1 << 25);
  const int32_t W = 320, H = 240;
  FakeEngine fake(heap.get(), W, H, 3, 3);
  for (int32_t f = 0; f < 3; ++f) texture(fake.frame(f), f * 1.7);
  for (int32_t f = 0; f < 3; ++f) {
    fake.setFace(f, 0, 0, 0, 50, 1);
    fake.setFace(f, 1, 262, 182, 58, 2);
  }
  fake.setFace(2, 1, 262, 182, 58, 7);  // person 2 missing from frame 2
  fake.setPersons(2);
  fake.addTarget({0, 0, 50, 50}, 1, 1, 1);
  fake.addTarget({262, 182, 320, 240}, 2, 1, 2, 2);
  fake.addTarget({300, 220, 400, 300}, 3, 0, 1);
  fake.addTarget({10, 10, 60, 60}, 4, 0, 9);
  TestImage out(heap.get(), W, H, QEL_FORMAT_YUV420_SEMIPLANAR);
  const QelResult r = qel_kst_tak_Kestrilon_getImage(fake.get(), out.get());
  EXPECT_NE(r & QEL_ERROR_NOT_FOUND, 0u);
  EXPECT_NE(r & QEL_ERROR_PARAM, 0u);
  EXPECT_EQ(out.y(160, 120), fake.frame(0)->plane0[120 * W + 160]);
}

// ---- The composite group bursts --------------------------------------------

struct Burst {
  std::vector<composetest::YuvFrame> frames;
  std::vector<composetest::BurstFrameInfo> infos;
};

bool loadBurst(const char* name, int32_t count, Burst& b) {
  const std::string dir = composetest::burstDir(name);
  b.infos = composetest::readBurstAnnotations(dir + "/annotations.jsonl");
  if (int32_t(b.infos.size()) < count) return false;
  b.frames.resize(count);
  for (int32_t f = 0; f < count; ++f) {
    char file[32];
    std::snprintf(file, sizeof file, "/frame_%02d.jpg", f);
    if (!composetest::loadYuvJpeg(dir + file, b.frames[f])) return false;
  }
  return true;
}

// Person 1 of the duo composed from frame 5 into base frame 0: outside the
// box the output is the base frame exactly; inside the face's core it is
// frame 5's face (best integer alignment), not the base's.  Writes a picture
// (base, chosen frame, changed pixels, output around the face) for review.
TEST(ComposeBurst, DuoPersonFromAnotherFrame) {
  Burst burst;
  if (!loadBurst("composite_duo_1280x720", 7, burst))
    GTEST_SKIP() << "composite bursts not found beside the checkout";
  const int32_t W = 1280, H = 720;
  TestHeap heap(96u << 20);
  FakeEngine fake(heap.get(), W, H, 7, 3);
  for (int32_t f = 0; f < 7; ++f) {
    qel_kst_tak_Image* img = fake.frame(f);
    std::memcpy(img->plane0, burst.frames[f].y.data(), size_t(W) * H);
    std::memcpy(img->plane1, burst.frames[f].uv.data(), size_t(W) * H / 2);
    const double* m = burst.infos[f].matrix;
    fake.info(f)->mvec = {int32_t(std::lround(m[0] * 32768)), int32_t(std::lround(m[1] * 32768)),
                          int32_t(std::lround(m[2] * 32768)), int32_t(std::lround(m[3] * 32768)),
                          int32_t(std::lround(m[4] * 32768)), int32_t(std::lround(m[5] * 32768))};
    for (const auto& face : burst.infos[f].faces) {
      const int32_t x = int32_t(face.box[0]) & ~1, y = int32_t(face.box[1]) & ~1;
      fake.setFace(f, face.person, x, y, (int32_t(face.box[2] - face.box[0])) & ~1,
                   face.person + 1);
    }
  }
  fake.setPersons(2);
  const qel_kst_tak_FaceFinderFace* baseFace = fake.info(0)->faces[1];
  const int32_t left = baseFace->x, top = baseFace->y, size = baseFace->size;
  fake.addTarget({fake.info(0)->faces[0]->x, fake.info(0)->faces[0]->y,
                  fake.info(0)->faces[0]->x + fake.info(0)->faces[0]->size,
                  fake.info(0)->faces[0]->y + fake.info(0)->faces[0]->size},
                 1, 1, 0);
  const int32_t chosen = 5;
  fake.addTarget({left, top, left + size, top + size}, 2, 1, chosen);
  TestImage out(heap.get(), W, H, QEL_FORMAT_YUV420_SEMIPLANAR);
  const uint32_t highBefore = heap.highWater();
  ASSERT_EQ(qel_kst_tak_Kestrilon_getImage(fake.get(), out.get()), 0u);
  const uint32_t highAfter = heap.highWater();
  std::printf("getImage heap high-water above the frames: %u bytes\n", highAfter - highBefore);

  const qel_kst_tak_Image* base = fake.frame(0);
  const qel_kst_tak_Image* pick = fake.frame(chosen);
  const int32_t m = (2 * size) / 10;
  int64_t changedOutside = 0;
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const bool inBox =
          x >= left - m - 1 && x < left + size + m && y >= top - m - 1 && y < top + size + m;
      if (!inBox && out.y(x, y) != base->plane0[y * W + x]) ++changedOutside;
    }
  EXPECT_EQ(changedOutside, 0);

  // The core: the middle half of the face box.  Best integer alignment of
  // frame 5 (through its model) against the output within +-8 pixels.
  const qel_kst_tak_Mvec6F32& mv = fake.info(chosen)->mvec;
  const int32_t c0x = left + size / 4, c0y = top + size / 4, cs = size / 2;
  composetest::expectCoreFromChosen(
      chosen, composetest::faceCoreErrors(out.get()->plane0, out.get()->pitch0, pick->plane0,
                                          base->plane0, W, H, mv, c0x, c0y, cs, cs));

  // Picture for review: base | chosen frame | changed pixels | output.
  const int32_t side = (size * 2) & ~1, px0 = std::max(0, left - size / 2) & ~1,
                py0 = std::max(0, top - size / 2) & ~1;
  const int32_t pw = 4 * side, ph = side;
  std::vector<uint8_t> py(size_t(pw) * ph, 0), puv(size_t(pw) * ph / 2, 128);
  for (int32_t y = 0; y < ph; ++y)
    for (int32_t x = 0; x < side; ++x) {
      const int32_t sx = std::min(W - 1, px0 + x), sy = std::min(H - 1, py0 + y);
      const uint8_t b = base->plane0[sy * W + sx], c = pick->plane0[sy * W + sx], o = out.y(sx, sy);
      py[y * pw + x] = b;
      py[y * pw + side + x] = c;
      py[y * pw + 2 * side + x] = uint8_t(std::min(255, 8 * std::abs(o - b)));
      py[y * pw + 3 * side + x] = o;
      if ((y & 1) == 0 && (x & 1) == 0) {
        for (int32_t k = 0; k < 2; ++k) {
          const size_t src = size_t(sy / 2) * W + (sx & ~1) + k;
          puv[(y / 2) * pw + x + k] = base->plane1[src];
          puv[(y / 2) * pw + side + x + k] = pick->plane1[src];
          puv[(y / 2) * pw + 3 * side + x + k] = out->plane1[src];
        }
      }
    }
  const std::string picture = composetest::outputPath("compose_duo_person1.jpg");
  const bool saved = composetest::saveYuvJpeg(picture, pw, ph, py.data(), puv.data());
  EXPECT_TRUE(saved);
  std::printf("picture written to %s (base | frame %d | changed x8 | output)\n", picture.c_str(),
              chosen);
}

}  // namespace
