/*
 * Scalar loops that double a row by nearest sampling for units of one to four bytes; the vector
 * forms for pairs, triples and quads run them for a lone first value and for their tails.
 */
#include "image/scale/NearestDouble.h"

#include <cstddef>
#include <cstring>

#include "image/scale/BoxSum.h"

namespace qel::scale {

void nearestDoublePortable(uint8_t* out, const uint8_t* line, int64_t base, int32_t count) {
  // i is widened before the multiply, since i x 16384 leaves 32 bits from i = 131072 on. With base
  // 16384, values 0, 1 and 2 read columns 0, 1 and 1.
  for (int32_t i = 0; i < count; ++i) out[i] = line[(base + int64_t{i} * 16384) >> 15];
}

void nearestDoublePairsPortable(uint8_t* out, const uint8_t* line, int64_t base, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* q = line + 2 * ((base + int64_t{i} * 16384) >> 15);
    out[2 * i] = q[0];
    out[2 * i + 1] = q[1];
  }
}

void nearestDoubleQuadsPortable(uint8_t* out, const uint8_t* line, int64_t base, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    std::memcpy(out + 4 * ptrdiff_t{i}, line + 4 * ((base + int64_t{i} * 16384) >> 15), 4);
  }
}

void nearestDoubleTriplesPortable(uint8_t* out, const uint8_t* line, int64_t base, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    std::memcpy(out + 3 * ptrdiff_t{i}, line + 3 * ((base + int64_t{i} * 16384) >> 15), 3);
  }
}

NearestDoubleFn nearestDoubleTriplesKernel() {
  static const NearestDoubleFn kernel =
      cpuHasSsse3() ? nearestDoubleTriplesSsse3 : nearestDoubleTriplesPortable;
  return kernel;
}

}  // namespace qel::scale
