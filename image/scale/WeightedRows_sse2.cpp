// The SSE2 twin of weightedRowsPortable.  Sixteen bytes at a time: the
// bytes of two rows are interleaved, widened to 16 bits and multiplied with
// the two row weights by one multiply-add into 32-bit sums; an odd last row
// pairs with a zero weight.  The row weights are set up once per run, and
// the usual row counts have forms with the count fixed.  What is left after the last whole block
// goes through the portable loop, so no load reaches past a row's last byte.
#include <emmintrin.h>

#include <cstdint>

#include "image/scale/WeightedRows.h"

namespace qel::scale {

namespace {

// The four sum vectors of sixteen bytes from j (columns 0-3, 4-7, 8-11,
// 12-15) over the rows of each pair, pairWeights[p] holding the weights of
// rows 2p and 2p + 1 (0 for a missing odd row).
inline void sixteenSums(const uint8_t* const* rows, const __m128i* pairWeights, int32_t rowCount,
                        int32_t j, __m128i* s) {
  const __m128i zero = _mm_setzero_si128();
  __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
  for (int32_t r = 0; r < rowCount; r += 2) {
    const __m128i wv = pairWeights[r / 2];
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + j));
    const __m128i b = r + 1 < rowCount
                          ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 1] + j))
                          : zero;
    const __m128i lo = _mm_unpacklo_epi8(a, b);  // a0 b0 a1 b1 ... a7 b7
    const __m128i hi = _mm_unpackhi_epi8(a, b);
    s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wv));
    s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wv));
    s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wv));
    s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wv));
  }
  s[0] = s0;
  s[1] = s1;
  s[2] = s2;
  s[3] = s3;
}

inline void setPairWeights(__m128i* pairWeights, const uint16_t* weights, int32_t rowCount) {
  for (int32_t r = 0; r < rowCount; r += 2) {
    const uint32_t w =
        uint32_t{weights[r]} | (r + 1 < rowCount ? uint32_t{weights[r + 1]} << 16 : 0u);
    pairWeights[r / 2] = _mm_set1_epi32(static_cast<int32_t>(w));
  }
}

// Sixteen bytes at a time from j = 0 while a whole block fits, the sums of
// each block handed to store(j, s); the first column not stored.  Row counts
// up to eight take a form with the count fixed at compile time (row
// pointers and weights held apart from the loop, the pair loop unrolled).
template <int Rows, class Store>
inline int32_t fixedRowBlocks(int32_t bytes, const uint8_t* const* from, const uint16_t* weights,
                              Store&& store) {
  constexpr int kPairs = (Rows + 1) / 2;
  const uint8_t* rows[Rows];
  for (int r = 0; r < Rows; ++r) rows[r] = from[r];
  __m128i pairWeights[kPairs];
  setPairWeights(pairWeights, weights, Rows);
  int32_t j = 0;
  for (; j + 16 <= bytes; j += 16) {
    __m128i s[4];
    sixteenSums(rows, pairWeights, Rows, j, s);
    store(j, s);
  }
  return j;
}

template <class Store>
inline int32_t rowBlocks(int32_t bytes, const uint8_t* const* rows, const uint16_t* weights,
                         int32_t rowCount, Store&& store) {
  switch (rowCount) {
    case 1:
      return fixedRowBlocks<1>(bytes, rows, weights, store);
    case 2:
      return fixedRowBlocks<2>(bytes, rows, weights, store);
    case 3:
      return fixedRowBlocks<3>(bytes, rows, weights, store);
    case 4:
      return fixedRowBlocks<4>(bytes, rows, weights, store);
    case 5:
      return fixedRowBlocks<5>(bytes, rows, weights, store);
    case 6:
      return fixedRowBlocks<6>(bytes, rows, weights, store);
    case 7:
      return fixedRowBlocks<7>(bytes, rows, weights, store);
    case 8:
      return fixedRowBlocks<8>(bytes, rows, weights, store);
    default:
      break;
  }
  // At most 64 rows reach these kernels (a walk's row set).
  constexpr int32_t kMaxPairs = 32;
  if ((rowCount + 1) / 2 > kMaxPairs) return 0;
  __m128i pairWeights[kMaxPairs];
  setPairWeights(pairWeights, weights, rowCount);
  int32_t j = 0;
  for (; j + 16 <= bytes; j += 16) {
    __m128i s[4];
    sixteenSums(rows, pairWeights, rowCount, j, s);
    store(j, s);
  }
  return j;
}

}  // namespace

void weightedRowsSse2(uint32_t* out, int32_t bytes, const uint8_t* const* rows,
                      const uint16_t* weights, int32_t rowCount) {
  int32_t j = rowBlocks(bytes, rows, weights, rowCount, [out](int32_t at, const __m128i* s) {
    for (int k = 0; k < 4; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at + 4 * k), s[k]);
  });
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
  const __m128i mask15 = _mm_set1_epi32(0x7fff);
  int32_t j = rowBlocks(bytes, rows, weights, rowCount, [&](int32_t at, const __m128i* s) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low + at),
                     _mm_packs_epi32(_mm_and_si128(s[0], mask15), _mm_and_si128(s[1], mask15)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low + at + 8),
                     _mm_packs_epi32(_mm_and_si128(s[2], mask15), _mm_and_si128(s[3], mask15)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(high + at),
                     _mm_packs_epi32(_mm_srli_epi32(s[0], 15), _mm_srli_epi32(s[1], 15)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(high + at + 8),
                     _mm_packs_epi32(_mm_srli_epi32(s[2], 15), _mm_srli_epi32(s[3], 15)));
  });
  for (; j < bytes; ++j) {
    uint32_t sum = 0;
    for (int32_t r = 0; r < rowCount; ++r) sum += uint32_t{weights[r]} * rows[r][j];
    low[j] = static_cast<int16_t>(sum & 0x7fff);
    high[j] = static_cast<int16_t>(sum >> 15);
  }
}

// Pairs: sixteen bytes (eight pairs) at a time, the halves of the sixteen
// sums packed to 16 bits in column order, then the first bytes' halves (the
// low words of each 32-bit lane) and the second bytes' (the high words)
// packed apart.  Every half is below 2^15, so no pack saturates.
void weightedRowsPairHalvesSse2(int16_t* lowA, int16_t* highA, int16_t* lowB, int16_t* highB,
                                int32_t pairs, const uint8_t* const* rows, const uint16_t* weights,
                                int32_t rowCount) {
  const __m128i mask15 = _mm_set1_epi32(0x7fff);
  const __m128i mask16 = _mm_set1_epi32(0xffff);
  auto split = [&](const __m128i& x, const __m128i& y, int16_t* a, int16_t* b) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a),
                     _mm_packs_epi32(_mm_and_si128(x, mask16), _mm_and_si128(y, mask16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b),
                     _mm_packs_epi32(_mm_srli_epi32(x, 16), _mm_srli_epi32(y, 16)));
  };
  if (rowCount > 64) {
    weightedRowsPairHalvesPortable(lowA, highA, lowB, highB, pairs, rows, weights, rowCount);
    return;
  }
  const int32_t j =
      rowBlocks(2 * pairs, rows, weights, rowCount, [&](int32_t at, const __m128i* s) {
        const int32_t k = at / 2;
        const __m128i low01 =
            _mm_packs_epi32(_mm_and_si128(s[0], mask15), _mm_and_si128(s[1], mask15));
        const __m128i low23 =
            _mm_packs_epi32(_mm_and_si128(s[2], mask15), _mm_and_si128(s[3], mask15));
        const __m128i high01 = _mm_packs_epi32(_mm_srli_epi32(s[0], 15), _mm_srli_epi32(s[1], 15));
        const __m128i high23 = _mm_packs_epi32(_mm_srli_epi32(s[2], 15), _mm_srli_epi32(s[3], 15));
        split(low01, low23, lowA + k, lowB + k);
        split(high01, high23, highA + k, highB + k);
      });
  if (j < 2 * pairs) {
    const uint8_t* rest[64];
    for (int32_t r = 0; r < rowCount; ++r) rest[r] = rows[r] + j;
    const int32_t k = j / 2;
    weightedRowsPairHalvesPortable(lowA + k, highA + k, lowB + k, highB + k, pairs - k, rest,
                                   weights, rowCount);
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
