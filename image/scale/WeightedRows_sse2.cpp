// The SSE2 twin of weightedRowsPortable.  Sixteen bytes at a time: the
// bytes of two rows are interleaved, widened to 16 bits and multiplied with
// the two row weights by one multiply-add into 32-bit sums; an odd last row
// pairs with a zero weight.  What is left after the last whole block goes
// through the portable loop, so no load reaches past a row's last byte.
#include <emmintrin.h>

#include <cstdint>

#include "image/scale/WeightedRows.h"

namespace qel::scale {

void weightedRowsSse2(uint32_t* out, int32_t bytes, const uint8_t* const* rows,
                      const uint16_t* weights, int32_t rowCount) {
  const __m128i zero = _mm_setzero_si128();
  int32_t j = 0;
  for (; j + 16 <= bytes; j += 16) {
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    for (int32_t r = 0; r < rowCount; r += 2) {
      const bool pair = r + 1 < rowCount;
      const uint32_t w = uint32_t{weights[r]} | (pair ? uint32_t{weights[r + 1]} << 16 : 0u);
      const __m128i wv = _mm_set1_epi32(static_cast<int32_t>(w));
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + j));
      const __m128i b =
          pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 1] + j)) : zero;
      const __m128i lo = _mm_unpacklo_epi8(a, b);  // a0 b0 a1 b1 ... a7 b7
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wv));
      s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wv));
      s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wv));
      s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wv));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 4), s1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 8), s2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 12), s3);
  }
  for (; j < bytes; ++j) {
    uint32_t sum = 0;
    for (int32_t r = 0; r < rowCount; ++r) sum += uint32_t{weights[r]} * rows[r][j];
    out[j] = sum;
  }
}

// The halves: the same four sums of sixteen bytes, each masked and shifted
// into 16-bit lanes by saturating packs (the sums are below 2^20, so
// neither half saturates).
void weightedRowsHalvesSse2(int16_t* low, int16_t* high, int32_t bytes, const uint8_t* const* rows,
                            const uint16_t* weights, int32_t rowCount) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i mask15 = _mm_set1_epi32(0x7fff);
  int32_t j = 0;
  for (; j + 16 <= bytes; j += 16) {
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    for (int32_t r = 0; r < rowCount; r += 2) {
      const bool pair = r + 1 < rowCount;
      const uint32_t w = uint32_t{weights[r]} | (pair ? uint32_t{weights[r + 1]} << 16 : 0u);
      const __m128i wv = _mm_set1_epi32(static_cast<int32_t>(w));
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + j));
      const __m128i b =
          pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 1] + j)) : zero;
      const __m128i lo = _mm_unpacklo_epi8(a, b);
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wv));
      s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wv));
      s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wv));
      s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wv));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low + j),
                     _mm_packs_epi32(_mm_and_si128(s0, mask15), _mm_and_si128(s1, mask15)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low + j + 8),
                     _mm_packs_epi32(_mm_and_si128(s2, mask15), _mm_and_si128(s3, mask15)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(high + j),
                     _mm_packs_epi32(_mm_srli_epi32(s0, 15), _mm_srli_epi32(s1, 15)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(high + j + 8),
                     _mm_packs_epi32(_mm_srli_epi32(s2, 15), _mm_srli_epi32(s3, 15)));
  }
  for (; j < bytes; ++j) {
    uint32_t sum = 0;
    for (int32_t r = 0; r < rowCount; ++r) sum += uint32_t{weights[r]} * rows[r][j];
    low[j] = static_cast<int16_t>(sum & 0x7fff);
    high[j] = static_cast<int16_t>(sum >> 15);
  }
}

// RGB565: eight pixels of two rows at a time, each field taken out into
// 16-bit lanes (below 64), the two rows' fields interleaved and multiplied
// with the two row weights by one multiply-add per half; the row weights
// are set up once per run.  The tail goes through the portable loop.
void rgb565WeightedRowsSse2(uint32_t* red, uint32_t* green, uint32_t* blue, int32_t units,
                            const uint8_t* const* rows, const uint16_t* weights, int32_t rowCount) {
  constexpr int32_t kMaxPairs = 32;
  const int32_t pairs = (rowCount + 1) / 2;
  if (pairs > kMaxPairs) {
    rgb565WeightedRowsPortable(red, green, blue, units, rows, weights, rowCount);
    return;
  }
  __m128i pairWeights[kMaxPairs];
  for (int32_t p = 0; p < pairs; ++p) {
    const int32_t r = 2 * p;
    const uint32_t w =
        uint32_t{weights[r]} | (r + 1 < rowCount ? uint32_t{weights[r + 1]} << 16 : 0u);
    pairWeights[p] = _mm_set1_epi32(static_cast<int32_t>(w));
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i six = _mm_set1_epi16(63);
  const __m128i five = _mm_set1_epi16(31);
  int32_t j = 0;
  for (; j + 8 <= units; j += 8) {
    __m128i sums[6] = {zero, zero, zero, zero, zero, zero};
    for (int32_t p = 0; p < pairs; ++p) {
      const int32_t r = 2 * p;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + 2 * j));
      const __m128i b = r + 1 < rowCount
                            ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 1] + 2 * j))
                            : zero;
      const __m128i fa[3] = {_mm_srli_epi16(a, 11), _mm_and_si128(_mm_srli_epi16(a, 5), six),
                             _mm_and_si128(a, five)};
      const __m128i fb[3] = {_mm_srli_epi16(b, 11), _mm_and_si128(_mm_srli_epi16(b, 5), six),
                             _mm_and_si128(b, five)};
      for (int f = 0; f < 3; ++f) {
        sums[2 * f] = _mm_add_epi32(
            sums[2 * f], _mm_madd_epi16(_mm_unpacklo_epi16(fa[f], fb[f]), pairWeights[p]));
        sums[2 * f + 1] = _mm_add_epi32(
            sums[2 * f + 1], _mm_madd_epi16(_mm_unpackhi_epi16(fa[f], fb[f]), pairWeights[p]));
      }
    }
    uint32_t* out[3] = {red + j, green + j, blue + j};
    for (int f = 0; f < 3; ++f) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[f]), sums[2 * f]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[f] + 4), sums[2 * f + 1]);
    }
  }
  if (j < units) {
    const uint8_t* rest[2 * kMaxPairs];
    for (int32_t r = 0; r < rowCount; ++r) rest[r] = rows[r] + 2 * j;
    rgb565WeightedRowsPortable(red + j, green + j, blue + j, units - j, rest, weights, rowCount);
  }
}

}  // namespace qel::scale
