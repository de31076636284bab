/*
 * Scalar bilinear doubling of one row, for single bytes and interleaved pairs; the SSE2 forms call
 * it for a first value on a column's second half and for the values after their last whole block.
 */
#include "image/scale/BilinearDouble.h"

#include "image/scale/SampleWalk.h"

namespace qel::scale {

void bilinearDoublePortable(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                            int32_t count, int32_t fy) {
  for (int32_t i = 0; i < count; ++i) {
    const int64_t p = base + int64_t{i} * 16384;
    // From base 0, i = 3 gives p = 49152 and so c = 1, halfway to column 2.
    const int64_t c = p >> 15;
    const Weights w = exactBilinearWeights(fy, Positions::u(p));
    out[i] = blendRounded(w, a[c], a[c + 1], b[c], b[c + 1]);
  }
}

void bilinearDoublePairsPortable(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t left,
                                 int32_t delta, int64_t base, int32_t count, int32_t fy) {
  for (int32_t i = 0; i < count; ++i) {
    const int64_t p = base + int64_t{i} * 16384;
    const ptrdiff_t pl = 2 * (left + (p >> 15));
    // With delta 0 both taps are the same pair, so nothing past pl + 1 is read.
    const ptrdiff_t pr = pl + 2 * delta;
    const Weights w = exactBilinearWeights(fy, Positions::u(p));
    out[2 * i] = blendRounded(w, a[pl], a[pr], b[pl], b[pr]);
    out[2 * i + 1] = blendRounded(w, a[pl + 1], a[pr + 1], b[pl + 1], b[pr + 1]);
  }
}

}  // namespace qel::scale
