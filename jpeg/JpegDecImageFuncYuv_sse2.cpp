// SSE2 pieces of the 4:2:0 writers' whole-MCU road: a semi-planar chroma
// row (eight samples of each kind interleaved into sixteen bytes with one
// unpack) and the sixteen luma rows (each joined from its two blocks into
// one 16-byte store).
#include <emmintrin.h>

#include "jpeg/JpegDecImageFuncCore.h"

void qel::jpegInterleavePairsSse2(const uint8_t* first, const uint8_t* second, uint8_t* out) {
  const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(second));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(a, b));
}

void qel::jpegJoinLumaRowsSse2(uint8_t* const* yBlocks, uint8_t* out, size_t stride, int32_t rows) {
  for (int32_t row = 0; row < rows; ++row) {
    const int32_t by = row >> 3;
    const int32_t j = row & 7;
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(yBlocks[2 * by] + 8 * j));
    const __m128i b =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(yBlocks[2 * by + 1] + 8 * j));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<size_t>(row) * stride),
                     _mm_unpacklo_epi64(a, b));
  }
}
