// SSE2 form of the semi-planar readers' chroma split: eight rows of eight
// byte pairs into two 8 x 8 blocks, the even bytes with a mask and the odd
// ones with a shift, each packed back to bytes.
#include <emmintrin.h>

#include "jpeg/JpegEncReader.h"

void qel::jpegSplitPairs8x8Sse2(const uint8_t* pairs, intptr_t stride, uint8_t* first,
                                uint8_t* second) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (int32_t j = 0; j < 8; ++j) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + j * stride));
    const __m128i even = _mm_packus_epi16(_mm_and_si128(v, low), _mm_setzero_si128());
    const __m128i odd = _mm_packus_epi16(_mm_srli_epi16(v, 8), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(first + 8 * j), even);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(second + 8 * j), odd);
  }
}
