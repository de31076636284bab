#include "runtime/Double.h"

#include <algorithm>
#include <bit>
#include <type_traits>

namespace {

using qel::Double;
using qel::kDoubleE;
using qel::kDoubleOne;
using qel::kDoublePi;

constexpr uint64_t kSignBit = 1ull << 63;
constexpr uint64_t kHiddenBit = 1ull << 52;
constexpr uint64_t kFractionMask = kHiddenBit - 1;
constexpr uint64_t kExponentMask = 0x7FFull << 52;
constexpr int32_t kSpecialExponent = 2047;
constexpr int32_t kMaxFiniteExponent = 2046;
constexpr int32_t kBias = 1023;
// Exponent field at which the significand's lowest bit has weight 1.
constexpr int32_t kUnitExponent = kBias + 52;
constexpr Double kPositiveZero = 0;

// --- Fields -----------------------------------------------------------------

constexpr uint32_t signOf(Double x) {
  return static_cast<uint32_t>(x >> 63);
}
constexpr int32_t exponentOf(Double x) {
  return static_cast<int32_t>((x >> 52) & 0x7FF);
}
constexpr uint64_t fractionOf(Double x) {
  return x & kFractionMask;
}
// The leading one is always there, also for exponent field 0.
constexpr uint64_t significandOf(Double x) {
  return kHiddenBit | fractionOf(x);
}
// Sign cleared.  Exponent sits above fraction, so comparing magnitudes as
// integers compares exponent first and significand second.
constexpr uint64_t magnitudeOf(Double x) {
  return x & ~kSignBit;
}

constexpr bool isZero(Double x) {
  return magnitudeOf(x) == 0;
}
constexpr bool isInfinite(Double x) {
  return magnitudeOf(x) == kExponentMask;
}
constexpr bool isNaN(Double x) {
  return magnitudeOf(x) > kExponentMask;
}
constexpr Double negate(Double x) {
  return x ^ kSignBit;
}

// Sign s, exponent field e and fraction m mod 2^52 (a leading one is dropped).
constexpr Double pack(uint32_t sign, int32_t exponent, uint64_t m) {
  return (static_cast<uint64_t>(sign) << 63) | (static_cast<uint64_t>(exponent) << 52) |
         (m & kFractionMask);
}
constexpr Double infinity(uint32_t sign) {
  return pack(sign, kSpecialExponent, 0);
}
// Stands for every overflow and for NaN operands.
constexpr Double overflowPattern(uint32_t sign) {
  return pack(sign, kSpecialExponent, 1);
}

constexpr int32_t highestBit(uint64_t v) {
  return 63 - std::countl_zero(v);
}

// Significand rounded to 32 bits, halves upward: 2^31 .. 2^32.
constexpr uint64_t roundTo32Bits(uint64_t significand) {
  return (significand + (1u << 20)) >> 21;
}

// --- Conversions ------------------------------------------------------------

constexpr Double fromMagnitude(uint32_t sign, uint64_t m) {
  if (m == 0) return kPositiveZero;
  const int32_t p = highestBit(m);
  const uint64_t shifted = p <= 52 ? m << (52 - p) : m >> (p - 52);
  return pack(sign, p + kBias, shifted);
}

template <typename Signed>
constexpr Double fromSigned(Signed v) {
  using Unsigned = std::make_unsigned_t<Signed>;
  const Unsigned u = static_cast<Unsigned>(v);
  // Unsigned negation gives |v| also for the most negative value.
  return fromMagnitude(v < 0 ? 1 : 0, v < 0 ? Unsigned(0) - u : u);
}

// |x| truncated toward zero, mod 2^64; shifts beyond 63 count as 63.
constexpr uint64_t truncatedMagnitude(Double x) {
  const int32_t e = exponentOf(x);
  const uint64_t s = significandOf(x);
  if (e < kUnitExponent) return s >> std::min(kUnitExponent - e, 63);
  return s << std::min(e - kUnitExponent, 63);
}

constexpr uint64_t toUint64(Double x) {
  return truncatedMagnitude(x);
}

constexpr int64_t toInt64(Double x) {
  const uint64_t t = truncatedMagnitude(x);
  return static_cast<int64_t>(signOf(x) ? 0 - t : t);
}

constexpr int32_t toInt32(Double x) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(toInt64(x))));
}

constexpr Double int32ToDouble(int32_t v) {
  return fromSigned(v);
}

// --- Comparison and scaling -------------------------------------------------

constexpr bool isLess(Double a, Double b) {
  if (signOf(a) != signOf(b)) return signOf(a) == 1;
  if (signOf(a) == 0) return magnitudeOf(a) < magnitudeOf(b);
  return magnitudeOf(a) > magnitudeOf(b);
}

constexpr Double mul2(Double x, int32_t n) {
  // Summed in 64 bits so that a huge n overflows instead of wrapping round.
  const int64_t e = int64_t{exponentOf(x)} + n;
  if (e > kMaxFiniteExponent) return overflowPattern(signOf(x));
  if (e <= 0) return kPositiveZero;
  return (x & ~kExponentMask) | (static_cast<uint64_t>(e) << 52);
}

// --- Arithmetic -------------------------------------------------------------

// Sets the result of mul and div for an infinite or NaN operand; false when
// both operands are finite or zero.
constexpr bool specialOperand(Double a, Double b, uint32_t sign, Double* result) {
  if (isInfinite(a) || isInfinite(b)) {
    *result = infinity(sign);
    return true;
  }
  if (isNaN(a) || isNaN(b)) {
    *result = overflowPattern(sign);
    return true;
  }
  return false;
}

constexpr Double mul(Double a, Double b) {
  const uint32_t sign = signOf(a) ^ signOf(b);
  Double special = 0;
  if (specialOperand(a, b, sign, &special)) return special;
  if (isZero(a) || isZero(b)) return kPositiveZero;

  const uint64_t product = roundTo32Bits(significandOf(a)) * roundTo32Bits(significandOf(b));
  const int32_t exponentSum = exponentOf(a) + exponentOf(b);
  int32_t e = 0;
  uint64_t m = 0;
  if (product == 0) {  // 2^32 x 2^32 wrapped round
    e = exponentSum - 1021;
    m = kHiddenBit;
  } else if (product >> 63) {
    e = exponentSum - 1022;
    m = (product + (1u << 10)) >> 11;
  } else {
    e = exponentSum - 1023;
    m = (product + (1u << 9)) >> 10;
  }
  // Rounding up a product just below 2^63 reaches 2^53: carry into the
  // exponent rather than drop the leading bit and halve the value.
  if (m >> 53) {
    m >>= 1;
    ++e;
  }
  if (e <= 0) return kPositiveZero;
  if (e > kMaxFiniteExponent) return overflowPattern(sign);
  return pack(sign, e, m);
}

constexpr Double div(Double a, Double b) {
  const uint32_t sign = signOf(a) ^ signOf(b);
  Double special = 0;
  if (specialOperand(a, b, sign, &special)) return special;
  if (isZero(b)) return infinity(sign);
  if (isZero(a)) return kPositiveZero;

  const uint64_t dividend = significandOf(a) << 11;
  const uint64_t quotient = dividend / roundTo32Bits(significandOf(b));  // 2^31 .. 2^33
  const int32_t exponentDifference = exponentOf(a) - exponentOf(b);
  int32_t e = 0;
  uint64_t m = 0;
  if (quotient >> 32) {
    e = exponentDifference + 1023;
    m = quotient << 20;
  } else {
    e = exponentDifference + 1022;
    m = quotient << 21;
  }
  if (e < 0) return kPositiveZero;
  if (e > kMaxFiniteExponent) return overflowPattern(sign);
  return pack(sign, e, m);
}

constexpr Double sub(Double a, Double b);

constexpr Double add(Double a, Double b) {
  if (signOf(a) != signOf(b)) return sub(a, negate(b));
  const uint32_t sign = signOf(a);
  if (isInfinite(a) || isInfinite(b)) return infinity(sign);
  if (isNaN(a) || isNaN(b)) return overflowPattern(sign);
  if (isZero(a)) return b;
  if (isZero(b)) return a;

  const bool swap = magnitudeOf(a) < magnitudeOf(b);
  const Double x = swap ? b : a;
  const Double y = swap ? a : b;
  int32_t e = exponentOf(x);
  uint64_t t = significandOf(x) + (significandOf(y) >> std::min(e - exponentOf(y), 63));
  if (t >> 53) {
    t = (t + 1) >> 1;
    ++e;
    if (e > kMaxFiniteExponent) return overflowPattern(sign);
  }
  return pack(sign, e, t);
}

constexpr Double sub(Double a, Double b) {
  if (signOf(a) != signOf(b)) return add(a, negate(b));
  if (isInfinite(a) || isInfinite(b)) return infinity(signOf(a));
  if (isNaN(a) || isNaN(b)) return overflowPattern(signOf(a));
  if (isZero(a)) return negate(b);
  if (isZero(b)) return a;

  const bool swap = magnitudeOf(a) < magnitudeOf(b);
  const Double x = swap ? b : a;
  const Double y = swap ? a : b;
  const uint32_t sign = swap ? 1 - signOf(b) : signOf(a);
  // The smaller operand is aligned with eleven guard bits below x's last bit.
  const int32_t d = exponentOf(x) - exponentOf(y) - 11;
  const uint64_t aligned = d > 0 ? significandOf(y) >> std::min(d, 63) : significandOf(y) << -d;
  const uint64_t r = (significandOf(x) << 11) - aligned;
  if (r == 0) return kPositiveZero;
  const int32_t p = highestBit(r);
  const int32_t e = exponentOf(x) + p - 63;
  if (e < 0) return kPositiveZero;
  const uint64_t m = p >= 52 ? r >> (p - 52) : r << (52 - p);
  return pack(sign, e, m);
}

// --- Elementary functions ---------------------------------------------------

// Floor of a halved exponent offset, also for negative offsets.
constexpr int32_t floorHalf(int32_t v) {
  return v >= 0 ? v / 2 : -((1 - v) / 2);
}

Double sqrtOf(Double x) {
  if (signOf(x)) return infinity(1);
  if (x == kPositiveZero) return kPositiveZero;
  const int32_t e = kBias + floorHalf(exponentOf(x) - kBias);
  Double guess = pack(0, e, fractionOf(x));
  const Double two = int32ToDouble(2);
  Double next = guess;
  for (int i = 0; i < 16; ++i) {
    next = add(mul2(guess, -1), div(x, mul(two, guess)));
    if (next == guess) break;
    guess = next;
  }
  return next;
}

// Brings x into -step .. step by whole steps; a step at most 1024 times
// smaller than the range of x keeps each loop short.
Double reduceBy(Double x, Double step) {
  const Double negativeStep = negate(step);
  while (isLess(x, negativeStep)) x = add(x, step);
  while (isLess(step, x)) x = sub(x, step);
  return x;
}

// Maclaurin series of the cosine up to the power 12.
Double cosineSeries(Double x) {
  const Double square = mul(x, x);
  Double sum = kDoubleOne;
  Double factorial = kDoubleOne;
  Double power = kDoubleOne;
  for (int32_t j = 0; j <= 8; j += 4) {
    factorial = mul(mul(factorial, int32ToDouble(j + 1)), int32ToDouble(j + 2));
    power = mul(power, square);
    const Double t = sub(sum, div(power, factorial));
    factorial = mul(mul(factorial, int32ToDouble(j + 3)), int32ToDouble(j + 4));
    power = mul(power, square);
    sum = add(t, div(power, factorial));
  }
  return sum;
}

Double cosOf(Double x) {
  // Beyond pi x 2^40 (and for infinities and NaNs) the argument becomes 0.
  const Double outer = mul2(kDoublePi, 40);
  if (isLess(x, negate(outer)) || isLess(outer, x)) x = kPositiveZero;
  for (int32_t shift = 30; shift >= 10; shift -= 10) x = reduceBy(x, mul2(kDoublePi, shift));

  const Double twoPi = mul2(kDoublePi, 1);
  while (isLess(x, kPositiveZero)) x = add(x, twoPi);
  while (isLess(twoPi, x)) x = sub(x, twoPi);

  // Fold 0 .. 2 pi into 0 .. pi/2.
  const Double halfPi = mul2(kDoublePi, -1);
  const Double threeHalvesPi = add(halfPi, kDoublePi);
  bool flip = false;
  if (isLess(threeHalvesPi, x)) {
    x = sub(twoPi, x);
  } else if (isLess(kDoublePi, x)) {
    x = sub(x, kDoublePi);
    flip = true;
  } else if (isLess(halfPi, x)) {
    x = sub(kDoublePi, x);
    flip = true;
  }
  const Double sum = cosineSeries(x);
  return flip ? negate(sum) : sum;
}

Double expOf(Double x) {
  if (isLess(int32ToDouble(710), x)) return overflowPattern(0);
  if (isLess(x, int32ToDouble(-708))) return kPositiveZero;
  // Whole units go into powers of e, leaving x in 0 .. 1.
  Double scale = kDoubleOne;
  while (isLess(kDoubleOne, x)) {
    scale = mul(scale, kDoubleE);
    x = sub(x, kDoubleOne);
  }
  while (isLess(x, kPositiveZero)) {
    scale = div(scale, kDoubleE);
    x = add(x, kDoubleOne);
  }
  Double sum = kDoubleOne;
  Double factorial = kDoubleOne;
  Double power = kDoubleOne;
  for (int32_t i = 1; i <= 7; ++i) {
    factorial = mul(factorial, int32ToDouble(i));
    power = mul(power, x);
    sum = add(sum, div(power, factorial));
  }
  return mul(scale, sum);
}

Double logOf(Double x) {
  // The reduction below only ends for positive finite arguments.
  if (isNaN(x)) return overflowPattern(0);
  if (isZero(x)) return infinity(1);
  if (signOf(x)) return overflowPattern(0);
  if (isInfinite(x)) return infinity(0);

  // First guess: count the powers of e in x.
  Double y = kDoubleOne;
  Double v = x;
  while (isLess(kDoubleE, v)) {
    y = add(y, kDoubleOne);
    v = div(v, kDoubleE);
  }
  while (isLess(v, kDoubleOne)) {
    y = sub(y, kDoubleOne);
    v = mul(v, kDoubleE);
  }
  // Newton steps on exp(y) = x.
  for (int i = 0; i < 8; ++i) y = add(sub(y, kDoubleOne), div(x, expOf(y)));
  return y;
}

Double powOf(Double x, Double y) {
  if (isZero(x)) return kPositiveZero;
  if (isNaN(x) || signOf(x)) return overflowPattern(0);
  return expOf(mul(y, logOf(x)));
}

}  // namespace

QEL_API Double qel_kst_tak_Int32ToDouble(int32_t v) {
  return fromSigned(v);
}
QEL_API Double qel_kst_tak_Uint32ToDouble(uint32_t v) {
  return fromMagnitude(0, v);
}
QEL_API Double qel_kst_tak_Int64ToDouble(int64_t v) {
  return fromSigned(v);
}
QEL_API Double qel_kst_tak_Uint64ToDouble(uint64_t v) {
  return fromMagnitude(0, v);
}

QEL_API Double qel_kst_tak_F32ToDouble(qel::F32 q) {
  // Dividing by 2^15 only lowers the exponent field, which is at least 1023.
  return q == 0 ? kPositiveZero : fromSigned(q) - (uint64_t{15} << 52);
}

QEL_API int32_t qel_kst_tak_DoubleToInt32(Double x) {
  return toInt32(x);
}
QEL_API uint32_t qel_kst_tak_DoubleToUint32(Double x) {
  return static_cast<uint32_t>(truncatedMagnitude(x));
}
QEL_API int64_t qel_kst_tak_DoubleToInt64(Double x) {
  return toInt64(x);
}
QEL_API uint64_t qel_kst_tak_DoubleToUint64(Double x) {
  return toUint64(x);
}

QEL_API qel::F32 qel_kst_tak_DoubleToF32(Double x) {
  // Multiplying by 2^15 raises the exponent field; past the finite range the
  // value is taken as the overflow pattern.
  const bool overflows = exponentOf(x) + 15 > kMaxFiniteExponent;
  return toInt32(overflows ? overflowPattern(signOf(x)) : x + (uint64_t{15} << 52));
}

QEL_API Double qel_kst_tak_Double_add(Double a, Double b) {
  return add(a, b);
}
QEL_API Double qel_kst_tak_Double_sub(Double a, Double b) {
  return sub(a, b);
}
QEL_API Double qel_kst_tak_Double_mul(Double a, Double b) {
  return mul(a, b);
}
QEL_API Double qel_kst_tak_Double_div(Double a, Double b) {
  return div(a, b);
}
QEL_API Double qel_kst_tak_Double_mul2(Double x, int32_t n) {
  return mul2(x, n);
}
QEL_API int32_t qel_kst_tak_Double_isLessThan(Double a, Double b) {
  return isLess(a, b) ? 1 : 0;
}

QEL_API Double qel_kst_tak_Double_sqrt(Double x) {
  return sqrtOf(x);
}
QEL_API Double qel_kst_tak_Double_sin(Double x) {
  return cosOf(sub(x, mul2(kDoublePi, -1)));
}
QEL_API Double qel_kst_tak_Double_cos(Double x) {
  return cosOf(x);
}
QEL_API Double qel_kst_tak_Double_exp(Double x) {
  return expOf(x);
}
QEL_API Double qel_kst_tak_Double_log(Double x) {
  return logOf(x);
}
QEL_API Double qel_kst_tak_Double_pow(Double x, Double y) {
  return powOf(x, y);
}
