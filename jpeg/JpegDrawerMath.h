// Fixed-point helpers of the drawer's geometry, shared by the drawer and by
// the codec API's decode-area ratio so that both follow one rule: saturating
// 64-bit products and sums of positions and Q15 ratios, Q15 ceilings, and
// the reduction shift a ratio asks of the decoder.
#pragma once

#include <cstdint>
#include <limits>

namespace qel {

// Products of positions and ratios can leave 64 bits only for absurd
// offsets; saturate instead of wrapping.
inline int64_t drawMulSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
}

inline int64_t drawAddSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Ceiling of a Q15 value, as a whole pixel position.
inline int64_t drawCeilQ15(int64_t v) {
  return drawAddSat(v, 32767) >> 15;
}

// Reduction shift (0 full size .. 3 eighth) the decoder draws at for an F32
// ratio: the largest reduction that still leaves the ratio at most 1.
inline int32_t drawReductionShift(int32_t ratio) {
  if (ratio <= 4096) return 3;
  if (ratio <= 8192) return 2;
  if (ratio <= 16384) return 1;
  return 0;
}

}  // namespace qel
