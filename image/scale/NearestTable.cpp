#include "image/scale/NearestTable.h"

#include <algorithm>
#include <cstddef>

#include "image/scale/BoxSum.h"

namespace qel::scale {

int32_t buildNearestTable(NearestBlock* blocks, int64_t base, int32_t step, int32_t count,
                          int32_t unitBytes, int64_t lineUnits) {
  const int64_t lineBytes = lineUnits * unitBytes;
  if (step < 1 || step > 32768 || lineBytes < 16 || count < 1) return 0;
  const int32_t perBlock = 16 / unitBytes;
  const int32_t whole = std::min(count / perBlock, kNearestTableBlocks);
  for (int32_t b = 0; b < whole; ++b) {
    const int64_t i0 = int64_t{b} * perBlock;
    const int64_t firstByte = ((base + i0 * step) >> 15) * unitBytes;
    const int64_t from = std::min(firstByte, lineBytes - 16);
    NearestBlock& block = blocks[b];
    block.from = static_cast<int32_t>(from);
    for (int32_t j = 0; j < 16; ++j) {
      const int64_t unit = (base + (i0 + j / unitBytes) * step) >> 15;
      block.order[j] = static_cast<uint8_t>(unit * unitBytes + j % unitBytes - from);
    }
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
  if (cache->first != first || cache->count != count) {
    cache->blockCount = buildNearestTable(cache->blocks, start, step, count, unitBytes, lineUnits);
    cache->first = first;
    cache->count = count;
  }
  nearestTableKernel()(out, line, cache->blocks, cache->blockCount);
  for (int32_t i = 16 * cache->blockCount / unitBytes; i < count; ++i) {
    const uint8_t* from = line + ((start + int64_t{i} * step) >> 15) * unitBytes;
    for (int32_t b = 0; b < unitBytes; ++b) out[ptrdiff_t{i} * unitBytes + b] = from[b];
  }
}

NearestTableFn nearestTableKernel() {
  static const NearestTableFn kernel = cpuHasSsse3() ? nearestTableSsse3 : nearestTablePortable;
  return kernel;
}

}  // namespace qel::scale
