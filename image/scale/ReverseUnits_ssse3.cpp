// The SSSE3 form of reverseUnitsPortable: sixteen bytes at a time from the
// end of the input, their units reversed by one shuffle; the units left in
// the middle go through the portable loop.
#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "image/scale/ReverseUnits.h"

namespace qel::scale {

void reverseUnitsSsse3(uint8_t* out, const uint8_t* in, int32_t count, int32_t unitBytes) {
  if (unitBytes != 1 && unitBytes != 2) {
    reverseUnitsPortable(out, in, count, unitBytes);
    return;
  }
  alignas(16) int8_t order[16];
  for (int j = 0; j < 16; ++j) {
    order[j] = static_cast<int8_t>(unitBytes == 1 ? 15 - j : 14 - (j & ~1) + (j & 1));
  }
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(order));
  const ptrdiff_t bytes = static_cast<ptrdiff_t>(count) * unitBytes;
  ptrdiff_t done = 0;  // bytes stored from the front
  for (; done + 16 <= bytes; done += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + bytes - done - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), _mm_shuffle_epi8(v, shuffle));
  }
  const int32_t left = static_cast<int32_t>((bytes - done) / unitBytes);
  reverseUnitsPortable(out + done, in, left, unitBytes);
}

}  // namespace qel::scale
