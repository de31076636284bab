// Fixed-point number forms shared by the engine's modules.
#pragma once

#include <cstdint>
#include <limits>

namespace qel {

// Signed 32-bit fixed point with 15 fraction bits: 32768 is 1.0.
using F32 = int32_t;

constexpr F32 kF32One = 1 << 15;

// Clamps a wide value into int32: exact for every value that fits.  Fixed-
// point products are formed in 64 bits and stored through this.
constexpr int32_t clampToInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace qel
