// The vector twin of boxSumPortable.  Sixteen source bytes at a time: the
// rows are added into sixteen 16-bit column sums, then neighbouring sums
// are added k to a value (bytes) or k pairs to a pair (interleaved chroma,
// whose two bytes stay apart in the two halves of each 32-bit lane), widened
// to 32 bits and shifted.  Loads never reach past the last unit of the run:
// what is left of it after the last whole block goes through the portable
// loop.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "image/scale/BoxSum.h"

namespace qel::scale {
namespace {

// Column sums of 16 bytes from `at` in every row: bytes 0-7 and 8-15.
inline void columnSums(const uint8_t* const* rows, int32_t rowCount, ptrdiff_t at, __m128i* lo,
                       __m128i* hi) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, b = zero;
  int32_t r = 0;
  // Rows two at a time: the two loads and their byte sums are independent.
  for (; r + 2 <= rowCount; r += 2) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + at));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 1] + at));
    a = _mm_add_epi16(a, _mm_add_epi16(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(w, zero)));
    b = _mm_add_epi16(b, _mm_add_epi16(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(w, zero)));
  }
  for (; r < rowCount; ++r) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + at));
    a = _mm_add_epi16(a, _mm_unpacklo_epi8(v, zero));
    b = _mm_add_epi16(b, _mm_unpackhi_epi8(v, zero));
  }
  *lo = a;
  *hi = b;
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

// Bytes: 16 / k values per block.
int32_t bytesBlocks(uint32_t* acc, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                    int32_t k, __m128i shift) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const int32_t perBlock = 16 / k;
  int32_t d = 0;
  for (; d + perBlock <= count; d += perBlock) {
    __m128i lo, hi;
    columnSums(rows, rowCount, ptrdiff_t{d} * k, &lo, &hi);
    uint32_t* out = acc + d;
    if (k == 1) {
      store(out, _mm_unpacklo_epi16(lo, zero), shift);
      store(out + 4, _mm_unpackhi_epi16(lo, zero), shift);
      store(out + 8, _mm_unpacklo_epi16(hi, zero), shift);
      store(out + 12, _mm_unpackhi_epi16(hi, zero), shift);
      continue;
    }
    const __m128i two = _mm_madd_epi16(lo, ones);  // [c01, c23, c45, c67]
    const __m128i twoHi = _mm_madd_epi16(hi, ones);
    if (k == 2) {
      store(out, two, shift);
      store(out + 4, twoHi, shift);
      continue;
    }
    const __m128i four = _mm_madd_epi16(_mm_packs_epi32(two, twoHi), ones);
    if (k == 4) {
      store(out, four, shift);
      continue;
    }
    const __m128i eight = _mm_madd_epi16(_mm_packs_epi32(four, zero), ones);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_sll_epi32(eight, shift));
  }
  return d;
}

// Pairs: 8 / k pairs per block.
int32_t pairBlocks(uint32_t* acc, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                   int32_t k, __m128i shift) {
  const __m128i zero = _mm_setzero_si128();
  const int32_t perBlock = 8 / k;
  int32_t d = 0;
  for (; d + perBlock <= count; d += perBlock) {
    __m128i lo, hi;
    columnSums(rows, rowCount, ptrdiff_t{d} * k * 2, &lo, &hi);
    uint32_t* out = acc + 2 * d;
    if (k == 1) {
      store(out, _mm_unpacklo_epi16(lo, zero), shift);
      store(out + 4, _mm_unpackhi_epi16(lo, zero), shift);
      store(out + 8, _mm_unpacklo_epi16(hi, zero), shift);
      store(out + 12, _mm_unpackhi_epi16(hi, zero), shift);
      continue;
    }
    const __m128i two = halvePairs(lo, hi);  // four pairs
    if (k == 2) {
      store(out, _mm_unpacklo_epi16(two, zero), shift);
      store(out + 4, _mm_unpackhi_epi16(two, zero), shift);
      continue;
    }
    const __m128i four = halvePairs(two, zero);  // two pairs in the low half
    if (k == 4) {
      store(out, _mm_unpacklo_epi16(four, zero), shift);
      continue;
    }
    const __m128i eight = halvePairs(four, zero);  // one pair in the low lane
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm_sll_epi32(_mm_unpacklo_epi16(eight, zero), shift));
  }
  return d;
}

}  // namespace

// The SSE2 means: the box sums of a block of values, then each shifted
// down and packed to bytes (the values fit, so the saturating packs change
// nothing).
void boxMeansSse2(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                  int32_t k, int32_t channels, int32_t downShift) {
  if (!boxVectorShape(k, rowCount, channels, true)) {
    boxMeansPortable(out, count, rows, rowCount, k, channels, downShift);
    return;
  }
  constexpr int32_t kBlockWords = 256;
  alignas(16) uint32_t sums[kBlockWords];
  const uint8_t* at[kBoxVectorRows];
  const int32_t perBlock = kBlockWords / channels;
  const __m128i shift = _mm_cvtsi32_si128(downShift);
  for (int32_t d = 0; d < count; d += perBlock) {
    const int32_t n = std::min(perBlock, count - d);
    const ptrdiff_t skip = ptrdiff_t{d} * k * channels;
    for (int32_t r = 0; r < rowCount; ++r) at[r] = rows[r] + skip;
    boxSumSse2(sums, n, at, rowCount, k, channels, 0);
    uint8_t* o = out + ptrdiff_t{d} * channels;
    const int32_t words = n * channels;
    int32_t i = 0;
    for (; i + 16 <= words; i += 16) {
      const __m128i* in = reinterpret_cast<const __m128i*>(sums + i);
      const __m128i a = _mm_srl_epi32(_mm_load_si128(in), shift);
      const __m128i b = _mm_srl_epi32(_mm_load_si128(in + 1), shift);
      const __m128i c = _mm_srl_epi32(_mm_load_si128(in + 2), shift);
      const __m128i e = _mm_srl_epi32(_mm_load_si128(in + 3), shift);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i),
                       _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e)));
    }
    for (; i < words; ++i) o[i] = static_cast<uint8_t>(sums[i] >> downShift);
  }
}

namespace {

// Neighbouring 16-bit sums added k to a value, shifted down and packed back
// to 16 bits: 16 / k values of the sixteen in lo (0-7) and hi (8-15), in
// order in the low lanes.  Every sum here stays below 2^15.
inline __m128i boxFieldValues(__m128i lo, __m128i hi, int32_t k, __m128i shift) {
  const __m128i ones = _mm_set1_epi16(1);
  if (k == 1) return _mm_srl_epi16(lo, shift);  // the caller takes hi on its own
  __m128i a = _mm_madd_epi16(lo, ones), b = _mm_madd_epi16(hi, ones);  // pairs
  if (k >= 4) {
    a = _mm_madd_epi16(_mm_packs_epi32(a, b), ones);  // fours
    b = _mm_setzero_si128();
  }
  if (k == 8) a = _mm_madd_epi16(_mm_packs_epi32(a, b), ones);  // eights
  return _mm_packs_epi32(_mm_srl_epi32(a, shift), _mm_srl_epi32(b, shift));
}

inline __m128i packRgb565(__m128i r, __m128i g, __m128i b) {
  return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(r, 11), _mm_slli_epi16(g, 5)), b);
}

}  // namespace

// RGB565 means: sixteen pixels of every row at a time, their three fields
// taken out into 16-bit lanes and summed over the rows, then neighbours
// added k to a value, shifted down and the fields packed back.
void rgb565BoxMeansSse2(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                        int32_t k, int32_t downShift) {
  if (!boxVectorShape(k, rowCount, 1, true)) {
    rgb565BoxMeansPortable(out, count, rows, rowCount, k, downShift);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i six = _mm_set1_epi16(63), five = _mm_set1_epi16(31);
  const __m128i shift = _mm_cvtsi32_si128(downShift);
  const int32_t perBlock = 16 / k;
  int32_t d = 0;
  for (; d + perBlock <= count; d += perBlock) {
    const ptrdiff_t at = 2 * ptrdiff_t{d} * k;
    __m128i f[6] = {zero, zero, zero, zero, zero, zero};  // R, G, B of pixels 0-7 and 8-15
    for (int32_t r = 0; r < rowCount; ++r) {
      for (int h = 0; h < 2; ++h) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + at + 16 * h));
        f[h] = _mm_add_epi16(f[h], _mm_srli_epi16(v, 11));
        f[2 + h] = _mm_add_epi16(f[2 + h], _mm_and_si128(_mm_srli_epi16(v, 5), six));
        f[4 + h] = _mm_add_epi16(f[4 + h], _mm_and_si128(v, five));
      }
    }
    uint8_t* o = out + 2 * ptrdiff_t{d};
    if (k == 1) {
      for (int h = 0; h < 2; ++h) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * h),
                         packRgb565(_mm_srl_epi16(f[h], shift), _mm_srl_epi16(f[2 + h], shift),
                                    _mm_srl_epi16(f[4 + h], shift)));
      }
      continue;
    }
    const __m128i v =
        packRgb565(boxFieldValues(f[0], f[1], k, shift), boxFieldValues(f[2], f[3], k, shift),
                   boxFieldValues(f[4], f[5], k, shift));
    if (k == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    } else if (k == 4) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), v);
    } else {
      const int32_t two = _mm_cvtsi128_si32(v);
      __builtin_memcpy(o, &two, 4);
    }
  }
  if (d < count) {
    const uint8_t* rest[kBoxVectorRows];
    for (int32_t r = 0; r < rowCount; ++r) rest[r] = rows[r] + 2 * ptrdiff_t{d} * k;
    rgb565BoxMeansPortable(out + 2 * ptrdiff_t{d}, count - d, rest, rowCount, k, downShift);
  }
}

// Four-byte pixels: sixteen bytes (four pixels) of every row at a time,
// widened to 16 bits and summed over the rows (pixels 0-1 and 2-3); the
// sums of a byte over neighbouring pixels are four lanes apart, added by
// whole-register shifts.  Every sum stays below 2^16.
void pixel4BoxMeansSse2(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                        int32_t k, int32_t downShift) {
  if (!boxVectorShape(k, rowCount, 1, true)) {
    pixel4BoxMeansPortable(out, count, rows, rowCount, k, downShift);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i shift = _mm_cvtsi32_si128(downShift);
  // Pixels of each row per step and the means they give.
  const int32_t pixels = k == 8 ? 8 : 4;
  const int32_t perStep = pixels / k;
  int32_t d = 0;
  for (; d + perStep <= count; d += perStep) {
    const ptrdiff_t at = 4 * ptrdiff_t{d} * k;
    __m128i lo = zero, hi = zero;
    for (int32_t r = 0; r < rowCount; ++r) {
      for (int32_t h = 0; h < pixels; h += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + at + 4 * h));
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
      }
    }
    uint8_t* o = out + 4 * ptrdiff_t{d};
    if (k == 1) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                       _mm_packus_epi16(_mm_srl_epi16(lo, shift), _mm_srl_epi16(hi, shift)));
      continue;
    }
    if (k == 2) {
      const __m128i a = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
      const __m128i b = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
      const __m128i x = _mm_srl_epi16(_mm_unpacklo_epi64(a, b), shift);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(x, x));
      continue;
    }
    const __m128i t = _mm_add_epi16(lo, hi);
    const __m128i x = _mm_srl_epi16(_mm_add_epi16(t, _mm_srli_si128(t, 8)), shift);
    const int32_t one = _mm_cvtsi128_si32(_mm_packus_epi16(x, x));
    __builtin_memcpy(o, &one, 4);
  }
  if (d < count) {
    const uint8_t* rest[kBoxVectorRows];
    for (int32_t r = 0; r < rowCount; ++r) rest[r] = rows[r] + 4 * ptrdiff_t{d} * k;
    pixel4BoxMeansPortable(out + 4 * ptrdiff_t{d}, count - d, rest, rowCount, k, downShift);
  }
}

// Three-byte pixels: a box of one column keeps the bytes apart, so it is
// the byte form's box over three times the count.  Wider boxes: the column
// sums of a block of pixels over the rows in 16 bits, sixteen bytes at a
// time, then the k sums of each byte three apart added per pixel.
void pixel3BoxMeansSse2(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                        int32_t k, int32_t downShift) {
  if (!boxVectorShape(k, rowCount, 1, true)) {
    pixel3BoxMeansPortable(out, count, rows, rowCount, k, downShift);
    return;
  }
  if (k == 1) {
    boxMeansSse2(out, 3 * count, rows, rowCount, 1, 1, downShift);
    return;
  }
  constexpr int32_t kBlockBytes = 768;  // whole pixels of every box width
  alignas(16) uint16_t sums[kBlockBytes];
  const int32_t perBlock = kBlockBytes / (3 * k);
  for (int32_t d = 0; d < count; d += perBlock) {
    const int32_t n = std::min(perBlock, count - d);
    const int32_t bytes = 3 * k * n;
    const ptrdiff_t skip = 3 * ptrdiff_t{d} * k;
    int32_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
      __m128i lo, hi;
      columnSums(rows, rowCount, skip + i, &lo, &hi);
      _mm_store_si128(reinterpret_cast<__m128i*>(sums + i), lo);
      _mm_store_si128(reinterpret_cast<__m128i*>(sums + i + 8), hi);
    }
    for (; i < bytes; ++i) {
      uint32_t sum = 0;
      for (int32_t r = 0; r < rowCount; ++r) sum += rows[r][skip + i];
      sums[i] = static_cast<uint16_t>(sum);
    }
    uint8_t* o = out + 3 * ptrdiff_t{d};
    for (int32_t j = 0; j < n; ++j) {
      const uint16_t* p = sums + 3 * k * j;
      uint32_t a = 0, b = 0, c = 0;
      for (int32_t t = 0; t < 3 * k; t += 3) {
        a += p[t];
        b += p[t + 1];
        c += p[t + 2];
      }
      o[3 * j] = static_cast<uint8_t>(a >> downShift);
      o[3 * j + 1] = static_cast<uint8_t>(b >> downShift);
      o[3 * j + 2] = static_cast<uint8_t>(c >> downShift);
    }
  }
}

void boxSumSse2(uint32_t* acc, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                int32_t k, int32_t channels, int32_t shift) {
  const bool supported = boxVectorShape(k, rowCount, channels, true);
  if (!supported) {
    boxSumPortable(acc, count, rows, rowCount, k, channels, shift);
    return;
  }
  const __m128i s = _mm_cvtsi32_si128(shift);
  const int32_t done = channels == 1 ? bytesBlocks(acc, count, rows, rowCount, k, s)
                                     : pairBlocks(acc, count, rows, rowCount, k, s);
  boxSumRest(boxSumPortable, acc, count, done, rows, rowCount, k, channels, shift);
}

}  // namespace qel::scale
