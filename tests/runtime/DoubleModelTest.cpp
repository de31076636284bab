// Differential test of the software double's add, sub, mul and div against an
// exact model.  The model works on exact values (a wide integer times a power
// of two) with its own 128-bit integer type, so it runs unchanged on the
// 32-bit build, and states each operation's rounding as a property of the
// exact result:
//   mul  the exact product of both operands rounded to 32 significant bits
//        (halves up), rounded to 53 bits (halves up);
//   div  the exact quotient of the dividend and the divisor rounded to 32
//        bits, truncated to a multiple of 2^(Ea - Eb - 32);
//   add  the exact sum truncated to the larger operand's last bit, then
//        rounded to 53 bits (halves up);
//   sub  the exact difference rounded up to 1/2048 of the larger operand's
//        last bit, then truncated to 53 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/Double.h"
#include "tests/runtime/DoubleTestSupport.h"

namespace {

using doubletest::hex;
using doubletest::SplitMix;
using qel::Double;

// --- A portable unsigned 128-bit integer -------------------------------------

struct U128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
};

bool operator==(U128 a, U128 b) {
  return a.hi == b.hi && a.lo == b.lo;
}
bool operator<(U128 a, U128 b) {
  return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
}

U128 fromU64(uint64_t v) {
  return U128{0, v};
}

U128 add(U128 a, U128 b) {
  U128 r{a.hi + b.hi, a.lo + b.lo};
  if (r.lo < a.lo) ++r.hi;
  return r;
}

U128 sub(U128 a, U128 b) {
  U128 r{a.hi - b.hi, a.lo - b.lo};
  if (a.lo < b.lo) --r.hi;
  return r;
}

U128 shiftLeft(U128 a, int n) {
  if (n == 0) return a;
  if (n >= 64) return U128{a.lo << (n - 64), 0};
  return U128{(a.hi << n) | (a.lo >> (64 - n)), a.lo << n};
}

U128 shiftRight(U128 a, int n) {
  if (n == 0) return a;
  if (n >= 64) return U128{0, a.hi >> (n - 64)};
  return U128{a.hi >> n, (a.lo >> n) | (a.hi << (64 - n))};
}

int bitLength(U128 a) {
  int n = 0;
  while (!(a == U128{})) {
    a = shiftRight(a, 1);
    ++n;
  }
  return n;
}

bool bitAt(U128 a, int i) {
  return (shiftRight(a, i).lo & 1) != 0;
}

// Schoolbook product of 32-bit limbs.
U128 multiply(uint64_t a, uint64_t b) {
  const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
  const uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  U128 r = fromU64(a0 * b0);
  r = add(r, shiftLeft(fromU64(a0 * b1), 32));
  r = add(r, shiftLeft(fromU64(a1 * b0), 32));
  r = add(r, U128{a1 * b1, 0});
  return r;
}

// Restoring binary long division, one quotient bit at a time.
U128 divideFloor(U128 n, uint64_t d) {
  U128 q;
  U128 r;
  const U128 divisor = fromU64(d);
  for (int i = 127; i >= 0; --i) {
    r = shiftLeft(r, 1);
    if (bitAt(n, i)) r.lo |= 1;
    q = shiftLeft(q, 1);
    if (!(r < divisor)) {
      r = sub(r, divisor);
      q.lo |= 1;
    }
  }
  return q;
}

// --- Exact values and the pattern codec of the model ------------------------

// mag x 2^exp2.
struct Exact {
  U128 mag;
  int32_t exp2 = 0;
};

enum class Rounding { Truncate, HalfUp };

Exact roundToBits(Exact v, int bits, Rounding rounding) {
  const int length = bitLength(v.mag);
  if (length <= bits) return v;
  int shift = length - bits;
  U128 kept = shiftRight(v.mag, shift);
  if (rounding == Rounding::HalfUp && bitAt(v.mag, shift - 1)) kept = add(kept, fromU64(1));
  if (bitLength(kept) > bits) {
    kept = shiftRight(kept, 1);
    ++shift;
  }
  return Exact{kept, v.exp2 + shift};
}

// A non-zero value of at most 53 significant bits as significand 2^52 .. 2^53
// and biased exponent: value = m x 2^(e - 1075).
struct Normal {
  uint64_t m = 0;
  int32_t e = 0;
};

Normal normalise(Exact v) {
  const int length = bitLength(v.mag);
  EXPECT_TRUE(length >= 1 && length <= 53);
  const int up = 53 - length;
  return Normal{shiftLeft(v.mag, up).lo, v.exp2 - up + 1075};
}

constexpr uint64_t kSign = 1ull << 63;
constexpr Double kPlusZero = 0;

Double encode(uint32_t sign, Normal n) {
  return (uint64_t{sign} << 63) | (static_cast<uint64_t>(n.e) << 52) | (n.m - (1ull << 52));
}

Double modelInfinity(uint32_t sign) {
  return (uint64_t{sign} << 63) | 0x7FF0000000000000ull;
}
Double modelOverflow(uint32_t sign) {
  return modelInfinity(sign) | 1;
}

enum class Kind { Zero, Finite, Infinite, NaN };

struct Operand {
  uint32_t sign = 0;
  Kind kind = Kind::Zero;
  int32_t e = 0;  // biased exponent field
  Exact value;    // magnitude of a finite operand
};

Operand classify(Double x) {
  Operand o;
  o.sign = static_cast<uint32_t>(x >> 63);
  o.e = static_cast<int32_t>((x >> 52) & 0x7FF);
  const uint64_t fraction = x & ((1ull << 52) - 1);
  if (o.e == 0x7FF) {
    o.kind = fraction == 0 ? Kind::Infinite : Kind::NaN;
  } else if (o.e == 0 && fraction == 0) {
    o.kind = Kind::Zero;
  } else {
    // Exponent field 0 is a normal number too: the leading one is implied.
    o.kind = Kind::Finite;
    o.value = Exact{fromU64((1ull << 52) | fraction), o.e - 1075};
  }
  return o;
}

bool isSpecial(const Operand& o) {
  return o.kind == Kind::Infinite || o.kind == Kind::NaN;
}

// Both magnitudes carry 53 bits, so order is exponent first, then bits.
bool magnitudeLess(const Operand& a, const Operand& b) {
  if (a.value.exp2 != b.value.exp2) return a.value.exp2 < b.value.exp2;
  return a.value.mag < b.value.mag;
}

// --- Model operations --------------------------------------------------------

Double modelMul(Double a, Double b) {
  const Operand x = classify(a), y = classify(b);
  const uint32_t sign = x.sign ^ y.sign;
  if (x.kind == Kind::Infinite || y.kind == Kind::Infinite) return modelInfinity(sign);
  if (isSpecial(x) || isSpecial(y)) return modelOverflow(sign);
  if (x.kind == Kind::Zero || y.kind == Kind::Zero) return kPlusZero;
  const Exact ra = roundToBits(x.value, 32, Rounding::HalfUp);
  const Exact rb = roundToBits(y.value, 32, Rounding::HalfUp);
  const Exact product{multiply(ra.mag.lo, rb.mag.lo), ra.exp2 + rb.exp2};
  const Normal n = normalise(roundToBits(product, 53, Rounding::HalfUp));
  if (n.e <= 0) return kPlusZero;
  if (n.e > 2046) return modelOverflow(sign);
  return encode(sign, n);
}

Double modelDiv(Double a, Double b) {
  const Operand x = classify(a), y = classify(b);
  const uint32_t sign = x.sign ^ y.sign;
  if (x.kind == Kind::Infinite || y.kind == Kind::Infinite) return modelInfinity(sign);
  if (isSpecial(x) || isSpecial(y)) return modelOverflow(sign);
  if (y.kind == Kind::Zero) return modelInfinity(sign);
  if (x.kind == Kind::Zero) return kPlusZero;
  const Exact divisor = roundToBits(y.value, 32, Rounding::HalfUp);
  // floor(a / divisor / 2^grid) = floor(mag_a x 2^k / mag_divisor).
  const int32_t grid = x.e - y.e - 32;
  const int32_t k = x.value.exp2 - divisor.exp2 - grid;
  EXPECT_TRUE(k >= 0 && k < 64);
  const U128 q = divideFloor(shiftLeft(x.value.mag, k), divisor.mag.lo);
  const Normal n = normalise(Exact{q, grid});
  if (n.e < 0) return kPlusZero;
  if (n.e > 2046) return modelOverflow(sign);
  return encode(sign, n);
}

// Same signs: the sum truncated to the larger operand's last bit.
Double magnitudeSum(const Operand& a, const Operand& c) {
  const bool aLarger = !magnitudeLess(a, c);
  const Operand& big = aLarger ? a : c;
  const Operand& small = aLarger ? c : a;
  // Beyond 64 bits of distance the smaller operand never reaches the last bit.
  const int delta = std::min(big.e - small.e, 64);
  const U128 exactSum = add(shiftLeft(big.value.mag, delta), small.value.mag);
  const Exact truncated{shiftRight(exactSum, delta), big.value.exp2};
  const Normal n = normalise(roundToBits(truncated, 53, Rounding::HalfUp));
  if (n.e > 2046) return modelOverflow(a.sign);
  return encode(a.sign, n);
}

// Opposite signs: the larger magnitude wins the sign.
Double magnitudeDifference(const Operand& a, const Operand& c) {
  if (!magnitudeLess(a, c) && !magnitudeLess(c, a)) return kPlusZero;
  const bool aLarger = magnitudeLess(c, a);
  const Operand& big = aLarger ? a : c;
  const Operand& small = aLarger ? c : a;
  const int delta = std::min(big.e - small.e, 64);
  const U128 exactDifference = sub(shiftLeft(big.value.mag, delta), small.value.mag);
  U128 r;
  if (delta > 11) {
    const int drop = delta - 11;
    const U128 roundUp = sub(shiftLeft(fromU64(1), drop), fromU64(1));
    r = shiftRight(add(exactDifference, roundUp), drop);
  } else {
    r = shiftLeft(exactDifference, 11 - delta);
  }
  const Normal n = normalise(roundToBits(Exact{r, big.value.exp2 - 11}, 53, Rounding::Truncate));
  if (n.e < 0) return kPlusZero;
  return encode(big.sign, n);
}

// a + c with the special rules of both add and sub: the left operand's sign
// rules infinities and NaNs, and a zero operand yields the other one.
Double combine(Double a, Double c) {
  const Operand x = classify(a), y = classify(c);
  if (x.kind == Kind::Infinite || y.kind == Kind::Infinite) return modelInfinity(x.sign);
  if (isSpecial(x) || isSpecial(y)) return modelOverflow(x.sign);
  if (x.kind == Kind::Zero) return c;
  if (y.kind == Kind::Zero) return a;
  return x.sign == y.sign ? magnitudeSum(x, y) : magnitudeDifference(x, y);
}

Double modelAdd(Double a, Double b) {
  return combine(a, b);
}
Double modelSub(Double a, Double b) {
  return combine(a, b ^ kSign);
}

// --- Operand generation ------------------------------------------------------

Double pattern(uint32_t sign, uint32_t e, uint64_t fraction) {
  return (uint64_t{sign} << 63) | (uint64_t{e & 0x7FF} << 52) | (fraction & ((1ull << 52) - 1));
}

// Fractions around the 32-bit rounding point and the ends of the range.
uint64_t interestingFraction(SplitMix& rng) {
  const uint64_t all = (1ull << 52) - 1;
  const uint64_t high = rng.next() & all & ~((1ull << 21) - 1);
  switch (rng.below(8)) {
    case 0:
      return 0;
    case 1:
      return all;
    case 2:
      return high | (1u << 20);  // exactly half way
    case 3:
      return high | ((1u << 20) - 1);  // just below half way
    case 4:
      return (all & ~((1ull << 21) - 1)) | (1u << 20);  // rounds up to 2^32
    case 5:
      return 1ull << rng.below(52);
    case 6:
      return all ^ (1ull << rng.below(52));
    default:
      return rng.next() & all;
  }
}

uint32_t interestingExponent(SplitMix& rng) {
  static const uint32_t kEdges[] = {0, 1, 2, 3, 1021, 1022, 1023, 1024, 1025, 2044, 2045, 2046};
  switch (rng.below(3)) {
    case 0:
      return kEdges[rng.below(sizeof kEdges / sizeof kEdges[0])];
    case 1:
      return 1023 - 40 + rng.below(80);
    default:
      return rng.below(2047);
  }
}

Double randomOperand(SplitMix& rng) {
  switch (rng.below(4)) {
    case 0:
      return rng.next();
    case 1:
      return pattern(rng.below(2), rng.below(2048), rng.next());
    default:
      return pattern(rng.below(2), interestingExponent(rng), interestingFraction(rng));
  }
}

// A second operand close to the first in exponent or in value, for carries,
// cancellation and the alignment shifts of add and sub.
Double partnerOf(Double a, SplitMix& rng) {
  const uint32_t e = static_cast<uint32_t>((a >> 52) & 0x7FF);
  switch (rng.below(4)) {
    case 0:
      return randomOperand(rng);
    case 1: {
      const int32_t shifted = static_cast<int32_t>(e) + static_cast<int32_t>(rng.below(141)) - 70;
      const uint32_t partnerE = static_cast<uint32_t>(std::clamp(shifted, 0, 2046));
      return pattern(rng.below(2), partnerE, interestingFraction(rng));
    }
    case 2:  // nearly equal magnitudes
      return (a ^ (uint64_t{rng.below(2)} << 63)) + rng.below(5) - 2;
    default:  // same exponent, other bits
      return pattern(rng.below(2), e, rng.next());
  }
}

std::vector<Double> specialOperands() {
  std::vector<Double> values;
  const uint64_t fractions[] = {0, 1, 1ull << 20, (1ull << 52) - 1};
  const uint32_t exponents[] = {0, 1, 2, 1022, 1023, 1024, 1075, 2045, 2046, 2047};
  for (uint32_t sign = 0; sign < 2; ++sign)
    for (uint32_t e : exponents)
      for (uint64_t f : fractions) values.push_back(pattern(sign, e, f));
  return values;
}

struct Operation {
  const char* name;
  Double (*implementation)(Double, Double);
  Double (*model)(Double, Double);
};

void PrintTo(const Operation& op, std::ostream* os) {
  *os << op.name;
}

const Operation kOperations[] = {
    {"add", qel_kst_tak_Double_add, modelAdd},
    {"sub", qel_kst_tak_Double_sub, modelSub},
    {"mul", qel_kst_tak_Double_mul, modelMul},
    {"div", qel_kst_tak_Double_div, modelDiv},
};

class DoubleModel : public ::testing::TestWithParam<Operation> {};

// Reports the first few mismatches with their operands.
void expectAgrees(const Operation& op, Double a, Double b, int* failures) {
  const Double got = op.implementation(a, b);
  const Double want = op.model(a, b);
  if (got != want && ++*failures <= 10) {
    ADD_FAILURE() << op.name << "(" << hex(a) << ", " << hex(b) << ") = " << hex(got) << ", model "
                  << hex(want);
  }
}

TEST_P(DoubleModel, AgreesOnEveryPairOfSpecialOperands) {
  const std::vector<Double> values = specialOperands();
  int failures = 0;
  for (Double a : values)
    for (Double b : values) expectAgrees(GetParam(), a, b, &failures);
  EXPECT_EQ(failures, 0);
}

TEST_P(DoubleModel, AgreesOnRandomAndExtremeOperands) {
  SplitMix rng{0x5EED0000u + static_cast<uint64_t>(GetParam().name[0])};
  int failures = 0;
  for (int i = 0; i < 200000; ++i) {
    const Double a = randomOperand(rng);
    const Double b = partnerOf(a, rng);
    expectAgrees(GetParam(), a, b, &failures);
    expectAgrees(GetParam(), b, a, &failures);
  }
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Arithmetic, DoubleModel, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           return std::string(info.param.name);
                         });

// The model's wide integers, checked where the compiler has a native type.
#ifdef __SIZEOF_INT128__
TEST(DoubleModelWideInteger, MatchesNative128BitArithmetic) {
  using Native = unsigned __int128;
  const auto native = [](U128 v) { return (Native{v.hi} << 64) | v.lo; };
  SplitMix rng{42};
  for (int i = 0; i < 20000; ++i) {
    const uint64_t a = rng.next() >> rng.below(64), b = rng.next() >> rng.below(64);
    const U128 wide{rng.next() >> rng.below(64), rng.next()};
    const int n = static_cast<int>(rng.below(128));
    ASSERT_EQ(native(multiply(a, b)), Native{a} * b);
    ASSERT_EQ(native(add(wide, fromU64(a))), native(wide) + a);
    ASSERT_EQ(native(sub(wide, fromU64(a))), native(wide) - a);
    ASSERT_EQ(native(shiftLeft(wide, n)), native(wide) << n);
    ASSERT_EQ(native(shiftRight(wide, n)), native(wide) >> n);
    const Native w = native(wide);
    int length = 0;
    for (Native v = w; v != 0; v >>= 1) ++length;
    ASSERT_EQ(bitLength(wide), length);
    if (b != 0) {
      ASSERT_EQ(native(divideFloor(wide, b)), w / b);
    }
  }
}
#endif

}  // namespace
