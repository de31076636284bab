/*
 * Enlarges a row by nearest sampling through precomputed byte shuffles. nearestStretch builds the
 * table when its cache holds another stretch, runs the kernel over the whole blocks and copies the
 * remaining units one by one. The builder may stop early or answer 0; the unit loop then takes
 * over from that point.
 */
#include "image/scale/NearestTable.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "image/scale/BoxSum.h"

namespace qel::scale {

int32_t buildNearestTable(NearestBlock* blocks, int64_t base, int32_t step, int32_t count,
                          int32_t unitBytes, int64_t lineUnits) {
  const int64_t lineBytes = lineUnits * unitBytes;
  if (step < 1 || step > 32768 || lineBytes < 16 || count < 1 || unitBytes < 1) return 0;
  const int32_t whole =
      static_cast<int32_t>(std::min<int64_t>(int64_t{count} * unitBytes / 16, kNearestTableBlocks));
  // The line byte of output byte o: byte o % unitBytes of value o / unitBytes.
  auto byteOf = [&](int64_t o) {
    // With two-byte units, base 0 and step 16384, output byte 5 is byte 1 of value 2, which takes
    // unit 1, so line byte 3.
    return ((base + (o / unitBytes) * step) >> 15) * unitBytes + o % unitBytes;
  };
  for (int32_t b = 0; b < whole; ++b) {
    const int64_t o0 = int64_t{b} * 16;
    int64_t bytes[16];
    int64_t lo = byteOf(o0), hi = lo;
    // Line bytes step back inside a block where a unit repeats (0, 1, 0, 1), so both ends are
    // searched for.
    for (int32_t j = 0; j < 16; ++j) {
      bytes[j] = byteOf(o0 + j);
      lo = std::min(lo, bytes[j]);
      hi = std::max(hi, bytes[j]);
    }
    // Moved back near the line's end so that a sixteen-byte load stays inside it: with 20 line
    // bytes and lo 10, from is 4 and the smallest order is 6.
    const int64_t from = std::min(lo, lineBytes - 16);
    // A block whose bytes do not fit sixteen ends the table.
    if (hi - from > 15) return b;
    NearestBlock& block = blocks[b];
    block.from = static_cast<int32_t>(from);
    for (int32_t j = 0; j < 16; ++j) block.order[j] = static_cast<uint8_t>(bytes[j] - from);
  }
  return whole;
}

void nearestTablePortable(uint8_t* out, const uint8_t* line, const NearestBlock* blocks,
                          int32_t count) {
  for (int32_t b = 0; b < count; ++b, out += 16) {
    const uint8_t* from = line + blocks[b].from;
    for (int32_t j = 0; j < 16; ++j) out[j] = from[blocks[b].order[j]];
  }
}

void nearestStretch(NearestTableCache* cache, uint8_t* out, const uint8_t* line, int64_t base,
                    int32_t step, int32_t first, int32_t count, int32_t unitBytes,
                    int64_t lineUnits) {
  if (count <= 0) return;
  const int64_t start = base + int64_t{first} * step;
  // Only first and count are compared, so one cache serves a single base, step, unit size and line
  // length.
  if (cache->first != first || cache->count != count) {
    cache->blockCount = buildNearestTable(cache->blocks, start, step, count, unitBytes, lineUnits);
    cache->first = first;
    cache->count = count;
  }
  nearestTableKernel()(out, line, cache->blocks, cache->blockCount);
  // What the table leaves, one unit at a time (unit sizes as constants).
  auto rest = [&](auto bytes) {
    constexpr int32_t kBytes = decltype(bytes)::value;
    // Rounds down to the unit the last block may have cut: after one block of three-byte units,
    // value 5 (bytes 15 to 17) is written again whole.
    int64_t p = start + int64_t{16 * cache->blockCount / kBytes} * step;
    for (int32_t i = 16 * cache->blockCount / kBytes; i < count; ++i, p += step) {
      std::memcpy(out + ptrdiff_t{i} * kBytes, line + (p >> 15) * kBytes, kBytes);
    }
  };
  switch (unitBytes) {
    case 1:
      rest(std::integral_constant<int32_t, 1>{});
      break;
    case 2:
      rest(std::integral_constant<int32_t, 2>{});
      break;
    case 3:
      rest(std::integral_constant<int32_t, 3>{});
      break;
    default:
      rest(std::integral_constant<int32_t, 4>{});
      break;
  }
}

NearestTableFn nearestTableKernel() {
  static const NearestTableFn kernel = cpuHasSsse3() ? nearestTableSsse3 : nearestTablePortable;
  return kernel;
}

}  // namespace qel::scale
