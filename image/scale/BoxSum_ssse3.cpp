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

// Means: thirty-two source bytes of every row at a time, summed as above;
// the 16-bit sums of k = 2 are the values, k = 4 adds neighbours once more
// into 32 bits, k = 8 packs those back to 16 bits (below 2^15) and adds
// neighbours again.  Interleaved chroma is ordered U U V V per two pairs
// for k = 2 and U U U U V V V V per four pairs for larger boxes, so that
// each step adds the same channel; for k = 8 the four-pair sums are then
// ordered U U V V as well.  The values are shifted down and packed.
void boxMeansSsse3(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                   int32_t k, int32_t channels, int32_t downShift) {
  if (!boxVectorShape(k, rowCount, channels, false)) {
    boxMeansSse2(out, count, rows, rowCount, k, channels, downShift);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones8 = _mm_set1_epi8(1);
  const __m128i ones16 = _mm_set1_epi16(1);
  const __m128i order = k == 2
                            ? _mm_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15)
                            : _mm_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  const bool pairs = channels == 2;
  const __m128i shift = _mm_cvtsi32_si128(downShift);
  const int32_t bytes = count * k * channels;
  int32_t at = 0;
  uint8_t* o = out;
  for (; at + 32 <= bytes; at += 32, o += 32 / k) {
    __m128i a = zero, b = zero;
    for (int32_t r = 0; r < rowCount; ++r) {
      __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + at));
      __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + at + 16));
      if (pairs) {
        va = _mm_shuffle_epi8(va, order);
        vb = _mm_shuffle_epi8(vb, order);
      }
      a = _mm_add_epi16(a, _mm_maddubs_epi16(va, ones8));
      b = _mm_add_epi16(b, _mm_maddubs_epi16(vb, ones8));
    }
    if (k == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                       _mm_packus_epi16(_mm_srl_epi16(a, shift), _mm_srl_epi16(b, shift)));
      continue;
    }
    const __m128i fa = _mm_madd_epi16(a, ones16);
    const __m128i fb = _mm_madd_epi16(b, ones16);
    if (k == 4) {
      const __m128i x = _mm_packs_epi32(_mm_srl_epi32(fa, shift), _mm_srl_epi32(fb, shift));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(x, x));
      continue;
    }
    __m128i p = _mm_packs_epi32(fa, fb);
    if (pairs) {
      p = _mm_shufflehi_epi16(_mm_shufflelo_epi16(p, _MM_SHUFFLE(3, 1, 2, 0)),
                              _MM_SHUFFLE(3, 1, 2, 0));
    }
    const __m128i e = _mm_srl_epi32(_mm_madd_epi16(p, ones16), shift);
    const __m128i x = _mm_packs_epi32(e, e);
    const int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(x, x));
    __builtin_memcpy(o, &four, 4);
  }
  boxMeansRest(boxMeansSse2, out, count, at, rows, rowCount, k, channels, downShift);
}

// Three-byte pixels, boxes of 2, 4 and 8: sixteen pixels (48 bytes) of
// every row at a time, in four loads of four pixels each (the last one
// ending on the block's last byte).  Each load's twelve bytes are ordered so
// that neighbours of the same byte sit side by side, one multiply-add sums
// them (k = 2: two pixels' three bytes; k = 4 and 8: each byte over two
// pixels pairwise), and the rows add up in 16 bits.  Wider boxes add
// neighbouring lanes once more; the means are shifted down, packed and the
// gaps squeezed out.  Every 16-bit sum stays below 2^16 (k x rowCount is at
// most 256).
void pixel3BoxMeansSsse3(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                         int32_t k, int32_t downShift) {
  if (k == 1 || !boxVectorShape(k, rowCount, 1, false)) {
    pixel3BoxMeansSse2(out, count, rows, rowCount, k, downShift);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i shift = _mm_cvtsi32_si128(downShift);
  // Byte orders of four pixels at the start of a load and at its end.
  const __m128i first = k == 2
                            ? _mm_setr_epi8(0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11, -1, -1, -1, -1)
                            : _mm_setr_epi8(0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11, -1, -1, -1, -1);
  const __m128i last =
      k == 2 ? _mm_setr_epi8(4, 7, 5, 8, 6, 9, 10, 13, 11, 14, 12, 15, -1, -1, -1, -1)
             : _mm_setr_epi8(4, 7, 10, 13, 5, 8, 11, 14, 6, 9, 12, 15, -1, -1, -1, -1);
  auto sums = [&](const uint8_t* p, __m128i order) {
    return _mm_maddubs_epi16(
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), order), ones);
  };
  const int32_t perStep = 16 / k;
  int32_t d = 0;
  for (; d + perStep <= count; d += perStep) {
    const ptrdiff_t at = 3 * ptrdiff_t{d} * k;
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    for (int32_t r = 0; r < rowCount; ++r) {
      const uint8_t* p = rows[r] + at;
      s0 = _mm_add_epi16(s0, sums(p, first));
      s1 = _mm_add_epi16(s1, sums(p + 12, first));
      s2 = _mm_add_epi16(s2, sums(p + 24, first));
      s3 = _mm_add_epi16(s3, sums(p + 32, last));
    }
    uint8_t* o = out + 3 * ptrdiff_t{d};
    if (k == 2) {
      // Six means in each of s0..s3: eight pixels, 24 bytes.
      const __m128i p0 = _mm_packus_epi16(_mm_srl_epi16(s0, shift), _mm_srl_epi16(s1, shift));
      const __m128i p1 = _mm_packus_epi16(_mm_srl_epi16(s2, shift), _mm_srl_epi16(s3, shift));
      const __m128i y0 = _mm_or_si128(
          _mm_shuffle_epi8(p0,
                           _mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1)),
          _mm_shuffle_epi8(
              p1, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3)));
      const __m128i y1 = _mm_shuffle_epi8(
          p1, _mm_setr_epi8(4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), y0);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), y1);
      continue;
    }
    const __m128i squeeze = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    if (k == 4) {
      // One pixel's three sums (and a zero) in each half of the two adds.
      const __m128i h = _mm_packus_epi16(_mm_srl_epi16(_mm_hadd_epi16(s0, s1), shift),
                                         _mm_srl_epi16(_mm_hadd_epi16(s2, s3), shift));
      const __m128i y = _mm_shuffle_epi8(h, squeeze);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), y);
      const int32_t four = _mm_cvtsi128_si32(_mm_srli_si128(y, 8));
      __builtin_memcpy(o + 8, &four, 4);
      continue;
    }
    // k = 8: pixels 0-7 in s0 + s1, 8-15 in s2 + s3; the add wraps as the
    // unsigned sum it is.
    const __m128i h =
        _mm_srl_epi16(_mm_hadd_epi16(_mm_add_epi16(s0, s1), _mm_add_epi16(s2, s3)), shift);
    const __m128i y = _mm_shuffle_epi8(_mm_packus_epi16(h, h), squeeze);
    const int32_t four = _mm_cvtsi128_si32(y);
    const uint16_t two = static_cast<uint16_t>(_mm_extract_epi16(y, 2));
    __builtin_memcpy(o, &four, 4);
    __builtin_memcpy(o + 4, &two, 2);
  }
  if (d < count) {
    const uint8_t* rest[kBoxVectorRows];
    for (int32_t r = 0; r < rowCount; ++r) rest[r] = rows[r] + 3 * ptrdiff_t{d} * k;
    pixel3BoxMeansSse2(out + 3 * ptrdiff_t{d}, count - d, rest, rowCount, k, downShift);
  }
}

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
