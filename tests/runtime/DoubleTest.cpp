// Software double: worked examples bit for bit, conversions and comparison
// against the processor's double where that is exact, the elementary
// functions' edge cases, their return on every special input, and their
// accuracy as a check on how they are composed.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "runtime/Double.h"
#include "tests/runtime/DoubleTestSupport.h"

namespace {

using doubletest::hex;
using doubletest::SplitMix;
using qel::Double;

// Only reinterprets the 64 bits; no conversion of value takes place. A Double is handled here as
// an unsigned integer, so == on two of them compares patterns: +0 and -0 differ, and a NaN pattern
// equals itself.
Double bitsOf(double v) {
  return std::bit_cast<uint64_t>(v);
}
double valueOf(Double x) {
  return std::bit_cast<double>(x);
}
// Nothing is masked: e must be at most 2047 and fraction below 2^52, or the excess bits run into
// the neighbouring field. For example pattern(0, 1023, 0) is 1.0 and pattern(1, 1, 1ull << 51) is
// -1.5 x 2^-1022.
Double pattern(uint32_t sign, uint32_t e, uint64_t fraction) {
  return (uint64_t{sign} << 63) | (uint64_t{e} << 52) | fraction;
}

constexpr Double kPlusZero = 0;
constexpr Double kMinusZero = 1ull << 63;
const Double kPlusInfinity = pattern(0, 2047, 0);
const Double kMinusInfinity = pattern(1, 2047, 0);
// Exponent field 2047 with fraction 1 is a NaN to the processor, but here it is the result
// expected when a finite calculation grows too large. Expected results are therefore kept as
// patterns and compared as such, since a comparison of doubles would be false even for a match.
const Double kPlusOverflow = pattern(0, 2047, 1);
const Double kMinusOverflow = pattern(1, 2047, 1);
const Double kLargest = pattern(0, 2046, (1ull << 52) - 1);

// Compares the printed patterns, so a failure shows both in hexadecimal and the two zeros count as
// different. As a macro it reports the line of the call and lets the caller stream more text after
// it.
#define EXPECT_BITS(got, want) EXPECT_EQ(hex(got), hex(want))

// --- Worked examples ---------------------------------------------------------

struct BinaryCase {
  const char* what;
  Double (*op)(Double, Double);
  Double a, b, want;
};

TEST(DoubleArithmetic, WorkedExamples) {
  // Builds 1/3 cut to 32 significant bits: floor(2^33 / 3) = 2863311530 lies between 2^31 and
  // 2^32, and scaling by 2^-33 puts it back just below 1/3.
  const double third = std::ldexp(std::floor(std::ldexp(1.0, 33) / 3.0), -33);
  // Several rows differ on purpose from the processor's round-to-even. 1 + (1 + 2^-52) lies
  // halfway between 2 and 2 + 2^-51 and goes up, where the processor gives 2; 1 - 2^-60 goes down
  // to 1 - 2^-53, where the processor gives 1. Zero times infinity and 0 / 0 yield +infinity
  // instead of a NaN.
  const BinaryCase cases[] = {
      {"operands round to 32 bits", qel_kst_tak_Double_mul, bitsOf(1 + 0x1p-52),
       bitsOf(1 + 0x1p-52), bitsOf(1.0)},
      {"3 x 2.5", qel_kst_tak_Double_mul, bitsOf(3.0), bitsOf(2.5), bitsOf(7.5)},
      {"-3 x 2.5", qel_kst_tak_Double_mul, bitsOf(-3.0), bitsOf(2.5), bitsOf(-7.5)},
      {"6 / 3", qel_kst_tak_Double_div, bitsOf(6.0), bitsOf(3.0), bitsOf(2.0)},
      {"1/3 truncated to 32 bits", qel_kst_tak_Double_div, bitsOf(1.0), bitsOf(3.0), bitsOf(third)},
      {"add drops 2^-53", qel_kst_tak_Double_add, bitsOf(1.0), bitsOf(0x1p-53), bitsOf(1.0)},
      {"carry rounds up", qel_kst_tak_Double_add, bitsOf(1.0), bitsOf(1 + 0x1p-52),
       bitsOf(2 + 0x1p-51)},
      {"sub truncates", qel_kst_tak_Double_sub, bitsOf(1.0), bitsOf(0x1p-60), bitsOf(1 - 0x1p-53)},
      {"inf x 0", qel_kst_tak_Double_mul, kPlusInfinity, kPlusZero, kPlusInfinity},
      {"0 x inf", qel_kst_tak_Double_mul, kPlusZero, kPlusInfinity, kPlusInfinity},
      {"-2 x 0", qel_kst_tak_Double_mul, bitsOf(-2.0), kPlusZero, kPlusZero},
      {"0 / 0", qel_kst_tak_Double_div, kPlusZero, kPlusZero, kPlusInfinity},
      {"1 / inf", qel_kst_tak_Double_div, bitsOf(1.0), kPlusInfinity, kPlusInfinity},
      {"1 - inf", qel_kst_tak_Double_sub, bitsOf(1.0), kPlusInfinity, kPlusInfinity},
      {"inf + -inf", qel_kst_tak_Double_add, kPlusInfinity, kMinusInfinity, kPlusInfinity},
      {"product overflows", qel_kst_tak_Double_mul, bitsOf(0x1p1000), bitsOf(0x1p1000),
       kPlusOverflow},
      {"sum overflows", qel_kst_tak_Double_add, kLargest, bitsOf(0x1.8p1023), kPlusOverflow},
      {"product underflows", qel_kst_tak_Double_mul, bitsOf(0x1p-600), bitsOf(0x1p-600), kPlusZero},
      {"negative product underflows to +0", qel_kst_tak_Double_mul, bitsOf(-0x1p-600),
       bitsOf(0x1p-600), kPlusZero},
      // Operands 2^31 + 16 and 2^32 - 32 after rounding: their product 2^63 - 512
      // rounds up to 2^53 significand bits and carries into the exponent.
      {"rounding carry of a product", qel_kst_tak_Double_mul, bitsOf(1 + 0x1p-27),
       bitsOf(2 - 0x1p-26), bitsOf(2.0)},
      {"rounding carry of a negative product", qel_kst_tak_Double_mul, bitsOf(-1 - 0x1p-27),
       bitsOf(2 - 0x1p-26), bitsOf(-2.0)},
  };
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_BITS(c.op(c.a, c.b), c.want);
  }
  // The quotient's last 21 fraction bits are always 0.
  EXPECT_EQ(qel_kst_tak_Double_div(bitsOf(1.0), bitsOf(3.0)) & ((1u << 21) - 1), 0u);
}

// Multiplying by 2^n amounts to adding n to the exponent field, with the sum checked at both ends.
// For -1.5 the field is 1023: n = -1022 leaves field 1 and keeps sign and fraction, while n =
// -1023 reaches 0 and gives +0, losing the sign. Infinity gets no special treatment downwards:
// 2047 - 1 = 2046 turns it into a finite pattern.
TEST(DoubleArithmetic, Mul2ChangesOnlyTheExponent) {
  struct Case {
    Double x;
    // The extreme values matter because 1023 plus a number near 2^31 - 1 no longer fits in 32
    // signed bits; even the row with 100 less than the maximum passes that limit.
    int32_t n;
    Double want;
  } const cases[] = {
      {kPlusZero, 1, pattern(0, 1, 0)},  // zero becomes the pattern with exponent field 1
      {bitsOf(1.0), 1023, bitsOf(0x1p1023)},
      {bitsOf(1.0), 1024, kPlusOverflow},
      {bitsOf(-1.0), 1024, kMinusOverflow},
      {bitsOf(-1.5), -1022, pattern(1, 1, 1ull << 51)},
      {bitsOf(-1.5), -1023, kPlusZero},
      {bitsOf(3.0), -1, bitsOf(1.5)},
      {kMinusInfinity, -1, pattern(1, 2046, 0)},
      // A huge n overflows rather than wrapping the exponent sum round.
      {bitsOf(1.5), std::numeric_limits<int32_t>::max(), kPlusOverflow},
      {bitsOf(-1.5), std::numeric_limits<int32_t>::max() - 100, kMinusOverflow},
      {bitsOf(1.5), std::numeric_limits<int32_t>::min(), kPlusZero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.x) + " n=" + std::to_string(c.n));
    EXPECT_BITS(qel_kst_tak_Double_mul2(c.x, c.n), c.want);
  }
}

// --- Comparison --------------------------------------------------------------

TEST(DoubleComparison, FieldOrderWithNegativeZeroBelowPositiveZero) {
  // The order is total over patterns, unlike the processor's: -0 is less than +0, and the overflow
  // patterns lie just outside the infinities on either side because their fraction is 1 instead of
  // 0.
  EXPECT_EQ(qel_kst_tak_Double_isLessThan(kMinusZero, kPlusZero), 1);
  EXPECT_EQ(qel_kst_tak_Double_isLessThan(kPlusZero, kMinusZero), 0);
  EXPECT_EQ(qel_kst_tak_Double_isLessThan(kPlusZero, kPlusZero), 0);
  EXPECT_EQ(qel_kst_tak_Double_isLessThan(kPlusInfinity, kPlusOverflow), 1);
  EXPECT_EQ(qel_kst_tak_Double_isLessThan(kMinusOverflow, kMinusInfinity), 1);
  EXPECT_EQ(qel_kst_tak_Double_isLessThan(kMinusOverflow, kPlusZero), 1);
  EXPECT_EQ(qel_kst_tak_Double_isLessThan(kMinusZero, pattern(0, 0, 1)), 1);
}

TEST(DoubleComparison, AgreesWithHardwareOnOrderedValues) {
  SplitMix rng{7};
  for (int i = 0; i < 100000; ++i) {
    Double a = rng.next();
    // Two independent patterns nearly always differ in sign or exponent, which settles the
    // comparison early. Taking b within two steps of a makes equal values and differences in the
    // last fraction bits common; flipping the sign bit below then adds pairs of opposite sign.
    Double b = rng.below(2) ? rng.next() : a + rng.below(5) - 2;
    if (rng.below(4) == 0) b ^= 1ull << 63;
    // Leaves out the inputs on which the two orders disagree by design: NaNs, for which the
    // processor's < is false, and zeros, which it holds equal whatever their sign. The shift drops
    // the sign bit, so both zeros are caught.
    const auto ordered = [](Double x) { return !std::isnan(valueOf(x)) && (x << 1) != 0; };
    if (!ordered(a) || !ordered(b)) continue;
    ASSERT_EQ(qel_kst_tak_Double_isLessThan(a, b), valueOf(a) < valueOf(b) ? 1 : 0)
        << hex(a) << " " << hex(b);
  }
}

// --- Conversions ---------------------------------------------------------------

TEST(DoubleConversion, WorkedExamples) {
  // 2^53 + 1 needs 54 significant bits, one more than a double holds. The lowest bit is dropped
  // from the magnitude, so the negative value moves towards zero as well, to -2^53 and not to
  // -2^53 - 2.
  const int64_t big = (int64_t{1} << 53) + 1;
  EXPECT_BITS(qel_kst_tak_Int64ToDouble(big), bitsOf(0x1p53));
  EXPECT_BITS(qel_kst_tak_Int64ToDouble(-big), bitsOf(-0x1p53));
  EXPECT_EQ(qel_kst_tak_DoubleToInt32(bitsOf(-2.7)), -2);
  // The integer part, -3000000000, does not fit in 32 bits. What remains is its low half, 2^32 -
  // 3000000000 = 1294967296, a positive number; the expected value is computed unsigned so that it
  // wraps by definition.
  EXPECT_EQ(qel_kst_tak_DoubleToInt32(bitsOf(-3e9)),
            static_cast<int32_t>(0u - static_cast<uint32_t>(3000000000u)));
  // F32 is a signed 32-bit number with 15 fraction bits: -1.5 x 32768 = -49152. Truncation is
  // towards zero, so -0.00001 x 32768, about -0.33, becomes 0 and not -1.
  EXPECT_EQ(qel_kst_tak_DoubleToF32(bitsOf(-1.5)), -49152);
  EXPECT_EQ(qel_kst_tak_DoubleToF32(bitsOf(-0.00001)), 0);
  EXPECT_BITS(qel_kst_tak_F32ToDouble(-16384), bitsOf(-0.5));
  EXPECT_BITS(qel_kst_tak_F32ToDouble(0), kPlusZero);
  EXPECT_BITS(qel_kst_tak_Int32ToDouble(0), kPlusZero);
  EXPECT_BITS(qel_kst_tak_Int64ToDouble(std::numeric_limits<int64_t>::min()), bitsOf(-0x1p63));
  // All 64 bits set is cut to its top 53 bits, 2^64 - 2^11. Rounding to nearest, as the processor
  // does, would give 2^64.
  EXPECT_BITS(qel_kst_tak_Uint64ToDouble(~uint64_t{0}), bitsOf(0x1.fffffffffffffp63));
  EXPECT_EQ(qel_kst_tak_DoubleToInt64(kMinusZero), 0);
  // The unsigned conversions ignore the sign and return the truncated magnitude, so -7.9 gives 7,
  // neither 0 nor a wrapped negative.
  EXPECT_EQ(qel_kst_tak_DoubleToUint32(bitsOf(-7.9)), 7u);
  EXPECT_EQ(qel_kst_tak_DoubleToUint64(bitsOf(-7.9)), 7u);
}

// Beyond the 64-bit range the significand is shifted at most 63 places and
// the 32-bit forms keep the low 32 bits of the 64-bit result.
TEST(DoubleConversion, OutOfRangeValuesWrap) {
  const Double justAbove53 = bitsOf(0x1p53 + 2);  // significand 2^52 + 1, one place up
  EXPECT_EQ(qel_kst_tak_DoubleToInt32(justAbove53), 2);
  EXPECT_EQ(qel_kst_tak_DoubleToInt32(justAbove53 | (1ull << 63)), -2);
  EXPECT_EQ(qel_kst_tak_DoubleToUint32(justAbove53), 2u);
  // The significand 2^52 + 1 moves up 12 places to 2^64 + 2^12; the top bit leaves the 64-bit word
  // and 4096 stays.
  EXPECT_EQ(qel_kst_tak_DoubleToUint64(bitsOf(0x1p64 + 0x1p12)), 4096u);
  // With the shift held at 63, only the lowest significand bit can remain, as bit 63. An odd
  // significand thus gives 2^63, whose low 32 bits are 0, and an even one such as infinity's gives
  // 0. The overflow pattern has fraction 1 and so behaves like the odd case.
  const Double huge = bitsOf(0x1.0000000000001p200);  // odd significand, shift capped at 63
  EXPECT_EQ(qel_kst_tak_DoubleToUint64(huge), 1ull << 63);
  EXPECT_EQ(qel_kst_tak_DoubleToInt64(huge), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(qel_kst_tak_DoubleToInt32(huge), 0);
  EXPECT_EQ(qel_kst_tak_DoubleToUint64(kPlusInfinity), 0u);
  EXPECT_EQ(qel_kst_tak_DoubleToUint64(kPlusOverflow), 1ull << 63);
  EXPECT_EQ(qel_kst_tak_DoubleToF32(kPlusInfinity), 0);
  // Scaling by 2^15 gives 2^55 + 3 x 2^15; the first term lies above the low 32 bits and
  // disappears.
  EXPECT_EQ(qel_kst_tak_DoubleToF32(bitsOf(0x1p40 + 3)), 3 << 15);
}

// Values with an exponent field of at most 1085 (|x| < 2^63), random fraction.
Double randomIntegerRange(SplitMix& rng, uint32_t maxExponent) {
  return pattern(rng.below(2), rng.below(maxExponent + 1), rng.next() & ((1ull << 52) - 1));
}

TEST(DoubleConversion, ToIntegerAgreesWithHardwareTruncation) {
  SplitMix rng{11};
  for (int i = 0; i < 100000; ++i) {
    // Field 1085 is the largest for which the signed cast below is defined in C++: it stands for
    // magnitudes from 2^62 up to just under 2^63. A larger one would make the reference itself
    // undefined.
    const Double x = randomIntegerRange(rng, 1085);
    const double v = valueOf(x);
    const double magnitude = std::fabs(v);
    // The hardware reads exponent field 0 as a subnormal: also below 1.
    ASSERT_EQ(qel_kst_tak_DoubleToInt64(x), static_cast<int64_t>(v)) << hex(x);
    ASSERT_EQ(qel_kst_tak_DoubleToUint64(x), static_cast<uint64_t>(magnitude)) << hex(x);
    if (((x >> 52) & 0x7FF) <= 1075) {
      const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(magnitude));
      // The negation is done unsigned, so it wraps modulo 2^32 as the 32-bit conversions do, even
      // when the low half is 0x80000000.
      const uint32_t signedLow = v < 0 ? 0u - low : low;
      ASSERT_EQ(qel_kst_tak_DoubleToUint32(x), low) << hex(x);
      ASSERT_EQ(qel_kst_tak_DoubleToInt32(x), static_cast<int32_t>(signedLow)) << hex(x);
    }
    // Field 1060 keeps |x| below 2^38, so the scaled magnitude stays below 2^53 and fits the
    // 64-bit cast. Multiplying by a power of two is exact here, and it must come before the
    // truncation or the 15 fraction bits would be lost.
    if (((x >> 52) & 0x7FF) <= 1060) {
      const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(magnitude * 32768.0));
      ASSERT_EQ(qel_kst_tak_DoubleToF32(x), static_cast<int32_t>(v < 0 ? 0u - low : low)) << hex(x);
    }
  }
  // Unsigned 64-bit range up to 2^64.
  for (int i = 0; i < 20000; ++i) {
    // Field 1086 covers 2^63 up to just under 2^64, which only the unsigned conversion can
    // represent; the sign is fixed at 0 because the reference casts the value itself and not its
    // magnitude.
    const Double x = pattern(0, 1086, rng.next() & ((1ull << 52) - 1));
    ASSERT_EQ(qel_kst_tak_DoubleToUint64(x), static_cast<uint64_t>(valueOf(x))) << hex(x);
  }
}

// The top 53 significant bits of m, which the hardware converts exactly.
uint64_t keepTop53Bits(uint64_t m) {
  // Zero has 64 leading zeros, hence length 0, and is returned unchanged. 2^53 + 1 has length 54
  // and loses its lowest bit; a word of 64 ones loses its lowest 11. Clearing these bits first
  // leaves the processor nothing to round, so its result equals a truncating conversion.
  const int length = 64 - std::countl_zero(m);
  return length <= 53 ? m : m & ~((uint64_t{1} << (length - 53)) - 1);
}

TEST(DoubleConversion, FromIntegerAgreesWithHardware) {
  SplitMix rng{13};
  std::vector<uint64_t> values = {
      0,          1,    2, 3, (1ull << 53) - 1, 1ull << 53, (1ull << 53) + 1, (1ull << 63) - 1,
      1ull << 63, ~0ull};
  // Random right shifts spread the values over all bit lengths; unshifted words would nearly all
  // have more than 53 bits and hardly test the exact conversions.
  for (int i = 0; i < 100000; ++i) values.push_back(rng.next() >> rng.below(64));
  for (uint64_t u : values) {
    const int64_t s = static_cast<int64_t>(u);
    const uint32_t u32 = static_cast<uint32_t>(u);
    const int32_t s32 = static_cast<int32_t>(u32);
    EXPECT_EQ(qel_kst_tak_Uint32ToDouble(u32), bitsOf(static_cast<double>(u32))) << u;
    EXPECT_EQ(qel_kst_tak_Int32ToDouble(s32), bitsOf(static_cast<double>(s32))) << u;
    EXPECT_EQ(qel_kst_tak_Uint64ToDouble(u), bitsOf(static_cast<double>(keepTop53Bits(u)))) << u;
    // Truncation toward zero: the magnitude's top bits, then the sign.
    const uint64_t magnitude = s < 0 ? 0 - u : u;
    // For the most negative s the unsigned negation gives 2^63, which a signed one could not hold.
    // A negative s has a nonzero magnitude, so the expected value is never -0.
    const double truncated = static_cast<double>(keepTop53Bits(magnitude));
    EXPECT_EQ(qel_kst_tak_Int64ToDouble(s), bitsOf(s < 0 ? -truncated : truncated)) << s;
    // A 32-bit integer divided by a power of two is exact in a double, so no truncation step is
    // needed for the reference.
    EXPECT_EQ(qel_kst_tak_F32ToDouble(s32), bitsOf(s32 / 32768.0)) << s32;
    // The checks above do not stop the test by themselves; this ends the loop after the first bad
    // value instead of reporting a hundred thousand.
    if (HasFailure()) break;
  }
}

// --- Elementary functions: worked examples -----------------------------------

Double add(Double a, Double b) {
  return qel_kst_tak_Double_add(a, b);
}
Double mul(Double a, Double b) {
  return qel_kst_tak_Double_mul(a, b);
}
Double div(Double a, Double b) {
  return qel_kst_tak_Double_div(a, b);
}
Double integer(int32_t v) {
  return qel_kst_tak_Int32ToDouble(v);
}

TEST(DoubleFunctions, WorkedExamples) {
  // A set sign bit alone decides the result, so even -0 gives -infinity, where the processor's
  // square root returns -0.
  EXPECT_BITS(qel_kst_tak_Double_sqrt(kMinusZero), kMinusInfinity);
  EXPECT_BITS(qel_kst_tak_Double_sqrt(bitsOf(-4.0)), kMinusInfinity);
  EXPECT_BITS(qel_kst_tak_Double_sqrt(kPlusZero), kPlusZero);
  EXPECT_BITS(qel_kst_tak_Double_sqrt(bitsOf(4.0)), bitsOf(2.0));
  EXPECT_BITS(qel_kst_tak_Double_sqrt(bitsOf(0x1p-1000)), bitsOf(0x1p-500));
  EXPECT_BITS(qel_kst_tak_Double_cos(kPlusZero), bitsOf(1.0));
  EXPECT_BITS(qel_kst_tak_Double_cos(qel::kDoublePi), bitsOf(-1.0));
  // The limit pi x 2^40 is about 3.45e12. Arguments past it are treated as 0, which is why the
  // cosine is exactly 1 for both signs.
  EXPECT_BITS(qel_kst_tak_Double_cos(bitsOf(1e13)), bitsOf(1.0));  // beyond pi x 2^40
  EXPECT_BITS(qel_kst_tak_Double_cos(bitsOf(-1e13)), bitsOf(1.0));
  // The sine of 0 is not exactly 0 but a tiny negative number, so the test pins its sign and size
  // instead of its bits.
  const double sinZero = valueOf(qel_kst_tak_Double_sin(kPlusZero));
  EXPECT_LT(sinZero, 0.0);
  EXPECT_GT(sinZero, -1e-8);
  EXPECT_BITS(qel_kst_tak_Double_exp(bitsOf(710.5)), kPlusOverflow);
  EXPECT_BITS(qel_kst_tak_Double_exp(bitsOf(-709.0)), kPlusZero);
  // The logarithm of 1 is likewise only close to 0; code that tests it for equality with zero
  // would fail.
  EXPECT_NE(qel_kst_tak_Double_log(bitsOf(1.0)), kPlusZero);
  EXPECT_LT(std::fabs(valueOf(qel_kst_tak_Double_log(bitsOf(1.0)))), 1e-4);
}

// exp(1) is the series 1 + 1/1! + ... + 1/7! as the routines add it up, not e.
TEST(DoubleFunctions, ExpOfOneIsTheSeventhOrderSeries) {
  // Rebuilds the sum with the library's own operations in the same order. Products round their
  // operands to 32 bits and sums are rounded too, so another grouping could change the last bits
  // and break the exact comparison.
  Double sum = qel::kDoubleOne, factorial = qel::kDoubleOne, power = qel::kDoubleOne;
  for (int32_t i = 1; i <= 7; ++i) {
    factorial = mul(factorial, integer(i));
    power = mul(power, qel::kDoubleOne);
    sum = add(sum, div(power, factorial));
  }
  const Double got = qel_kst_tak_Double_exp(qel::kDoubleOne);
  // The multiplication by 1 is not idle: it rounds the sum to 32 significant bits, and the result
  // of exp carries that rounding. The series stops at about 2.718254, some 2.8e-5 below e, hence
  // the check that the two differ.
  EXPECT_BITS(got, mul(qel::kDoubleOne, sum));
  EXPECT_NE(got, qel::kDoubleE);
  EXPECT_NEAR(valueOf(got),
              1 + 1.0 + 1 / 2.0 + 1 / 6.0 + 1 / 24.0 + 1 / 120.0 + 1 / 720.0 + 1 / 5040.0, 1e-9);
}

// A zero base settles the result before the exponent has any influence. This includes 0 to the
// power 0 and negative exponents, where the processor's pow gives 1 and infinity.
TEST(DoubleFunctions, PowOfZeroIsZeroForEveryExponent) {
  const Double exponents[] = {kPlusZero,      kMinusZero,    bitsOf(1.0),    bitsOf(-1.0),
                              bitsOf(-0.5),   kPlusInfinity, kMinusInfinity, kPlusOverflow,
                              kMinusOverflow, bitsOf(1e300)};
  for (Double y : exponents) {
    EXPECT_BITS(qel_kst_tak_Double_pow(kPlusZero, y), kPlusZero) << hex(y);
    EXPECT_BITS(qel_kst_tak_Double_pow(kMinusZero, y), kPlusZero) << hex(y);
  }
}

// --- Elementary functions: special inputs ------------------------------------

// Arguments where a plain reduction loop would never end, with the results
// the library gives for them.
TEST(DoubleFunctions, LogAndPowReturnForInfinitiesNaNsZeroAndNegatives) {
  struct Case {
    Double x, log;
  } const cases[] = {
      {kPlusInfinity, kPlusInfinity},   {kPlusZero, kMinusInfinity},
      {kMinusZero, kMinusInfinity},     {kPlusOverflow, kPlusOverflow},
      {kMinusOverflow, kPlusOverflow},  {pattern(0, 2047, (1ull << 52) - 1), kPlusOverflow},
      {kMinusInfinity, kPlusOverflow},  {bitsOf(-1.0), kPlusOverflow},
      {bitsOf(-1e-300), kPlusOverflow}, {pattern(1, 0, 5), kPlusOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.x));
    EXPECT_BITS(qel_kst_tak_Double_log(c.x), c.log);
    // Zero bases are covered by the test above and +infinity by the checks after the loop. For the
    // remaining inputs, all negative or NaN, the overflow pattern comes back for both exponents,
    // so the exponent's sign does not matter.
    if ((c.x << 1) != 0 && c.x != kPlusInfinity) {
      EXPECT_BITS(qel_kst_tak_Double_pow(c.x, bitsOf(2.0)), kPlusOverflow);
      EXPECT_BITS(qel_kst_tak_Double_pow(c.x, bitsOf(-2.0)), kPlusOverflow);
    }
  }
  // +infinity goes through exp: large for positive exponents, 0 for negative.
  EXPECT_BITS(qel_kst_tak_Double_pow(kPlusInfinity, bitsOf(2.0)), kPlusOverflow);
  EXPECT_BITS(qel_kst_tak_Double_pow(kPlusInfinity, bitsOf(-2.0)), kPlusZero);
}

// The Newton steps of log divide by exp(y), which is +0 below -708 and the
// overflow pattern above 710: the logarithm saturates outside about
// e^-708 .. e^709.
TEST(DoubleFunctions, LogSaturatesOutsideTheRangeOfExp) {
  // These values bracket the limits closely: the logarithm of 1e-308 is about -709.2 and that of
  // 1e-307 about -706.9, on either side of -708; at the top, 8e307 gives about 708.97 and 1e308
  // about 709.2.
  EXPECT_BITS(qel_kst_tak_Double_log(bitsOf(1e-308)), kMinusInfinity);
  EXPECT_BITS(qel_kst_tak_Double_log(pattern(0, 0, 1)), kMinusInfinity);
  EXPECT_NEAR(valueOf(qel_kst_tak_Double_log(bitsOf(1e-307))), std::log(1e-307), 1e-5);
  EXPECT_NEAR(valueOf(qel_kst_tak_Double_log(bitsOf(8e307))), std::log(8e307), 1e-4);
  EXPECT_BITS(qel_kst_tak_Double_log(bitsOf(1e308)), kPlusOverflow);
  EXPECT_BITS(qel_kst_tak_Double_log(kLargest), kPlusOverflow);
}

TEST(DoubleFunctions, SpecialInputsOfTheOtherFunctions) {
  // Infinities, NaNs and arguments beyond pi x 2^40 reduce to 0.
  for (Double x : {kPlusInfinity, kMinusInfinity, kPlusOverflow, kMinusOverflow, kLargest})
    EXPECT_BITS(qel_kst_tak_Double_cos(x), bitsOf(1.0)) << hex(x);
  // NaN patterns follow their sign bit like very large arguments: positive ones give the overflow
  // pattern, negative ones +0. The square root treats a negative NaN as it does any other negative
  // number.
  EXPECT_BITS(qel_kst_tak_Double_exp(kPlusInfinity), kPlusOverflow);
  EXPECT_BITS(qel_kst_tak_Double_exp(kPlusOverflow), kPlusOverflow);
  EXPECT_BITS(qel_kst_tak_Double_exp(kMinusInfinity), kPlusZero);
  EXPECT_BITS(qel_kst_tak_Double_exp(kMinusOverflow), kPlusZero);
  EXPECT_BITS(qel_kst_tak_Double_sqrt(kPlusInfinity), kPlusInfinity);
  EXPECT_BITS(qel_kst_tak_Double_sqrt(kMinusInfinity), kMinusInfinity);
  EXPECT_BITS(qel_kst_tak_Double_sqrt(kMinusOverflow), kMinusInfinity);
}

// Every exponent field with both signs and several fractions through every
// function; a loop that does not end shows as a test timeout.  Logarithms are
// finite for arguments whose Newton steps stay inside exp's range.
TEST(DoubleFunctions, ReturnForEveryExponentAndSign) {
  SplitMix rng{17};
  const uint64_t all = (1ull << 52) - 1;
  uint64_t checksum = 0;
  // Steps by 1 where the behaviour changes and by 7 in between. The fields visited are 0 to 8,
  // then 15, 22 and so on to 1002, each one up to 1100, then 1107 and so on to 2038, 2045, 2046
  // and 2047. A changed step must still land on 2047, the field of the infinities and NaNs.
  for (uint32_t e = 0; e <= 2047; e += (e < 8 || e > 2039 || (e > 1000 && e < 1100)) ? 1 : 7) {
    for (uint32_t sign = 0; sign < 2; ++sign) {
      // Fraction 0 gives the powers of two, zero and infinity; fraction 1 the patterns just beyond
      // them, with the overflow pattern at field 2047; all ones the largest value of each field.
      for (uint64_t fraction : {uint64_t{0}, uint64_t{1}, all, rng.next() & all}) {
        const Double x = pattern(sign, e, fraction);
        // Adding the results up makes them count as used, so the calls cannot be optimised away;
        // wrapping of the unsigned sum does no harm. The final check on the checksum only
        // completes that use and says nothing about the values.
        checksum += qel_kst_tak_Double_sqrt(x) + qel_kst_tak_Double_sin(x) +
                    qel_kst_tak_Double_cos(x) + qel_kst_tak_Double_exp(x);
        const Double log = qel_kst_tak_Double_log(x);
        checksum += log + qel_kst_tak_Double_pow(x, pattern(rng.below(2), e, fraction));
        // Both bounds are false for a NaN and the upper one for +infinity, so neither reaches the
        // check that the logarithm's exponent field is below 2047, that is, finite.
        const bool inExpRange = sign == 0 && valueOf(x) >= 1e-307 && valueOf(x) <= 8e307;
        if (inExpRange) {
          ASSERT_LT((log >> 52) & 0x7FF, 2047u) << hex(x);
        }
      }
    }
  }
  EXPECT_NE(checksum, 0u);
}

// --- Elementary functions: accuracy ------------------------------------------

// Arguments spread evenly over lo .. hi, or evenly over their logarithms.
std::vector<double> evenly(SplitMix& rng, double lo, double hi) {
  std::vector<double> xs;
  // The shift leaves 53 random bits, which convert to a double exactly; times 2^-53 they form a
  // fraction from 0 up to but not including 1.
  for (int i = 0; i < 2000; ++i) xs.push_back(lo + (hi - lo) * (rng.next() >> 11) * 0x1p-53);
  return xs;
}
std::vector<double> logarithmically(SplitMix& rng, double lo, double hi) {
  std::vector<double> xs;
  // Requires lo above 0. Over a range such as 1e-307 to 1e307 an even spread would put practically
  // every argument in the top few decades; this gives each decade a similar share.
  for (double x : evenly(rng, std::log(lo), std::log(hi))) xs.push_back(std::exp(x));
  return xs;
}

// Largest error against the processor's function, absolute or relative; a
// NaN counts as an infinite error.
template <typename Reference>
double largestError(const std::vector<double>& xs, Reference reference, Double (*function)(Double),
                    bool relative) {
  double worst = 0;
  for (double x : xs) {
    const double want = reference(x);
    const double error = std::fabs(valueOf(function(bitsOf(x))) - want);
    // The relative form needs a reference that is not 0. Functions that cross zero inside the
    // tested range, such as cos, sin and log, are therefore measured absolutely.
    const double scaled = relative ? error / std::fabs(want) : error;
    // The NaN test is needed because std::max(worst, NaN) returns worst, which would hide the
    // failure. Once infinite, worst stays so.
    worst = std::isnan(scaled) ? INFINITY : std::max(worst, scaled);
  }
  return worst;
}

// Measured: sqrt 2.3e-10 relative, cos and sin 6.7e-9 absolute, exp 1.0e-5
// relative, log 1.0e-5 absolute, pow(2, 10) 1.0e-6 relative.
TEST(DoubleFunctions, AccuracyAgainstTheProcessor) {
  SplitMix rng{19};
  // The standard functions are overloaded, so their bare names cannot be deduced as a template
  // argument; each lambda picks the double version.
  const auto sqrtRef = [](double x) { return std::sqrt(x); };
  const auto cosRef = [](double x) { return std::cos(x); };
  const auto sinRef = [](double x) { return std::sin(x); };
  const auto expRef = [](double x) { return std::exp(x); };
  const auto logRef = [](double x) { return std::log(x); };
  const auto sqrtOf = qel_kst_tak_Double_sqrt;
  EXPECT_LT(largestError(logarithmically(rng, 1e-307, 1e307), sqrtRef, sqrtOf, true), 1e-9);
  EXPECT_LT(largestError(evenly(rng, 0.0, 1e6), sqrtRef, sqrtOf, true), 1e-9);
  EXPECT_LT(largestError(evenly(rng, -10.0, 10.0), cosRef, qel_kst_tak_Double_cos, false), 1e-8);
  EXPECT_LT(largestError(evenly(rng, -10.0, 10.0), sinRef, qel_kst_tak_Double_sin, false), 1e-8);
  EXPECT_LT(largestError(evenly(rng, -1e5, 1e5), cosRef, qel_kst_tak_Double_cos, false), 1e-8);
  // Stays inside -700 to 700 because exp turns into +0 or the overflow pattern not far beyond,
  // where a relative error has no meaning.
  EXPECT_LT(largestError(evenly(rng, -700.0, 700.0), expRef, qel_kst_tak_Double_exp, true), 2e-5);
  EXPECT_LT(
      largestError(logarithmically(rng, 1e-307, 8e307), logRef, qel_kst_tak_Double_log, false),
      2e-5);
  EXPECT_NEAR(valueOf(qel_kst_tak_Double_pow(bitsOf(2.0), bitsOf(10.0))), 1024.0, 1024.0 * 3e-5);
  EXPECT_NEAR(valueOf(qel_kst_tak_Double_pow(bitsOf(9.0), bitsOf(0.5))), 3.0, 3.0 * 3e-5);
}

// --- Same bits on every ABI --------------------------------------------------

// A digest of every routine over fixed pseudo-random operands; the 64-bit and
// 32-bit builds must both reproduce this value.
TEST(DoubleDigest, SameBitsOnEveryBuild) {
  // The digest depends on the seed, on every draw and on the order of the mix calls. Adding,
  // removing or moving one changes the expected value even when the arithmetic is the same.
  SplitMix rng{23};
  uint64_t digest = 0xCBF29CE484222325ull;
  const auto mix = [&digest](uint64_t v) {
    // Takes the bytes from the lowest up by shifting instead of reading memory, so the machine's
    // byte order has no effect. Each step multiplies after the exclusive or, which makes the
    // result depend on the order of the bytes.
    for (int i = 0; i < 8; ++i) digest = (digest ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
  };
  for (int i = 0; i < 2000; ++i) {
    const Double a = rng.next(), b = rng.next();
    // Exponent fields from 1000 to 1049 give magnitudes from 2^-23 to just under 2^27. With wholly
    // random patterns like a and b, exp, sin and cos would mostly return their fixed results for
    // extreme arguments and add little to the digest.
    const Double moderate = pattern(rng.below(2), 1000 + rng.below(50), rng.next() >> 12);
    mix(qel_kst_tak_Double_add(a, b));
    mix(qel_kst_tak_Double_sub(a, b));
    mix(qel_kst_tak_Double_mul(a, b));
    mix(qel_kst_tak_Double_div(a, b));
    mix(qel_kst_tak_Double_mul2(a, static_cast<int32_t>(b)));
    mix(static_cast<uint64_t>(qel_kst_tak_Double_isLessThan(a, b)));
    mix(static_cast<uint64_t>(qel_kst_tak_DoubleToInt64(a)));
    // Negative 32-bit results are sign-extended by the cast, so all eight bytes that enter the
    // digest are defined and the same on every build.
    mix(static_cast<uint64_t>(qel_kst_tak_DoubleToInt32(a)));
    mix(static_cast<uint64_t>(qel_kst_tak_DoubleToF32(a)));
    mix(qel_kst_tak_Int64ToDouble(static_cast<int64_t>(b)));
    mix(qel_kst_tak_Double_sqrt(moderate));
    mix(qel_kst_tak_Double_sin(moderate));
    mix(qel_kst_tak_Double_cos(moderate));
    mix(qel_kst_tak_Double_exp(moderate));
    mix(qel_kst_tak_Double_log(moderate));
    // The exponent is positive, from 0.125 to just under 8; a negative base still takes part and
    // contributes the overflow pattern.
    mix(qel_kst_tak_Double_pow(moderate, pattern(0, 1020 + rng.below(6), rng.next() >> 12)));
  }
  // One changed bit in any result alters this value without telling which routine caused it; the
  // tests above serve to locate the difference.
  EXPECT_EQ(hex(digest), "0x9a9844b58d5595d5");
}

}  // namespace
