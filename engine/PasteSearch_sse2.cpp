// SSE2 form of the search's row sum at step 1: sixteen weighted absolute
// differences per instruction.  Weights are 0 or 255, so masking both
// operands with the weight leaves |p - c| where it is 255 and 0 elsewhere:
// bit-exact with the scalar sum.
#include <emmintrin.h>

#include <cstdint>

#include "engine/Compose.h"

namespace qel {

uint32_t searchRowSadScalar(const uint8_t* p, const uint8_t* c, const uint8_t* w, int32_t n) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (w[i] == 0) continue;
    const int32_t d = int32_t{p[i]} - c[i];
    sum += static_cast<uint32_t>(d < 0 ? -d : d);
  }
  return sum;
}

uint32_t searchRowSadSse2(const uint8_t* p, const uint8_t* c, const uint8_t* w, int32_t n) {
  __m128i acc = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    const __m128i pv = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), wv);
    const __m128i cv = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)), wv);
    acc = _mm_add_epi64(acc, _mm_sad_epu8(pv, cv));
  }
  uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(acc)) +
                 static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
  return sum + searchRowSadScalar(p + i, c + i, w + i, n - i);
}

}  // namespace qel
