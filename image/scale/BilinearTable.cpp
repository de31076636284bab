#include "image/scale/BilinearTable.h"

#include <algorithm>
#include <cstddef>

#include "image/scale/BoxSum.h"
#include "image/scale/SampleWalk.h"

namespace qel::scale {

int32_t buildBilinearTable(BilinearBlock* blocks, int64_t base, int32_t step, int32_t count,
                           int32_t unitBytes, int32_t delta, int64_t lineUnits) {
  const int64_t lineBytes = lineUnits * unitBytes;
  if (step < 1 || step > 32768 || lineBytes < 16 || count < 1) return 0;
  const int32_t perBlock = 8 / unitBytes;
  const int32_t whole = std::min(count / perBlock, kBilinearTableBlocks);
  for (int32_t k = 0; k < whole; ++k) {
    const int64_t i0 = int64_t{k} * perBlock;
    const int64_t from = std::min(((base + i0 * step) >> 15) * unitBytes, lineBytes - 16);
    BilinearBlock& block = blocks[k];
    block.from = static_cast<int32_t>(from);
    for (int32_t j = 0; j < 8; ++j) {
      const int64_t p = base + (i0 + j / unitBytes) * step;
      const int64_t left = (p >> 15) * unitBytes + j % unitBytes;
      block.order[2 * j] = static_cast<uint8_t>(left - from);
      block.order[2 * j + 1] = static_cast<uint8_t>(left + int64_t{delta} * unitBytes - from);
      block.u[j] = static_cast<uint16_t>(Positions::u(p));
    }
  }
  return whole;
}

void bilinearTablePortable(uint8_t* out, const uint8_t* a, const uint8_t* b,
                           const BilinearBlock* blocks, int32_t count, int32_t fy) {
  for (int32_t k = 0; k < count; ++k, out += 8) {
    const BilinearBlock& block = blocks[k];
    const uint8_t* ta = a + block.from;
    const uint8_t* tb = b + block.from;
    for (int32_t j = 0; j < 8; ++j) {
      const uint8_t l = block.order[2 * j], r = block.order[2 * j + 1];
      out[j] = blendRounded(exactBilinearWeights(fy, block.u[j]), ta[l], ta[r], tb[l], tb[r]);
    }
  }
}

BilinearTableFn bilinearTableKernel() {
  static const BilinearTableFn kernel = cpuHasSsse3() ? bilinearTableSsse3 : bilinearTablePortable;
  return kernel;
}

void bilinearStretch(BilinearTableCache* cache, uint8_t* out, const uint8_t* a, const uint8_t* b,
                     int64_t base, int32_t step, int32_t first, int32_t count, int32_t unitBytes,
                     int32_t delta, int64_t lineUnits, int32_t fy) {
  if (count <= 0) return;
  const int64_t start = base + int64_t{first} * step;
  if (cache->first != first || cache->count != count) {
    cache->blockCount =
        buildBilinearTable(cache->blocks, start, step, count, unitBytes, delta, lineUnits);
    cache->first = first;
    cache->count = count;
  }
  bilinearTableKernel()(out, a, b, cache->blocks, cache->blockCount, fy);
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

}  // namespace qel::scale
