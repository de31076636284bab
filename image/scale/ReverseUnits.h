// Runs stored right to left (mirrored outputs): out unit j takes unit
// count - 1 - j of in, units of one byte (luma) or two (chroma pairs, both
// bytes kept in order).  The expanders compute a mirrored run left to right
// into a buffer with their upright kernels and store it through this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::scale {

void reverseUnitsPortable(uint8_t* out, const uint8_t* in, int32_t count, int32_t unitBytes);
// For CPUs with SSSE3 only.
void reverseUnitsSsse3(uint8_t* out, const uint8_t* in, int32_t count, int32_t unitBytes);
using ReverseUnitsFn = void (*)(uint8_t*, const uint8_t*, int32_t, int32_t);
// The form for this CPU, picked once: SSSE3 where the CPU has it, else the
// portable loop.
ReverseUnitsFn reverseUnitsKernel();

// Units lo..hi-1 of a run stored right to left from `first` (the address of
// unit lo; unit i lies at first - (i - lo) x unitBytes), computed by
// fill(buffer, from, to) left to right in pieces that fit a stack buffer.
template <class Fill>
inline void storeMirrored(uint8_t* first, int32_t lo, int32_t hi, int32_t unitBytes, Fill&& fill) {
  constexpr int32_t kBufferBytes = 8192;
  uint8_t buffer[kBufferBytes];
  const int32_t piece = kBufferBytes / unitBytes;
  const ReverseUnitsFn reverse = reverseUnitsKernel();
  for (int32_t from = lo; from < hi; from += piece) {
    const int32_t to = hi - from > piece ? from + piece : hi;
    fill(buffer, from, to);
    reverse(first - static_cast<ptrdiff_t>(to - 1 - lo) * unitBytes, buffer, to - from, unitBytes);
  }
}

}  // namespace qel::scale
