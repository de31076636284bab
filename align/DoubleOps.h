// Short names for the engine's software Double routines, used by the models
// and solvers of this module.  Every operation is the runtime routine of the
// same meaning, applied exactly in the order written at the call site.
#pragma once

#include <cstdint>

#include "runtime/Double.h"

namespace qel::dbl {

constexpr Double kSignBit = 0x8000000000000000ull;
constexpr Double kExponentMask = 0x7FF0000000000000ull;

inline Double D(int32_t v) {
  return qel_kst_tak_Int32ToDouble(v);
}
inline Double L(int64_t v) {
  return qel_kst_tak_Int64ToDouble(v);
}
inline int32_t T(Double x) {
  return qel_kst_tak_DoubleToInt32(x);
}
inline Double add(Double a, Double b) {
  return qel_kst_tak_Double_add(a, b);
}
inline Double sub(Double a, Double b) {
  return qel_kst_tak_Double_sub(a, b);
}
inline Double mul(Double a, Double b) {
  return qel_kst_tak_Double_mul(a, b);
}
inline Double div(Double a, Double b) {
  return qel_kst_tak_Double_div(a, b);
}
inline bool less(Double a, Double b) {
  return qel_kst_tak_Double_isLessThan(a, b) != 0;
}
// Negation flips the sign bit of the pattern.
constexpr Double neg(Double x) {
  return x ^ kSignBit;
}
// +0 or -0.
constexpr bool isZero(Double x) {
  return (x & ~kSignBit) == 0;
}
// Not an infinity, a NaN or the overflow pattern.
constexpr bool isFinite(Double x) {
  return (x & kExponentMask) != kExponentMask;
}

}  // namespace qel::dbl
