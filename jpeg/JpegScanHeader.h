// The header of one scan as the start-of-scan segment gives it: the scan's
// components with their Huffman table indices, the spectral band Ss..Se and
// the successive-approximation bits Ah, Al.  Places beyond Ns hold 0.  The
// scan record of the decoder starts with it, and the entropy decoders read
// their band and point transform from it.
#pragma once

#include <cstdint>

extern "C" {

typedef struct qel_JpegScanHeader {
  int32_t Ns;  // components in the scan, 1 to 3
  int32_t componentIds[3];
  int32_t dcTableIndices[3];
  int32_t acTableIndices[3];
  int32_t Ss;  // first zigzag position of the band
  int32_t Se;  // last zigzag position of the band
  int32_t Ah;  // point transform of the previous pass over the band (0 on the first)
  int32_t Al;  // point transform of this pass
} qel_JpegScanHeader;

}  // extern "C"

static_assert(sizeof(qel_JpegScanHeader) == 14 * sizeof(int32_t), "fourteen values");
