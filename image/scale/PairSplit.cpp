/*
 * Moves bytes between four-byte pairs and separate luma and chroma lines one pair at a time, as
 * the fallback kernel and for the tail of the SSSE3 forms.
 */
#include "image/scale/PairSplit.h"

#include <cstddef>

#include "image/scale/BoxSum.h"

namespace qel::scale {

void splitPairsPortable(uint8_t* luma, uint8_t* chroma, const uint8_t* pairs, int32_t count,
                        const Yuv422Positions& at) {
  // Pair q owns bytes 2q and 2q + 1 of both lines, so q = 3 fills luma 6 and 7 and chroma 6 and 7.
  for (int32_t q = 0; q < count; ++q, pairs += 4) {
    luma[2 * q] = pairs[at.y0];
    luma[2 * q + 1] = pairs[at.y1];
    chroma[2 * q] = pairs[at.u];
    chroma[2 * q + 1] = pairs[at.v];
  }
}

void joinPairsPortable(uint8_t* pairs, const uint8_t* luma, const uint8_t* chroma, int32_t count,
                       const Yuv422Positions& at) {
  for (int32_t q = 0; q < count; ++q, pairs += 4) {
    pairs[at.y0] = luma[2 * q];
    pairs[at.y1] = luma[2 * q + 1];
    pairs[at.u] = chroma[2 * q];
    pairs[at.v] = chroma[2 * q + 1];
  }
}

SplitPairsFn splitPairsKernel() {
  static const SplitPairsFn kernel = cpuHasSsse3() ? splitPairsSsse3 : splitPairsPortable;
  return kernel;
}

JoinPairsFn joinPairsKernel() {
  static const JoinPairsFn kernel = cpuHasSsse3() ? joinPairsSsse3 : joinPairsPortable;
  return kernel;
}

}  // namespace qel::scale
