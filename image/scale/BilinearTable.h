// Bilinear sampling of one row through a column table, for enlargements
// at ratios other than 2 (the columns and their fractions are the same in
// every row of a call, so the table is built once).  Units are one byte
// (luma), a two-byte pair (interleaved chroma, both bytes with the same
// weights) or a three- or four-byte pixel (each byte a channel).  Value i
// lies at position base + i x step: it blends units c and c + delta (delta
// 0 or 1) of lines a (weight 1 - fy) and b (fy), c and u from its
// position.  The YUV form uses the exact weights of fy and u (the
// bottom-right weight takes what the others leave), rounded; the packed
// form each weight truncated on its own and the blend truncated, with the
// bytes a mask names copied from the top-left tap.  The table cuts the
// output bytes into blocks of eight (byte j of block k is byte 8k + j of
// the run: channel (8k + j) % unit of value (8k + j) / unit), each the
// sixteen line bytes from `from` put in (left, right) tap order and each
// byte's u; a block exists only where its units lie within sixteen bytes
// of the line (steps up to one unit per value) and the line holds at least
// sixteen bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/scale/SampleWalk.h"

namespace qel::scale {

struct BilinearBlock {
  int32_t from;
  uint8_t order[16];
  uint16_t u[8];
};

// Blocks per table: 4096 output bytes.
inline constexpr int32_t kBilinearTableBlocks = 512;

// Fills blocks for the first bytes of a run of `count` values, as many
// whole blocks as fit the table, and answers how many; 0 where the step is
// too long for a block.  Every unit the values read (c + delta included)
// must lie in [0, lineUnits).
int32_t buildBilinearTable(BilinearBlock* blocks, int64_t base, int32_t step, int32_t count,
                           int32_t unitBytes, int32_t delta, int64_t lineUnits);

// 8 x count output bytes from the blocks, the YUV blend; the lines are read
// at block.from - origin (origin 0 where a and b are the lines the table
// was built for, the first byte of a window of them otherwise).
void bilinearTablePortable(uint8_t* out, const uint8_t* a, const uint8_t* b,
                           const BilinearBlock* blocks, int32_t count, int32_t fy,
                           ptrdiff_t origin);
// For CPUs with SSSE3 only.
void bilinearTableSsse3(uint8_t* out, const uint8_t* a, const uint8_t* b,
                        const BilinearBlock* blocks, int32_t count, int32_t fy, ptrdiff_t origin);
// For CPUs with AVX2 only.
void bilinearTableAvx2(uint8_t* out, const uint8_t* a, const uint8_t* b,
                       const BilinearBlock* blocks, int32_t count, int32_t fy, ptrdiff_t origin);
using BilinearTableFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*, const BilinearBlock*,
                                 int32_t, int32_t, ptrdiff_t);
// The form for this CPU, picked once: AVX2 or SSSE3 where the CPU has it,
// else the portable loop.
BilinearTableFn bilinearTableKernel();

// The packed blend of the blocks: bit j of copyMask makes byte j of every
// block the top-left tap (the fourth byte of four-byte pixels: 0x88).
void bilinearPackedTablePortable(uint8_t* out, const uint8_t* a, const uint8_t* b,
                                 const BilinearBlock* blocks, int32_t count, int32_t fy,
                                 uint32_t copyMask);
// For CPUs with SSSE3 only.
void bilinearPackedTableSsse3(uint8_t* out, const uint8_t* a, const uint8_t* b,
                              const BilinearBlock* blocks, int32_t count, int32_t fy,
                              uint32_t copyMask);
// For CPUs with AVX2 only.
void bilinearPackedTableAvx2(uint8_t* out, const uint8_t* a, const uint8_t* b,
                             const BilinearBlock* blocks, int32_t count, int32_t fy,
                             uint32_t copyMask);
using BilinearPackedTableFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*,
                                       const BilinearBlock*, int32_t, int32_t, uint32_t);
BilinearPackedTableFn bilinearPackedTableKernel();

// RGB565 pixels: block k holds values 8k .. 8k + 7, `order` the (low, high)
// bytes of each value's left tap in the sixteen line bytes from `from`, its
// right tap the pixel after it (read from `from` + 2 with the same order),
// u per value.  The three fields are blended with the packed weights and
// rounded, (S + 2^21) >> 22, and packed back.  Every pixel the values read
// (c + 1 included) must lie in [0, linePixels); blocks need nine pixels.
int32_t buildRgb565BilinearTable(BilinearBlock* blocks, int64_t base, int32_t step, int32_t count,
                                 int64_t linePixels);
void bilinearRgb565TablePortable(uint8_t* out, const uint8_t* a, const uint8_t* b,
                                 const BilinearBlock* blocks, int32_t count, int32_t fy);
// For CPUs with SSSE3 only.
void bilinearRgb565TableSsse3(uint8_t* out, const uint8_t* a, const uint8_t* b,
                              const BilinearBlock* blocks, int32_t count, int32_t fy);
// For CPUs with AVX2 only.
void bilinearRgb565TableAvx2(uint8_t* out, const uint8_t* a, const uint8_t* b,
                             const BilinearBlock* blocks, int32_t count, int32_t fy);
using BilinearRgb565TableFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*,
                                       const BilinearBlock*, int32_t, int32_t);
BilinearRgb565TableFn bilinearRgb565TableKernel();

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

// The same for the packed workers: three- or four-byte pixels (delta 1,
// the packed blend, a four-byte pixel's fourth byte from its top-left tap)
// or, with unitBytes 2, RGB565 pixels.
void bilinearPackedStretch(BilinearTableCache* cache, uint8_t* out, const uint8_t* a,
                           const uint8_t* b, int64_t base, int32_t step, int32_t first,
                           int32_t count, int32_t unitBytes, int64_t lineUnits, int32_t fy);

// One packed pixel (2 = RGB565, 3 or 4 bytes) blended from its four taps
// with the packed weights, as the workers' walk blends it.
void blendPackedPixel(uint8_t* out, const uint8_t* tl, const uint8_t* tr, const uint8_t* bl,
                      const uint8_t* br, const Weights& w, int32_t unitBytes);

}  // namespace qel::scale
