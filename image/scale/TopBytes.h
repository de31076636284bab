// Stores the top byte (sum >> 24) of each area sum: the means of a reducer
// row.  Runs of 16 or more go through 128-bit vector operations (SSE2, which
// both ABIs have); the portable loop gives the same bytes.
#pragma once

#include <cstdint>

namespace qel::scale {

void storeTopBytesPortable(uint8_t* out, const uint32_t* sums, int32_t count);
void storeTopBytesSse2(uint8_t* out, const uint32_t* sums, int32_t count);

inline void storeTopBytes(uint8_t* out, const uint32_t* sums, int32_t count) {
  if (count >= 16) {
    storeTopBytesSse2(out, sums, count);
  } else {
    storeTopBytesPortable(out, sums, count);
  }
}

}  // namespace qel::scale
