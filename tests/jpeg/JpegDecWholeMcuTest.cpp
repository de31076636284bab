// The writers' whole-MCU roads (a 2 x 2, 2 x 1 or 1 x 1 sampled MCU at full size wholly
// inside the image, converted or copied at once) against the general
// writers and against the block walk with the reference kernels forced, on
// random and saturating samples, at placements that take the whole road
// and beside them placements that must not.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "JpegDecTestSupport.h"
#include "image/Image.h"
#include "image/ImageRgb.h"
#include "jpeg/JpegDecImageFunc.h"
#include "jpeg/JpegDecImageFuncCore.h"
#include "jpeg/JpegDecImageFuncRgbMcu.h"
#include "runtime/KernelChoice.h"

namespace {

using jpeg_test::TestEnvironment;

struct Mcu {
  alignas(16) uint8_t blocks[12][64];
  uint8_t* y[4];
  uint8_t* cb[4];
  uint8_t* cr[4];
  uint8_t range[1024];
  Mcu() {
    for (int i = 0; i < 4; ++i) {
      y[i] = blocks[i];
      cb[i] = blocks[4 + i];
      cr[i] = blocks[8 + i];
    }
    for (int i = 0; i < 1024; ++i)
      range[i] = static_cast<uint8_t>(i < 512 ? 0 : i > 767 ? 255 : i - 512);
  }
  // kind 0: random; 1: luma 255 with chroma at the extremes; 2: luma 0 with
  // the opposite extremes (both saturate every channel).
  void fill(int kind, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int b = 0; b < 12; ++b) {
      for (int i = 0; i < 64; ++i) {
        const auto r = static_cast<uint8_t>(rng());
        if (kind == 0) {
          blocks[b][i] = r;
        } else {
          const bool luma = b < 4;
          const uint8_t extreme = (r & 1) != 0 ? 255 : 0;
          blocks[b][i] = luma ? (kind == 1 ? 255 : 0) : extreme;
        }
      }
    }
  }
};

// Writer outputs, every byte set to 0x5A first.
struct Output : jpeg_test::WriterOutput {
  Output(int32_t w, int32_t h, int32_t format, uint8_t fill = 0x5A)
      : WriterOutput(w, h, format, fill) {}
};

// An hy x vy sampled MCU (4:2:0, 4:2:2 or 4:4:4) at full size.
QelResult put(qel_JpegDecToImageFunc writer, Output& out, Mcu& m, RectInt32 rect, int32_t vy = 2,
              int32_t hy = 2) {
  return writer(&out.image, m.y, m.cb, m.cr, &rect, hy, vy, 1, 1, 1, 1, 0, m.range + 512);
}

struct Writer {
  int32_t format;
  qel_JpegDecToImageFunc all, fast;
  bool anyPlacement;  // the general writer agrees at odd placements too
};

const Writer kWriters[] = {
    {QEL_FORMAT_RGB888, qel_JpegDecImageFuncRgb888_toImageAll,
     qel_JpegDecImageFuncRgb888_toImageFast, true},
    {QEL_FORMAT_BGR888, qel_JpegDecImageFuncRgb888_toImageAll,
     qel_JpegDecImageFuncRgb888_toImageFast, true},
    {QEL_FORMAT_RGB565, qel_JpegDecImageFuncRgb565_toImageAll,
     qel_JpegDecImageFuncRgb565_toImageFast, true},
    // 40 x 34 is not block-aligned: whole MCUs take the four-byte kernel.
    {QEL_FORMAT_RGBA8888, qel_JpegDecImageFuncUint8888_toImageAll,
     qel_JpegDecImageFuncUint8888_toImageFast, true},
    {QEL_FORMAT_ARGB8888, qel_JpegDecImageFuncUint8888_toImageAll,
     qel_JpegDecImageFuncUint8888_toImageFast, true},
    {QEL_FORMAT_YUV420_SEMIPLANAR, qel_JpegDecImageFuncYuv420Semiplanar_toImageAll,
     qel_JpegDecImageFuncYuv420Semiplanar_toImageFast, false},
    {QEL_FORMAT_YVU420_SEMIPLANAR, qel_JpegDecImageFuncYuv420Semiplanar_toImageAll,
     qel_JpegDecImageFuncYuv420Semiplanar_toImageFast, false},
    {QEL_FORMAT_YUV420_PLANAR, qel_JpegDecImageFuncYuv420Planar_toImageAll,
     qel_JpegDecImageFuncYuv420Planar_toImageFast, false},
};

// A 40 x 34 image: whole placements at the corners and inside, odd ones,
// and ones that cross an edge or stop short of 16 x 16.
struct Placement {
  RectInt32 rect;
  bool even;
};
const Placement kPlacements[] = {
    {{0, 0, 16, 16}, true},   {{24, 18, 40, 34}, true},  {{8, 2, 24, 18}, true},
    {{3, 5, 19, 21}, false},  {{25, 18, 41, 34}, false}, {{-2, 0, 14, 16}, true},
    {{24, 20, 40, 36}, true}, {{10, 10, 26, 24}, true},
};

// 4:2:0 MCUs in the placements above, 4:2:2 ones (16 x 8) in their upper
// halves and 4:4:4 ones (8 x 8) in their upper left quarters.
TEST(JpegDecWholeMcu, MatchesTheGeneralWritersAndTheBlockWalk) {
  for (const Writer& w : kWriters) {
    for (int kind = 0; kind < 3; ++kind) {
      for (const int32_t sampling : {22, 21, 11}) {
        const int32_t hy = sampling / 10;
        const int32_t vy = sampling % 10;
        for (const Placement& place : kPlacements) {
          Placement p = place;
          if (vy == 1) p.rect.bottom = p.rect.top + (p.rect.bottom - p.rect.top) / 2;
          if (hy == 1) p.rect.right = p.rect.left + (p.rect.right - p.rect.left) / 2;
          Mcu m;
          m.fill(kind, static_cast<uint32_t>(w.format * 31 + kind * 7 + p.rect.left + sampling));
          Output all(40, 34, w.format), fast(40, 34, w.format), walk(40, 34, w.format);
          ASSERT_EQ(put(w.all, all, m, p.rect, vy, hy), QEL_OK);
          ASSERT_EQ(put(w.fast, fast, m, p.rect, vy, hy), QEL_OK);
          qel::forceReferenceKernels(true);
          const QelResult rc = put(w.fast, walk, m, p.rect, vy, hy);
          qel::forceReferenceKernels(false);
          ASSERT_EQ(rc, QEL_OK);
          const auto where = [&] {
            return std::to_string(w.format) + " " + std::to_string(hy) + "x" + std::to_string(vy) +
                   " kind " + std::to_string(kind) + " at " + std::to_string(p.rect.left) + "," +
                   std::to_string(p.rect.top);
          };
          EXPECT_EQ(fast.bytes(), walk.bytes()) << where();
          // A 4:2:0 output of a 4:2:2 MCU takes the upper row's chroma in the
          // Fast writer and the lower row's in the general one; of a 4:4:4
          // MCU the Fast writer averages pixel pairs.
          if (w.anyPlacement || (p.even && sampling == 22)) {
            EXPECT_EQ(fast.bytes(), all.bytes()) << where();
          }
        }
      }
    }
  }
}

// Both RGB kernels, called straight, against the block walk of the
// reference kernels: both channel orders, every byte alignment of the
// MCU's first pixel (16 columns), and the rest of the image untouched.
TEST(JpegDecWholeMcu, RgbKernelsMatchTheBlockWalkInEveryOrderAndAlignment) {
  struct Kernel {
    const char* name;
    qel::JpegRgbMcu420 run;
  };
  std::vector<Kernel> kernels = {{"sse2", qel::jpegRgbMcu420Sse2}};
  if (qel::cpuHasSsse3()) kernels.push_back({"ssse3", qel::jpegRgbMcu420Ssse3});
  if (qel::cpuHasAvx2ForRgb()) kernels.push_back({"avx2", qel::jpegRgbMcu420Avx2});
  for (const int32_t format : {QEL_FORMAT_RGB888, QEL_FORMAT_BGR888}) {
    for (int kind = 0; kind < 3; ++kind) {
      for (int32_t x = 0; x < 32; ++x) {
        const int32_t vy = x < 16 ? 2 : 1;  // 4:2:0, then 4:2:2
        const int32_t y = (x * 7) % 19;
        const RectInt32 rect{x % 16, y, x % 16 + 16, y + 8 * vy};
        Mcu m;
        m.fill(kind, static_cast<uint32_t>(1000 + 97 * format + 13 * kind + x));
        Output walk(40, 35, format);
        qel::forceReferenceKernels(true);
        const QelResult rc = put(qel_JpegDecImageFuncRgb888_toImageFast, walk, m, rect, vy);
        qel::forceReferenceKernels(false);
        ASSERT_EQ(rc, QEL_OK);
        for (const Kernel& k : kernels) {
          Output out(40, 35, format);
          int32_t ri = 0, gi = 0, bi = 0;
          ASSERT_EQ(qel_ImageRgb888_getRgbIndex(&out.image, &ri, &gi, &bi), QEL_OK);
          const size_t stride = 3 * static_cast<size_t>(out.image.alignedWidth);
          k.run(out.image.plane0 + static_cast<size_t>(y) * stride +
                    3 * static_cast<size_t>(rect.left),
                stride, 3, ri, gi, bi, m.y, m.cb[0], m.cr[0], vy);
          EXPECT_EQ(out.bytes(), walk.bytes())
              << k.name << " format " << format << " 2x" << vy << " kind " << kind << " at "
              << rect.left << "," << y;
        }
      }
    }
  }
}

// The four-byte kernel, called straight, against the block walk of the
// reference kernels in every one of the twelve byte orders, 4:2:0 and
// 4:2:2, at every 4-byte alignment of the first pixel (16 columns), with
// the rest of the image untouched.
// The 4:4:4 RGB kernels, called straight, against the block walk of the
// reference kernels: both channel orders, every byte alignment (8 columns).
TEST(JpegDecWholeMcu, Rgb444KernelsMatchTheBlockWalkInEveryOrderAndAlignment) {
  struct Kernel {
    const char* name;
    qel::JpegRgbMcu444 run;
  };
  std::vector<Kernel> kernels = {{"sse2", qel::jpegRgbMcu444Sse2}};
  if (qel::cpuHasSsse3()) kernels.push_back({"ssse3", qel::jpegRgbMcu444Ssse3});
  if (qel::cpuHasAvx2ForRgb()) kernels.push_back({"avx2", qel::jpegRgbMcu444Avx2});
  for (const int32_t format : {QEL_FORMAT_RGB888, QEL_FORMAT_BGR888}) {
    for (int kind = 0; kind < 3; ++kind) {
      for (int32_t x = 0; x < 8; ++x) {
        const int32_t y = (x * 5) % 11;
        const RectInt32 rect{x, y, x + 8, y + 8};
        Mcu m;
        m.fill(kind, static_cast<uint32_t>(3000 + 97 * format + 13 * kind + x));
        Output walk(21, 19, format);
        qel::forceReferenceKernels(true);
        const QelResult rc = put(qel_JpegDecImageFuncRgb888_toImageFast, walk, m, rect, 1, 1);
        qel::forceReferenceKernels(false);
        ASSERT_EQ(rc, QEL_OK);
        for (const Kernel& k : kernels) {
          Output out(21, 19, format);
          int32_t ri = 0, gi = 0, bi = 0;
          ASSERT_EQ(qel_ImageRgb888_getRgbIndex(&out.image, &ri, &gi, &bi), QEL_OK);
          const size_t stride = 3 * static_cast<size_t>(out.image.alignedWidth);
          k.run(out.image.plane0 + static_cast<size_t>(y) * stride + 3 * static_cast<size_t>(x),
                stride, ri, gi, bi, m.y[0], m.cb[0], m.cr[0]);
          EXPECT_EQ(out.bytes(), walk.bytes())
              << k.name << " format " << format << " kind " << kind << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(JpegDecWholeMcu, FourByteKernelMatchesTheBlockWalkInEveryOrder) {
  for (int32_t format = 3; format <= 14; ++format) {
    for (int kind = 0; kind < 3; ++kind) {
      for (int32_t x = 0; x < 32; ++x) {
        const int32_t vy = x < 16 ? 2 : 1;
        const int32_t y = (x * 5) % 17;
        const RectInt32 rect{x % 16, y, x % 16 + 16, y + 8 * vy};
        Mcu m;
        m.fill(kind, static_cast<uint32_t>(5000 + 31 * format + 7 * kind + x));
        Output walk(37, 35, format), out(37, 35, format);
        qel::forceReferenceKernels(true);
        const QelResult rc = put(qel_JpegDecImageFuncUint8888_toImageFast, walk, m, rect, vy);
        qel::forceReferenceKernels(false);
        ASSERT_EQ(rc, QEL_OK);
        int32_t bi = 0, gi = 0, ri = 0, ai = 0;
        ASSERT_EQ(qel_ImageUint8888_getUint8888Index(&bi, &gi, &ri, &ai, format), 1);
        const size_t stride = 4 * static_cast<size_t>(out.image.alignedWidth);
        qel::jpegUint8888McuH2Sse2(
            out.image.plane0 + static_cast<size_t>(y) * stride + 4 * static_cast<size_t>(rect.left),
            stride, ri, gi, bi, ai, m.y, m.cb[0], m.cr[0], vy);
        EXPECT_EQ(out.bytes(), walk.bytes())
            << "format " << format << " 2x" << vy << " kind " << kind << " at " << rect.left;
      }
    }
  }
}

// 4:4:4 MCUs into both 4:2:0 semi-planar orders on odd and even image
// sizes, at every placement across and around the image (even ones inside
// take the whole-MCU road, the others the block walk): the Fast writer
// against the block walk of the reference kernels.
TEST(JpegDecWholeMcu, Semiplanar444MatchesTheBlockWalkOnOddSizes) {
  struct Size {
    int32_t w, h;
  };
  for (const Size size : {Size{21, 19}, Size{8, 8}, Size{9, 11}, Size{24, 16}}) {
    for (const int32_t format : {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YVU420_SEMIPLANAR}) {
      for (int kind = 0; kind < 3; ++kind) {
        for (int32_t y = -3; y <= size.h; ++y) {
          for (int32_t x = -3; x <= size.w; ++x) {
            const RectInt32 rect{x, y, x + 8, y + 8};
            Mcu m;
            m.fill(kind, static_cast<uint32_t>(7000 + 37 * format + 11 * kind + 5 * x + y));
            Output fast(size.w, size.h, format), walk(size.w, size.h, format);
            ASSERT_EQ(put(qel_JpegDecImageFuncYuv420Semiplanar_toImageFast, fast, m, rect, 1, 1),
                      QEL_OK);
            qel::forceReferenceKernels(true);
            const QelResult rc =
                put(qel_JpegDecImageFuncYuv420Semiplanar_toImageFast, walk, m, rect, 1, 1);
            qel::forceReferenceKernels(false);
            ASSERT_EQ(rc, QEL_OK);
            ASSERT_EQ(fast.bytes(), walk.bytes()) << size.w << "x" << size.h << " format " << format
                                                  << " kind " << kind << " at " << x << "," << y;
          }
        }
      }
    }
  }
}

// The 4:4:4 chroma kernel, called straight, against the pair means written
// out: both orders, every byte alignment of the destination (16), strides
// of exactly a row and wider, and nothing outside its four 8-byte rows
// touched.
TEST(JpegDecWholeMcu, Average444ChromaKernelMatchesThePairMeans) {
  for (const bool uFirst : {true, false}) {
    for (int kind = 0; kind < 3; ++kind) {
      for (size_t offset = 0; offset < 16; ++offset) {
        for (const size_t stride : {size_t{8}, size_t{13}, size_t{64}}) {
          Mcu m;
          m.fill(kind, static_cast<uint32_t>(9000 + 17 * kind + 3 * offset + stride + uFirst));
          std::vector<uint8_t> out(16 + 4 * stride + 16, 0xA5);
          std::vector<uint8_t> want = out;
          for (size_t j = 0; j < 4; ++j) {
            for (size_t k = 0; k < 4; ++k) {
              const uint8_t* cb = m.cb[0] + 16 * j + 2 * k;
              const uint8_t* cr = m.cr[0] + 16 * j + 2 * k;
              uint8_t* p = want.data() + offset + j * stride + 2 * k;
              p[uFirst ? 0 : 1] = static_cast<uint8_t>((cb[0] + cb[1]) >> 1);
              p[uFirst ? 1 : 0] = static_cast<uint8_t>((cr[0] + cr[1]) >> 1);
            }
          }
          qel::jpegAverage444ChromaSse2(m.cb[0], m.cr[0], out.data() + offset, stride, uFirst);
          EXPECT_EQ(out, want) << "uFirst " << uFirst << " kind " << kind << " offset " << offset
                               << " stride " << stride;
        }
      }
    }
  }
}

}  // namespace
