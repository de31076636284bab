/*
 * Scalar weighted column sums over a few rows, in whole, split, per-channel and RGB565 forms, plus
 * the functions that pick a vector form for the running CPU. Several vector forms call these loops
 * for the columns left after their last whole block, so both must give identical values or a run
 * would change partway along.
 */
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

void weightedRowsHalvesPortable(int16_t* low, int16_t* high, int32_t bytes,
                                const uint8_t* const* rows, const uint16_t* weights,
                                int32_t rowCount) {
  for (int32_t j = 0; j < bytes; ++j) {
    uint32_t sum = 0;
    for (int32_t r = 0; r < rowCount; ++r) sum += uint32_t{weights[r]} * rows[r][j];
    low[j] = static_cast<int16_t>(sum & 0x7fff);
    // With weights adding up to at most 4096 a sum is below 2^20, so the high half is at most 31
    // and neither half turns negative as int16_t. A sum of 100000 gives low 1696 and high 3.
    high[j] = static_cast<int16_t>(sum >> 15);
  }
}

void weightedRowsPairHalvesPortable(int16_t* lowA, int16_t* highA, int16_t* lowB, int16_t* highB,
                                    int32_t pairs, const uint8_t* const* rows,
                                    const uint16_t* weights, int32_t rowCount) {
  for (int32_t k = 0; k < pairs; ++k) {
    uint32_t a = 0, b = 0;
    for (int32_t r = 0; r < rowCount; ++r) {
      // Both bytes of a unit take the same row weight; 2 x pairs bytes are read per row, but each
      // output gets only pairs values.
      a += uint32_t{weights[r]} * rows[r][2 * k];
      b += uint32_t{weights[r]} * rows[r][2 * k + 1];
    }
    lowA[k] = static_cast<int16_t>(a & 0x7fff);
    highA[k] = static_cast<int16_t>(a >> 15);
    lowB[k] = static_cast<int16_t>(b & 0x7fff);
    highB[k] = static_cast<int16_t>(b >> 15);
  }
}

void rgb565WeightedRowsPortable(uint32_t* red, uint32_t* green, uint32_t* blue, int32_t units,
                                const uint8_t* const* rows, const uint16_t* weights,
                                int32_t rowCount) {
  for (int32_t j = 0; j < units; ++j) {
    uint32_t r = 0, g = 0, b = 0;
    for (int32_t k = 0; k < rowCount; ++k) {
      // Joining bytes keeps this independent of alignment and host byte order: 0x34, 0x12 give
      // 0x1234, so red 2, green 17, blue 20.
      const uint32_t v = rows[k][2 * j] | (uint32_t{rows[k][2 * j + 1]} << 8);
      r += (v >> 11) * weights[k];
      g += ((v >> 5) & 63) * weights[k];
      b += (v & 31) * weights[k];
    }
    red[j] = r;
    green[j] = g;
    blue[j] = b;
  }
}

bool cpuHasAvx2() {
#if defined(__i386__) || defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

WeightedRowsHalvesFn weightedRowsHalvesKernel() {
  // The static is initialised on the first call, thread-safely, so later calls skip the CPU test.
  static const WeightedRowsHalvesFn kernel =
      cpuHasAvx2() ? weightedRowsHalvesAvx2 : weightedRowsHalvesSse2;
  return kernel;
}

WeightedRowsPairHalvesFn weightedRowsPairHalvesKernel() {
  static const WeightedRowsPairHalvesFn kernel =
      cpuHasAvx2() ? weightedRowsPairHalvesAvx2 : weightedRowsPairHalvesSse2;
  return kernel;
}

WeightedRowsFn weightedRowsKernel() {
  static const WeightedRowsFn kernel = cpuHasAvx2() ? weightedRowsAvx2 : weightedRowsSse2;
  return kernel;
}

}  // namespace qel::scale
