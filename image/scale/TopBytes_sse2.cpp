// The vector twin of storeTopBytesPortable: 16 sums at a time, shifted
// right by 24 and packed to bytes (the values fit, so the saturating packs
// change nothing).
#include <emmintrin.h>

#include <cstdint>

#include "image/scale/TopBytes.h"

namespace qel::scale {

void storeTopBytesSse2(uint8_t* out, const uint32_t* sums, int32_t count) {
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i* in = reinterpret_cast<const __m128i*>(sums + i);
    const __m128i a = _mm_srli_epi32(_mm_loadu_si128(in), 24);
    const __m128i b = _mm_srli_epi32(_mm_loadu_si128(in + 1), 24);
    const __m128i c = _mm_srli_epi32(_mm_loadu_si128(in + 2), 24);
    const __m128i d = _mm_srli_epi32(_mm_loadu_si128(in + 3), 24);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  storeTopBytesPortable(out + i, sums + i, count - i);
}

}  // namespace qel::scale
