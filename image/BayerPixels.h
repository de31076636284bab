// Colour-filter-array geometry of the raw Bayer formats (ids 36..55) and
// readers of their samples.
//
// Each kind (8-bit, 10-bit unpacked, 10-bit packed, 12-bit unpacked, 16-bit)
// has four consecutive ids in the order RGGB, GRBG, GBRG, BGGR.  The four
// letters give the colours of a 2 x 2 cell read row by row, and the cell
// repeats over the image, so pixel (x, y), counted from the image's top-left
// pixel, has the colour at index 2 (y & 1) + (x & 1).  Green sits on a
// checkerboard: where x + y is odd for RGGB and BGGR, where it is even for
// GRBG and GBRG.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/Image.h"

namespace qel {

enum class CfaColour : uint8_t { kRed, kGreen, kBlue };

struct BayerPattern {
  CfaColour cell[4];

  CfaColour at(int32_t x, int32_t y) const { return cell[2 * (y & 1) + (x & 1)]; }
};

// The cell of a Bayer id: its position within its kind's four ids.
constexpr BayerPattern bayerPatternOf(int32_t format) {
  constexpr CfaColour R = CfaColour::kRed, G = CfaColour::kGreen, B = CfaColour::kBlue;
  constexpr BayerPattern kPatterns[4] = {
      {{R, G, G, B}},  // RGGB
      {{G, R, B, G}},  // GRBG
      {{G, B, R, G}},  // GBRG
      {{B, G, G, R}},  // BGGR
  };
  return kPatterns[(format - QEL_FORMAT_BAYER8_RGGB) & 3];
}

// 1 when the green sites of the id's pattern have odd x + y, 0 when even.
constexpr int32_t bayerGreenPhase(int32_t format) {
  return bayerPatternOf(format).cell[0] == CfaColour::kGreen ? 0 : 1;
}

// Whether (x, y) is a green site of a pattern with the given green phase;
// x ^ y has the parity of x + y without the risk of overflow.
constexpr bool isGreenSite(int32_t x, int32_t y, int32_t greenPhase) {
  return ((x ^ y) & 1) == greenPhase;
}

// Readers: S(x) of one raw row, and the bytes a row of w pixels needs.

// One byte per pixel (8-bit kinds).
struct BayerByteSample {
  static int64_t rowBytes(int32_t w) { return w; }
  uint32_t operator()(const uint8_t* row, int32_t x) const { return row[x]; }
};

// Four pixels in five bytes: the first four bytes hold the upper 8 bits of
// the four 10-bit samples, the fifth their low bits (never read).
struct BayerPackedSample {
  static int64_t rowBytes(int32_t w) { return 5 * ((int64_t{w} + 3) / 4); }
  uint32_t operator()(const uint8_t* row, int32_t x) const {
    return row[5 * static_cast<ptrdiff_t>(x >> 2) + (x & 3)];
  }
};

// One little-endian 16-bit word per pixel (10- and 12-bit unpacked, 16-bit).
struct BayerWordSample {
  static int64_t rowBytes(int32_t w) { return 2 * int64_t{w}; }
  uint32_t operator()(const uint8_t* row, int32_t x) const {
    const uint8_t* p = row + 2 * static_cast<ptrdiff_t>(x);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8;
  }
};

}  // namespace qel
