// The AVX2 form of boxSumPortable for boxes of 2, 4 and 8 units,
// compiled for AVX2 function by function and called only where the CPU has
// it: each row's thirty-two bytes become sixteen sums of neighbouring units
// in one multiply-add, the rows add up in 16 bits and further neighbours
// are added as in the SSSE3 form; the 128-bit lanes are put back in order
// when stored.  Interleaved chroma first has its bytes ordered U U V V.
// Other boxes and what is left after the last whole block go to the SSSE3
// form (which hands on what it does not serve); loads never reach past the
// last unit of the run.
#include <immintrin.h>

#include <cstdint>

#include "image/scale/BoxSum.h"

namespace qel::scale {
namespace {

__attribute__((target("avx2"))) inline __m256i neighbourSums(const uint8_t* const* rows,
                                                             int32_t rowCount, ptrdiff_t at) {
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i sum = _mm256_setzero_si256();
  for (int32_t r = 0; r < rowCount; ++r) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + at));
    sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(v, ones));
  }
  return sum;
}

__attribute__((target("avx2"))) int32_t bytesBlocks(uint32_t* acc, int32_t count,
                                                    const uint8_t* const* rows, int32_t rowCount,
                                                    int32_t k, __m128i shift) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const int32_t perBlock = 32 / k;
  int32_t d = 0;
  for (; d + perBlock <= count; d += perBlock) {
    // Lane 0 holds values 0 .. 8 / k - 1 of the block's first half, lane 1
    // those of its second half.
    const __m256i two = neighbourSums(rows, rowCount, ptrdiff_t{d} * k);
    uint32_t* out = acc + d;
    if (k == 2) {
      const __m256i lo = _mm256_sll_epi32(_mm256_unpacklo_epi16(two, zero), shift);
      const __m256i hi = _mm256_sll_epi32(_mm256_unpackhi_epi16(two, zero), shift);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8),
                          _mm256_permute2x128_si256(lo, hi, 0x31));
      continue;
    }
    const __m256i four = _mm256_madd_epi16(two, ones);
    if (k == 4) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_sll_epi32(four, shift));
      continue;
    }
    const __m256i eight = _mm256_madd_epi16(_mm256_packs_epi32(four, zero), ones);
    const __m256i ordered = _mm256_permute4x64_epi64(eight, 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_sll_epi32(_mm256_castsi256_si128(ordered), shift));
  }
  return d;
}

// Interleaved chroma: each row's thirty-two bytes (sixteen U, V pairs)
// ordered U U V V within every four bytes, so that one multiply-add sums
// neighbouring units of the same channel; then as the bytes.
__attribute__((target("avx2"))) int32_t pairBlocks(uint32_t* acc, int32_t count,
                                                   const uint8_t* const* rows, int32_t rowCount,
                                                   int32_t k, __m128i shift) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i order = _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15, 0, 2,
                                         1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
  const int32_t perBlock = 16 / k;
  int32_t d = 0;
  for (; d + perBlock <= count; d += perBlock) {
    const ptrdiff_t at = ptrdiff_t{d} * k * 2;
    __m256i two = _mm256_setzero_si256();
    for (int32_t r = 0; r < rowCount; ++r) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + at));
      two = _mm256_add_epi16(two, _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, order), ones));
    }
    // Lane 0: (U, V) sums of pairs 0-1, 2-3, ..., lane 1 those of 8-9, ...
    uint32_t* out = acc + 2 * d;
    if (k == 2) {
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(out),
          _mm256_sll_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(two)), shift));
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(out + 8),
          _mm256_sll_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(two, 1)), shift));
      continue;
    }
    // Neighbouring sums again: dwords 0 and 2 of each lane.
    const __m256i four =
        _mm256_shuffle_epi32(_mm256_add_epi16(two, _mm256_srli_si256(two, 4)), 0x08);
    if (k == 4) {
      const __m256i ordered = _mm256_permute4x64_epi64(four, 0x08);
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(out),
          _mm256_sll_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(ordered)), shift));
      continue;
    }
    const __m256i eight = _mm256_add_epi16(four, _mm256_srli_si256(four, 4));
    const __m128i both =
        _mm_unpacklo_epi32(_mm256_castsi256_si128(eight), _mm256_extracti128_si256(eight, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_sll_epi32(_mm_cvtepu16_epi32(both), shift));
  }
  return d;
}

}  // namespace

// Means: as the SSSE3 form with sixty-four source bytes of every row at a
// time; the 128-bit lanes are put back in order before the bytes are
// stored.
__attribute__((target("avx2"))) void boxMeansAvx2(uint8_t* out, int32_t count,
                                                  const uint8_t* const* rows, int32_t rowCount,
                                                  int32_t k, int32_t channels, int32_t downShift) {
  if (!boxVectorShape(k, rowCount, channels, false)) {
    boxMeansSsse3(out, count, rows, rowCount, k, channels, downShift);
    return;
  }
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones8 = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  const __m256i order =
      k == 2 ? _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15, 0, 2, 1, 3, 4,
                                6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15)
             : _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0, 2, 4, 6, 1,
                                3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  const bool pairs = channels == 2;
  const __m128i shift = _mm_cvtsi32_si128(downShift);
  const int32_t bytes = count * k * channels;
  int32_t at = 0;
  uint8_t* o = out;
  for (; at + 64 <= bytes; at += 64, o += 64 / k) {
    __m256i a = zero, b = zero;
    for (int32_t r = 0; r < rowCount; ++r) {
      __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + at));
      __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + at + 32));
      if (pairs) {
        va = _mm256_shuffle_epi8(va, order);
        vb = _mm256_shuffle_epi8(vb, order);
      }
      a = _mm256_add_epi16(a, _mm256_maddubs_epi16(va, ones8));
      b = _mm256_add_epi16(b, _mm256_maddubs_epi16(vb, ones8));
    }
    if (k == 2) {
      const __m256i x = _mm256_packus_epi16(_mm256_srl_epi16(a, shift), _mm256_srl_epi16(b, shift));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute4x64_epi64(x, 0xd8));
      continue;
    }
    const __m256i fa = _mm256_madd_epi16(a, ones16);
    const __m256i fb = _mm256_madd_epi16(b, ones16);
    if (k == 4) {
      const __m256i x = _mm256_permute4x64_epi64(
          _mm256_packs_epi32(_mm256_srl_epi32(fa, shift), _mm256_srl_epi32(fb, shift)), 0xd8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                       _mm_packus_epi16(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1)));
      continue;
    }
    __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(fa, fb), 0xd8);
    if (pairs) {
      p = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(p, _MM_SHUFFLE(3, 1, 2, 0)),
                                 _MM_SHUFFLE(3, 1, 2, 0));
    }
    const __m256i e = _mm256_srl_epi32(_mm256_madd_epi16(p, ones16), shift);
    const __m128i x = _mm_packs_epi32(_mm256_castsi256_si128(e), _mm256_extracti128_si256(e, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(x, x));
  }
  boxMeansRest(boxMeansSsse3, out, count, at, rows, rowCount, k, channels, downShift);
}

__attribute__((target("avx2"))) void boxSumAvx2(uint32_t* acc, int32_t count,
                                                const uint8_t* const* rows, int32_t rowCount,
                                                int32_t k, int32_t channels, int32_t shift) {
  const bool supported = boxVectorShape(k, rowCount, channels, false);
  if (!supported) {
    boxSumSsse3(acc, count, rows, rowCount, k, channels, shift);
    return;
  }
  const __m128i s = _mm_cvtsi32_si128(shift);
  const int32_t done = channels == 1 ? bytesBlocks(acc, count, rows, rowCount, k, s)
                                     : pairBlocks(acc, count, rows, rowCount, k, s);
  boxSumRest(boxSumSsse3, acc, count, done, rows, rowCount, k, channels, shift);
}

}  // namespace qel::scale
