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

}  // namespace qel::scale
