// The SSSE3 form of nearestDoubleTriplesPortable.  Once the run starts on
// the first half of a pixel, values 2j and 2j + 1 both take pixel c + j:
// eight source pixels (24 bytes, read as three overlapping 16-byte loads
// from bytes 0, 6 and 8) give sixteen values (48 bytes) through one
// shuffle per 16 output bytes.  What is left after the last whole block
// goes through the portable loop.
#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "image/scale/NearestDouble.h"

namespace qel::scale {
namespace {

// The load each 16 output bytes of a block shuffle, and their order:
// output byte o is byte o % 3 of value o / 3, which is source pixel o / 6.
constexpr int kLoadAt[3] = {0, 6, 8};

struct TripleOrders {
  alignas(16) int8_t order[3][16];
  TripleOrders() {
    for (int r = 0; r < 3; ++r) {
      for (int j = 0; j < 16; ++j) {
        const int o = 16 * r + j;
        order[r][j] = static_cast<int8_t>(3 * (o / 6) + o % 3 - kLoadAt[r]);
      }
    }
  }
};

}  // namespace

void nearestDoubleTriplesSsse3(uint8_t* out, const uint8_t* line, int64_t base, int32_t count) {
  static const TripleOrders orders;
  int32_t i = 0;
  if (count > 0 && (base & 32767) >= 16384) {
    nearestDoubleTriplesPortable(out, line, base, 1);
    i = 1;
  }
  const __m128i m0 = _mm_load_si128(reinterpret_cast<const __m128i*>(orders.order[0]));
  const __m128i m1 = _mm_load_si128(reinterpret_cast<const __m128i*>(orders.order[1]));
  const __m128i m2 = _mm_load_si128(reinterpret_cast<const __m128i*>(orders.order[2]));
  const uint8_t* from = line + 3 * ((base + int64_t{i} * 16384) >> 15);
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  for (; i + 16 <= count; i += 16, from += 24) {
    uint8_t* o = out + 3 * ptrdiff_t{i};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(load(from), m0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_shuffle_epi8(load(from + 6), m1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32), _mm_shuffle_epi8(load(from + 8), m2));
  }
  nearestDoubleTriplesPortable(out + 3 * ptrdiff_t{i}, line, base + int64_t{i} * 16384, count - i);
}

}  // namespace qel::scale
