// Interleaved 4:2:2 pixel pairs taken apart and put back together: count
// four-byte pairs (byte positions `at`) as the luma of their two pixels,
// Y0 Y1 per pair, and their chroma, U V per pair, each in a line of its
// own.  The expanders' doubling paths work on such lines with the kernels
// of the semiplanar layouts.
#pragma once

#include <cstdint>

#include "image/YuvPixels.h"

namespace qel::scale {

void splitPairsPortable(uint8_t* luma, uint8_t* chroma, const uint8_t* pairs, int32_t count,
                        const Yuv422Positions& at);
void joinPairsPortable(uint8_t* pairs, const uint8_t* luma, const uint8_t* chroma, int32_t count,
                       const Yuv422Positions& at);
// For CPUs with SSSE3 only.
void splitPairsSsse3(uint8_t* luma, uint8_t* chroma, const uint8_t* pairs, int32_t count,
                     const Yuv422Positions& at);
void joinPairsSsse3(uint8_t* pairs, const uint8_t* luma, const uint8_t* chroma, int32_t count,
                    const Yuv422Positions& at);

using SplitPairsFn = void (*)(uint8_t*, uint8_t*, const uint8_t*, int32_t, const Yuv422Positions&);
using JoinPairsFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*, int32_t,
                             const Yuv422Positions&);
// The forms for this CPU, picked once: SSSE3 where the CPU has it, else
// the portable loops.
SplitPairsFn splitPairsKernel();
JoinPairsFn joinPairsKernel();

}  // namespace qel::scale
