// The vector twin of nearestDoublePortable: once the run starts on the first
// half of a source column, values 2j and 2j + 1 both take column c + j, so
// sixteen source bytes interleaved with themselves give thirty-two values.
// Loads stay inside the columns the run reads.  Chroma pairs likewise, two
// bytes at a time.
#include <emmintrin.h>

#include <cstdint>

#include "image/scale/NearestDouble.h"

namespace qel::scale {

void nearestDoubleSse2(uint8_t* out, const uint8_t* line, int64_t base, int32_t count) {
  int32_t i = 0;
  // A start on the second half of a column: its one value, then pairs.
  if (count > 0 && (base & 32767) >= 16384) {
    out[0] = line[base >> 15];
    i = 1;
  }
  const int64_t column = (base + int64_t{i} * 16384) >> 15;
  const uint8_t* from = line + column;
  for (; i + 32 <= count; i += 32, from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), _mm_unpackhi_epi8(v, v));
  }
  for (; i < count; ++i) out[i] = line[(base + int64_t{i} * 16384) >> 15];
}

void nearestDoublePairsSse2(uint8_t* out, const uint8_t* line, int64_t base, int32_t count) {
  int32_t i = 0;
  if (count > 0 && (base & 32767) >= 16384) {
    nearestDoublePairsPortable(out, line, base, 1);
    i = 1;
  }
  const int64_t pair = (base + int64_t{i} * 16384) >> 15;
  const uint8_t* from = line + 2 * pair;
  // Eight source pairs, each repeated, give sixteen values.
  for (; i + 16 <= count; i += 16, from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(v, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi16(v, v));
  }
  nearestDoublePairsPortable(out + 2 * i, line, base + int64_t{i} * 16384, count - i);
}

void nearestDoubleQuadsSse2(uint8_t* out, const uint8_t* line, int64_t base, int32_t count) {
  int32_t i = 0;
  if (count > 0 && (base & 32767) >= 16384) {
    nearestDoubleQuadsPortable(out, line, base, 1);
    i = 1;
  }
  const int64_t pixel = (base + int64_t{i} * 16384) >> 15;
  const uint8_t* from = line + 4 * pixel;
  // Four source pixels, each repeated, give eight values.
  for (; i + 8 <= count; i += 8, from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi32(v, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi32(v, v));
  }
  nearestDoubleQuadsPortable(out + 4 * i, line, base + int64_t{i} * 16384, count - i);
}

}  // namespace qel::scale
