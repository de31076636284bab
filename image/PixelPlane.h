// A plane of pixels as the converters and the luminance shrink see it: a
// start address, the bytes from one row to the next, and the pixels and rows
// it holds.  The engine image (with pitches) and the codec image (with packed
// rows) are both turned into planes, so the pixel loops are written once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel {

struct PixelPlane {
  uint8_t* data;
  ptrdiff_t pitch;
  int32_t width;
  int32_t height;

  uint8_t* row(int32_t y) const { return data + static_cast<ptrdiff_t>(y) * pitch; }
};

// How the pixels of one row are packed; decides how many bytes a row of a
// given width needs.
enum class PixelLayout : uint8_t {
  kByte,         // one byte per pixel (luminance, Y planes)
  kRgb565,       // one 16-bit word per pixel
  kThreeBytes,   // RGB888, BGR888 and the 4:4:4 interleaved orders
  kFourBytes,    // the four-byte RGB orders
  kYuv422Pairs,  // four bytes for each horizontal pixel pair
};

constexpr int64_t rowBytes(PixelLayout layout, int32_t width) {
  const int64_t w = width;
  switch (layout) {
    case PixelLayout::kByte:
      return w;
    case PixelLayout::kRgb565:
      return 2 * w;
    case PixelLayout::kThreeBytes:
      return 3 * w;
    case PixelLayout::kFourBytes:
      return 4 * w;
    case PixelLayout::kYuv422Pairs:
      return 4 * ((w + 1) / 2);
  }
  return 0;
}

// Half-open pixel rectangle; the converters' rectangles in plain form.
struct PixelRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;

  bool empty() const { return left >= right || top >= bottom; }
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
};

// True when the rectangle is ordered and lies inside width x height.
constexpr bool rectInside(const PixelRect& r, int32_t width, int32_t height) {
  return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && r.right <= width &&
         r.bottom <= height;
}

}  // namespace qel
