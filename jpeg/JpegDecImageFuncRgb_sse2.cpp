// RGB conversion of a whole 2 x 2 sampled MCU with SSE2 (the arithmetic in
// JpegDecRgbTerms_simd.h).  Three-byte pixels are interleaved in registers:
// the channels are widened to four-byte pixels with unpacks, each 64-bit
// half drops its two zero bytes by a shift, and the four 12-byte pieces are
// joined into three 16-byte stores per row.  RGB565 pixels are packed in
// 16-bit lanes, sixteen to two stores; four-byte pixels (alpha 255) are
// interleaved with byte and 16-bit unpacks, sixteen to four stores.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "jpeg/JpegDecImageFuncRgbMcu.h"
#include "jpeg/JpegDecRgbTerms_simd.h"

namespace {

using qel::rgb_terms::RowChannels;

// Four four-byte pixels (fourth byte zero) packed into bytes 0..11; bytes
// 12..15 zero.
inline __m128i packPixels(__m128i p) {
  // Each 64-bit half of p holds two pixels as A0 A1 A2 0 B0 B1 B2 0. low3 keeps A where it is;
  // next3 keeps bytes 3 to 5, where B lands once the half is shifted down by one byte.
  const __m128i low3 = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
  const __m128i next3 = _mm_set_epi32(0x0000FFFF, static_cast<int32_t>(0xFF000000), 0x0000FFFF,
                                      static_cast<int32_t>(0xFF000000));
  // Each half becomes A0 A1 A2 B0 B1 B2 0 0. The shifted copy must be masked because the shift
  // also moves A1 and A2 into bytes 0 and 1, where the OR would mix them into A0 and A1.
  const __m128i halves =
      _mm_or_si128(_mm_and_si128(p, low3), _mm_and_si128(_mm_srli_epi64(p, 8), next3));
  // Closes the gap between the halves: the upper six bytes move from 8..13 to 6..11. Bytes 12..15
  // end up zero, which interleave3 needs when it ORs neighbouring pieces.
  const __m128i lowHalf = _mm_set_epi32(0, 0, 0x0000FFFF, -1);
  return _mm_or_si128(_mm_and_si128(halves, lowHalf),
                      _mm_srli_si128(_mm_andnot_si128(lowHalf, halves), 2));
}

// Sixteen three-byte pixels as three vectors of 16 bytes.
struct Bytes48 {
  __m128i v[3];
};

// ch.c[k] holds byte k of all sixteen pixels, so the order of R, G and B is already settled and
// plays no part here.
inline Bytes48 interleave3(const RowChannels& ch) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo01 = _mm_unpacklo_epi8(ch.c[0], ch.c[1]);
  const __m128i hi01 = _mm_unpackhi_epi8(ch.c[0], ch.c[1]);
  // Pairing the third channel with zero supplies the empty fourth byte that packPixels expects.
  const __m128i lo2 = _mm_unpacklo_epi8(ch.c[2], zero);
  const __m128i hi2 = _mm_unpackhi_epi8(ch.c[2], zero);
  const __m128i r0 = packPixels(_mm_unpacklo_epi16(lo01, lo2));
  const __m128i r1 = packPixels(_mm_unpackhi_epi16(lo01, lo2));
  const __m128i r2 = packPixels(_mm_unpacklo_epi16(hi01, hi2));
  const __m128i r3 = packPixels(_mm_unpackhi_epi16(hi01, hi2));
  // The 12-byte pieces straddle the 16-byte vectors: r1 gives 4 bytes to the first and 8 to the
  // second, r2 gives 8 to the second and 4 to the third, and r3 fills the last 12.
  return {{_mm_or_si128(r0, _mm_slli_si128(r1, 12)),
           _mm_or_si128(_mm_srli_si128(r1, 4), _mm_slli_si128(r2, 8)),
           _mm_or_si128(_mm_srli_si128(r2, 8), _mm_slli_si128(r3, 4))}};
}

// Writes exactly 48 bytes, so nothing to the right of the MCU is touched; p needs no alignment.
inline void storeRow3(uint8_t* p, const RowChannels& ch) {
  const Bytes48 b = interleave3(ch);
  __m128i* out = reinterpret_cast<__m128i*>(p);
  _mm_storeu_si128(out, b.v[0]);
  _mm_storeu_si128(out + 1, b.v[1]);
  _mm_storeu_si128(out + 2, b.v[2]);
}

// Any other pixel size: the channels go out byte by byte.
inline void storeRowBytes(uint8_t* p, int32_t bytesPerPixel, const RowChannels& ch) {
  alignas(16) uint8_t c[3][16];
  for (int32_t k = 0; k < 3; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(c[k]), ch.c[k]);
  // Only bytes 0 to 2 of each pixel are written; with four-byte pixels, byte 3 keeps its old
  // value.
  for (int32_t i = 0; i < 16; ++i, p += bytesPerPixel) {
    p[0] = c[0][i];
    p[1] = c[1][i];
    p[2] = c[2][i];
  }
}

}  // namespace

// The SSSE3 and AVX2 kernels pass pixel sizes other than 3 on to this function, so its byte-wise
// branch serves them as well.
void qel::jpegRgbMcu420Sse2(uint8_t* out, size_t stride, int32_t bytesPerPixel, int32_t ri,
                            int32_t gi, int32_t bi, uint8_t* const* yBlocks, const uint8_t* cb,
                            const uint8_t* cr, int32_t vy) {
  // Four MCU widths ahead, which is 192 bytes for three-byte pixels.
  rgb_terms::prefetchRows(out, stride, 8 * vy, 4 * 16 * static_cast<size_t>(bytesPerPixel));
  for (int32_t c = 0; c < 8; ++c) {
    const rgb_terms::Terms t = rgb_terms::chromaTerms(cb + 8 * c, cr + 8 * c);
    for (int32_t k = 0; k < vy; ++k) {
      // The chroma terms are computed once and shared by vy output rows: chroma row 3 covers rows
      // 6 and 7 with vy = 2, and row 3 alone with vy = 1.
      const int32_t row = vy * c + k;
      const RowChannels ch = rgb_terms::rowChannels(yBlocks, row, t, ri, gi, bi);
      uint8_t* p = out + static_cast<size_t>(row) * stride;
      if (bytesPerPixel == 3) {
        storeRow3(p, ch);
      } else {
        storeRowBytes(p, bytesPerPixel, ch);
      }
    }
  }
}

void qel::jpegRgb565Mcu420Sse2(uint8_t* out, size_t stride, uint8_t* const* yBlocks,
                               const uint8_t* cb, const uint8_t* cr, int32_t vy) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i red = _mm_set1_epi16(static_cast<int16_t>(0xF800));
  const __m128i green = _mm_set1_epi16(0x07E0);
  rgb_terms::prefetchRows(out, stride, 8 * vy, 4 * 32);
  for (int32_t c = 0; c < 8; ++c) {
    const rgb_terms::Terms t = rgb_terms::chromaTerms(cb + 8 * c, cr + 8 * c);
    for (int32_t k = 0; k < vy; ++k) {
      const int32_t row = vy * c + k;
      // The fixed positions put R, G and B in c[0], c[1] and c[2]; the shifts below depend on that
      // order.
      const RowChannels ch = rgb_terms::rowChannels(yBlocks, row, t, 0, 1, 2);
      __m128i* p = reinterpret_cast<__m128i*>(out + static_cast<size_t>(row) * stride);
      // ((R & 0xF8) << 8) | ((G & 0xFC) << 3) | (B >> 3), low byte first.
      for (int32_t half = 0; half < 2; ++half) {
        const auto widen = [&](__m128i v) {
          return half == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero);
        };
        // For R = 255, G = 128, B = 64 the fields are 0xF800, 0x0400 and 0x0008, giving 0xFC08,
        // stored as bytes 08 FC. Blue needs no mask, since its widened high byte is zero.
        const __m128i r = _mm_and_si128(_mm_slli_epi16(widen(ch.c[0]), 8), red);
        const __m128i g = _mm_and_si128(_mm_slli_epi16(widen(ch.c[1]), 3), green);
        const __m128i b = _mm_srli_epi16(widen(ch.c[2]), 3);
        _mm_storeu_si128(p + half, _mm_or_si128(_mm_or_si128(r, g), b));
      }
    }
  }
}

void qel::jpegUint8888McuH2Sse2(uint8_t* out, size_t stride, int32_t ri, int32_t gi, int32_t bi,
                                int32_t ai, uint8_t* const* yBlocks, const uint8_t* cb,
                                const uint8_t* cr, int32_t vy) {
  rgb_terms::prefetchRows(out, stride, 8 * vy, 4 * 64);
  for (int32_t c = 0; c < 8; ++c) {
    const rgb_terms::Terms t = rgb_terms::chromaTerms(cb + 8 * c, cr + 8 * c);
    for (int32_t k = 0; k < vy; ++k) {
      const int32_t row = vy * c + k;
      const RowChannels ch = rgb_terms::rowChannels(yBlocks, row, t, 0, 1, 2);
      // ri, gi, bi and ai must be a permutation of 0 to 3; a repeated position would leave another
      // entry uninitialised.
      __m128i bytes[4];  // sixteen pixels' byte 0, 1, 2 and 3
      bytes[ri] = ch.c[0];
      bytes[gi] = ch.c[1];
      bytes[bi] = ch.c[2];
      bytes[ai] = _mm_set1_epi8(static_cast<char>(0xFF));
      const __m128i lo01 = _mm_unpacklo_epi8(bytes[0], bytes[1]);
      const __m128i hi01 = _mm_unpackhi_epi8(bytes[0], bytes[1]);
      const __m128i lo23 = _mm_unpacklo_epi8(bytes[2], bytes[3]);
      const __m128i hi23 = _mm_unpackhi_epi8(bytes[2], bytes[3]);
      __m128i* p = reinterpret_cast<__m128i*>(out + static_cast<size_t>(row) * stride);
      // Joining the byte pairs 0-1 and 2-3 as 16-bit units completes four pixels per store, in
      // order from left to right.
      _mm_storeu_si128(p, _mm_unpacklo_epi16(lo01, lo23));
      _mm_storeu_si128(p + 1, _mm_unpackhi_epi16(lo01, lo23));
      _mm_storeu_si128(p + 2, _mm_unpacklo_epi16(hi01, hi23));
      _mm_storeu_si128(p + 3, _mm_unpackhi_epi16(hi01, hi23));
    }
  }
}

void qel::jpegRgbMcu444Sse2(uint8_t* out, size_t stride, int32_t ri, int32_t gi, int32_t bi,
                            const uint8_t* y, const uint8_t* cb, const uint8_t* cr) {
  rgb_terms::prefetchRows(out, stride, 8, 8 * 24);
  // A row has only eight pixels, so two rows are converted together to fill the sixteen-pixel
  // vectors. Each row has its own chroma terms, upper for row j and lower for row j + 1.
  for (int32_t j = 0; j < 8; j += 2) {
    const rgb_terms::Terms upper = rgb_terms::chromaTerms(cb + 8 * j, cr + 8 * j);
    const rgb_terms::Terms lower = rgb_terms::chromaTerms(cb + 8 * j + 8, cr + 8 * j + 8);
    const RowChannels ch = rgb_terms::rowPairChannels444(y + 8 * j, upper, lower, ri, gi, bi);
    const Bytes48 b = interleave3(ch);
    uint8_t* row = out + static_cast<size_t>(j) * stride;
    // The 48 bytes are two rows of 24, so the middle vector is shared between both rows.
    rgb_terms::storeRowPair(row, row + stride, b.v[0], b.v[1], b.v[2]);
  }
}
