// Nearest sampling at twice the size (a step of half a source column): each
// source byte becomes two neighbouring destination bytes.  out[i] takes
// line[(base + i x 16384) >> 15] for i in 0..count-1; every column it reads
// must lie inside the line.
#pragma once

#include <cstdint>
#include <cstring>

namespace qel::scale {

void nearestDoublePortable(uint8_t* out, const uint8_t* line, int64_t base, int32_t count);
void nearestDoubleSse2(uint8_t* out, const uint8_t* line, int64_t base, int32_t count);

// The same for interleaved chroma: out pair i takes pair
// (base + i x 16384) >> 15 of the line, both bytes.
void nearestDoublePairsPortable(uint8_t* out, const uint8_t* line, int64_t base, int32_t count);
void nearestDoublePairsSse2(uint8_t* out, const uint8_t* line, int64_t base, int32_t count);

// The same for four-byte pixels: out pixel i takes pixel
// (base + i x 16384) >> 15 of the line, all four bytes.
void nearestDoubleQuadsPortable(uint8_t* out, const uint8_t* line, int64_t base, int32_t count);
void nearestDoubleQuadsSse2(uint8_t* out, const uint8_t* line, int64_t base, int32_t count);

// The same for three-byte pixels: out pixel i takes pixel
// (base + i x 16384) >> 15 of the line, all three bytes.
void nearestDoubleTriplesPortable(uint8_t* out, const uint8_t* line, int64_t base, int32_t count);
// For CPUs with SSSE3 only.
void nearestDoubleTriplesSsse3(uint8_t* out, const uint8_t* line, int64_t base, int32_t count);
using NearestDoubleFn = void (*)(uint8_t*, const uint8_t*, int64_t, int32_t);
// The form for this CPU, picked once: SSSE3 where the CPU has it, else the
// portable loop.
NearestDoubleFn nearestDoubleTriplesKernel();

// Nearest sampling at 1:1 (a step of one source column): out takes `count`
// units of unitBytes bytes from unit base >> 15 of the line on.
inline void nearestCopy(uint8_t* out, const uint8_t* line, int64_t base, int32_t count,
                        int32_t unitBytes) {
  if (count > 0) {
    std::memcpy(out, line + (base >> 15) * unitBytes, static_cast<size_t>(count) * unitBytes);
  }
}

}  // namespace qel::scale
