// Channel positions and per-row repacking between the RGB layouts: RGB888
// (R, G, B from the lowest address), the twelve four-byte orders and RGB565
// (one little-endian word, red in bits 15..11, green 10..5, blue 4..0).
// Narrowing to RGB565 truncates; widening shifts the fields up and leaves
// the low bits zero, so a full field comes back as 248 or 252.
#pragma once

#include <cstdint>

namespace qel {

// Byte positions of blue, green, red and alpha inside a four-byte pixel.
struct Uint8888Positions {
  int32_t b;
  int32_t g;
  int32_t r;
  int32_t a;
};

inline constexpr int32_t kFirstUint8888Format = 3;
inline constexpr int32_t kLastUint8888Format = 14;

// Indexed by format - 3; the format's name lists its channels from byte 0.
inline constexpr Uint8888Positions kUint8888Positions[12] = {
    {0, 1, 2, 3},  // BGRA8888
    {0, 2, 1, 3},  // BRGA8888
    {1, 0, 2, 3},  // GBRA8888
    {2, 0, 1, 3},  // GRBA8888
    {1, 2, 0, 3},  // RBGA8888
    {2, 1, 0, 3},  // RGBA8888
    {1, 2, 3, 0},  // ABGR8888
    {1, 3, 2, 0},  // ABRG8888
    {2, 1, 3, 0},  // AGBR8888
    {3, 1, 2, 0},  // AGRB8888
    {2, 3, 1, 0},  // ARBG8888
    {3, 2, 1, 0},  // ARGB8888
};

// What readers of a four-byte source fall back to when its format is not a
// four-byte order: the layout of "BGRA8888".
inline constexpr Uint8888Positions kDefaultUint8888Positions = {0, 1, 2, 3};

constexpr bool isUint8888Format(int32_t format) {
  return format >= kFirstUint8888Format && format <= kLastUint8888Format;
}

// Positions of a four-byte format; false (and *out untouched) for any other id.
constexpr bool uint8888Positions(int32_t format, Uint8888Positions* out) {
  if (!isUint8888Format(format)) return false;
  *out = kUint8888Positions[format - kFirstUint8888Format];
  return true;
}

// RGB565 packing and unpacking of one pixel.
constexpr uint16_t packRgb565(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint16_t>((r & 0xF8u) << 8 | (g & 0xFCu) << 3 | b >> 3);
}
inline uint16_t loadRgb565(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void storeRgb565(uint8_t* p, uint16_t word) {
  p[0] = static_cast<uint8_t>(word);
  p[1] = static_cast<uint8_t>(word >> 8);
}
constexpr uint8_t rgb565Red(uint32_t word) {
  return static_cast<uint8_t>((word >> 8) & 0xF8u);
}
constexpr uint8_t rgb565Green(uint32_t word) {
  return static_cast<uint8_t>((word >> 3) & 0xFCu);
}
constexpr uint8_t rgb565Blue(uint32_t word) {
  return static_cast<uint8_t>((word << 3) & 0xF8u);
}

// Row kernels: n pixels from src to dst; the rows must not overlap.
inline void rgb888ToUint8888Row(uint8_t* dst, const uint8_t* src, int32_t n, Uint8888Positions to) {
  for (int32_t x = 0; x < n; ++x, src += 3, dst += 4) {
    dst[to.r] = src[0];
    dst[to.g] = src[1];
    dst[to.b] = src[2];
    dst[to.a] = 255;
  }
}

inline void rgb888ToRgb565Row(uint8_t* dst, const uint8_t* src, int32_t n) {
  for (int32_t x = 0; x < n; ++x, src += 3, dst += 2) {
    storeRgb565(dst, packRgb565(src[0], src[1], src[2]));
  }
}

inline void uint8888ToRgb888Row(uint8_t* dst, const uint8_t* src, int32_t n,
                                Uint8888Positions from) {
  for (int32_t x = 0; x < n; ++x, src += 4, dst += 3) {
    dst[0] = src[from.r];
    dst[1] = src[from.g];
    dst[2] = src[from.b];
  }
}

inline void uint8888ToRgb565Row(uint8_t* dst, const uint8_t* src, int32_t n,
                                Uint8888Positions from) {
  for (int32_t x = 0; x < n; ++x, src += 4, dst += 2) {
    storeRgb565(dst, packRgb565(src[from.r], src[from.g], src[from.b]));
  }
}

inline void rgb565ToUint8888Row(uint8_t* dst, const uint8_t* src, int32_t n, Uint8888Positions to) {
  for (int32_t x = 0; x < n; ++x, src += 2, dst += 4) {
    const uint16_t word = loadRgb565(src);
    dst[to.r] = rgb565Red(word);
    dst[to.g] = rgb565Green(word);
    dst[to.b] = rgb565Blue(word);
    dst[to.a] = 255;
  }
}

// RGB565 to RGB888: the portable reference and the SSE2 twin, which gives
// the same bytes (ImageRgb_sse2.cpp).
inline void rgb565ToRgb888RowScalar(uint8_t* dst, const uint8_t* src, int32_t n) {
  for (int32_t x = 0; x < n; ++x, src += 2, dst += 3) {
    const uint16_t word = loadRgb565(src);
    dst[0] = rgb565Red(word);
    dst[1] = rgb565Green(word);
    dst[2] = rgb565Blue(word);
  }
}
void rgb565ToRgb888RowSse2(uint8_t* dst, const uint8_t* src, int32_t n);

}  // namespace qel
