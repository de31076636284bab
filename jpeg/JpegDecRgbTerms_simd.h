// The chroma terms and clamped channels of the whole-MCU RGB converters,
// shared by the SSE2 and SSSE3 kernels (both include it from a unit built
// for their instruction set).  The Q15 formulas of the RGB writers split
// exactly into 16-bit lane operations: 32768 Y is a multiple of 2^15, so
// each channel is Y plus a chroma term, and
//   (45941 v) >> 15 = v + ((13173 v) >> 15) = v + mulhi(2 v, 13173)
//   (58065 u) >> 15 = u + ((25297 u) >> 15) = u + mulhi(2 u, 25297)
//   (-11272 u - 23396 v) >> 15                 from pmaddwd and psrad
// with mulhi(a, b) = (a b) >> 16, all floors.  Y plus a term stays within
// -180..435, which the range table clamps to 0..255 exactly as packus does.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace qel::rgb_terms {

struct Terms {
  __m128i r, g, b;  // eight chroma terms each, one per chroma sample
};

inline Terms chromaTerms(const uint8_t* cb, const uint8_t* cr) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi16(128);
  const __m128i u = _mm_sub_epi16(
      _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb)), zero), bias);
  const __m128i v = _mm_sub_epi16(
      _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr)), zero), bias);
  Terms t;
  t.r = _mm_add_epi16(v, _mm_mulhi_epi16(_mm_add_epi16(v, v), _mm_set1_epi16(13173)));
  t.b = _mm_add_epi16(u, _mm_mulhi_epi16(_mm_add_epi16(u, u), _mm_set1_epi16(25297)));
  // Lane pairs (u, v) against (-11272, -23396).
  const __m128i weights =
      _mm_set_epi16(-23396, -11272, -23396, -11272, -23396, -11272, -23396, -11272);
  const __m128i lo = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(u, v), weights), 15);
  const __m128i hi = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(u, v), weights), 15);
  t.g = _mm_packs_epi32(lo, hi);
  return t;
}

// Sixteen clamped channel values: luma plus its pixel's chroma term.
inline __m128i channel(__m128i yLo, __m128i yHi, __m128i term) {
  const __m128i left = _mm_unpacklo_epi16(term, term);   // pixels 0..7: terms 0..3 doubled
  const __m128i right = _mm_unpackhi_epi16(term, term);  // pixels 8..15: terms 4..7
  return _mm_packus_epi16(_mm_add_epi16(yLo, left), _mm_add_epi16(yHi, right));
}

// Sixteen pixels of one output row of the MCU (row 0..15): the channels
// in pixel byte order (byte 0, 1, 2 of each pixel), from the row's luma in
// the two blocks it crosses and the chroma terms of its chroma row.
struct RowChannels {
  __m128i c[3];
};

inline RowChannels rowChannels(uint8_t* const* yBlocks, int32_t row, const Terms& t, int32_t ri,
                               int32_t gi, int32_t bi) {
  const __m128i zero = _mm_setzero_si128();
  const int32_t by = row >> 3;
  const int32_t j = row & 7;
  const __m128i left = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(yBlocks[2 * by] + 8 * j));
  const __m128i right =
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(yBlocks[2 * by + 1] + 8 * j));
  const __m128i yLo = _mm_unpacklo_epi8(left, zero);
  const __m128i yHi = _mm_unpacklo_epi8(right, zero);
  RowChannels out;
  out.c[ri] = channel(yLo, yHi, t.r);
  out.c[gi] = channel(yLo, yHi, t.g);
  out.c[bi] = channel(yLo, yHi, t.b);
  return out;
}

// Two rows of an 8 x 8 sampled MCU (4:4:4) as sixteen pixels: the rows'
// luma (8 bytes each) and the chroma terms of each row's own samples, one
// term per pixel.
inline RowChannels rowPairChannels444(const uint8_t* yRows, const Terms& upper, const Terms& lower,
                                      int32_t ri, int32_t gi, int32_t bi) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yRows));
  const __m128i yLo = _mm_unpacklo_epi8(y, zero);
  const __m128i yHi = _mm_unpackhi_epi8(y, zero);
  const auto channel444 = [&](__m128i a, __m128i b) {
    return _mm_packus_epi16(_mm_add_epi16(yLo, a), _mm_add_epi16(yHi, b));
  };
  RowChannels out;
  out.c[ri] = channel444(upper.r, lower.r);
  out.c[gi] = channel444(upper.g, lower.g);
  out.c[bi] = channel444(upper.b, lower.b);
  return out;
}

// The 48 bytes of sixteen three-byte pixels that stand for two 8-pixel
// rows: bytes 0..23 to the first row, 24..47 to the second.
inline void storeRowPair(uint8_t* first, uint8_t* second, __m128i v0, __m128i v1, __m128i v2) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(first), v0);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(first + 16), v1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(second), _mm_srli_si128(v1, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(second + 8), v2);
}

// MCUs go left to right along 8 or 16 output rows that lie far apart, which
// the hardware's own prefetch does not follow well: each row's line
// `ahead` bytes past the MCU's first pixel is asked for (a hint, which
// never faults, so no bounds matter).
inline void prefetchRows(const uint8_t* out, size_t stride, int32_t rows, size_t ahead) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(out) + ahead;
  for (size_t row = 0; row < static_cast<size_t>(rows); ++row) {
    _mm_prefetch(reinterpret_cast<const char*>(first + row * stride), _MM_HINT_T0);
  }
}

}  // namespace qel::rgb_terms
