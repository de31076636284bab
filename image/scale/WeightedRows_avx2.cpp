// The AVX2 twin of weightedRowsPortable, compiled for AVX2 function by
// function and called only where the CPU has it.  Sixteen bytes of each of
// two rows are widened to 16 bits, interleaved and multiplied with the two
// row weights into 32-bit sums; the interleave works within 128-bit lanes,
// so the two halves are put back in column order when stored.  The tail
// goes through the portable loop: no load reaches past a row's last byte.
#include <immintrin.h>

#include <cstdint>

#include "image/scale/WeightedRows.h"

namespace qel::scale {
namespace {

// Sixteen bytes widened to 16 bits.
__attribute__((target("avx2"))) inline __m256i load16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The weights of each pair of rows (the last one alone when the count is
// odd, beside a weight of 0), set up once for the whole run.
__attribute__((target("avx2"))) inline void setPairWeights(__m256i* pairWeights,
                                                           const uint16_t* weights,
                                                           int32_t rowCount) {
  for (int32_t r = 0; r < rowCount; r += 2) {
    const uint32_t w =
        uint32_t{weights[r]} | (r + 1 < rowCount ? uint32_t{weights[r + 1]} << 16 : 0u);
    pairWeights[r / 2] = _mm256_set1_epi32(static_cast<int32_t>(w));
  }
}

// The weighted sums of sixteen columns from j: lane 0 holds columns 0-3
// (lo) and 4-7 (hi), lane 1 columns 8-11 and 12-15.
__attribute__((target("avx2"))) inline void sixteenSums(const uint8_t* const* rows, int32_t j,
                                                        const __m256i* pairWeights,
                                                        int32_t rowCount, __m256i* lo,
                                                        __m256i* hi) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i l = zero, h = zero;
  for (int32_t r = 0; r < rowCount; r += 2) {
    const __m256i a = load16(rows[r] + j);
    const __m256i b = r + 1 < rowCount ? load16(rows[r + 1] + j) : zero;
    l = _mm256_add_epi32(l, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pairWeights[r / 2]));
    h = _mm256_add_epi32(h, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pairWeights[r / 2]));
  }
  *lo = l;
  *hi = h;
}

// The same sums for a row count fixed at compile time: the row pointers and
// pair weights stay in registers and the pair loop is unrolled, with no
// test for an odd last row inside the column loop.
template <int Rows>
struct FixedRows {
  static constexpr int kPairs = (Rows + 1) / 2;
  const uint8_t* rows[Rows];
  __m256i pairWeights[kPairs];

  __attribute__((target("avx2"))) FixedRows(const uint8_t* const* from, const uint16_t* weights) {
    for (int r = 0; r < Rows; ++r) rows[r] = from[r];
    setPairWeights(pairWeights, weights, Rows);
  }

  __attribute__((target("avx2"))) void sums(int32_t j, __m256i* lo, __m256i* hi) const {
    const __m256i zero = _mm256_setzero_si256();
    __m256i l = zero, h = zero;
#pragma GCC unroll 8
    for (int p = 0; p < kPairs; ++p) {
      const __m256i a = load16(rows[2 * p] + j);
      const __m256i b = 2 * p + 1 < Rows ? load16(rows[2 * p + 1] + j) : zero;
      l = _mm256_add_epi32(l, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pairWeights[p]));
      h = _mm256_add_epi32(h, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pairWeights[p]));
    }
    *lo = l;
    *hi = h;
  }
};

// Blocks x sixteen columns at a time from j = 0 while that many fit, the
// sum vectors of each step handed to store(j, lo, hi) (arrays of Blocks,
// block b at columns j + 16 b); the first column not stored.
template <int Rows, int Blocks, class Store>
__attribute__((target("avx2"))) inline int32_t fixedRowBlocks(int32_t bytes,
                                                              const uint8_t* const* rows,
                                                              const uint16_t* weights,
                                                              Store&& store) {
  const FixedRows<Rows> fixed(rows, weights);
  int32_t j = 0;
  for (; j + 16 * Blocks <= bytes; j += 16 * Blocks) {
    __m256i lo[Blocks], hi[Blocks];
    for (int b = 0; b < Blocks; ++b) fixed.sums(j + 16 * b, &lo[b], &hi[b]);
    store(j, lo, hi);
  }
  return j;
}

// Row counts up to eight (a destination row of a reduction down to about a
// seventh takes at most eight source rows) through the fixed forms, others
// through the general loop; the first column not stored.
template <int Blocks, class Store>
__attribute__((target("avx2"))) inline int32_t rowBlocks(int32_t bytes, const uint8_t* const* rows,
                                                         const uint16_t* weights, int32_t rowCount,
                                                         const __m256i* pairWeights,
                                                         Store&& store) {
  switch (rowCount) {
    case 1:
      return fixedRowBlocks<1, Blocks>(bytes, rows, weights, store);
    case 2:
      return fixedRowBlocks<2, Blocks>(bytes, rows, weights, store);
    case 3:
      return fixedRowBlocks<3, Blocks>(bytes, rows, weights, store);
    case 4:
      return fixedRowBlocks<4, Blocks>(bytes, rows, weights, store);
    case 5:
      return fixedRowBlocks<5, Blocks>(bytes, rows, weights, store);
    case 6:
      return fixedRowBlocks<6, Blocks>(bytes, rows, weights, store);
    case 7:
      return fixedRowBlocks<7, Blocks>(bytes, rows, weights, store);
    case 8:
      return fixedRowBlocks<8, Blocks>(bytes, rows, weights, store);
    default:
      break;
  }
  int32_t j = 0;
  for (; j + 16 * Blocks <= bytes; j += 16 * Blocks) {
    __m256i lo[Blocks], hi[Blocks];
    for (int b = 0; b < Blocks; ++b) {
      sixteenSums(rows, j + 16 * b, pairWeights, rowCount, &lo[b], &hi[b]);
    }
    store(j, lo, hi);
  }
  return j;
}

}  // namespace

__attribute__((target("avx2"))) void weightedRowsAvx2(uint32_t* out, int32_t bytes,
                                                      const uint8_t* const* rows,
                                                      const uint16_t* weights, int32_t rowCount) {
  constexpr int32_t kMaxPairs = 32;
  __m256i pairWeights[kMaxPairs];
  const int32_t pairs = (rowCount + 1) / 2;
  if (pairs > kMaxPairs) {
    weightedRowsSse2(out, bytes, rows, weights, rowCount);
    return;
  }
  setPairWeights(pairWeights, weights, rowCount);
  int32_t j = rowBlocks<1>(
      bytes, rows, weights, rowCount, pairWeights,
      [out](int32_t at, const __m256i* lo, const __m256i* hi) __attribute__((target("avx2"))) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at),
                            _mm256_permute2x128_si256(lo[0], hi[0], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + 8),
                            _mm256_permute2x128_si256(lo[0], hi[0], 0x31));
      });
  for (; j < bytes; ++j) {
    uint32_t sum = 0;
    for (int32_t r = 0; r < rowCount; ++r) sum += uint32_t{weights[r]} * rows[r][j];
    out[j] = sum;
  }
}

// The halves: the two sum vectors hold columns 0-3 and 8-11 (lo) and 4-7
// and 12-15 (hi), so one in-lane saturating pack of each half puts the
// sixteen columns in order (the sums are below 2^20: nothing saturates).
__attribute__((target("avx2"))) void weightedRowsHalvesAvx2(int16_t* low, int16_t* high,
                                                            int32_t bytes,
                                                            const uint8_t* const* rows,
                                                            const uint16_t* weights,
                                                            int32_t rowCount) {
  const __m256i mask15 = _mm256_set1_epi32(0x7fff);
  constexpr int32_t kMaxPairs = 32;
  __m256i pairWeights[kMaxPairs];
  const int32_t pairs = (rowCount + 1) / 2;
  if (pairs > kMaxPairs) {
    weightedRowsHalvesSse2(low, high, bytes, rows, weights, rowCount);
    return;
  }
  setPairWeights(pairWeights, weights, rowCount);
  const int32_t j = rowBlocks<1>(
      bytes, rows, weights, rowCount, pairWeights,
      [ low, high, mask15 ](int32_t at, const __m256i* lo, const __m256i* hi)
          __attribute__((target("avx2"))) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + at),
                                _mm256_packs_epi32(_mm256_and_si256(lo[0], mask15),
                                                   _mm256_and_si256(hi[0], mask15)));
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(high + at),
                _mm256_packs_epi32(_mm256_srli_epi32(lo[0], 15), _mm256_srli_epi32(hi[0], 15)));
          });
  if (j < bytes) {
    const uint8_t* rest[2 * kMaxPairs];
    for (int32_t r = 0; r < rowCount; ++r) rest[r] = rows[r] + j;
    weightedRowsHalvesPortable(low + j, high + j, bytes - j, rest, weights, rowCount);
  }
}

// Pairs: thirty-two bytes (sixteen pairs) a step, as two blocks of sixteen
// sums whose halves are packed in column order; the first bytes' halves
// (low words of each 32-bit lane) and the second bytes' (high words) of the
// two blocks are then packed apart, which works within lanes, so the
// quarters are put back in order.  The last pairs go through the SSE2 form.
__attribute__((target("avx2"))) void weightedRowsPairHalvesAvx2(
    int16_t* lowA, int16_t* highA, int16_t* lowB, int16_t* highB, int32_t pairs,
    const uint8_t* const* rows, const uint16_t* weights, int32_t rowCount) {
  constexpr int32_t kMaxPairs = 32;
  const int32_t rowPairs = (rowCount + 1) / 2;
  if (rowPairs > kMaxPairs) {
    weightedRowsPairHalvesSse2(lowA, highA, lowB, highB, pairs, rows, weights, rowCount);
    return;
  }
  __m256i pairWeights[kMaxPairs];
  setPairWeights(pairWeights, weights, rowCount);
  const __m256i mask15 = _mm256_set1_epi32(0x7fff);
  const __m256i mask16 = _mm256_set1_epi32(0xffff);
  const int32_t whole = (2 * pairs) & ~31;
  rowBlocks<2>(
      whole, rows, weights, rowCount, pairWeights,
      [=](int32_t at, const __m256i* lo, const __m256i* hi) __attribute__((target("avx2"))) {
        __m256i low[2], high[2];
        for (int b = 0; b < 2; ++b) {
          low[b] =
              _mm256_packs_epi32(_mm256_and_si256(lo[b], mask15), _mm256_and_si256(hi[b], mask15));
          high[b] = _mm256_packs_epi32(_mm256_srli_epi32(lo[b], 15), _mm256_srli_epi32(hi[b], 15));
        }
        const int32_t k = at / 2;
        auto split = [=](__m256i x, __m256i y, int16_t * first, int16_t * second)
            __attribute__((target("avx2"))) {
          _mm256_storeu_si256(
              reinterpret_cast<__m256i*>(first),
              _mm256_permute4x64_epi64(
                  _mm256_packs_epi32(_mm256_and_si256(x, mask16), _mm256_and_si256(y, mask16)),
                  0xd8));
          _mm256_storeu_si256(
              reinterpret_cast<__m256i*>(second),
              _mm256_permute4x64_epi64(
                  _mm256_packs_epi32(_mm256_srli_epi32(x, 16), _mm256_srli_epi32(y, 16)), 0xd8));
        };
        split(low[0], low[1], lowA + k, lowB + k);
        split(high[0], high[1], highA + k, highB + k);
      });
  if (whole < 2 * pairs) {
    const uint8_t* rest[2 * kMaxPairs];
    for (int32_t r = 0; r < rowCount; ++r) rest[r] = rows[r] + whole;
    const int32_t k = whole / 2;
    weightedRowsPairHalvesSse2(lowA + k, highA + k, lowB + k, highB + k, pairs - k, rest, weights,
                               rowCount);
  }
}

}  // namespace qel::scale
