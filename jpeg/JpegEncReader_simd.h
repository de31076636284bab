// Whole-MCU forms of the encoder's pixel readers, shared by the SSE2 and
// SSSE3 units (each includes this header and brings its own pixel loaders;
// everything here has internal linkage, so each unit keeps the copy built
// for its own instruction set).
//
// An MCU is whole when all its blocks lie inside the picture and the area
// to read, at non-negative coordinates (even ones for the 4:2:x layouts,
// whose chroma columns and pixel pairs follow the parity).  For such an MCU
// the portable readers take a fixed road: every block of an RGB or 4:4:4
// picture takes 2 x 2 groups unless the MCU is one block (then every pixel
// keeps its own chroma), and every 4:2:x block copies whole rows and whole chroma
// rows.  These forms give the same bytes with whole rows of lanes.
//
// The colour conversion is exact in 32-bit lanes: pmaddwd multiplies
// (R, G) lane pairs and (B, 0) pairs by the Q15 weights, the offset 128 is
// added as 128 << 15 before the arithmetic shift (floor(t / 2^15) + 128 =
// floor((t + 2^22) / 2^15)), and the results 0..255 pack without clamping.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "image/Image.h"
#include "jpeg/JpegEncReader.h"

// The MCU readers are inlined into a call per MCU shape (forShape), so that
// their block loops have constant bounds.
#define QEL_ENC_READER_INLINE inline __attribute__((always_inline))

namespace {

// Calls f(blocksH, blocksV) with the shape as constants of four inlined
// copies.
template <class F>
QEL_ENC_READER_INLINE void forShape(int32_t blocksH, int32_t blocksV, const F& f) {
  if (blocksH == 2) {
    if (blocksV == 2) {
      f(2, 2);
    } else {
      f(2, 1);
    }
  } else if (blocksV == 2) {
    f(1, 2);
  } else {
    f(1, 1);
  }
}

// Eight pixels of one row: (R, G) as the two 16-bit halves of each 32-bit
// lane, and B in the low half (high half 0), pixels 0..3 in [0] and 4..7
// in [1].
struct RgbLanes {
  __m128i rg[2];
  __m128i b[2];
};

inline __m128i pairWeights(int32_t low, int32_t high) {
  return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(high) << 16) |
                                             (static_cast<uint32_t>(low) & 0xFFFF)));
}

// (wr R + wg G + wb B + bias) >> 15 of four pixels, 32-bit lanes.
inline __m128i weighted(__m128i rg, __m128i b, __m128i wrg, __m128i wb, __m128i bias) {
  return _mm_srai_epi32(
      _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rg, wrg), _mm_madd_epi16(b, wb)), bias), 15);
}

struct YccWeights {
  __m128i yRG = pairWeights(9798, 19235), yB = _mm_set1_epi32(3735);
  __m128i cbRG = pairWeights(-5538, -10846), cbB = _mm_set1_epi32(16384);
  __m128i crRG = pairWeights(16384, -13730), crB = _mm_set1_epi32(-2654);
  __m128i bias = _mm_set1_epi32(128 << 15);
  __m128i zero = _mm_setzero_si128();
};

// The pixel-pair sums of two rows' pixels: four groups in the lane form of
// RgbLanes (each sum below 1024, within its 16-bit half).
inline void groupSums(const RgbLanes& a, const RgbLanes& b, __m128i* rg, __m128i* bl) {
  const __m128i rg0 = _mm_add_epi16(a.rg[0], b.rg[0]), rg1 = _mm_add_epi16(a.rg[1], b.rg[1]);
  const __m128i b0 = _mm_add_epi16(a.b[0], b.b[0]), b1 = _mm_add_epi16(a.b[1], b.b[1]);
  auto pairSum = [](__m128i lo, __m128i hi) {
    const __m128 l = _mm_castsi128_ps(lo), h = _mm_castsi128_ps(hi);
    return _mm_add_epi16(_mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1))));
  };
  *rg = pairSum(rg0, rg1);
  *bl = pairSum(b0, b1);
}

// RGB pixels to full-range YCbCr; chroma of a group from the rounded means
// of its channels.
struct RgbToYcc {
  YccWeights w;
  // Eight Y values in 16-bit lanes.
  __m128i luma(const RgbLanes& p) const {
    return _mm_packs_epi32(weighted(p.rg[0], p.b[0], w.yRG, w.yB, w.zero),
                           weighted(p.rg[1], p.b[1], w.yRG, w.yB, w.zero));
  }
  // Cb and Cr of four pixels, 32-bit lanes.
  __m128i cb(__m128i rg, __m128i b) const { return weighted(rg, b, w.cbRG, w.cbB, w.bias); }
  __m128i cr(__m128i rg, __m128i b) const { return weighted(rg, b, w.crRG, w.crB, w.bias); }
  // Cb and Cr of the four 2 x 2 groups of rows a and b.
  void groups(const RgbLanes& a, const RgbLanes& b, __m128i* cbOut, __m128i* crOut) const {
    __m128i rg, bl;
    groupSums(a, b, &rg, &bl);
    // The high halves of the B lanes stay 0 through the rounding.
    const __m128i two = _mm_set1_epi16(2);
    rg = _mm_srli_epi16(_mm_add_epi16(rg, two), 2);
    bl = _mm_srli_epi16(_mm_add_epi16(bl, two), 2);
    *cbOut = cb(rg, bl);
    *crOut = cr(rg, bl);
  }
};

// YUV 4:4:4 pixels (Y, U, V in the places of R, G, B): Y copied, chroma
// copied or from the truncated means of a group.
struct Yuv444Copy {
  __m128i luma(const RgbLanes& p) const {
    const __m128i low = _mm_set1_epi32(0xFFFF);
    return _mm_packs_epi32(_mm_and_si128(p.rg[0], low), _mm_and_si128(p.rg[1], low));
  }
  __m128i cb(__m128i yu, __m128i) const { return _mm_srli_epi32(yu, 16); }
  __m128i cr(__m128i, __m128i v) const { return v; }
  void groups(const RgbLanes& a, const RgbLanes& b, __m128i* cbOut, __m128i* crOut) const {
    __m128i yu, v;
    groupSums(a, b, &yu, &v);
    *cbOut = _mm_srli_epi32(yu, 18);
    *crOut = _mm_srli_epi32(v, 2);
  }
};

inline void storeLow8(uint8_t* dst, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), v);
}

// A whole MCU of a three-channel picture; base + r stride is image row r
// and Loader::load(row, column, lanes) reads eight pixels from column on.
template <class Loader, class Conversion>
QEL_ENC_READER_INLINE void readRgbMcu(const Loader& loader, const Conversion& conv,
                                      const uint8_t* base, intptr_t stride,
                                      uint8_t* const* lumaBlocks, uint8_t* cbBlock,
                                      uint8_t* crBlock, int32_t x, int32_t y, int32_t blocksH,
                                      int32_t blocksV) {
  const bool perPixel = blocksH == 1 && blocksV == 1;
  uint8_t* const blocks[4] = {lumaBlocks[0], lumaBlocks[1], lumaBlocks[2], lumaBlocks[3]};
  for (int32_t by = 0; by < blocksV; ++by) {
    for (int32_t j = 0; j < 8; j += 2) {
      const uint8_t* row0 = base + static_cast<intptr_t>(y + 8 * by + j) * stride;
      const uint8_t* row1 = row0 + stride;
      __m128i cb[2], cr[2];
      for (int32_t bx = 0; bx < blocksH; ++bx) {
        RgbLanes a, b;
        loader.load(row0, x + 8 * bx, &a);
        loader.load(row1, x + 8 * bx, &b);
        const __m128i luma = _mm_packus_epi16(conv.luma(a), conv.luma(b));
        uint8_t* block = blocks[2 * by + bx] + 8 * j;
        storeLow8(block, luma);
        storeLow8(block + 8, _mm_unpackhi_epi64(luma, luma));
        if (perPixel) {
          const __m128i cbBytes =
              _mm_packus_epi16(_mm_packs_epi32(conv.cb(a.rg[0], a.b[0]), conv.cb(a.rg[1], a.b[1])),
                               _mm_packs_epi32(conv.cb(b.rg[0], b.b[0]), conv.cb(b.rg[1], b.b[1])));
          const __m128i crBytes =
              _mm_packus_epi16(_mm_packs_epi32(conv.cr(a.rg[0], a.b[0]), conv.cr(a.rg[1], a.b[1])),
                               _mm_packs_epi32(conv.cr(b.rg[0], b.b[0]), conv.cr(b.rg[1], b.b[1])));
          storeLow8(cbBlock + 8 * j, cbBytes);
          storeLow8(cbBlock + 8 * j + 8, _mm_unpackhi_epi64(cbBytes, cbBytes));
          storeLow8(crBlock + 8 * j, crBytes);
          storeLow8(crBlock + 8 * j + 8, _mm_unpackhi_epi64(crBytes, crBytes));
          continue;
        }
        conv.groups(a, b, &cb[bx], &cr[bx]);
      }
      if (perPixel) continue;
      __m128i cb8, cr8;
      if (blocksH == 2) {
        cb8 = _mm_packs_epi32(cb[0], cb[1]);
        cr8 = _mm_packs_epi32(cr[0], cr[1]);
      } else {
        // One block wide: each group's chroma in two adjacent columns.
        const __m128i cb4 = _mm_packs_epi32(cb[0], cb[0]), cr4 = _mm_packs_epi32(cr[0], cr[0]);
        cb8 = _mm_unpacklo_epi16(cb4, cb4);
        cr8 = _mm_unpacklo_epi16(cr4, cr4);
      }
      const __m128i cbBytes = _mm_packus_epi16(cb8, cb8), crBytes = _mm_packus_epi16(cr8, cr8);
      if (blocksV == 2) {
        const int32_t q = (8 * by + j) >> 1;
        storeLow8(cbBlock + 8 * q, cbBytes);
        storeLow8(crBlock + 8 * q, crBytes);
      } else {
        // One block high: each group's chroma in two adjacent rows.
        storeLow8(cbBlock + 8 * j, cbBytes);
        storeLow8(cbBlock + 8 * j + 8, cbBytes);
        storeLow8(crBlock + 8 * j, crBytes);
        storeLow8(crBlock + 8 * j + 8, crBytes);
      }
    }
  }
}

// Whether the MCU at (x, y) lies wholly inside the picture and the limits.
inline bool wholeMcu(const qel_Image* image, int32_t limitX, int32_t limitY, int32_t x, int32_t y,
                     int32_t blocksH, int32_t blocksV) {
  if (x < 0 || y < 0 || blocksH < 1 || blocksH > 2 || blocksV < 1 || blocksV > 2) return false;
  const int64_t right = int64_t{x} + 8 * blocksH, bottom = int64_t{y} + 8 * blocksV;
  return right <= limitX && bottom <= limitY && right <= image->width && bottom <= image->height;
}

inline bool wholeEvenMcu(const qel_Image* image, int32_t limitX, int32_t limitY, int32_t x,
                         int32_t y, int32_t blocksH, int32_t blocksV) {
  return ((x | y) & 1) == 0 && wholeMcu(image, limitX, limitY, x, y, blocksH, blocksV);
}

// ---- 4:2:x layouts ----------------------------------------------------------

// The image row whose chroma lands on chroma block row q of a whole MCU at
// even y: 4:2:0 sources give their chroma row (counted in chroma rows),
// 4:2:2 ones the lower pixel row of each pair in a two-block-high MCU.
inline int32_t chromaSourceRow(bool halfHeight, int32_t y, int32_t q, int32_t blocksV) {
  if (halfHeight) return y / 2 + (blocksV == 2 ? q : q / 2);
  return blocksV == 2 ? y + 2 * q + 1 : y + q;
}

// Writes eight chroma samples (u8, v8: the low eight bytes) of chroma row q,
// or, when the MCU is one block wide, the low four of each doubled.
QEL_ENC_READER_INLINE void putChroma(uint8_t* cbBlock, uint8_t* crBlock, int32_t q, __m128i u8,
                                     __m128i v8, int32_t blocksH) {
  if (blocksH == 1) {
    u8 = _mm_unpacklo_epi8(u8, u8);
    v8 = _mm_unpacklo_epi8(v8, v8);
  }
  storeLow8(cbBlock + 8 * q, u8);
  storeLow8(crBlock + 8 * q, v8);
}

inline __m128i load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline __m128i load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// MCUs come left to right along 8 or 16 rows of a large picture, which the
// hardware's own prefetch follows poorly: at every 64th byte of a row the
// MCU asks for the line two ahead in each of its rows (a hint only, and only
// for addresses inside the rows).
inline void prefetchRows(const uint8_t* base, intptr_t stride, int32_t row0, int32_t rows,
                         intptr_t at, intptr_t rowBytes) {
  if ((at & 63) != 0 || at + 128 >= rowBytes) return;
  const uint8_t* p = base + row0 * stride + at + 128;
  for (int32_t r = 0; r < rows; ++r, p += stride) __builtin_prefetch(p);
}

// Luma rows of a plane (planar and semi-planar layouts).
QEL_ENC_READER_INLINE void copyLumaRows(const qel_Image* image, uint8_t* const* lumaBlocks,
                                        int32_t x, int32_t y, int32_t blocksH, int32_t blocksV) {
  // Locals: the byte stores could otherwise alias the pointers.
  const auto stride = static_cast<intptr_t>(image->alignedWidth);
  const uint8_t* rows = image->plane0 + y * stride + x;
  uint8_t* const blocks[4] = {lumaBlocks[0], lumaBlocks[1], lumaBlocks[2], lumaBlocks[3]};
  prefetchRows(image->plane0, stride, y, 8 * blocksV, x, image->width);
  for (int32_t by = 0; by < blocksV; ++by) {
    for (int32_t j = 0; j < 8; ++j) {
      const uint8_t* row = rows + (8 * by + j) * stride;
      for (int32_t bx = 0; bx < blocksH; ++bx)
        storeLow8(blocks[2 * by + bx] + 8 * j, load8(row + 8 * bx));
    }
  }
}

// Planar 4:2:0 and 4:2:2.
QEL_ENC_READER_INLINE void readPlanarMcu(const qel_Image* image, bool halfHeight,
                                         uint8_t* const* lumaBlocks, uint8_t* cbBlock,
                                         uint8_t* crBlock, int32_t x, int32_t y, int32_t blocksH,
                                         int32_t blocksV) {
  copyLumaRows(image, lumaBlocks, x, y, blocksH, blocksV);
  const auto stride = static_cast<intptr_t>(image->alignedWidth / 2);
  const uint8_t* const u = image->plane1 + x / 2;
  const uint8_t* const v = image->plane2 + x / 2;
  for (int32_t q = 0; q < 8; ++q) {
    const intptr_t at = chromaSourceRow(halfHeight, y, q, blocksV) * stride;
    if (blocksH == 2) {
      putChroma(cbBlock, crBlock, q, load8(u + at), load8(v + at), 2);
    } else {
      putChroma(cbBlock, crBlock, q, load4(u + at), load4(v + at), 1);
    }
  }
}

// Semi-planar 4:2:0 and 4:2:2: pairs of the interleaved plane split into
// the first and second bytes (a mask and a shift, packed back to bytes).
QEL_ENC_READER_INLINE void readSemiplanarMcu(const qel_Image* image, bool halfHeight, bool uFirst,
                                             uint8_t* const* lumaBlocks, uint8_t* cbBlock,
                                             uint8_t* crBlock, int32_t x, int32_t y,
                                             int32_t blocksH, int32_t blocksV) {
  copyLumaRows(image, lumaBlocks, x, y, blocksH, blocksV);
  const auto stride = static_cast<intptr_t>(image->alignedWidth);
  const int32_t c0 = chromaSourceRow(halfHeight, y, 0, blocksV);
  prefetchRows(image->plane1, stride, c0, chromaSourceRow(halfHeight, y, 7, blocksV) - c0 + 1, x,
               image->width);
  const __m128i low = _mm_set1_epi16(0x00FF);
  uint8_t* first = uFirst ? cbBlock : crBlock;
  uint8_t* second = uFirst ? crBlock : cbBlock;
  const uint8_t* const plane = image->plane1 + x;
  for (int32_t q = 0; q < 8; ++q) {
    const uint8_t* pairs = plane + chromaSourceRow(halfHeight, y, q, blocksV) * stride;
    const __m128i v =
        blocksH == 2 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs)) : load8(pairs);
    const __m128i a = _mm_packus_epi16(_mm_and_si128(v, low), v);
    const __m128i b = _mm_packus_epi16(_mm_srli_epi16(v, 8), v);
    putChroma(first, second, q, a, b, blocksH);
  }
}

// Interleaved 4:2:2: Loader::luma(pairs, half) gives the sixteen Y samples
// of eight pixel pairs (32 bytes) or, with half, the eight of four pairs
// (16 bytes) in the low half; Loader::chroma(pairs, half) gives U in the
// low eight bytes and V in the high eight, or with half U in bytes 0..3
// and V in 4..7.  Neither reads past the pairs it takes.
template <class Loader>
QEL_ENC_READER_INLINE void readInterleavedMcu(const Loader& loader, const qel_Image* image,
                                              uint8_t* const* lumaBlocks, uint8_t* cbBlock,
                                              uint8_t* crBlock, int32_t x, int32_t y,
                                              int32_t blocksH, int32_t blocksV) {
  // Pixel-pair rows are 2 x alignedWidth bytes apart (even widths).
  const intptr_t stride = 2 * static_cast<intptr_t>(image->alignedWidth);
  const uint8_t* const pairs =
      image->plane0 + qel::codecYuv422RowOffset(*image, y) + 2 * static_cast<intptr_t>(x);
  uint8_t* const blocks[4] = {lumaBlocks[0], lumaBlocks[1], lumaBlocks[2], lumaBlocks[3]};
  for (int32_t by = 0; by < blocksV; ++by) {
    for (int32_t j = 0; j < 8; ++j) {
      const __m128i luma = loader.luma(pairs + (8 * by + j) * stride, blocksH == 1);
      storeLow8(blocks[2 * by] + 8 * j, luma);
      if (blocksH == 2) storeLow8(blocks[2 * by + 1] + 8 * j, _mm_unpackhi_epi64(luma, luma));
    }
  }
  for (int32_t q = 0; q < 8; ++q) {
    const __m128i uv =
        loader.chroma(pairs + (chromaSourceRow(false, y, q, blocksV) - y) * stride, blocksH == 1);
    if (blocksH == 2) {
      putChroma(cbBlock, crBlock, q, uv, _mm_unpackhi_epi64(uv, uv), 2);
    } else {
      putChroma(cbBlock, crBlock, q, uv, _mm_srli_si128(uv, 4), 1);
    }
  }
}

}  // namespace

// The definition of a whole-MCU form (its arguments named as the portable
// member's), and the hand-over of an MCU the form does not take to the
// portable member.
#define QEL_JPEG_ENC_SIMD_READER(name)                                                   \
  QelResult qel::name(uint8_t* const* lumaBlocks, uint8_t* cbBlock, uint8_t* crBlock,    \
                      const qel_Image* image, int32_t limitX, int32_t limitY, int32_t x, \
                      int32_t y, int32_t blocksH, int32_t blocksV)
#define QEL_JPEG_ENC_SIMD_FALLBACK(portable, test)            \
  if (!(test(image, limitX, limitY, x, y, blocksH, blocksV))) \
  return portable(lumaBlocks, cbBlock, crBlock, image, limitX, limitY, x, y, blocksH, blocksV)
