/*
 * SSE2 forms that take sixteen coefficients per step to build the mask and eight to expand it;
 * unaligned loads and stores spare the block any 16-byte alignment.
 */
#include <emmintrin.h>

#include "jpeg/JpegScanDecHistory.h"

uint64_t qel::jpegNonZeroMaskSse2(const int16_t* block) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t mask = 0;
  for (int32_t i = 0; i < 4; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8));
    // One byte per coefficient, all ones where it is zero, in storage order.
    const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    // The inversion also sets the upper 16 bits, which would spill into the next group's mask bits
    // if kept.
    const auto bits = static_cast<uint32_t>(~_mm_movemask_epi8(zeros)) & 0xFFFFu;
    mask |= uint64_t{bits} << (16 * i);
  }
  return mask;
}

void qel::jpegExpandMaskSse2(uint64_t mask, int16_t* block) {
  const __m128i lanes = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
  const __m128i one = _mm_set1_epi16(1);
  for (int32_t i = 0; i < 8; ++i) {
    // Each lane gets the same mask byte and tests its own bit: 0x05 yields 1, 0, 1, 0, 0, 0, 0, 0.
    const __m128i byte = _mm_set1_epi16(static_cast<int16_t>((mask >> (8 * i)) & 0xFF));
    const __m128i set = _mm_cmpeq_epi16(_mm_and_si128(byte, lanes), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * i), _mm_and_si128(set, one));
  }
}
