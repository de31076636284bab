// Non-zero history of a coefficient block as one 64-bit mask (bit k for
// storage index k), and a block rebuilt from such a mask (1 where the bit is
// set, 0 elsewhere).  The row carry of lone components with two block rows
// per MCU keeps one mask per block of the upper block row between scans:
// a refinement scan's bit consumption depends only on which coefficients
// are already non-zero.  A portable form and an SSE2 twin, bit-exact with
// each other, picked by jpegScanHistoryKernels.
#pragma once

#include <cstdint>

namespace qel {

typedef uint64_t (*JpegNonZeroMaskFunc)(const int16_t* block);
typedef void (*JpegExpandMaskFunc)(uint64_t mask, int16_t* block);

struct JpegScanHistoryKernels {
  JpegNonZeroMaskFunc nonZeroMask;
  JpegExpandMaskFunc expandMask;
};

uint64_t jpegNonZeroMaskPortable(const int16_t* block);
void jpegExpandMaskPortable(uint64_t mask, int16_t* block);
uint64_t jpegNonZeroMaskSse2(const int16_t* block);
void jpegExpandMaskSse2(uint64_t mask, int16_t* block);

// The SSE2 forms (every target has SSE2), the portable ones while the
// reference kernels are forced.
JpegScanHistoryKernels jpegScanHistoryKernels();

}  // namespace qel
