// Software double precision for the engine.  A Double is the bit pattern of an
// IEEE 754 double held in a 64-bit integer; every routine here works with
// integer operations only, so the results are the same bits on every ABI and
// every processor.
//
// The arithmetic is the engine's own, not IEEE rounding:
// - a pattern with exponent field 0 and a non-zero fraction is a normal number
//   (1 + F / 2^52) x 2^-1023; there are no subnormals, and underflow gives +0;
// - the overflow pattern (exponent field 2047, fraction 1, a NaN) stands for
//   every overflow and for NaN operands;
// - mul and div round their operands' significands to 32 bits (halves up);
//   mul rounds the product half up, div truncates the quotient to 32 or 33
//   significant bits, add and sub truncate.
//
// The solvers and motion models depend on these exact bits, so none of the
// routines may be replaced by the processor's floating point.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/FixedPoint.h"

namespace qel {

using Double = uint64_t;

constexpr Double kDoubleOne = 0x3FF0000000000000ull;
constexpr Double kDoublePi = 0x400921FB54442D18ull;
constexpr Double kDoubleE = 0x4005BF0A8B145769ull;

}  // namespace qel

// Integer to Double: exact for 32-bit values; 64-bit magnitudes above 2^53 are
// truncated toward zero.
QEL_API qel::Double qel_kst_tak_Int32ToDouble(int32_t v);
QEL_API qel::Double qel_kst_tak_Uint32ToDouble(uint32_t v);
QEL_API qel::Double qel_kst_tak_Int64ToDouble(int64_t v);
QEL_API qel::Double qel_kst_tak_Uint64ToDouble(uint64_t v);
// Exactly q / 32768.
QEL_API qel::Double qel_kst_tak_F32ToDouble(qel::F32 q);

// Double to integer, truncating toward zero.  Magnitudes that do not fit wrap:
// the result is the low bits of the significand shifted into place (a shift
// of more than 63 counts as 63).  The 32-bit forms give the low 32 bits of the
// 64-bit forms for every pattern; callers keep |x| below 2^53 (2^38 for F32).
QEL_API int32_t qel_kst_tak_DoubleToInt32(qel::Double x);
QEL_API uint32_t qel_kst_tak_DoubleToUint32(qel::Double x);
QEL_API int64_t qel_kst_tak_DoubleToInt64(qel::Double x);
QEL_API uint64_t qel_kst_tak_DoubleToUint64(qel::Double x);
// Low 32 bits of x x 32768 truncated toward zero.
QEL_API qel::F32 qel_kst_tak_DoubleToF32(qel::Double x);

QEL_API qel::Double qel_kst_tak_Double_add(qel::Double a, qel::Double b);
QEL_API qel::Double qel_kst_tak_Double_sub(qel::Double a, qel::Double b);
QEL_API qel::Double qel_kst_tak_Double_mul(qel::Double a, qel::Double b);
QEL_API qel::Double qel_kst_tak_Double_div(qel::Double a, qel::Double b);
// x x 2^n by changing the exponent field only.
QEL_API qel::Double qel_kst_tak_Double_mul2(qel::Double x, int32_t n);
// 1 when a < b comparing sign, exponent and fraction fields (-0 < +0), else 0.
QEL_API int32_t qel_kst_tak_Double_isLessThan(qel::Double a, qel::Double b);

// Newton iteration; any negative pattern (-0 too) gives -infinity.
QEL_API qel::Double qel_kst_tak_Double_sqrt(qel::Double x);
QEL_API qel::Double qel_kst_tak_Double_sin(qel::Double x);
QEL_API qel::Double qel_kst_tak_Double_cos(qel::Double x);
QEL_API qel::Double qel_kst_tak_Double_exp(qel::Double x);
// Newton steps on exp, so finite only for about e^-708 .. e^709: below that
// the result is -infinity, above it the overflow pattern.  For +infinity the
// result is +infinity, for +0 and -0 it is -infinity, and for NaNs and
// negative arguments (-infinity too) the overflow pattern of sign 0.
QEL_API qel::Double qel_kst_tak_Double_log(qel::Double x);
// exp(y x log(x)); +0 and -0 give +0 for every y, NaNs and negative x (with
// -infinity) give the overflow pattern of sign 0.
QEL_API qel::Double qel_kst_tak_Double_pow(qel::Double x, qel::Double y);
