// The SSSE3 form of boxSumPortable for boxes of 2, 4 and 8 units: each row's
// sixteen bytes become eight sums of neighbouring units in one multiply-add
// (interleaved chroma first has its bytes ordered U U V V, so that the
// neighbours summed are the same channel's), the rows add up in 16 bits, and
// further neighbours are added as in the SSE2 form.  Boxes of one unit go to
// the SSE2 form; loads never reach past the last unit of the run.
#include <tmmintrin.h>

#include <cstdint>

#include "image/scale/BoxSum.h"

namespace qel::scale {
namespace {

// Sums of neighbouring units of 16 bytes from `at` over every row.
inline __m128i neighbourSums(const uint8_t* const* rows, int32_t rowCount, ptrdiff_t at,
                             bool pairs) {
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i order = _mm_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
  __m128i sum = _mm_setzero_si128();
  for (int32_t r = 0; r < rowCount; ++r) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + at));
    if (pairs) v = _mm_shuffle_epi8(v, order);
    sum = _mm_add_epi16(sum, _mm_maddubs_epi16(v, ones));
  }
  return sum;
}

// Pairs (two 16-bit sums in a 32-bit lane): [a0 + a1, a2 + a3, b0 + b1, b2 + b3].
inline __m128i halvePairs(__m128i a, __m128i b) {
  const __m128i ta = _mm_shuffle_epi32(_mm_add_epi16(a, _mm_srli_si128(a, 4)), 0x08);
  const __m128i tb = _mm_shuffle_epi32(_mm_add_epi16(b, _mm_srli_si128(b, 4)), 0x08);
  return _mm_unpacklo_epi64(ta, tb);
}

inline void store(uint32_t* out, __m128i v, __m128i shift) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_sll_epi32(v, shift));
}

int32_t bytesBlocks(uint32_t* acc, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                    int32_t k, __m128i shift) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const int32_t perBlock = 16 / k;
  int32_t d = 0;
  for (; d + perBlock <= count; d += perBlock) {
    const __m128i two = neighbourSums(rows, rowCount, ptrdiff_t{d} * k, false);
    uint32_t* out = acc + d;
    if (k == 2) {
      store(out, _mm_unpacklo_epi16(two, zero), shift);
      store(out + 4, _mm_unpackhi_epi16(two, zero), shift);
      continue;
    }
    const __m128i four = _mm_madd_epi16(two, ones);
    if (k == 4) {
      store(out, four, shift);
      continue;
    }
    const __m128i eight = _mm_madd_epi16(_mm_packs_epi32(four, zero), ones);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_sll_epi32(eight, shift));
  }
  return d;
}

int32_t pairBlocks(uint32_t* acc, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                   int32_t k, __m128i shift) {
  const __m128i zero = _mm_setzero_si128();
  const int32_t perBlock = 8 / k;
  int32_t d = 0;
  for (; d + perBlock <= count; d += perBlock) {
    const __m128i two = neighbourSums(rows, rowCount, ptrdiff_t{d} * k * 2, true);
    uint32_t* out = acc + 2 * d;
    if (k == 2) {
      store(out, _mm_unpacklo_epi16(two, zero), shift);
      store(out + 4, _mm_unpackhi_epi16(two, zero), shift);
      continue;
    }
    const __m128i four = halvePairs(two, zero);
    if (k == 4) {
      store(out, _mm_unpacklo_epi16(four, zero), shift);
      continue;
    }
    const __m128i eight = halvePairs(four, zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm_sll_epi32(_mm_unpacklo_epi16(eight, zero), shift));
  }
  return d;
}

}  // namespace

void boxSumSsse3(uint32_t* acc, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                 int32_t k, int32_t channels, int32_t shift) {
  const bool supported = boxVectorShape(k, rowCount, channels, false);
  if (!supported) {
    boxSumSse2(acc, count, rows, rowCount, k, channels, shift);
    return;
  }
  const __m128i s = _mm_cvtsi32_si128(shift);
  const int32_t done = channels == 1 ? bytesBlocks(acc, count, rows, rowCount, k, s)
                                     : pairBlocks(acc, count, rows, rowCount, k, s);
  boxSumRest(boxSumPortable, acc, count, done, rows, rowCount, k, channels, shift);
}

}  // namespace qel::scale
