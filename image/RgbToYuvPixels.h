// RGB to YUV arithmetic: one full-range formula in Q15 (32768 = 1.0) with a
// chroma bias of 128, and readers of the RGB source layouts.
//
//   Y = (9798 R + 19235 G + 3735 B) >> 15
//   chroma of a horizontal pixel pair, from the channel sums SR, SG, SB:
//   U = ((-5538 SR - 10846 SG + 16384 SB) >> 16) + 128
//   V = ((16384 SR - 13730 SG - 2654 SB) >> 16) + 128
//   chroma of a single pixel: the same with R, G, B and a shift of 15
//
// The luma weights sum to 32768 and each chroma row's negative weights sum
// to -16384 against a positive one of 16384, so Y lies in 0..255 and chroma
// before its bias in -128..127: every result fits a byte without clamping.
// ">>" of a negative value is the arithmetic shift (towards minus infinity).
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/PixelPlane.h"
#include "image/RgbPixels.h"

namespace qel {

inline constexpr int32_t kRToY = 9798;
inline constexpr int32_t kGToY = 19235;
inline constexpr int32_t kBToY = 3735;
inline constexpr int32_t kRToU = -5538;
inline constexpr int32_t kGToU = -10846;
inline constexpr int32_t kBToU = 16384;
inline constexpr int32_t kRToV = 16384;
inline constexpr int32_t kGToV = -13730;
inline constexpr int32_t kBToV = -2654;

// One source pixel's channels, 0..255 each.
struct RgbSample {
  int32_t r;
  int32_t g;
  int32_t b;
};

struct ChromaPair {
  uint8_t u;
  uint8_t v;
};

constexpr uint8_t lumaOf(RgbSample p) {
  return static_cast<uint8_t>((kRToY * p.r + kGToY * p.g + kBToY * p.b) >> 15);
}

// Chroma of channel sums over n = 2^(shift - 15) pixels.
constexpr ChromaPair chromaOf(int32_t r, int32_t g, int32_t b, int32_t shift) {
  return ChromaPair{static_cast<uint8_t>(((kRToU * r + kGToU * g + kBToU * b) >> shift) + 128),
                    static_cast<uint8_t>(((kRToV * r + kGToV * g + kBToV * b) >> shift) + 128)};
}

constexpr ChromaPair pairChroma(RgbSample p0, RgbSample p1) {
  return chromaOf(p0.r + p1.r, p0.g + p1.g, p0.b + p1.b, 16);
}

constexpr ChromaPair pixelChroma(RgbSample p) {
  return chromaOf(p.r, p.g, p.b, 15);
}

// Readers of pixel x of a source row.

// Three bytes per pixel with the channels at the given byte positions.
struct ThreeByteRgbReader {
  static constexpr PixelLayout kLayout = PixelLayout::kThreeBytes;
  int32_t r;
  int32_t g;
  int32_t b;
  RgbSample operator()(const uint8_t* row, int32_t x) const {
    const uint8_t* p = row + 3 * static_cast<ptrdiff_t>(x);
    return RgbSample{p[r], p[g], p[b]};
  }
};

// Bytes 0, 1, 2 as R, G, B whatever the image's label.
inline constexpr ThreeByteRgbReader kAddressOrderRgb{0, 1, 2};

struct FourByteRgbReader {
  static constexpr PixelLayout kLayout = PixelLayout::kFourBytes;
  Uint8888Positions at;
  RgbSample operator()(const uint8_t* row, int32_t x) const {
    const uint8_t* p = row + 4 * static_cast<ptrdiff_t>(x);
    return RgbSample{p[at.r], p[at.g], p[at.b]};
  }
};

// RGB565 widened by plain shifts, the low bits left zero.
struct Rgb565Reader {
  static constexpr PixelLayout kLayout = PixelLayout::kRgb565;
  RgbSample operator()(const uint8_t* row, int32_t x) const {
    const uint16_t word = loadRgb565(row + 2 * static_cast<ptrdiff_t>(x));
    return RgbSample{rgb565Red(word), rgb565Green(word), rgb565Blue(word)};
  }
};

}  // namespace qel
