// Clears of every layout on guard-filled planes: the bytes of every pixel
// get the pattern, pitch slack and guards stay as they were, rows at every
// alignment, and clears that would not fit their image write nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "image/ImageClear.h"
#include "image/ImageRecordTestSupport.h"

namespace {

using imagetest::GuardedPlane;
using imagetest::kGuard;

// An engine image over one guarded plane (or Y and chroma for 4:2:0
// semiplanar) that starts `offset` bytes into its buffer and whose rows carry
// `slack` bytes beyond the format's row.
class EngineClearImage {
 public:
  EngineClearImage(int w, int h, int f, int slack = 0, int offset = 0) {
    qel_kst_tak_construct_Image(&image, nullptr);
    const bool sp = f == QEL_FORMAT_YUV420_SEMIPLANAR;
    const int rows[2] = {h, (h + 1) / 2};
    qel_kst_tak_ImagePitchDescriptor d{};
    for (int i = 0; i < (sp ? 2 : 1); ++i) {
      const uint32_t which = sp ? (i == 0 ? 2u : 8u) : 0u;
      pitch[i] = int(qel_kst_tak_Image_getSize(w, 1, f, which)) + slack;
      planes.push_back(std::make_unique<GuardedPlane>(size_t(pitch[i]) * rows[i] + offset));
      d.planes[i] = planes.back()->data() + offset;
      d.pitches[i] = pitch[i];
    }
    this->offset = offset;
    EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image, w, h, &d, f), QEL_OK);
  }
  // Byte b of row y of plane p, or -1 for a byte outside every row's pixels.
  uint8_t at(int p, int y, int b) const { return planes[p]->data()[offset + y * pitch[p] + b]; }
  qel_kst_tak_Image image;
  std::vector<std::unique_ptr<GuardedPlane>> planes;
  int pitch[2] = {0, 0};
  int offset = 0;
};

// Checks plane p: rows 0..rows-1 hold `pattern` repeated over rowBytes bytes,
// every other byte (slack, offset, guards) is still the guard.
void expectRows(const GuardedPlane& plane, int offset, int pitch, int rows, int rowBytes,
                const std::vector<uint8_t>& pattern) {
  const auto& all = plane.all();
  for (size_t i = 0; i < all.size(); ++i) {
    const int64_t rel = int64_t(i) - int64_t(imagetest::kGuardBytes) - offset;
    const bool inRow = pitch > 0 && rel >= 0 && rel / pitch < rows && rel % pitch < rowBytes;
    const uint8_t want = inRow ? pattern[size_t(rel % pitch) % pattern.size()] : kGuard;
    ASSERT_EQ(all[i], want) << "byte " << rel << " of the plane";
  }
}

struct ClearCase {
  const char* name;
  int format;
  int bytesPerUnit;  // bytes of one written unit (pixel or pixel pair)
  bool pairs;        // one unit per pixel pair
  std::function<QelResult(qel_kst_tak_Image*)> clear;
  std::vector<uint8_t> pattern;  // bytes of one unit in memory order
};

std::vector<ClearCase> engineCases() {
  return {
      {"Uint8",
       QEL_FORMAT_UINT8,
       1,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageUint8_clear(i, 0x3C); },
       {0x3C}},
      {"Rgb565",
       QEL_FORMAT_RGB565,
       2,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageRgb565_clear(i, 0xF800); },
       {0x00, 0xF8}},
      {"Int32",
       QEL_FORMAT_INT32,
       4,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageInt32_clear(i, -2); },
       {0xFE, 0xFF, 0xFF, 0xFF}},
      {"Rgb888",
       QEL_FORMAT_RGB888,
       3,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageRgb888_clear(i, 10, 20, 30); },
       {10, 20, 30}},
      {"Bgr888",
       QEL_FORMAT_BGR888,
       3,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageRgb888_clear(i, 10, 20, 30); },
       {30, 20, 10}},
      {"Argb8888",
       QEL_FORMAT_ARGB8888,
       4,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageUint8888_clear(i, 1, 2, 3, 4); },
       {4, 3, 2, 1}},
      {"Bgra8888",
       QEL_FORMAT_BGRA8888,
       4,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageUint8888_clear(i, 1, 2, 3, 4); },
       {1, 2, 3, 4}},
      {"Gbra8888",
       QEL_FORMAT_GBRA8888,
       4,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageUint8888_clear(i, 1, 2, 3, 4); },
       {2, 1, 3, 4}},
      {"Yuv422",
       QEL_FORMAT_YUV422_UYVY,
       4,
       true,
       [](qel_kst_tak_Image* i) {
         return qel_kst_tak_ImageYuv422Interleaved_clear_sub(i, 128, 16, 129, 17);
       },
       {128, 16, 129, 17}},
      {"Yuv444",
       QEL_FORMAT_YUV444_VUY,
       3,
       false,
       [](qel_kst_tak_Image* i) {
         return qel_kst_tak_ImageYuv444Interleaved_clear_sub(i, 7, 8, 9);
       },
       {7, 8, 9}},
      {"BayerUnpacked",
       QEL_FORMAT_BAYER12_UNPACKED_GRBG,
       2,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageBayerUnpacked_clear(i); },
       {0, 0}},
  };
}

// Every clear, widths 0..37, rows starting at every offset 0..15 within a
// buffer, with and without slack.
TEST(EngineClear, EveryLayoutAtEveryAlignment) {
  for (const ClearCase& c : engineCases()) {
    for (int offset = 0; offset < 16; ++offset) {
      for (int w = 0; w <= 37; w += (w < 20 ? 1 : 7)) {
        for (int slack : {0, 5}) {
          SCOPED_TRACE(testing::Message()
                       << c.name << " width " << w << " offset " << offset << " slack " << slack);
          const int h = 3;
          EngineClearImage img(w, h, c.format, slack, offset);
          ASSERT_EQ(c.clear(&img.image), QEL_OK);
          const int units = c.pairs ? (w + 1) / 2 : w;
          expectRows(*img.planes[0], offset, img.pitch[0], w == 0 ? 0 : h, units * c.bytesPerUnit,
                     c.pattern);
        }
      }
    }
  }
}

TEST(EngineClear, Yuv420SemiplanarFillsBothPlanes) {
  for (int w = 1; w <= 9; ++w) {
    for (int h = 1; h <= 5; ++h) {
      for (int offset : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " offset " << offset);
        EngineClearImage img(w, h, QEL_FORMAT_YUV420_SEMIPLANAR, 2, offset);
        ASSERT_EQ(qel_kst_tak_ImageYuv420Semiplanar_clear(&img.image, 0, 128, 129), QEL_OK);
        expectRows(*img.planes[0], offset, img.pitch[0], h, w, {0});
        expectRows(*img.planes[1], offset, img.pitch[1], (h + 1) / 2, 2 * ((w + 1) / 2),
                   {128, 129});
      }
    }
  }
  // 3 x 3: nine luma bytes 0 and two chroma rows of four bytes 128.
  EngineClearImage img(3, 3, QEL_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_EQ(qel_kst_tak_ImageYuv420Semiplanar_clear(&img.image, 0, 128, 128), QEL_OK);
  expectRows(*img.planes[0], 0, 3, 3, 3, {0});
  expectRows(*img.planes[1], 0, 4, 2, 4, {128});
}

// A five-pixel 4:2:2 row takes three whole groups, and the row is sized for them.
TEST(EngineClear, OddWidthInterleaved422WritesWholePairsInsideTheRow) {
  qel_kst_tak_Image image;
  imagetest::HeapFixture<imagetest::EngineCopy> heap(4096);
  qel_kst_tak_construct_Image(&image, heap.heap());
  ASSERT_EQ(qel_kst_tak_Image_init(&image, 5, 3, nullptr, QEL_FORMAT_YUV422_YUYV), QEL_OK);
  EXPECT_EQ(image.pitch0, 12);
  ASSERT_EQ(qel_kst_tak_ImageYuv422Interleaved_clear_sub(&image, 1, 2, 3, 4), QEL_OK);
  for (int i = 0; i < 36; ++i) EXPECT_EQ(image.plane0[i], i % 4 + 1);
  qel_kst_tak_Image_init(&image, 0, 0, nullptr, QEL_FORMAT_NONE);
}

// Clears serve a layout, not a format: a smaller pixel fits any image, the
// channel positions fall back as their index functions say.
TEST(EngineClear, ImagesOfOtherFormats) {
  EngineClearImage rgb(4, 2, QEL_FORMAT_RGB888);
  ASSERT_EQ(qel_kst_tak_ImageUint8_clear(&rgb.image, 9), QEL_OK);
  expectRows(*rgb.planes[0], 0, 12, 2, 4, {9});
  // Three-byte clear of a non-RGB 3-byte format: every channel at byte 0.
  EngineClearImage yuv(4, 2, QEL_FORMAT_YUV444_YUV);
  ASSERT_EQ(qel_kst_tak_ImageRgb888_clear(&yuv.image, 10, 20, 30), QEL_OK);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(yuv.at(0, y, 3 * x), 30);
      EXPECT_EQ(yuv.at(0, y, 3 * x + 1), kGuard);
      EXPECT_EQ(yuv.at(0, y, 3 * x + 2), kGuard);
    }
  }
  // Four-byte clear of a non-RGB 4-byte format: the values in argument order.
  EngineClearImage i32(3, 2, QEL_FORMAT_INT32);
  ASSERT_EQ(qel_kst_tak_ImageUint8888_clear(&i32.image, 1, 2, 3, 4), QEL_OK);
  expectRows(*i32.planes[0], 0, 12, 2, 12, {1, 2, 3, 4});
}

TEST(EngineClear, RefusesWhatDoesNotFitAndWritesNothing) {
  EngineClearImage u8(8, 4, QEL_FORMAT_UINT8);
  const auto before = u8.planes[0]->all();
  EXPECT_EQ(qel_kst_tak_ImageInt32_clear(&u8.image, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ImageRgb888_clear(&u8.image, 1, 2, 3), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ImageUint8888_clear(&u8.image, 1, 2, 3, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ImageRgb565_clear(&u8.image, 1), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ImageYuv420Semiplanar_clear(&u8.image, 1, 2, 3), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ImageYuv422Interleaved_clear_sub(&u8.image, 1, 2, 3, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ImageBayerUnpacked_clear(&u8.image), QEL_ERROR_PARAM);
  EXPECT_EQ(u8.planes[0]->all(), before);
  // A planar 4:2:0 image has no chroma pairs for the semiplanar clear.
  uint8_t y[16], u[4], v[4];
  uint8_t* planes[3] = {y, u, v};
  qel_kst_tak_Image planar;
  qel_kst_tak_construct_Image(&planar, nullptr);
  ASSERT_EQ(qel_kst_tak_Image_init(&planar, 4, 4, planes, QEL_FORMAT_YUV420_PLANAR), QEL_OK);
  EXPECT_EQ(qel_kst_tak_ImageYuv420Semiplanar_clear(&planar, 1, 2, 3), QEL_ERROR_PARAM);
  // An image without pixels of its own.
  qel_kst_tak_Image hsv;
  qel_kst_tak_construct_Image(&hsv, nullptr);
  ASSERT_EQ(qel_kst_tak_Image_init(&hsv, 4, 4, nullptr, QEL_FORMAT_HSV), QEL_OK);
  EXPECT_EQ(qel_kst_tak_ImageUint8_clear(&hsv, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_ImageUint8_clear(nullptr, 0), QEL_ERROR_PARAM);
  // Blank images are left alone whatever they are.
  qel_kst_tak_Image empty;
  qel_kst_tak_construct_Image(&empty, nullptr);
  EXPECT_EQ(qel_kst_tak_ImageInt32_clear(&empty, 0), QEL_OK);
  EXPECT_EQ(qel_kst_tak_ImageYuv420Semiplanar_clear(&empty, 0, 0, 0), QEL_OK);
}

// ---- The clears both copies have, on the same packed images ----------------

struct SharedClears {
  const char* name;
  int format;
  int bytesPerUnit;
  bool pairs;
  std::function<QelResult(qel_kst_tak_Image*)> engine;
  std::function<QelResult(qel_Image*)> codec;
  std::vector<uint8_t> pattern;
};

std::vector<SharedClears> sharedCases() {
  return {
      {"Rgb888",
       QEL_FORMAT_RGB888,
       3,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageRgb888_clear(i, 10, 20, 30); },
       [](qel_Image* i) { return qel_ImageRgb888_clear(i, 10, 20, 30); },
       {10, 20, 30}},
      {"Bgr888",
       QEL_FORMAT_BGR888,
       3,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageRgb888_clear(i, 10, 20, 30); },
       [](qel_Image* i) { return qel_ImageRgb888_clear(i, 10, 20, 30); },
       {30, 20, 10}},
      {"Abgr8888",
       QEL_FORMAT_ABGR8888,
       4,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageUint8888_clear(i, 1, 2, 3, 4); },
       [](qel_Image* i) { return qel_ImageUint8888_clear(i, 1, 2, 3, 4); },
       {4, 1, 2, 3}},
      {"Rgba8888",
       QEL_FORMAT_RGBA8888,
       4,
       false,
       [](qel_kst_tak_Image* i) { return qel_kst_tak_ImageUint8888_clear(i, 1, 2, 3, 4); },
       [](qel_Image* i) { return qel_ImageUint8888_clear(i, 1, 2, 3, 4); },
       {3, 2, 1, 4}},
      {"Yuv444",
       QEL_FORMAT_YUV444_UVY,
       3,
       false,
       [](qel_kst_tak_Image* i) {
         return qel_kst_tak_ImageYuv444Interleaved_clear_sub(i, 5, 6, 7);
       },
       [](qel_Image* i) { return qel_ImageYuv444Interleaved_clear_sub(i, 5, 6, 7); },
       {5, 6, 7}},
      {"Yuv422",
       QEL_FORMAT_YUV422_YVYU,
       4,
       true,
       [](qel_kst_tak_Image* i) {
         return qel_kst_tak_ImageYuv422Interleaved_clear_sub(i, 1, 2, 3, 4);
       },
       [](qel_Image* i) { return qel_ImageYuv422Interleaved_clear_sub(i, 1, 2, 3, 4); },
       {1, 2, 3, 4}},
  };
}

TEST(SharedClear, BothCopiesWriteTheSameBytes) {
  for (const SharedClears& c : sharedCases()) {
    for (int w = 0; w <= 11; ++w) {
      for (int h : {0, 1, 4}) {
        SCOPED_TRACE(testing::Message() << c.name << " " << w << "x" << h);
        const int units = c.pairs ? (w + 1) / 2 : w;
        const int rowBytes = units * c.bytesPerUnit;
        const size_t bytes = qel_Image_getSize(w, h, c.format, 0);
        ASSERT_EQ(bytes, qel_kst_tak_Image_getSize(w, h, c.format, 0));
        GuardedPlane forEngine(bytes), forCodec(bytes);
        qel_kst_tak_Image e;
        qel_kst_tak_construct_Image(&e, nullptr);
        ASSERT_EQ(qel_kst_tak_Image_init(&e, w, h, forEngine.data(), c.format), QEL_OK);
        qel_Image k{};
        qel_construct_Image(&k, nullptr);
        ASSERT_EQ(qel_Image_init(&k, w, h, forCodec.data(), c.format), QEL_OK);
        ASSERT_EQ(c.engine(&e), QEL_OK);
        ASSERT_EQ(c.codec(&k), QEL_OK);
        expectRows(forEngine, 0, rowBytes, w == 0 ? 0 : h, rowBytes, c.pattern);
        EXPECT_EQ(forCodec.all(), forEngine.all());
      }
    }
  }
}

TEST(CodecClear, RefusesWhatDoesNotFitAndWritesNothing) {
  GuardedPlane plane(64);
  qel_Image image{};
  qel_construct_Image(&image, nullptr);
  ASSERT_EQ(qel_Image_init(&image, 8, 8, plane.data(), QEL_FORMAT_UINT8), QEL_OK);
  const auto before = plane.all();
  EXPECT_EQ(qel_ImageRgb888_clear(&image, 1, 2, 3), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_ImageUint8888_clear(&image, 1, 2, 3, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_ImageYuv444Interleaved_clear_sub(&image, 1, 2, 3), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_ImageYuv422Interleaved_clear_sub(&image, 1, 2, 3, 4), QEL_ERROR_PARAM);
  // A 4:2:2 image whose alignedWidth was left larger than its rows allow.
  GuardedPlane yuyv(4 * 2 * 3);
  qel_Image wide{};
  wide.alignedWidth = 40;
  qel_construct_Image(&wide, nullptr);
  ASSERT_EQ(qel_Image_initWithPitch(&wide, 4, 3, yuyv.data(), QEL_FORMAT_YUV422_YUYV), QEL_OK);
  const auto yuyvBefore = yuyv.all();
  EXPECT_EQ(qel_ImageYuv422Interleaved_clear_sub(&wide, 1, 2, 3, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(yuyv.all(), yuyvBefore);
  EXPECT_EQ(plane.all(), before);
  EXPECT_EQ(qel_ImageRgb888_clear(nullptr, 1, 2, 3), QEL_ERROR_PARAM);
}

}  // namespace
