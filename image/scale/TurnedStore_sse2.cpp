// The SSE2 form of storeTurnedPortable: sixteen bytes of every row of the
// block (sixteen units of sixteen rows, or eight pairs of eight rows) are
// transposed in registers by interleaving rows i and i + n / 2 log2(n)
// times (each round rotates the bits of the (row, unit) index by one), and
// each of the resulting registers is one 16-byte store into a destination
// row; for dir -1 the rows enter in reverse order and the store starts at
// the block's lowest column.  The units left after the last whole group go
// through the portable loop.
#include <emmintrin.h>

#include "image/scale/TurnedStore.h"

namespace qel::scale {

void storeTurnedSse2(uint8_t* first, ptrdiff_t rowStep, int32_t dir, const uint8_t* const* rows,
                     int32_t count, int32_t unitBytes) {
  const int32_t n = kTurnedRows / unitBytes;  // rows, and units per group
  const ptrdiff_t shift = dir < 0 ? -static_cast<ptrdiff_t>(n - 1) * unitBytes : 0;
  int32_t i = 0;
  for (; i + n <= count; i += n) {
    __m128i x[16];
    for (int32_t j = 0; j < n; ++j) {
      const uint8_t* row = rows[dir < 0 ? n - 1 - j : j];
      x[j] = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(row + static_cast<ptrdiff_t>(i) * unitBytes));
    }
    const int32_t half = n / 2;
    const int rounds = unitBytes == 1 ? 4 : 3;
    for (int round = 0; round < rounds; ++round) {
      __m128i t[16];
      for (int32_t j = 0; j < half; ++j) {
        if (unitBytes == 1) {
          t[2 * j] = _mm_unpacklo_epi8(x[j], x[j + half]);
          t[2 * j + 1] = _mm_unpackhi_epi8(x[j], x[j + half]);
        } else {
          t[2 * j] = _mm_unpacklo_epi16(x[j], x[j + half]);
          t[2 * j + 1] = _mm_unpackhi_epi16(x[j], x[j + half]);
        }
      }
      for (int32_t j = 0; j < n; ++j) x[j] = t[j];
    }
    for (int32_t u = 0; u < n; ++u) {
      uint8_t* to = first + static_cast<ptrdiff_t>(i + u) * rowStep + shift;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), x[u]);
    }
  }
  if (i < count) {
    const uint8_t* rest[16];
    for (int32_t j = 0; j < n; ++j) rest[j] = rows[j] + static_cast<ptrdiff_t>(i) * unitBytes;
    storeTurnedPortable(first + static_cast<ptrdiff_t>(i) * rowStep, rowStep, dir, rest, count - i,
                        unitBytes);
  }
}

}  // namespace qel::scale
