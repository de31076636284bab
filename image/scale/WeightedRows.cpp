#include "image/scale/WeightedRows.h"

namespace qel::scale {

void weightedRowsPortable(uint32_t* out, int32_t bytes, const uint8_t* const* rows,
                          const uint16_t* weights, int32_t rowCount) {
  for (int32_t j = 0; j < bytes; ++j) {
    uint32_t sum = 0;
    for (int32_t r = 0; r < rowCount; ++r) sum += uint32_t{weights[r]} * rows[r][j];
    out[j] = sum;
  }
}

bool cpuHasAvx2() {
#if defined(__i386__) || defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

WeightedRowsFn weightedRowsKernel() {
  static const WeightedRowsFn kernel = cpuHasAvx2() ? weightedRowsAvx2 : weightedRowsSse2;
  return kernel;
}

}  // namespace qel::scale
