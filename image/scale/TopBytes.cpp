/*
 * Narrows short rows and the SSE2 loop's leftovers.
 */
#include "image/scale/TopBytes.h"

namespace qel::scale {

void storeTopBytesPortable(uint8_t* out, const uint32_t* sums, int32_t count) {
  // Truncates, never rounds: 0x01FFFFFF gives 1.
  for (int32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(sums[i] >> 24);
}

}  // namespace qel::scale
