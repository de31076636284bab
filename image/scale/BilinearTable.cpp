/*
 * Bilinear resampling of one row between two source lines, using a table for steps of up to one
 * column. A build function turns positions into blocks of tap offsets and fractions u, a kernel
 * picked for the CPU runs those blocks for a given fy, and the stretch functions compute the
 * remaining pixels one by one. Blocks hold nothing that depends on fy, so one cache can serve many
 * rows. Plain stretches round their blends; packed ones truncate, except for 2-byte pixels, whose
 * bit fields are rounded.
 */
#include "image/scale/BilinearTable.h"

#include <algorithm>
#include <cstddef>

#include "image/scale/BoxSum.h"
#include "image/scale/SampleWalk.h"
#include "image/scale/WeightedRows.h"

namespace qel::scale {

// Cuts the output into blocks of eight bytes, not units, so with 3-byte units a block can start
// inside one: output byte 8 is byte 2 of unit 2. Returns the number of blocks filled; 0 leaves the
// whole row to the caller's pixel loop.
int32_t buildBilinearTable(BilinearBlock* blocks, int64_t base, int32_t step, int32_t count,
                           int32_t unitBytes, int32_t delta, int64_t lineUnits) {
  const int64_t lineBytes = lineUnits * unitBytes;
  // The step limit bounds the offsets: with 3-byte units the eighth byte lies at most 2 + 7 past
  // an unclamped from and its right tap 3 further, 12 in all, within 16 bytes.
  if (step < 1 || step > 32768 || lineBytes < 16 || count < 1 || unitBytes < 1 || unitBytes > 4) {
    return 0;
  }
  const int32_t whole =
      static_cast<int32_t>(std::min<int64_t>(int64_t{count} * unitBytes / 8, kBilinearTableBlocks));
  for (int32_t k = 0; k < whole; ++k) {
    const int64_t byte0 = int64_t{k} * 8;
    // The clamp keeps a 16-byte window inside the line. In a 100-byte line from stops at 84, so a
    // tap on the last byte, 99, gets offset 15.
    const int64_t from =
        std::min(((base + byte0 / unitBytes * step) >> 15) * unitBytes, lineBytes - 16);
    BilinearBlock& block = blocks[k];
    block.from = static_cast<int32_t>(from);
    for (int32_t j = 0; j < 8; ++j) {
      const int64_t p = base + (byte0 + j) / unitBytes * step;
      const int64_t left = (p >> 15) * unitBytes + (byte0 + j) % unitBytes;
      block.order[2 * j] = static_cast<uint8_t>(left - from);
      block.order[2 * j + 1] = static_cast<uint8_t>(left + int64_t{delta} * unitBytes - from);
      block.u[j] = static_cast<uint16_t>(Positions::u(p));
    }
  }
  return whole;
}

// a and b point at byte origin of their lines, while block.from counts from the line's start,
// hence the subtraction.
void bilinearTablePortable(uint8_t* out, const uint8_t* a, const uint8_t* b,
                           const BilinearBlock* blocks, int32_t count, int32_t fy,
                           ptrdiff_t origin) {
  for (int32_t k = 0; k < count; ++k, out += 8) {
    const BilinearBlock& block = blocks[k];
    const uint8_t* ta = a + (block.from - origin);
    const uint8_t* tb = b + (block.from - origin);
    for (int32_t j = 0; j < 8; ++j) {
      const uint8_t l = block.order[2 * j], r = block.order[2 * j + 1];
      out[j] = blendRounded(exactBilinearWeights(fy, block.u[j]), ta[l], ta[r], tb[l], tb[r]);
    }
  }
}

// The static makes the choice once, on the first call; AVX2 is tested first because CPUs that have
// it also pass the SSSE3 test.
BilinearTableFn bilinearTableKernel() {
  static const BilinearTableFn kernel = cpuHasAvx2()    ? bilinearTableAvx2
                                        : cpuHasSsse3() ? bilinearTableSsse3
                                                        : bilinearTablePortable;
  return kernel;
}

namespace {

// Drops the fraction: four weights of 2^20 on 10, 10, 10 and 13 make 10.75, which gives 10 here
// and 11 from a rounded blend.
inline uint8_t blendTruncated(const Weights& w, uint32_t tl, uint32_t tr, uint32_t bl,
                              uint32_t br) {
  return static_cast<uint8_t>((w.tl * tl + w.tr * tr + w.bl * bl + w.br * br) >> 22);
}

inline uint32_t word565(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8);
}

}  // namespace

// Two-byte pixels are unpacked into 5, 6 and 5 bits, since blending whole bytes would mix fields.
// With weights that sum to 2^22 a rounded field cannot exceed its mask, so it never spills into
// its neighbour. In 4-byte pixels the last byte is not blended but taken from the top left tap.
void blendPackedPixel(uint8_t* out, const uint8_t* tl, const uint8_t* tr, const uint8_t* bl,
                      const uint8_t* br, const Weights& w, int32_t unitBytes) {
  if (unitBytes == 2) {
    const uint32_t a = word565(tl), b = word565(tr), c = word565(bl), e = word565(br);
    auto field = [&](int shift, uint32_t mask) {
      const uint32_t s = w.tl * ((a >> shift) & mask) + w.tr * ((b >> shift) & mask) +
                         w.bl * ((c >> shift) & mask) + w.br * ((e >> shift) & mask);
      return (s + (1u << 21)) >> 22;
    };
    const uint32_t v = (field(11, 31) << 11) | (field(5, 63) << 5) | field(0, 31);
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    return;
  }
  for (int32_t c = 0; c < 3; ++c) out[c] = blendTruncated(w, tl[c], tr[c], bl[c], br[c]);
  if (unitBytes == 4) out[3] = tl[3];
}

// Bit j of copyMask makes byte j of each block a copy of its top left tap. One mask fits all
// blocks only because 4-byte pixels fall at the same places in each eight bytes.
void bilinearPackedTablePortable(uint8_t* out, const uint8_t* a, const uint8_t* b,
                                 const BilinearBlock* blocks, int32_t count, int32_t fy,
                                 uint32_t copyMask) {
  for (int32_t k = 0; k < count; ++k, out += 8) {
    const BilinearBlock& block = blocks[k];
    const uint8_t* ta = a + block.from;
    const uint8_t* tb = b + block.from;
    for (int32_t j = 0; j < 8; ++j) {
      const uint8_t l = block.order[2 * j], r = block.order[2 * j + 1];
      out[j] = ((copyMask >> j) & 1) != 0
                   ? ta[l]
                   : blendTruncated(bilinearWeights(fy, block.u[j]), ta[l], ta[r], tb[l], tb[r]);
    }
  }
}

BilinearPackedTableFn bilinearPackedTableKernel() {
  static const BilinearPackedTableFn kernel = cpuHasAvx2()    ? bilinearPackedTableAvx2
                                              : cpuHasSsse3() ? bilinearPackedTableSsse3
                                                              : bilinearPackedTablePortable;
  return kernel;
}

// Here a block is eight whole pixels, 16 output bytes, and u has one entry per pixel. order holds
// the two bytes of the left pixel only; the right one is read 2 bytes further on.
int32_t buildRgb565BilinearTable(BilinearBlock* blocks, int64_t base, int32_t step, int32_t count,
                                 int64_t linePixels) {
  const int64_t lineBytes = linePixels * 2;
  if (step < 1 || step > 32768 || lineBytes < 18 || count < 1) return 0;
  const int32_t whole = std::min(count / 8, kBilinearTableBlocks);
  for (int32_t k = 0; k < whole; ++k) {
    const int64_t i0 = int64_t{k} * 8;
    // Eight pixels at a full-column step touch nine columns, hence 18 bytes. A left pixel that
    // still has a right neighbour in the line starts at most 14 past from, so the offsets stay
    // within 0 .. 15.
    const int64_t from = std::min(((base + i0 * step) >> 15) * 2, lineBytes - 18);
    BilinearBlock& block = blocks[k];
    block.from = static_cast<int32_t>(from);
    for (int32_t j = 0; j < 8; ++j) {
      const int64_t p = base + (i0 + j) * step;
      const int64_t left = (p >> 15) * 2 - from;
      block.order[2 * j] = static_cast<uint8_t>(left);
      block.order[2 * j + 1] = static_cast<uint8_t>(left + 1);
      block.u[j] = static_cast<uint16_t>(Positions::u(p));
    }
  }
  return whole;
}

void bilinearRgb565TablePortable(uint8_t* out, const uint8_t* a, const uint8_t* b,
                                 const BilinearBlock* blocks, int32_t count, int32_t fy) {
  for (int32_t k = 0; k < count; ++k, out += 16) {
    const BilinearBlock& block = blocks[k];
    for (int32_t j = 0; j < 8; ++j) {
      const ptrdiff_t l = ptrdiff_t{block.from} + block.order[2 * j];
      blendPackedPixel(out + 2 * j, a + l, a + l + 2, b + l, b + l + 2,
                       bilinearWeights(fy, block.u[j]), 2);
    }
  }
}

BilinearRgb565TableFn bilinearRgb565TableKernel() {
  static const BilinearRgb565TableFn kernel = cpuHasAvx2()    ? bilinearRgb565TableAvx2
                                              : cpuHasSsse3() ? bilinearRgb565TableSsse3
                                                              : bilinearRgb565TablePortable;
  return kernel;
}

// a and b start at column 0 of their lines, but out starts at value first, so out[0] belongs to
// position base + first x step.
void bilinearStretch(BilinearTableCache* cache, uint8_t* out, const uint8_t* a, const uint8_t* b,
                     int64_t base, int32_t step, int32_t first, int32_t count, int32_t unitBytes,
                     int32_t delta, int64_t lineUnits, int32_t fy) {
  if (count <= 0) return;
  const int64_t start = base + int64_t{first} * step;
  // Only first and count are compared, so a cache must be used with one base, step, unit size,
  // delta and line length; a change in any of these alone would keep the old blocks.
  if (cache->first != first || cache->count != count) {
    cache->blockCount =
        buildBilinearTable(cache->blocks, start, step, count, unitBytes, delta, lineUnits);
    cache->first = first;
    cache->count = count;
  }
  bilinearTableKernel()(out, a, b, cache->blocks, cache->blockCount, fy, 0);
  // The division rounds down to a whole unit: one block of 3-byte units ends at byte 8, so the
  // loop restarts at unit 2 and writes its bytes 6 and 7 again.
  for (int32_t i = 8 * cache->blockCount / unitBytes; i < count; ++i) {
    const int64_t p = start + int64_t{i} * step;
    const ptrdiff_t l = static_cast<ptrdiff_t>(p >> 15) * unitBytes;
    const ptrdiff_t r = l + ptrdiff_t{delta} * unitBytes;
    const Weights w = exactBilinearWeights(fy, Positions::u(p));
    for (int32_t c = 0; c < unitBytes; ++c) {
      out[ptrdiff_t{i} * unitBytes + c] = blendRounded(w, a[l + c], a[r + c], b[l + c], b[r + c]);
    }
  }
}

void bilinearPackedStretch(BilinearTableCache* cache, uint8_t* out, const uint8_t* a,
                           const uint8_t* b, int64_t base, int32_t step, int32_t first,
                           int32_t count, int32_t unitBytes, int64_t lineUnits, int32_t fy) {
  if (count <= 0) return;
  const int64_t start = base + int64_t{first} * step;
  // The two builders fill blocks differently, so a cache filled for 2-byte pixels must not be
  // passed in with another pixel size.
  if (cache->first != first || cache->count != count) {
    cache->blockCount =
        unitBytes == 2
            ? buildRgb565BilinearTable(cache->blocks, start, step, count, lineUnits)
            : buildBilinearTable(cache->blocks, start, step, count, unitBytes, 1, lineUnits);
    cache->first = first;
    cache->count = count;
  }
  int64_t done;  // output bytes the blocks give
  if (unitBytes == 2) {
    bilinearRgb565TableKernel()(out, a, b, cache->blocks, cache->blockCount, fy);
    done = int64_t{cache->blockCount} * 16;
  } else {
    // 0x88 sets bits 3 and 7, the fourth byte of both 4-byte pixels in a block, matching the copy
    // that blendPackedPixel makes in the loop below.
    bilinearPackedTableKernel()(out, a, b, cache->blocks, cache->blockCount, fy,
                                unitBytes == 4 ? 0x88u : 0u);
    done = int64_t{cache->blockCount} * 8;
  }
  // The rest: a pixel the blocks ended inside byte by byte, then whole
  // pixels.
  for (int64_t i = done / unitBytes; i < count; ++i) {
    const int64_t p = start + i * step;
    const ptrdiff_t l = static_cast<ptrdiff_t>(p >> 15) * unitBytes;
    const ptrdiff_t r = l + unitBytes;
    const Weights w = bilinearWeights(fy, Positions::u(p));
    uint8_t pixel[4];
    blendPackedPixel(pixel, a + l, a + r, b + l, b + r, w, unitBytes);
    for (int32_t c = 0; c < unitBytes; ++c) {
      const int64_t o = i * unitBytes + c;
      // Bytes the blocks already gave are kept: after one block of 3-byte pixels done is 8, so of
      // pixel 2 only byte 8 is stored.
      if (o >= done) out[o] = pixel[c];
    }
  }
}

}  // namespace qel::scale
