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

NearestTableFn nearestTableKernel() {
  static const NearestTableFn kernel = cpuHasSsse3() ? nearestTableSsse3 : nearestTablePortable;
  return kernel;
}

}  // namespace qel::scale
