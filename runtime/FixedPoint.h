// Fixed-point number forms shared by the engine's modules.
#pragma once

#include <cstdint>

namespace qel {

// Signed 32-bit fixed point with 15 fraction bits: 32768 is 1.0.
using F32 = int32_t;

constexpr F32 kF32One = 1 << 15;

}  // namespace qel
