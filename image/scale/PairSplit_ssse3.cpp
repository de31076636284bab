// The SSSE3 forms of splitPairsPortable and joinPairsPortable: one shuffle
// per sixteen bytes, its order built from the format's byte positions.
// Taking apart: four pairs become eight luma bytes (low half) and four
// chroma pairs (high half).  Putting together: eight pairs' luma and
// chroma interleaved as Y0 Y1 U V, then moved to the format's positions.
// What is left after the last whole block goes through the portable loop.
#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "image/scale/PairSplit.h"

namespace qel::scale {

void splitPairsSsse3(uint8_t* luma, uint8_t* chroma, const uint8_t* pairs, int32_t count,
                     const Yuv422Positions& at) {
  alignas(16) int8_t order[16];
  for (int p = 0; p < 4; ++p) {
    order[2 * p] = static_cast<int8_t>(4 * p + at.y0);
    order[2 * p + 1] = static_cast<int8_t>(4 * p + at.y1);
    order[8 + 2 * p] = static_cast<int8_t>(4 * p + at.u);
    order[8 + 2 * p + 1] = static_cast<int8_t>(4 * p + at.v);
  }
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(order));
  int32_t q = 0;
  for (; q + 4 <= count; q += 4) {
    const __m128i v = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 4 * ptrdiff_t{q})), shuffle);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(luma + 2 * ptrdiff_t{q}), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(chroma + 2 * ptrdiff_t{q}), _mm_srli_si128(v, 8));
  }
  splitPairsPortable(luma + 2 * ptrdiff_t{q}, chroma + 2 * ptrdiff_t{q}, pairs + 4 * ptrdiff_t{q},
                     count - q, at);
}

void joinPairsSsse3(uint8_t* pairs, const uint8_t* luma, const uint8_t* chroma, int32_t count,
                    const Yuv422Positions& at) {
  alignas(16) int8_t order[16];
  for (int p = 0; p < 4; ++p) {
    order[4 * p + at.y0] = static_cast<int8_t>(4 * p);
    order[4 * p + at.y1] = static_cast<int8_t>(4 * p + 1);
    order[4 * p + at.u] = static_cast<int8_t>(4 * p + 2);
    order[4 * p + at.v] = static_cast<int8_t>(4 * p + 3);
  }
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(order));
  int32_t q = 0;
  for (; q + 8 <= count; q += 8) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + 2 * ptrdiff_t{q}));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + 2 * ptrdiff_t{q}));
    uint8_t* out = pairs + 4 * ptrdiff_t{q};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(_mm_unpacklo_epi16(l, c), shuffle));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                     _mm_shuffle_epi8(_mm_unpackhi_epi16(l, c), shuffle));
  }
  joinPairsPortable(pairs + 4 * ptrdiff_t{q}, luma + 2 * ptrdiff_t{q}, chroma + 2 * ptrdiff_t{q},
                    count - q, at);
}

}  // namespace qel::scale
