// Nearest sampling at twice the size (a step of half a source column): each
// source byte becomes two neighbouring destination bytes.  out[i] takes
// line[(base + i x 16384) >> 15] for i in 0..count-1; every column it reads
// must lie inside the line.
#pragma once

#include <cstdint>

namespace qel::scale {

void nearestDoublePortable(uint8_t* out, const uint8_t* line, int64_t base, int32_t count);
void nearestDoubleSse2(uint8_t* out, const uint8_t* line, int64_t base, int32_t count);

// The same for interleaved chroma: out pair i takes pair
// (base + i x 16384) >> 15 of the line, both bytes.
void nearestDoublePairsPortable(uint8_t* out, const uint8_t* line, int64_t base, int32_t count);
void nearestDoublePairsSse2(uint8_t* out, const uint8_t* line, int64_t base, int32_t count);

}  // namespace qel::scale
