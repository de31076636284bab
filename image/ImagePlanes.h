// The planes of the two image records as the converters and the luminance
// shrink address them.  The engine image follows its pitches; the codec image
// has packed rows (width x bytes per pixel apart, 2 x alignedWidth bytes for
// the interleaved 4:2:2 formats).
//
// A plane is handed out only when the image can hold what is read or written
// through it: a plane address, and rows at least as long as the layout needs
// for the image's width (engine: the pitch; codec: the rows of the layout
// must fit the buffer that the image's own format sizes).  An image whose
// format was given a smaller buffer than the layout needs is refused instead
// of being read or written past its end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/Image.h"
#include "image/PixelPlane.h"
#include "image/RectInt32.h"
#include "runtime/ResultCode.h"

namespace qel {

inline bool hasPixels(int32_t width, int32_t height) {
  return width > 0 && height > 0;
}

// Plane 0 of an engine image in the given layout.
inline bool planeOf(const qel_kst_tak_Image& image, PixelLayout layout, PixelPlane* out) {
  *out = PixelPlane{image.plane0, image.pitch0, image.width, image.height};
  if (!hasPixels(image.width, image.height)) return true;
  return image.plane0 != nullptr && image.pitch0 >= rowBytes(layout, image.width);
}

// Plane 0 of a codec image in the given layout.
inline bool planeOf(const qel_Image& image, PixelLayout layout, PixelPlane* out) {
  int64_t pitch = rowBytes(layout, image.width);
  if (layout == PixelLayout::kYuv422Pairs) {
    // Pairs of an odd or too small aligned width would not line up with rows.
    if ((image.alignedWidth & 1) != 0 || image.alignedWidth < image.width) return false;
    pitch = 2 * int64_t{image.alignedWidth};
  }
  *out = PixelPlane{image.plane0, static_cast<ptrdiff_t>(pitch), image.width, image.height};
  if (!hasPixels(image.width, image.height)) return true;
  const uint32_t size = qel_Image_getSize(image.width, image.height, image.format, 0);
  return image.plane0 != nullptr && pitch * image.height <= int64_t{size};
}

// The Y and interleaved chroma planes of an engine 4:2:0 semiplanar image:
// Y rows of width bytes, ceil(height / 2) chroma rows of whole U, V pairs.
inline bool semiplanarPlanesOf(const qel_kst_tak_Image& image, PixelPlane* luma,
                               PixelPlane* chroma) {
  *luma = PixelPlane{image.plane0, image.pitch0, image.width, image.height};
  *chroma = PixelPlane{image.plane1, image.pitch1, (image.width + 1) / 2, (image.height + 1) / 2};
  if (!hasPixels(image.width, image.height)) return true;
  return image.plane0 != nullptr && image.plane1 != nullptr && image.pitch0 >= image.width &&
         image.pitch1 >= rowBytes(PixelLayout::kYuv422Pairs, image.width) / 2;
}

constexpr PixelRect toPixelRect(const RectInt32& r) {
  return PixelRect{r.left, r.top, r.right, r.bottom};
}

// Which image gives a whole-image conversion its width and height.
enum class RowExtent : uint8_t {
  kSource,
  kDestination,
  kDestinationWidthSourceHeight,
};

// The pixels a conversion covers: the rectangle when one is given, else the
// extent taken from the images.  An empty result means nothing to do.
// QEL_ERROR_PARAM when the rectangle or extent does not lie inside both images.
template <class ImageT>
QelResult coveredRect(const ImageT& dst, const ImageT& src, RowExtent extent, const RectInt32* rect,
                      PixelRect* out) {
  *out = PixelRect{0, 0, 0, 0};
  PixelRect r;
  if (rect != nullptr) {
    r = toPixelRect(*rect);
    if (r.empty()) return QEL_OK;
  } else {
    const int32_t width = extent == RowExtent::kSource ? src.width : dst.width;
    const int32_t height = extent == RowExtent::kDestination ? dst.height : src.height;
    r = PixelRect{0, 0, width, height};
    if (width < 1 || height < 1) return QEL_OK;
  }
  if (!rectInside(r, dst.width, dst.height) || !rectInside(r, src.width, src.height)) {
    return QEL_ERROR_PARAM;
  }
  *out = r;
  return QEL_OK;
}

// Offset of pixel x in a row of a layout with whole bytes per pixel.
constexpr ptrdiff_t pixelOffset(PixelLayout layout, int32_t x) {
  return static_cast<ptrdiff_t>(rowBytes(layout, 1)) * x;
}

// Runs rowFn(dstRow, srcRow, n) over the covered pixels of every row, both
// rows starting at the same (left, y).  Refuses, writing nothing, when the
// images do not cover the pixels or cannot hold their layouts.
template <class ImageT, class RowFn>
QelResult convertRows(const ImageT& dst, const ImageT& src, PixelLayout dstLayout,
                      PixelLayout srcLayout, RowExtent extent, const RectInt32* rect, RowFn rowFn) {
  PixelRect r;
  const QelResult rc = coveredRect(dst, src, extent, rect, &r);
  if (rc != QEL_OK || r.empty()) return rc;
  PixelPlane d;
  PixelPlane s;
  if (!planeOf(dst, dstLayout, &d) || !planeOf(src, srcLayout, &s)) return QEL_ERROR_PARAM;
  const ptrdiff_t dstLeft = pixelOffset(dstLayout, r.left);
  const ptrdiff_t srcLeft = pixelOffset(srcLayout, r.left);
  for (int32_t y = r.top; y < r.bottom; ++y) {
    rowFn(d.row(y) + dstLeft, s.row(y) + srcLeft, r.width());
  }
  return QEL_OK;
}

}  // namespace qel
