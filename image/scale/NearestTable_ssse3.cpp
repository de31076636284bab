// The SSSE3 form of nearestTablePortable: one load and one shuffle per
// block of sixteen output bytes.
#include <tmmintrin.h>

#include <cstdint>

#include "image/scale/NearestTable.h"

namespace qel::scale {

void nearestTableSsse3(uint8_t* out, const uint8_t* line, const NearestBlock* blocks,
                       int32_t count) {
  for (int32_t b = 0; b < count; ++b, out += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + blocks[b].from));
    const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[b].order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, order));
  }
}

}  // namespace qel::scale
