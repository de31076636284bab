// Bilinear sampling at twice the size (a step of half a source column) of
// one row between source lines a (weight 1 - fy) and b (fy): out[i] is the
// rounded blend of columns c and c + 1 of both lines with the exact weights
// of fy and u, where c and u come from position base + i x 16384.  Every
// column read (c + 1 included) must lie inside the lines.
#pragma once

#include <cstdint>

namespace qel::scale {

void bilinearDoublePortable(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                            int32_t count, int32_t fy);
void bilinearDoubleSse2(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                        int32_t count, int32_t fy);
// For CPUs with AVX2 only.
void bilinearDoubleAvx2(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                        int32_t count, int32_t fy);
using BilinearDoubleFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*, int64_t, int32_t,
                                  int32_t);
// The form for this CPU, picked once: AVX2 where the CPU has it, else SSE2.
BilinearDoubleFn bilinearDoubleKernel();

// The same for interleaved chroma pairs, both bytes with the same weights:
// out pair i blends pairs left + c and left + c + delta (delta 0 or 1) of
// both lines, c and u from position base + i x 16384.
void bilinearDoublePairsPortable(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t left,
                                 int32_t delta, int64_t base, int32_t count, int32_t fy);
void bilinearDoublePairsSse2(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t left,
                             int32_t delta, int64_t base, int32_t count, int32_t fy);

}  // namespace qel::scale
