// Bilinear sampling of one row through a column table, for enlargements
// at ratios other than 2 (the columns and their fractions are the same in
// every row of a call, so the table is built once).  Units are one byte
// (luma) or a two-byte pair (interleaved chroma, both bytes with the same
// weights).  Value i lies at position base + i x step: it blends units c
// and c + delta (delta 0 or 1) of lines a (weight 1 - fy) and b (fy) with
// the exact weights of fy and u (the bottom-right weight takes what the
// others leave), rounded, c and u from its position.  The table cuts the
// output bytes into blocks of eight, each the sixteen line bytes from
// `from` put in (left, right) tap order and each byte's u; a block exists
// only where its units lie within sixteen bytes of the line (steps up to
// one unit per value) and the line holds at least sixteen bytes.
#pragma once

#include <cstdint>

namespace qel::scale {

struct BilinearBlock {
  int32_t from;
  uint8_t order[16];
  uint16_t u[8];
};

// Blocks per table: 4096 output bytes.
inline constexpr int32_t kBilinearTableBlocks = 512;

// Fills blocks for the first values of a run of `count` values, as many
// whole blocks as fit the table, and answers how many; 0 where the step is
// too long for a block.  Every unit the values read (c + delta included)
// must lie in [0, lineUnits).
int32_t buildBilinearTable(BilinearBlock* blocks, int64_t base, int32_t step, int32_t count,
                           int32_t unitBytes, int32_t delta, int64_t lineUnits);

// 8 x count output bytes from the blocks.
void bilinearTablePortable(uint8_t* out, const uint8_t* a, const uint8_t* b,
                           const BilinearBlock* blocks, int32_t count, int32_t fy);
// For CPUs with SSSE3 only.
void bilinearTableSsse3(uint8_t* out, const uint8_t* a, const uint8_t* b,
                        const BilinearBlock* blocks, int32_t count, int32_t fy);
using BilinearTableFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*, const BilinearBlock*,
                                 int32_t, int32_t);
// The form for this CPU, picked once: SSSE3 where the CPU has it, else the
// portable loop.
BilinearTableFn bilinearTableKernel();

// A table kept for the stretch it was built for.
struct BilinearTableCache {
  BilinearBlock blocks[kBilinearTableBlocks];
  int32_t first = -1;
  int32_t count = 0;
  int32_t blockCount = 0;
};

// Values first .. first + count - 1 of a run (value i at base + i x step,
// every unit read inside [0, lineUnits)), stored in order from out: the
// whole blocks through the cache's table (built when the stretch differs
// from the one it holds), the rest one by one.
void bilinearStretch(BilinearTableCache* cache, uint8_t* out, const uint8_t* a, const uint8_t* b,
                     int64_t base, int32_t step, int32_t first, int32_t count, int32_t unitBytes,
                     int32_t delta, int64_t lineUnits, int32_t fy);

}  // namespace qel::scale
