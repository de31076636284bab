// Nearest sampling of one row through a column table, for enlargements
// (the columns of a call are the same for every row, so the table is built
// once per call).  Units are one byte (luma), a two-byte pair (interleaved
// chroma) or a packed pixel of two to four bytes; value i takes unit
// (base + i x step) >> 15 of the line.  The table cuts the output bytes
// into blocks of sixteen (a block may end inside a unit), each the sixteen
// line bytes from `from` put in the order `order`; a block exists only
// where its bytes lie within sixteen bytes of the line (steps up to one
// unit per value for one-, two- and four-byte units, shorter for three)
// and the line holds at least sixteen bytes.
#pragma once

#include <cstdint>

namespace qel::scale {

struct NearestBlock {
  int32_t from;
  uint8_t order[16];
};

// Blocks per table: 8192 output bytes.
inline constexpr int32_t kNearestTableBlocks = 512;

// Fills blocks for the first output bytes of a run of `count` values, as
// many whole blocks as fit the table and their bytes, and answers how
// many; 0 where the step is too long for a block.  Every unit the values
// read must lie in [0, lineUnits).
int32_t buildNearestTable(NearestBlock* blocks, int64_t base, int32_t step, int32_t count,
                          int32_t unitBytes, int64_t lineUnits);

// Output bytes 16 x blocks: out[16 b + j] = line[blocks[b].from + blocks[b].order[j]].
void nearestTablePortable(uint8_t* out, const uint8_t* line, const NearestBlock* blocks,
                          int32_t count);
// For CPUs with SSSE3 only.
void nearestTableSsse3(uint8_t* out, const uint8_t* line, const NearestBlock* blocks,
                       int32_t count);
using NearestTableFn = void (*)(uint8_t*, const uint8_t*, const NearestBlock*, int32_t);
// The form for this CPU, picked once: SSSE3 where the CPU has it, else the
// portable loop.
NearestTableFn nearestTableKernel();

// A table kept for the stretch it was built for: every row of a call
// samples the same columns.
struct NearestTableCache {
  NearestBlock blocks[kNearestTableBlocks];
  int32_t first = -1;
  int32_t count = 0;
  int32_t blockCount = 0;
};

// Values first .. first + count - 1 of a run, value i at position
// base + i x step, each taking unit position >> 15 of the line (all inside
// [0, lineUnits)), stored in order from out: the whole blocks through the
// cache's table (built when the stretch differs from the one it holds),
// the rest one by one.
void nearestStretch(NearestTableCache* cache, uint8_t* out, const uint8_t* line, int64_t base,
                    int32_t step, int32_t first, int32_t count, int32_t unitBytes,
                    int64_t lineUnits);

}  // namespace qel::scale
