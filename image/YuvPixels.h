// YUV to RGB arithmetic and the byte positions of the interleaved YUV
// layouts.  The colour formula is full range in Q15 with a chroma bias of
// 128; the constants are the Q15 forms of 1.402, 0.344, 0.714 and 1.772, and
// the shift (arithmetic, towards minus infinity) applies to the chroma term
// alone before the luma is added.
#pragma once

#include <cstdint>

#include "image/PixelPlane.h"
#include "image/RgbPixels.h"

namespace qel {

inline constexpr int32_t kVToR = 45941;
inline constexpr int32_t kUToG = 11272;
inline constexpr int32_t kVToG = 23396;
inline constexpr int32_t kUToB = 58065;
inline constexpr int32_t kVToRBias = 128 * kVToR;             // 5880448
inline constexpr int32_t kUVToGBias = 128 * (kUToG + kVToG);  // 4437504
inline constexpr int32_t kUToBBias = 128 * kUToB;             // 7432320

struct Rgb {
  uint8_t r;
  uint8_t g;
  uint8_t b;
};

constexpr uint8_t clampToByte(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

constexpr Rgb yuvToRgb(int32_t y, int32_t u, int32_t v) {
  return Rgb{clampToByte(y + ((kVToR * v - kVToRBias) >> 15)),
             clampToByte(y - ((kUToG * u + kVToG * v - kUVToGBias) >> 15)),
             clampToByte(y + ((kUToB * u - kUToBBias) >> 15))};
}

// Byte positions in the four bytes of a 4:2:2 pixel pair.
struct Yuv422Positions {
  int32_t y0;
  int32_t y1;
  int32_t u;
  int32_t v;
};
// Byte positions in the three bytes of a 4:4:4 pixel.
struct Yuv444Positions {
  int32_t y;
  int32_t u;
  int32_t v;
};

inline constexpr int32_t kFirstYuv422InterleavedFormat = 15;
inline constexpr int32_t kLastYuv422InterleavedFormat = 22;
inline constexpr int32_t kFirstYuv444InterleavedFormat = 29;
inline constexpr int32_t kLastYuv444InterleavedFormat = 34;

inline constexpr Yuv422Positions kYuv422Positions[8] = {
    {0, 2, 1, 3},  // YUV422_YUYV
    {0, 2, 3, 1},  // YUV422_YVYU
    {0, 1, 2, 3},  // YUV422_YYUV
    {0, 1, 3, 2},  // YUV422_YYVU
    {1, 3, 2, 0},  // YUV422_VYUY
    {1, 3, 0, 2},  // YUV422_UYVY
    {2, 3, 1, 0},  // YUV422_VUYY
    {2, 3, 0, 1},  // YUV422_UVYY
};
inline constexpr Yuv444Positions kYuv444Positions[6] = {
    {0, 1, 2},  // YUV444_YUV
    {0, 2, 1},  // YUV444_YVU
    {1, 0, 2},  // YUV444_UYV
    {1, 2, 0},  // YUV444_VYU
    {2, 0, 1},  // YUV444_UVY
    {2, 1, 0},  // YUV444_VUY
};

constexpr bool isYuv422InterleavedFormat(int32_t format) {
  return format >= kFirstYuv422InterleavedFormat && format <= kLastYuv422InterleavedFormat;
}
constexpr bool isYuv444InterleavedFormat(int32_t format) {
  return format >= kFirstYuv444InterleavedFormat && format <= kLastYuv444InterleavedFormat;
}
constexpr bool yuv422Positions(int32_t format, Yuv422Positions* out) {
  if (!isYuv422InterleavedFormat(format)) return false;
  *out = kYuv422Positions[format - kFirstYuv422InterleavedFormat];
  return true;
}
constexpr bool yuv444Positions(int32_t format, Yuv444Positions* out) {
  if (!isYuv444InterleavedFormat(format)) return false;
  *out = kYuv444Positions[format - kFirstYuv444InterleavedFormat];
  return true;
}

// Writers of one converted pixel: RGB888 takes R, G, B in address order
// (whatever the image's label says); a four-byte order takes its positions
// with alpha 255.
struct Rgb888Writer {
  static constexpr int32_t kBytes = 3;
  void operator()(uint8_t* p, Rgb c) const {
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
};
struct Uint8888Writer {
  static constexpr int32_t kBytes = 4;
  Uint8888Positions to;
  void operator()(uint8_t* p, Rgb c) const {
    p[to.r] = c.r;
    p[to.g] = c.g;
    p[to.b] = c.b;
    p[to.a] = 255;
  }
};

// One row of a 4:2:0 semiplanar image, pixels left .. right - 1 (left even):
// pairs share the chroma pair at the even byte; a lone last pixel uses the
// pair at its own (even) byte.  dst points at pixel left of the output row.
template <class Writer>
void yuv420SemiplanarRow(uint8_t* dst, const uint8_t* luma, const uint8_t* chroma, int32_t left,
                         int32_t right, Writer write) {
  int32_t x = left;
  const int32_t pairEnd = right & ~1;
  for (; x < pairEnd; x += 2, dst += 2 * Writer::kBytes) {
    const int32_t u = chroma[x];
    const int32_t v = chroma[x + 1];
    write(dst, yuvToRgb(luma[x], u, v));
    write(dst + Writer::kBytes, yuvToRgb(luma[x + 1], u, v));
  }
  if (x < right) write(dst, yuvToRgb(luma[x], chroma[x & ~1], chroma[(x & ~1) + 1]));
}

// One row of a 4:2:2 interleaved image, pixels 0 .. n - 1.
template <class Writer>
void yuv422InterleavedRow(uint8_t* dst, const uint8_t* src, int32_t n, Yuv422Positions at,
                          Writer write) {
  const int32_t luma[2] = {at.y0, at.y1};
  for (int32_t x = 0; x < n; ++x, dst += Writer::kBytes) {
    const uint8_t* pair = src + 4 * (x >> 1);
    write(dst, yuvToRgb(pair[luma[x & 1]], pair[at.u], pair[at.v]));
  }
}

// Nearest-neighbour 4:4:4 interleaved to RGB888 over a rectangle of the
// source's coordinates: output (i, j) takes source column
// srcWidth * (left + i) / sampleWidth and row srcHeight * (top + j) /
// sampleHeight.  The products are formed in 64 bits so that large images
// cannot overflow; where 32 bits suffice the result is the same.
inline void yuv444SampledToRgb888(const PixelPlane& dst, const PixelPlane& src, PixelRect rect,
                                  int32_t sampleWidth, int32_t sampleHeight, Yuv444Positions at) {
  for (int32_t j = 0; j < rect.height(); ++j) {
    const int32_t sy = static_cast<int32_t>(int64_t{src.height} * (rect.top + j) / sampleHeight);
    const uint8_t* srcRow = src.row(sy);
    uint8_t* out = dst.row(j);
    for (int32_t i = 0; i < rect.width(); ++i, out += 3) {
      const int32_t sx = static_cast<int32_t>(int64_t{src.width} * (rect.left + i) / sampleWidth);
      const uint8_t* p = srcRow + 3 * sx;
      Rgb888Writer{}(out, yuvToRgb(p[at.y], p[at.u], p[at.v]));
    }
  }
}

}  // namespace qel
