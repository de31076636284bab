// SSE2 form of the semi-planar writers' chroma row of a whole MCU: eight
// samples of each kind interleaved into sixteen bytes with one unpack.
#include <emmintrin.h>

#include "jpeg/JpegDecImageFuncCore.h"

void qel::jpegInterleavePairsSse2(const uint8_t* first, const uint8_t* second, uint8_t* out) {
  const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(second));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(a, b));
}
