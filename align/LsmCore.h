// Shared pieces of the least-squares solvers: Gaussian elimination without
// row exchanges in software Double, the pivot tests and the conversion of a
// solved value into a Q15 model word.
#pragma once

#include <cstdint>

#include "align/DoubleOps.h"
#include "align/Mvec6F32.h"

namespace qel::lsm {

using namespace qel::dbl;

// The bounds -1/256 and +1/256 that init stores in the bounded solvers.
inline Double lowerBound() {
  return div(D(-1), D(256));
}
inline Double upperBound() {
  return div(D(1), D(256));
}

// Pivot test of the bounded solvers: the pivot fails when it lies strictly
// between lo and hi; a pivot equal to a bound passes.
struct BoundedPivot {
  Double lo;
  Double hi;
  static int side(Double bound, Double pivot) {
    if (bound == pivot) return 0;
    return less(bound, pivot) ? -1 : 1;
  }
  bool operator()(Double pivot) const { return side(lo, pivot) * side(hi, pivot) >= 0; }
};

// Pivot test of the rolling-shutter solver: a zero pivot of either sign
// fails (the elimination can produce -0, which divides to an infinity).
struct NonZeroPivot {
  bool operator()(Double pivot) const { return !isZero(pivot); }
};

// Solves m x = r for every right-hand side r in place (forward elimination,
// then back substitution).  false as soon as a pivot fails the test.
template <int N, int R, class PivotTest>
bool eliminate(Double (&m)[N][N], Double (&rhs)[R][N], PivotTest pivotOk) {
  for (int k = 0; k < N; ++k) {
    if (!pivotOk(m[k][k])) return false;
    for (int i = k + 1; i < N; ++i) {
      const Double f = div(m[i][k], m[k][k]);
      m[i][k] = D(0);
      for (int j = k + 1; j < N; ++j) m[i][j] = sub(m[i][j], mul(m[k][j], f));
      for (int s = 0; s < R; ++s) rhs[s][i] = sub(rhs[s][i], mul(rhs[s][k], f));
    }
  }
  for (int k = N - 1; k >= 0; --k) {
    if (!pivotOk(m[k][k])) return false;
    for (int s = 0; s < R; ++s) {
      rhs[s][k] = div(rhs[s][k], m[k][k]);
      for (int i = k - 1; i >= 0; --i) rhs[s][i] = sub(rhs[s][i], mul(m[i][k], rhs[s][k]));
    }
  }
  return true;
}

// v x 32768 truncated toward zero, when that fits int32.  Solutions of
// near-degenerate systems can be far outside the model's range; they are
// reported as unusable rather than wrapped.
inline bool toQ15(Double v, int32_t& out) {
  const Double scaled = mul(v, D(32768));
  if (!less(scaled, L(int64_t{1} << 31)) || less(scaled, L(-(int64_t{1} << 31)))) return false;
  out = T(scaled);
  return true;
}

// The mean displacement (sumXp - sumX) / sumW in Q15, or false when it does
// not fit.  The difference is formed by the caller.
inline bool meanShift(Double difference, Double sumW, int32_t& out) {
  return toQ15(div(difference, sumW), out);
}

// Wrapping 64-bit products and sums for the accumulators: inputs that push
// a sum past 64 bits wrap instead of overflowing.
constexpr int64_t mul64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
constexpr void accumulate(int64_t& sum, int64_t term) {
  sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(term));
}
constexpr int64_t difference(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace qel::lsm
