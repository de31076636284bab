// The pieces of the reduced decodes (1/2 and 1/4) that the drawer's roads
// run through: the 4 x 4 and 2 x 2 inverse transforms two and four blocks
// at a time against the one-block kernels and their scalar references, and
// the 4:2:0 writers' whole MCUs (2 x 2 and 2 x 1 sampled; 8 x 8 and 8 x 4
// output pixels at 1/2, 4 x 4 and 4 x 2 at 1/4) against the block walk of
// the reference kernels at every placement across and around odd and even
// image sizes.  The writers' sample blocks hold noise outside their valid
// corners, so a road that copies a byte it must not read, or writes past
// its MCU, gives other bytes than the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "JpegDecTestSupport.h"
#include "image/Image.h"
#include "jpeg/JpegDct.h"
#include "jpeg/JpegDecImageFunc.h"
#include "runtime/KernelChoice.h"

namespace {

using jpeg_test::TestEnvironment;

// Coefficients and tables of three kinds: any 16-bit values (wrap and
// saturation), small photograph-like terms, and blocks whose only terms
// are DC (the flat blocks a shortcut would be tempted by).
void randomBlock(std::mt19937& rng, int kind, int16_t* coefficients, uint16_t* table) {
  for (int i = 0; i < 64; ++i) {
    switch (kind) {
      case 0:
        coefficients[i] = static_cast<int16_t>(rng());
        table[i] = static_cast<uint16_t>(rng());
        break;
      case 1:
        coefficients[i] = static_cast<int16_t>(static_cast<int>(rng() % 129) - 64);
        table[i] = static_cast<uint16_t>(1 + rng() % 400);
        break;
      default:
        coefficients[i] = i == 0 ? static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048) : 0;
        table[i] = static_cast<uint16_t>(1 + rng() % 255);
    }
  }
}

// The reduced transforms over a whole MCU's blocks at once.
struct BlocksKernel {
  const char* name;
  void (*blocks)(const qel::JpegIdctJob*, int32_t, const uint8_t*);
  qel_JpegDecIdctFunc single;
  qel_JpegDecIdctFunc scalar;
  int size;          // defined samples per side
  int bytesWritten;  // of each sample block
};

const BlocksKernel kBlocksKernels[] = {
    {"4x4 in pairs", qel::inverseDct4x4BlocksSse2, qel_JpegDecFunc_inverseDCT4x4SSE2,
     qel::inverseDct4x4Scalar, 4, 32},
    {"2x2 in fours", qel::inverseDct2x2BlocksSse2, qel_JpegDecFunc_inverseDCT2x2SSE2,
     qel::inverseDct2x2Scalar, 2, 16},
};

// Runs of 1 to 12 blocks (counts that are no whole number of passes end
// with lone blocks), each with its own table and kind, at every 2-byte
// offset of the blocks: the defined samples equal the one-block kernel's
// and the scalar reference's, the kernel's bytes of each sample block are
// all that is written, and the coefficients are left as they were.
TEST(JpegDrawHalfDecode, ReducedTransformsOverBlocksMatchTheOneBlockKernels) {
  std::vector<uint8_t> constants(qel::kIdctConstantsSize + 16);
  qel::fillIdctConstants(constants.data());
  std::mt19937 rng(26);
  constexpr int kMax = 12;
  for (const BlocksKernel& k : kBlocksKernels) {
    SCOPED_TRACE(k.name);
    for (int trial = 0; trial < 3000; ++trial) {
      const int count = 1 + trial % kMax;
      const size_t offset = 2 * static_cast<size_t>((trial / kMax) % 8);
      alignas(16) uint8_t coefficientBytes[kMax][160];
      alignas(16) uint8_t tableBytes[kMax][160];
      alignas(16) uint8_t grouped[kMax][112];
      alignas(16) uint8_t single[kMax][112];
      alignas(16) uint8_t scalar[kMax][112];
      qel::JpegIdctJob jobs[kMax];
      for (int b = 0; b < count; ++b) {
        auto* c = reinterpret_cast<int16_t*>(coefficientBytes[b] + offset);
        auto* t = reinterpret_cast<uint16_t*>(tableBytes[b] + offset);
        randomBlock(rng, (trial + b) % 3, c, t);
        jobs[b] = {grouped[b] + offset, c, t};
      }
      std::memset(grouped, 0xCD, sizeof grouped);
      std::vector<uint8_t> before(&coefficientBytes[0][0],
                                  &coefficientBytes[0][0] + sizeof coefficientBytes);
      k.blocks(jobs, count, constants.data());
      ASSERT_TRUE(std::equal(before.begin(), before.end(), &coefficientBytes[0][0]));
      for (int b = 0; b < count; ++b) {
        uint8_t* one = single[b] + offset;
        uint8_t* ref = scalar[b] + offset;
        k.single(one, nullptr, jobs[b].coefficients, jobs[b].quant, 1, constants.data());
        k.scalar(ref, nullptr, jobs[b].coefficients, jobs[b].quant, 1, constants.data());
        const uint8_t* got = jobs[b].samples;
        for (int y = 0; y < k.size; ++y) {
          for (int x = 0; x < k.size; ++x) {
            ASSERT_EQ(got[8 * y + x], one[8 * y + x])
                << "trial " << trial << " block " << b << " of " << count << " x " << x << " y "
                << y;
            ASSERT_EQ(got[8 * y + x], ref[8 * y + x]) << "trial " << trial << " block " << b;
          }
        }
        for (size_t i = 0; i < sizeof grouped[b]; ++i) {
          if (i >= offset && i < offset + static_cast<size_t>(k.bytesWritten)) continue;
          ASSERT_EQ(grouped[b][i], 0xCD) << "trial " << trial << " block " << b << " byte " << i;
        }
      }
    }
  }
}

struct ReducedMcu {
  alignas(16) uint8_t blocks[12][64];
  uint8_t* y[4];
  uint8_t* cb[4];
  uint8_t* cr[4];
  ReducedMcu() {
    for (int i = 0; i < 4; ++i) {
      y[i] = blocks[i];
      cb[i] = blocks[4 + i];
      cr[i] = blocks[8 + i];
    }
  }
  // kind 0: random valid samples; 1: 0 and 255 only.  Every byte outside a
  // block's (8 >> shift) x (8 >> shift) corner is noise either way.
  void fill(int kind, int32_t shift, uint32_t seed) {
    std::mt19937 rng(seed);
    const int b = 8 >> shift;
    for (auto& block : blocks) {
      for (int i = 0; i < 64; ++i) {
        const auto r = static_cast<uint8_t>(rng());
        const bool valid = (i & 7) < b && i / 8 < b;
        block[i] = !valid || kind == 0 ? r : ((r & 1) != 0 ? 255 : 0);
      }
    }
  }
};

// Writer outputs, every byte set to 0x5A first.
struct Output : jpeg_test::WriterOutput {
  Output(int32_t w, int32_t h, int32_t format, uint8_t fill = 0x5A)
      : WriterOutput(w, h, format, fill) {}
};

struct Writer {
  const char* name;
  int32_t format;
  qel_JpegDecToImageFunc fast, all;
};

const Writer kWriters[] = {
    {"YUV420_SEMIPLANAR", QEL_FORMAT_YUV420_SEMIPLANAR,
     qel_JpegDecImageFuncYuv420Semiplanar_toImageFast,
     qel_JpegDecImageFuncYuv420Semiplanar_toImageAll},
    {"YVU420_SEMIPLANAR", QEL_FORMAT_YVU420_SEMIPLANAR,
     qel_JpegDecImageFuncYuv420Semiplanar_toImageFast,
     qel_JpegDecImageFuncYuv420Semiplanar_toImageAll},
    {"YUV420_PLANAR", QEL_FORMAT_YUV420_PLANAR, qel_JpegDecImageFuncYuv420Planar_toImageFast,
     qel_JpegDecImageFuncYuv420Planar_toImageAll},
};

QelResult put(qel_JpegDecToImageFunc writer, Output& out, ReducedMcu& m, const RectInt32& rect,
              int32_t vy, int32_t shift) {
  return writer(&out.image, m.y, m.cb, m.cr, &rect, 2, vy, 1, 1, 1, 1, shift, nullptr);
}

// The MCU rectangle as the decoder hands it over: the MCU's cell, cut to
// the picture on the right and bottom (right raised to even) as at the
// last column and row.
RectInt32 cell(int32_t x, int32_t y, int32_t w, int32_t h, const qel_Image& image) {
  RectInt32 r{x, y, x + w, y + h};
  if (r.right > image.width) r.right = std::max(image.width + (image.width & 1), r.left + 1);
  if (r.bottom > image.height) r.bottom = std::max(image.height, r.top + 1);
  return r;
}

TEST(JpegDrawHalfDecode, WholeMcuRoadMatchesTheBlockWalkAtEveryPlacement) {
  struct Size {
    int32_t w, h;
  };
  for (const Writer& w : kWriters) {
    for (const Size size : {Size{21, 17}, Size{8, 8}, Size{9, 5}, Size{24, 16}, Size{3, 3}}) {
      for (const int32_t shift : {1, 2}) {
        for (const int32_t vy : {2, 1}) {
          const int32_t mcuW = 16 >> shift;
          const int32_t mcuH = (8 * vy) >> shift;
          for (int kind = 0; kind < 2; ++kind) {
            for (int32_t y = -mcuH; y <= size.h; ++y) {
              for (int32_t x = -mcuW; x <= size.w; ++x) {
                ReducedMcu m;
                m.fill(kind, shift,
                       static_cast<uint32_t>(w.format * 7919 + size.w * 131 + vy * 37 + shift * 53 +
                                             kind * 11 + (y + 16) * 97 + x + 16));
                Output fast(size.w, size.h, w.format), walk(size.w, size.h, w.format);
                const RectInt32 rect = cell(x, y, mcuW, mcuH, fast.image);
                ASSERT_EQ(put(w.fast, fast, m, rect, vy, shift), QEL_OK);
                qel::forceReferenceKernels(true);
                const QelResult rc = put(w.fast, walk, m, rect, vy, shift);
                qel::forceReferenceKernels(false);
                ASSERT_EQ(rc, QEL_OK);
                ASSERT_EQ(fast.bytes(), walk.bytes())
                    << w.name << " " << size.w << "x" << size.h << " 1/" << (1 << shift) << " 2x"
                    << vy << " kind " << kind << " at " << x << "," << y;
              }
            }
          }
        }
      }
    }
  }
}

// 2 x 2 MCUs at even placements wholly inside: every chroma sample covers
// a whole pixel pair of both rows, so the general writer, which keeps the
// lower row's chroma, writes the same bytes as the Fast writer's whole
// road.
TEST(JpegDrawHalfDecode, WholeMcuRoadMatchesTheGeneralWriterInside) {
  for (const Writer& w : kWriters) {
    for (const int32_t shift : {1, 2}) {
      const int32_t side = 16 >> shift;
      for (int32_t y = 0; y + side <= 18; y += 2) {
        for (int32_t x = 0; x + side <= 22; x += 2) {
          ReducedMcu m;
          m.fill(0, shift, static_cast<uint32_t>(w.format * 131 + shift * 7 + y * 29 + x));
          Output fast(22, 18, w.format), all(22, 18, w.format);
          const RectInt32 rect{x, y, x + side, y + side};
          ASSERT_EQ(put(w.fast, fast, m, rect, 2, shift), QEL_OK);
          ASSERT_EQ(put(w.all, all, m, rect, 2, shift), QEL_OK);
          ASSERT_EQ(fast.bytes(), all.bytes())
              << w.name << " 1/" << (1 << shift) << " at " << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
