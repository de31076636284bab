// SSE2 forms of the integral-image row passes (FaceFinderIntegralRow.h).
#if defined(__i386__) || defined(__x86_64__)

#include <emmintrin.h>

#include "face/detect/FaceFinderIntegralRow.h"

namespace qel {
namespace {

inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store(uint32_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Each lane plus all lanes before it, plus carry (the same in every lane).
inline __m128i prefix(__m128i v, __m128i carry) {
  v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
  v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
  return _mm_add_epi32(v, carry);
}

inline __m128i lastLane(__m128i v) {
  return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3));
}

}  // namespace

int32_t lumaSamplesSse2(const uint8_t* row, ptrdiff_t pitch, int32_t step, int32_t count,
                        uint32_t* out) {
  const __m128i zero = _mm_setzero_si128();
  int32_t i = 0;
  if (step == 1) {
    for (; i + 16 <= count; i += 16) {
      const __m128i b = load(row + i);
      const __m128i lo = _mm_unpacklo_epi8(b, zero);
      const __m128i hi = _mm_unpackhi_epi8(b, zero);
      store(out + i, _mm_unpacklo_epi16(lo, zero));
      store(out + i + 4, _mm_unpackhi_epi16(lo, zero));
      store(out + i + 8, _mm_unpacklo_epi16(hi, zero));
      store(out + i + 12, _mm_unpackhi_epi16(hi, zero));
    }
  } else if (step == 2) {
    // Eight samples from 16 bytes of two rows: column pairs summed down,
    // then side by side.
    const __m128i ones = _mm_set1_epi16(1);
    for (; i + 8 <= count; i += 8) {
      const uint8_t* p = row + 2 * i;
      const __m128i a = load(p);
      const __m128i b = load(p + pitch);
      const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
      const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
      store(out + i, _mm_srli_epi32(_mm_madd_epi16(lo, ones), 2));
      store(out + i + 4, _mm_srli_epi32(_mm_madd_epi16(hi, ones), 2));
    }
  } else if (step == 4) {
    // Four samples from 16 bytes of four rows; in each 32-bit lane (the
    // four columns of one grid point) row 0 taps byte 1, row 1 byte 3,
    // row 2 byte 0 and row 3 byte 2.
    const __m128i low = _mm_set1_epi32(0xff);
    for (; i + 4 <= count; i += 4) {
      const uint8_t* p = row + 4 * i;
      const __m128i r0 = _mm_and_si128(_mm_srli_epi32(load(p), 8), low);
      const __m128i r1 = _mm_srli_epi32(load(p + pitch), 24);
      const __m128i r2 = _mm_and_si128(load(p + 2 * pitch), low);
      const __m128i r3 = _mm_and_si128(_mm_srli_epi32(load(p + 3 * pitch), 16), low);
      store(out + i,
            _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(r0, r1), _mm_add_epi32(r2, r3)), 2));
    }
  }
  return i;
}

int32_t integralRowSse2(const uint32_t* samples, int32_t count, const uint32_t* sumAbove,
                        const uint32_t* sqAbove, uint32_t* sumRow, uint32_t* sqRow, uint32_t* s,
                        uint32_t* q) {
  __m128i sumCarry = _mm_set1_epi32(static_cast<int32_t>(*s));
  __m128i sqCarry = _mm_set1_epi32(static_cast<int32_t>(*q));
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
    // v x v fits 16 bits for samples up to 255.
    const __m128i half = _mm_srli_epi32(_mm_mullo_epi16(v, v), 1);
    sumCarry = prefix(v, sumCarry);
    sqCarry = prefix(half, sqCarry);
    store(sumRow + i,
          _mm_add_epi32(sumCarry, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sumAbove + i))));
    store(sqRow + i,
          _mm_add_epi32(sqCarry, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sqAbove + i))));
    sumCarry = lastLane(sumCarry);
    sqCarry = lastLane(sqCarry);
  }
  *s = static_cast<uint32_t>(_mm_cvtsi128_si32(sumCarry));
  *q = static_cast<uint32_t>(_mm_cvtsi128_si32(sqCarry));
  return i;
}

}  // namespace qel

#endif
