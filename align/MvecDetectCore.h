// Small fixed-point rules of the detector's matching, shared by the level
// estimation and its tests.
#pragma once

#include <algorithm>
#include <cstdint>

#include "align/FeatPntList.h"

namespace qel {

// A block sum (or a block cost) per pixel, by the fixed-point reciprocals of
// 16, 25, 49 and 225; other sizes are returned as they are.
constexpr int32_t blockPerPixel(int32_t sum, int32_t blockSize) {
  switch (blockSize) {
    case 4:
      return (sum + 8) >> 4;
    case 5:
      return static_cast<int32_t>((int64_t{sum} * 2621) >> 16);
    case 7:
      return static_cast<int32_t>((int64_t{sum} * 1337) >> 16);
    case 15:
      return static_cast<int32_t>((int64_t{sum} * 291) >> 16);
    default:
      return sum;
  }
}

// Match weight from a point's strength and its per-pixel cost, 0..32.
constexpr int32_t matchWeight(int32_t strength, int32_t perPixelCost) {
  return std::min(4 * strength / (perPixelCost + 4), 32);
}

// Whether every candidate block within radius r of (px, py) lies inside a
// level of width w and height h, for blocks of half side `half`.
constexpr bool searchWindowInside(int32_t px, int32_t py, int32_t r, int32_t half, int32_t w,
                                  int32_t h) {
  const int64_t x = px, y = py;
  return x - r >= half && x + r < int64_t{w} - half && y - r >= half && y + r < int64_t{h} - half;
}

// The shift k of the dense search that keeps the cross products of sums and
// areas of a level of `pixels` pixels below 2^32: 0 up to 2896 pixels, else
// the smallest k with pixels <= 2896 * 2^k.
constexpr int denseSearchShift(uint64_t pixels) {
  int k = 0;
  while ((uint64_t{2896} << k) < pixels) ++k;
  return k;
}

// Strength-weighted mean squared distance between the points of a list,
// relative to the area w x h: each pair i > j adds
// (s_i s_j ((d^2 k) >> 10)) >> 15 with k = 2^25 / (w h); 0 for one point or
// none.  Taken in 64 bits and clamped to int32.
int32_t featPointSpread(const qel_kst_tak_FeatPntList& list, int32_t w, int32_t h);

}  // namespace qel
