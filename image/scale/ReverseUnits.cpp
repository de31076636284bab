/*
 * Reverses runs of units of any size, which the SSSE3 form relies on for its leftovers.
 */
#include "image/scale/ReverseUnits.h"

#include <cstddef>

#include "image/scale/BoxSum.h"

namespace qel::scale {

void reverseUnitsPortable(uint8_t* out, const uint8_t* in, int32_t count, int32_t unitBytes) {
  for (int32_t j = 0; j < count; ++j) {
    // The buffers must not overlap: with count 3, j = 0 overwrites the unit that j = 2 reads.
    const uint8_t* from = in + static_cast<ptrdiff_t>(count - 1 - j) * unitBytes;
    for (int32_t b = 0; b < unitBytes; ++b) out[ptrdiff_t{j} * unitBytes + b] = from[b];
  }
}

ReverseUnitsFn reverseUnitsKernel() {
  static const ReverseUnitsFn kernel = cpuHasSsse3() ? reverseUnitsSsse3 : reverseUnitsPortable;
  return kernel;
}

}  // namespace qel::scale
