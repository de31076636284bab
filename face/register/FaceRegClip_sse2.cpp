/*
 * Averages 5 x 5 luma blocks for one destination row, summing a block row with one SSE2
 * instruction where eight bytes can be loaded and byte by byte near the right edge.
 */
#include <emmintrin.h>

#include <cstdint>

#include "face/register/FaceRegClipKernel.h"

namespace qel {

void faceClipRowPlanarSse2(const FaceClipRow& row) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i five = _mm_set_epi32(0, 0, 0x000000FF, -1);  // the low five bytes
  for (int32_t i = 0; i < row.width; ++i) {
    const int32_t x = faceClipCentre((row.a * i + row.x0) >> 15, row.srcWidth);
    const int32_t y = faceClipCentre((row.d * i + row.y0) >> 15, row.srcHeight);
    const uint8_t* p = row.plane + (intptr_t{y} - 2) * row.pitch + (x - 2);
    uint32_t sum = 0;
    // The load covers columns x - 2 to x + 5. With srcWidth 20, x = 14 still reads columns 12 to
    // 19, while x = 15 takes the scalar branch.
    if (x + 6 <= row.srcWidth) {
      __m128i acc = zero;
      for (int32_t r = 0; r < 5; ++r, p += row.pitch) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(v, five), zero));
      }
      sum = static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
    } else {
      for (int32_t r = 0; r < 5; ++r, p += row.pitch) sum += p[0] + p[1] + p[2] + p[3] + p[4];
    }
    row.out[i] = static_cast<uint8_t>(sum / 25);
  }
}

}  // namespace qel
