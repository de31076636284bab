/*
 * Portable conversions between a coefficient block and its 64-bit non-zero mask, plus the choice
 * between them and the SSE2 pair.
 */
#include "jpeg/JpegScanDecHistory.h"

#include "runtime/KernelChoice.h"

uint64_t qel::jpegNonZeroMaskPortable(const int16_t* block) {
  uint64_t mask = 0;
  // Widening to 64 bits before the shift lets k reach 63.
  for (int32_t k = 0; k < 64; ++k) mask |= uint64_t{block[k] != 0} << k;
  return mask;
}

void qel::jpegExpandMaskPortable(uint64_t mask, int16_t* block) {
  for (int32_t k = 0; k < 64; ++k) block[k] = static_cast<int16_t>((mask >> k) & 1);
}

qel::JpegScanHistoryKernels qel::jpegScanHistoryKernels() {
  if (referenceKernelsForced()) return {jpegNonZeroMaskPortable, jpegExpandMaskPortable};
  return {jpegNonZeroMaskSse2, jpegExpandMaskSse2};
}
