// Q15 sampling positions of the expander.  The top-left corner of
// destination column X maps to source position ((X * 32768 - off) * 32768) /
// ratio, truncated toward zero; along a row the position advances by the
// fixed step 2^30 / ratio, so the column of pixel i is floor((sx0 + i *
// step) / 32768) and u = 32768 minus the position's fraction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "image/scale/ScaleCommon.h"

namespace qel::scale {

constexpr int32_t kQ15One = 32768;

// Positions this far out lie outside every source; they stand in for the
// ones whose 64-bit arithmetic would overflow.
constexpr int64_t kFarPosition = int64_t{1} << 50;

// trunc((a * 32768) / ratio) as q * 32768 + trunc(rem * 32768 / ratio)
// with q and rem the truncated quotient and remainder of a / ratio, which
// keeps the product inside 64 bits; saturated to +-2^50 beyond.
template <class Ratio>
inline int64_t scaledQuotient(int64_t a, Ratio ratio) {
  const int64_t q = a / ratio;
  const int64_t rem = a % ratio;
  constexpr int64_t kFarQuotient = kFarPosition >> 15;
  if (q > kFarQuotient) return kFarPosition;
  if (q < -kFarQuotient) return -kFarPosition;
  return q * kQ15One + rem * kQ15One / ratio;
}

// trunc(((x * 32768 - off) * 32768) / ratio) for ratio >= 1, exact wherever
// the 64-bit product does not overflow and saturated to +-2^50 beyond.
// 1:1 and 2x, the ratios of the codec's own-size decode and of doubling,
// divide by constants (shifts), the same quotients without a division per
// row.
inline int64_t sourcePosition(int64_t x, int64_t off, int32_t ratio) {
  int64_t a;
  if (__builtin_sub_overflow(x * kQ15One, off, &a)) return off > 0 ? -kFarPosition : kFarPosition;
  if (ratio == kQ15One) return scaledQuotient(a, std::integral_constant<int64_t, kQ15One>{});
  if (ratio == 2 * kQ15One) {
    return scaledQuotient(a, std::integral_constant<int64_t, 2 * kQ15One>{});
  }
  return scaledQuotient(a, int64_t{ratio});
}

// Positions of the values of one run: value i at base + i * step (Q15), so
// its column is the position >> 15 and u = 32768 minus its fraction.  A
// loop advances the position by one addition per value.
struct Positions {
  int64_t base;
  int32_t step;

  int64_t at(int32_t i) const { return base + int64_t{i} * step; }
  static int64_t column(int64_t position) { return position >> 15; }
  static int32_t u(int64_t position) { return kQ15One - static_cast<int32_t>(position & 32767); }
  // The values of lo..hi-1 whose column and `extra` columns right of it lie
  // in [0, last], so that they need no limiting: a range [first, end) in
  // which the values before `first` lie left of column 0 and those from
  // `end` on right of last - extra (columns never decrease along a run).
  void unlimited(int32_t lo, int32_t hi, int32_t extra, int64_t last, int32_t* first,
                 int32_t* end) const {
    *first = lo;
    *end = hi;
    const int64_t limit = (last - extra + 1) * kQ15One;  // positions below it are fine
    if (step == 0) {
      if (base < 0 || base >= limit) *end = lo;
      return;
    }
    // at(i) >= 0 from i = ceil(-base / step); at(i) < limit below ceil((limit - base) / step).
    if (base < 0)
      *first = static_cast<int32_t>(std::clamp<int64_t>((-base + step - 1) / step, lo, hi));
    const int64_t span = limit - base;
    *end = span <= 0 ? lo
                     : static_cast<int32_t>(std::clamp<int64_t>((span + step - 1) / step, lo, hi));
    if (*end < *first) *end = *first;
  }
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

// The weights of the YUV workers: the bottom-right one takes what the
// truncated others leave, so the four add up to exactly 2^22.
inline Weights exactBilinearWeights(int32_t fy, int32_t u) {
  Weights w = bilinearWeights(fy, u);
  w.br = (1u << 22) - w.tl - w.tr - w.bl;
  return w;
}

// A blend of four taps with weights that add up to 2^22, rounded.
inline uint8_t blendRounded(const Weights& w, uint32_t tl, uint32_t tr, uint32_t bl, uint32_t br) {
  return static_cast<uint8_t>((w.tl * tl + w.tr * tr + w.bl * bl + w.br * br + (1u << 21)) >> 22);
}

// Nearest sampling of the values lo..hi-1 of a run: value i takes source
// unit floor(pos.at(i) / 2^15), kept inside [0, last].  put(i, unit) is
// called for each value in order; the stretch that needs no limiting runs
// without it.
template <class Put>
inline void nearestUnits(int32_t lo, int32_t hi, const Positions& pos, int32_t last, Put&& put) {
  if (lo >= hi) return;
  int32_t fastFirst, fastEnd;
  pos.unlimited(lo, hi, 0, last, &fastFirst, &fastEnd);
  int64_t p = pos.at(lo);
  int32_t i = lo;
  for (; i < fastFirst; ++i, p += pos.step) put(i, clampIndex(p >> 15, last));
  for (; i < fastEnd; ++i, p += pos.step) put(i, static_cast<int32_t>(p >> 15));
  for (; i < hi; ++i, p += pos.step) put(i, clampIndex(p >> 15, last));
}

// Bilinear sampling of the values lo..hi-1: value i at position p reads
// units c = floor(p / 2^15) and c + extra, each kept inside [0, last];
// put(i, left, right, u) with u = 32768 minus the position's fraction.
template <class Put>
inline void bilinearUnits(int32_t lo, int32_t hi, const Positions& pos, int32_t extra, int32_t last,
                          Put&& put) {
  if (lo >= hi) return;
  int32_t fastFirst, fastEnd;
  pos.unlimited(lo, hi, extra, last, &fastFirst, &fastEnd);
  int64_t p = pos.at(lo);
  auto limited = [&](int32_t i, int32_t end) {
    for (; i < end; ++i, p += pos.step) {
      const int64_t c = p >> 15;
      put(i, clampIndex(c, last), clampIndex(c + extra, last), Positions::u(p));
    }
  };
  limited(lo, fastFirst);
  for (int32_t i = fastFirst; i < fastEnd; ++i, p += pos.step) {
    const int32_t c = static_cast<int32_t>(p >> 15);
    put(i, c, c + extra, Positions::u(p));
  }
  limited(fastEnd, hi);
}

}  // namespace qel::scale
