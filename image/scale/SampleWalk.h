// Q15 sampling positions of the expander.  The top-left corner of
// destination column X maps to source position ((X * 32768 - off) * 32768) /
// ratio, truncated toward zero; along a row the position advances by the
// fixed step 2^30 / ratio, so the column of pixel i is floor((sx0 + i *
// step) / 32768) and u = 32768 minus the position's fraction.
#pragma once

#include <cstdint>

namespace qel::scale {

constexpr int32_t kQ15One = 32768;

// Positions this far out lie outside every source; they stand in for the
// ones whose 64-bit arithmetic would overflow.
constexpr int64_t kFarPosition = int64_t{1} << 50;

// trunc(((x * 32768 - off) * 32768) / ratio) for ratio >= 1, exact wherever
// the 64-bit product does not overflow and saturated to +-2^50 beyond.
inline int64_t sourcePosition(int64_t x, int64_t off, int32_t ratio) {
  int64_t a;
  if (__builtin_sub_overflow(x * kQ15One, off, &a)) return off > 0 ? -kFarPosition : kFarPosition;
  const int64_t q = a / ratio;
  const int64_t rem = a % ratio;
  constexpr int64_t kFarQuotient = kFarPosition >> 15;
  if (q > kFarQuotient) return kFarPosition;
  if (q < -kFarQuotient) return -kFarPosition;
  return q * kQ15One + rem * kQ15One / ratio;
}

// The column walk along one destination row: column and u of value k,
// advanced by additions.  seek() moves forward one value at a time and
// starts again from the first value when asked for an earlier one.
class ColumnWalker {
 public:
  ColumnWalker(int64_t firstColumn, int32_t firstU, int32_t step)
      : firstColumn_(firstColumn), firstU_(firstU), step_(step) {
    reset();
  }
  void reset() {
    column_ = firstColumn_;
    u_ = firstU_;
    k_ = 0;
  }
  void next() {
    u_ -= step_;
    if (u_ <= 0) {
      const int32_t t = (kQ15One - u_) >> 15;
      column_ += t;
      u_ += t * kQ15One;
    }
    ++k_;
  }
  void seek(int32_t k) {
    if (k < k_) reset();
    while (k_ < k) next();
  }
  int64_t column() const { return column_; }
  int32_t u() const { return u_; }

 private:
  int64_t firstColumn_;
  int32_t firstU_;
  int32_t step_;
  int64_t column_ = 0;
  int32_t u_ = 0;
  int32_t k_ = 0;
};

// Start of the walks of one call: the first column's position.
struct SampleStart {
  int32_t step;   // Q15 source distance between destination columns
  int64_t sx0;    // Q15 position of the rectangle's first column
  int64_t x0;     // its column
  int32_t u0;     // 32768 minus its fraction, 1..32768
  int32_t frac0;  // its fraction, sx0 & 32767
};
inline SampleStart sampleStart(int32_t left, int64_t offX, int32_t rsx) {
  SampleStart s{};
  s.step = static_cast<int32_t>((int64_t{1} << 30) / rsx);
  s.sx0 = sourcePosition(left, offX, rsx);
  s.x0 = s.sx0 >> 15;
  s.frac0 = static_cast<int32_t>(s.sx0 & 32767);
  s.u0 = kQ15One - s.frac0;
  return s;
}

// The source row of destination row y: r = sy >> 15 and its fraction fy.
struct SampleRow {
  int64_t r;
  int32_t fy;
};
inline SampleRow sampleRow(int32_t y, int64_t offY, int32_t rsy) {
  const int64_t sy = sourcePosition(y, offY, rsy);
  return SampleRow{sy >> 15, static_cast<int32_t>(sy & 32767)};
}

// Bilinear weights of taps TL, TR, BL, BR from the row fraction fy and the
// walk's u (Q30 products shifted right by 8).
struct Weights {
  uint32_t tl, tr, bl, br;
};
inline Weights bilinearWeights(int32_t fy, int32_t u) {
  const uint32_t f = static_cast<uint32_t>(fy);
  const uint32_t g = static_cast<uint32_t>(kQ15One - fy);
  const uint32_t uu = static_cast<uint32_t>(u);
  const uint32_t v = static_cast<uint32_t>(kQ15One - u);
  return Weights{(g * uu) >> 8, (g * v) >> 8, (f * uu) >> 8, (f * v) >> 8};
}

}  // namespace qel::scale
