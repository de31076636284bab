/*
 * Scalar transpose that turns a block of rows into destination columns; the SSE2 form hands it the
 * units left after its last whole group.
 */
#include "image/scale/TurnedStore.h"

namespace qel::scale {

void storeTurnedPortable(uint8_t* first, ptrdiff_t rowStep, int32_t dir, const uint8_t* const* rows,
                         int32_t count, int32_t unitBytes) {
  const int32_t n = kTurnedRows / unitBytes;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* to = first + static_cast<ptrdiff_t>(i) * rowStep;
    for (int32_t j = 0; j < n; ++j) {
      const uint8_t* from = rows[j] + static_cast<ptrdiff_t>(i) * unitBytes;
      // With dir -1 and two-byte units, row 3 lands 6 bytes before to, its own two bytes still in
      // order.
      uint8_t* unit = to + static_cast<ptrdiff_t>(j) * unitBytes * dir;
      for (int32_t b = 0; b < unitBytes; ++b) unit[b] = from[b];
    }
  }
}

}  // namespace qel::scale
