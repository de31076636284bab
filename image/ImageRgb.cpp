/*
 * Converts pixels between RGB888, four-byte and RGB565 images and reports where each channel lies
 * within a pixel. The exported functions choose the extent and pass on to templates shared by the
 * engine and codec records, or call convertRows directly. Channel positions are looked up once per
 * call, then convertRows settles the covered rectangle, checks both planes and runs a row function
 * for each row. Nothing is kept between calls, and both images must already have their planes.
 */
#include "image/ImageRgb.h"

#include "image/ImagePlanes.h"
#include "image/RgbPixels.h"

namespace qel {
namespace {

template <class ImageT>
QelResult rgb888IndexOf(const ImageT* image, int32_t* r, int32_t* g, int32_t* b) {
  // The output addresses are tested before the image so that the zeroing below can run for a null
  // image too.
  if (r == nullptr || g == nullptr || b == nullptr) return QEL_ERROR_PARAM;
  *r = *g = *b = 0;
  if (image == nullptr) return QEL_ERROR_PARAM;
  // Only the non-zero positions are set in these branches; red here and blue in the BGR888 case
  // rely on the zeroing above.
  if (image->format == QEL_FORMAT_RGB888) {
    *g = 1;
    *b = 2;
    return QEL_OK;
  }
  if (image->format == QEL_FORMAT_BGR888) {
    *r = 2;
    *g = 1;
    return QEL_OK;
  }
  return QEL_ERROR_UNSUPPORTED;
}

// The outputs run blue, green, red, alpha, unlike the red, green, blue of rgb888IndexOf. Positions
// go through a local first, so a refused format leaves the caller's values alone. A null output
// also gives false, so callers cannot tell it from an unknown format.
bool uint8888IndexOf(int32_t* b, int32_t* g, int32_t* r, int32_t* a, ImageFormat format) {
  Uint8888Positions at;
  if (b == nullptr || g == nullptr || r == nullptr || a == nullptr) return false;
  if (!uint8888Positions(format, &at)) return false;
  *b = at.b;
  *g = at.g;
  *r = at.r;
  *a = at.a;
  return true;
}

// Positions of a four-byte source, "BGRA8888" when its format is another.
Uint8888Positions sourcePositions(int32_t format) {
  Uint8888Positions at = kDefaultUint8888Positions;
  // The result is ignored on purpose: the fallback works because the default is stored first, and
  // it depends on a failed lookup leaving at unchanged.
  uint8888Positions(format, &at);
  return at;
}

// A null rect means the whole extent. The destination format is tested before any geometry, so an
// unsupported one is reported even when the rectangle is empty.
template <class ImageT>
QelResult rgb888ToUint8888(ImageT* dst, const ImageT* src, RowExtent extent,
                           const RectInt32* rect) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  Uint8888Positions to;
  if (!uint8888Positions(dst->format, &to)) return QEL_ERROR_UNSUPPORTED;
  return convertRows(
      *dst, *src, PixelLayout::kFourBytes, PixelLayout::kThreeBytes, extent, rect,
      [to](uint8_t* d, const uint8_t* s, int32_t n) { rgb888ToUint8888Row(d, s, n, to); });
}

// Neither format is tested here; what protects the memory is the plane check in convertRows. An
// engine destination 640 pixels wide, for example, needs a pitch of at least 1280 bytes, else the
// answer is QEL_ERROR_PARAM.
template <class ImageT>
QelResult rgb888ToRgb565(ImageT* dst, const ImageT* src, RowExtent extent, const RectInt32* rect) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  return convertRows(*dst, *src, PixelLayout::kRgb565, PixelLayout::kThreeBytes, extent, rect,
                     rgb888ToRgb565Row);
}

// The destination sets the extent and nothing is scaled: a 640 x 480 destination takes the
// top-left 640 x 480 pixels of a larger source, while a source smaller in either direction gives
// QEL_ERROR_PARAM.
template <class ImageT>
QelResult uint8888ToRgb888(ImageT* dst, const ImageT* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  const Uint8888Positions from = sourcePositions(src->format);
  return convertRows(
      *dst, *src, PixelLayout::kThreeBytes, PixelLayout::kFourBytes, RowExtent::kDestination,
      nullptr,
      [from](uint8_t* d, const uint8_t* s, int32_t n) { uint8888ToRgb888Row(d, s, n, from); });
}

template <class ImageT>
QelResult uint8888ToRgb565(ImageT* dst, const ImageT* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  const Uint8888Positions from = sourcePositions(src->format);
  return convertRows(
      *dst, *src, PixelLayout::kRgb565, PixelLayout::kFourBytes, RowExtent::kDestination, nullptr,
      [from](uint8_t* d, const uint8_t* s, int32_t n) { uint8888ToRgb565Row(d, s, n, from); });
}

}  // namespace
}  // namespace qel

using qel::RowExtent;

// ---- Engine copy ----------------------------------------------------------

QEL_API QelResult qel_kst_tak_ImageRgb888_getRgbIndex(const qel_kst_tak_Image* image, int32_t* r,
                                                      int32_t* g, int32_t* b) {
  return qel::rgb888IndexOf(image, r, g, b);
}

QEL_API QelResult qel_kst_tak_ImageUint8888_getUint8888Index(int32_t* b, int32_t* g, int32_t* r,
                                                             int32_t* a, ImageFormat format) {
  // A null output address is also answered with QEL_ERROR_UNSUPPORTED, not QEL_ERROR_PARAM.
  return qel::uint8888IndexOf(b, g, r, a, format) ? QEL_OK : QEL_ERROR_UNSUPPORTED;
}

QEL_API QelResult qel_kst_tak_ImageRgb888_toUint8888(qel_kst_tak_Image* dst,
                                                     const qel_kst_tak_Image* src) {
  return qel::rgb888ToUint8888(dst, src, RowExtent::kSource, nullptr);
}

QEL_API QelResult qel_kst_tak_ImageRgb888_toUint8888_withRect(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src,
                                                              const RectInt32* rect) {
  // Without this test a null rect would reach the shared template, which takes it as a request for
  // the whole image.
  if (rect == nullptr) return QEL_ERROR_PARAM;
  // The rectangle keeps its position in both images. With left 10, each row starts 30 bytes into
  // the source row and 40 bytes into the destination row.
  return qel::rgb888ToUint8888(dst, src, RowExtent::kSource, rect);
}

QEL_API QelResult qel_kst_tak_ImageRgb888_toRgb565(qel_kst_tak_Image* dst,
                                                   const qel_kst_tak_Image* src) {
  return qel::rgb888ToRgb565(dst, src, RowExtent::kSource, nullptr);
}

QEL_API QelResult qel_kst_tak_ImageRgb888_toRgb565_withRect(qel_kst_tak_Image* dst,
                                                            const qel_kst_tak_Image* src,
                                                            const RectInt32* rect) {
  if (rect == nullptr) return QEL_ERROR_PARAM;
  // RowExtent has no effect once a rectangle is given; coveredRect reads it only for a null one.
  return qel::rgb888ToRgb565(dst, src, RowExtent::kSource, rect);
}

QEL_API QelResult qel_kst_tak_ImageUint8888_toRgb888(qel_kst_tak_Image* dst,
                                                     const qel_kst_tak_Image* src) {
  return qel::uint8888ToRgb888(dst, src);
}

QEL_API QelResult qel_kst_tak_ImageUint8888_toRgb565(qel_kst_tak_Image* dst,
                                                     const qel_kst_tak_Image* src) {
  return qel::uint8888ToRgb565(dst, src);
}

QEL_API QelResult qel_kst_tak_ImageRgb565_toRgb888(qel_kst_tak_Image* dst,
                                                   const qel_kst_tak_Image* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  // The row function gets the destination width as its count, whatever that is, so it has to cope
  // with widths that are not multiples of 16.
  return qel::convertRows(*dst, *src, qel::PixelLayout::kThreeBytes, qel::PixelLayout::kRgb565,
                          RowExtent::kDestination, nullptr, qel::rgb565ToRgb888RowSse2);
}

QEL_API QelResult qel_kst_tak_ImageRgb565_toUint8888(qel_kst_tak_Image* dst,
                                                     const qel_kst_tak_Image* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  qel::Uint8888Positions to;
  if (!qel::uint8888Positions(dst->format, &to)) return QEL_ERROR_UNSUPPORTED;
  // Width and height come from different images. A 640 x 480 destination with an 800 x 400 source
  // converts 640 x 400 and leaves the last 80 rows as they were; a source 600 high would pass the
  // destination's end and gives QEL_ERROR_PARAM.
  return qel::convertRows(
      *dst, *src, qel::PixelLayout::kFourBytes, qel::PixelLayout::kRgb565,
      RowExtent::kDestinationWidthSourceHeight, nullptr,
      [to](uint8_t* d, const uint8_t* s, int32_t n) { qel::rgb565ToUint8888Row(d, s, n, to); });
}

// ---- Codec copy -----------------------------------------------------------

QEL_API QelResult qel_ImageRgb888_getRgbIndex(const qel_Image* image, int32_t* r, int32_t* g,
                                              int32_t* b) {
  return qel::rgb888IndexOf(image, r, g, b);
}

QEL_API int32_t qel_ImageUint8888_getUint8888Index(int32_t* b, int32_t* g, int32_t* r, int32_t* a,
                                                   ImageFormat format) {
  // Success is 1 here, whereas the engine form returns a QelResult, so the two results must not be
  // tested the same way.
  return qel::uint8888IndexOf(b, g, r, a, format) ? 1 : 0;
}

QEL_API QelResult qel_ImageRgb888_toUint8888(qel_Image* dst, const qel_Image* src) {
  // The engine form takes the source extent instead. From 800 x 600 to 640 x 480 this call
  // converts the top-left part, where the engine's refuses; from 320 x 240 to 640 x 480 it is the
  // other way round.
  return qel::rgb888ToUint8888(dst, src, RowExtent::kDestination, nullptr);
}

QEL_API QelResult qel_ImageRgb888_toRgb565(qel_Image* dst, const qel_Image* src) {
  return qel::rgb888ToRgb565(dst, src, RowExtent::kDestination, nullptr);
}

QEL_API QelResult qel_ImageUint8888_toRgb888(qel_Image* dst, const qel_Image* src) {
  return qel::uint8888ToRgb888(dst, src);
}

QEL_API QelResult qel_ImageUint8888_toRgb565(qel_Image* dst, const qel_Image* src) {
  return qel::uint8888ToRgb565(dst, src);
}
