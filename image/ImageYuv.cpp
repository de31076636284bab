/*
 * Converts semiplanar 4:2:0 and interleaved 4:2:2 and 4:4:4 images to three-byte or four-byte RGB
 * pixels, writing into a destination that must already have its size and buffer. A converter
 * checks its pointers, looks up the byte positions the formats imply, settles the rectangle,
 * resolves the planes and then runs the pixel routine. Where both pixel widths are offered, a
 * writer object stores the pixels, and it must match the plane layout passed beside it. The
 * exported functions are thin wrappers that fix the rectangle or translate the result.
 */
#include "image/ImageYuv.h"

#include "image/ImagePlanes.h"
#include "image/RgbPixels.h"
#include "image/YuvPixels.h"

namespace qel {
namespace {

// All or nothing: the four outputs are written only after the pointers and the format have passed,
// so a false result leaves the caller's values alone. A null pointer and an unknown format look
// the same to the caller.
bool yuv422IndexOf(int32_t* y0, int32_t* y1, int32_t* u, int32_t* v, ImageFormat format) {
  Yuv422Positions at;
  if (y0 == nullptr || y1 == nullptr || u == nullptr || v == nullptr) return false;
  if (!yuv422Positions(format, &at)) return false;
  *y0 = at.y0;
  *y1 = at.y1;
  *u = at.u;
  *v = at.v;
  return true;
}

// Follows the same all-or-nothing rule as yuv422IndexOf.
bool yuv444IndexOf(int32_t* y, int32_t* u, int32_t* v, ImageFormat format) {
  Yuv444Positions at;
  if (y == nullptr || u == nullptr || v == nullptr) return false;
  if (!yuv444Positions(format, &at)) return false;
  *y = at.y;
  *u = at.u;
  *v = at.v;
  return true;
}

// Rounds a 4:2:0 rectangle to whole chroma pairs: left and top down to
// even, right and bottom too unless they are the destination's last edge.
PixelRect roundToChromaPairs(PixelRect r, const qel_kst_tak_Image& dst) {
  // With a destination 7 wide, columns 3..7 become 2..7 and 3..5 become 2..4. A rectangle can
  // vanish this way, as 2..3 becomes the empty 2..2. The comparison is with the destination, so an
  // odd right edge that is only the source's loses its last column.
  r.left &= ~1;
  r.top &= ~1;
  if (r.right != dst.width) r.right &= ~1;
  if (r.bottom != dst.height) r.bottom &= ~1;
  return r;
}

// Converts rows r.top to r.bottom. The caller must have checked that r lies inside both images,
// and must pass a dstLayout whose pixel size equals Writer::kBytes.
template <class Writer>
QelResult yuv420SemiplanarRows(const qel_kst_tak_Image& dst, const qel_kst_tak_Image& src,
                               PixelRect r, PixelLayout dstLayout, Writer write) {
  PixelPlane out;
  PixelPlane luma;
  PixelPlane chroma;
  if (!planeOf(dst, dstLayout, &out) || !semiplanarPlanesOf(src, &luma, &chroma)) {
    return QEL_ERROR_PARAM;
  }
  for (int32_t y = r.top; y < r.bottom; ++y) {
    // The destination pointer is moved to r.left here, while the luma and chroma pointers stay at
    // the row start and the row routine gets the column range. y >> 1 lets two luma rows share a
    // chroma row: rows 6 and 7 both use row 3. The ptrdiff_t cast keeps the byte offset from being
    // computed in 32 bits.
    yuv420SemiplanarRow(out.row(y) + Writer::kBytes * static_cast<ptrdiff_t>(r.left), luma.row(y),
                        chroma.row(y >> 1), r.left, r.right, write);
  }
  return QEL_OK;
}

// rect is both input and output: on success it receives the rounded rectangle, and on any error it
// keeps the caller's values. The destination's format is not consulted; its rows are addressed as
// three-byte pixels.
QelResult yuv420SemiplanarToRgb888(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,
                                   RectInt32* rect) {
  if (dst == nullptr || src == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  const PixelRect r = roundToChromaPairs(toPixelRect(*rect), *dst);
  // A rectangle that is empty after rounding skips the bounds and plane checks, writes no pixels
  // and still returns QEL_OK with the rounded rectangle.
  if (!r.empty()) {
    if (!rectInside(r, dst->width, dst->height) || !rectInside(r, src->width, src->height)) {
      return QEL_ERROR_PARAM;
    }
    const QelResult rc =
        yuv420SemiplanarRows(*dst, *src, r, PixelLayout::kThreeBytes, Rgb888Writer{});
    if (rc != QEL_OK) return rc;
  }
  *rect = RectInt32{r.left, r.top, r.right, r.bottom};
  return QEL_OK;
}

// The destination's format decides the channel order, so it is resolved before any geometry; an id
// that is not a four-byte order gives QEL_ERROR_UNSUPPORTED.
QelResult yuv420SemiplanarToUint8888(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  Uint8888Positions to;
  if (!uint8888Positions(dst->format, &to)) return QEL_ERROR_UNSUPPORTED;
  PixelRect r;
  const QelResult rc = coveredRect(*dst, *src, RowExtent::kSource, nullptr, &r);
  // An empty rectangle returns rc, which is QEL_OK here, so having nothing to convert counts as
  // success.
  if (rc != QEL_OK || r.empty()) return rc;
  return yuv420SemiplanarRows(*dst, *src, r, PixelLayout::kFourBytes, Uint8888Writer{to});
}

// Whole interleaved 4:2:2 source, pixel for pixel into dst.
template <class ImageT, class Writer>
QelResult yuv422InterleavedRows(const ImageT& dst, const ImageT& src, Yuv422Positions at,
                                PixelLayout dstLayout, Writer write) {
  PixelRect r;
  const QelResult rc = coveredRect(dst, src, RowExtent::kSource, nullptr, &r);
  if (rc != QEL_OK || r.empty()) return rc;
  PixelPlane out;
  PixelPlane in;
  if (!planeOf(dst, dstLayout, &out) || !planeOf(src, PixelLayout::kYuv422Pairs, &in)) {
    return QEL_ERROR_PARAM;
  }
  // The loop starts at row 0 and passes only the right edge, so it relies on r starting at the
  // origin; no rectangle was given to coveredRect.
  for (int32_t y = 0; y < r.bottom; ++y)
    yuv422InterleavedRow(out.row(y), in.row(y), r.right, at, write);
  return QEL_OK;
}

// Only the source's format is looked up, for the order of Y0, Y1, U and V. The destination is
// taken as three-byte pixels whatever its id.
template <class ImageT>
QelResult yuv422InterleavedToRgb888(ImageT* dst, const ImageT* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  Yuv422Positions at;
  if (!yuv422Positions(src->format, &at)) return QEL_ERROR_UNSUPPORTED;
  return yuv422InterleavedRows(*dst, *src, at, PixelLayout::kThreeBytes, Rgb888Writer{});
}

// Both formats matter here: the destination's gives the channel order to write, the source's the
// byte order to read. Either one unknown gives QEL_ERROR_UNSUPPORTED before a pixel is touched.
template <class ImageT>
QelResult yuv422InterleavedToUint8888(ImageT* dst, const ImageT* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  Uint8888Positions to;
  if (!uint8888Positions(dst->format, &to)) return QEL_ERROR_UNSUPPORTED;
  Yuv422Positions at;
  if (!yuv422Positions(src->format, &at)) return QEL_ERROR_UNSUPPORTED;
  return yuv422InterleavedRows(*dst, *src, at, PixelLayout::kFourBytes, Uint8888Writer{to});
}

// Nearest-neighbour 4:4:4 conversion of a rectangle of source coordinates.
// Besides the sampling size, the rectangle must start inside the sampling
// space and end within it (so every sampled column and row lies inside the
// source), and its size must fit the destination, which receives it from
// its top-left corner.
template <class ImageT>
QelResult yuv444InterleavedToRgb888(ImageT* dst, const ImageT* src, const RectInt32* rect) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  Yuv444Positions at;
  if (!yuv444Positions(src->format, &at)) return QEL_ERROR_UNSUPPORTED;
  const PixelRect r =
      rect != nullptr ? toPixelRect(*rect) : PixelRect{0, 0, src->width, src->height};
  // The sampling space is the destination's size, with the rectangle's size standing in for a zero
  // dimension. The subtraction is done in 64 bits because the edges are still unchecked and their
  // difference could overflow 32 bits.
  const int64_t sampleWidth = dst->width != 0 ? int64_t{dst->width} : int64_t{r.right} - r.left;
  const int64_t sampleHeight = dst->height != 0 ? int64_t{dst->height} : int64_t{r.bottom} - r.top;
  if (sampleWidth < 1 || sampleHeight < 1) return QEL_ERROR_GENERAL;
  // Comes after the size test, so an empty rectangle succeeds only when the sampling size is at
  // least 1 x 1; otherwise the answer is QEL_ERROR_GENERAL.
  if (r.empty()) return QEL_OK;
  // The edges are tested before width() and height() are called, so these work on values already
  // known to be in range. With a null rect, a source 640 wide is refused for a destination 320
  // wide, since right 640 exceeds sampleWidth 320.
  if (r.left < 0 || r.top < 0 || r.right > sampleWidth || r.bottom > sampleHeight ||
      r.width() > dst->width || r.height() > dst->height || src->width < 1 || src->height < 1) {
    return QEL_ERROR_PARAM;
  }
  PixelPlane out;
  PixelPlane in;
  if (!planeOf(*dst, PixelLayout::kThreeBytes, &out) ||
      !planeOf(*src, PixelLayout::kThreeBytes, &in)) {
    return QEL_ERROR_PARAM;
  }
  // The casts lose nothing: a zero destination dimension was refused above for a non-empty
  // rectangle, so both sizes are the destination's own 32-bit values.
  yuv444SampledToRgb888(out, in, r, static_cast<int32_t>(sampleWidth),
                        static_cast<int32_t>(sampleHeight), at);
  return QEL_OK;
}

}  // namespace
}  // namespace qel

// ---- Engine copy ----------------------------------------------------------

QEL_API QelResult qel_kst_tak_ImageYuv420Semiplanar_toRgb888(qel_kst_tak_Image* dst,
                                                             const qel_kst_tak_Image* src) {
  // src is tested here because its size is read to build the rectangle. The rounded rectangle
  // comes back in a local and is dropped.
  if (src == nullptr) return QEL_ERROR_PARAM;
  RectInt32 whole{0, 0, src->width, src->height};
  return qel_kst_tak_ImageYuv420Semiplanar_toRgb888_sub(dst, src, &whole);
}

QEL_API QelResult qel_kst_tak_ImageYuv420Semiplanar_toRgb888_withRect(qel_kst_tak_Image* dst,
                                                                      const qel_kst_tak_Image* src,
                                                                      RectInt32* rect) {
  // Same behaviour as the _sub function, including the write-back of the rounded rectangle to
  // rect.
  return qel_kst_tak_ImageYuv420Semiplanar_toRgb888_sub(dst, src, rect);
}

QEL_API QelResult qel_kst_tak_ImageYuv420Semiplanar_toRgb888_sub(qel_kst_tak_Image* dst,
                                                                 const qel_kst_tak_Image* src,
                                                                 RectInt32* rect) {
  return qel::yuv420SemiplanarToRgb888(dst, src, rect);
}

QEL_API QelResult qel_kst_tak_ImageYuv420Semiplanar_toUint8888(qel_kst_tak_Image* dst,
                                                               const qel_kst_tak_Image* src) {
  return qel::yuv420SemiplanarToUint8888(dst, src);
}

QEL_API QelResult qel_kst_tak_ImageYuv422Interleaved_getYuvIndex(int32_t* y0, int32_t* y1,
                                                                 int32_t* u, int32_t* v,
                                                                 ImageFormat format) {
  // A null output pointer is also reported as QEL_ERROR_UNSUPPORTED, not as QEL_ERROR_PARAM.
  return qel::yuv422IndexOf(y0, y1, u, v, format) ? QEL_OK : QEL_ERROR_UNSUPPORTED;
}

QEL_API QelResult qel_kst_tak_ImageYuv444Interleaved_getYuvIndex(int32_t* y, int32_t* u, int32_t* v,
                                                                 ImageFormat format) {
  return qel::yuv444IndexOf(y, u, v, format) ? QEL_OK : QEL_ERROR_UNSUPPORTED;
}

QEL_API QelResult qel_kst_tak_ImageYuv422Interleaved_toRgb888(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src) {
  return qel::yuv422InterleavedToRgb888(dst, src);
}

QEL_API QelResult qel_kst_tak_ImageYuv422Interleaved_toUint8888(qel_kst_tak_Image* dst,
                                                                const qel_kst_tak_Image* src) {
  return qel::yuv422InterleavedToUint8888(dst, src);
}

QEL_API QelResult qel_kst_tak_ImageYuv444Interleaved_toRgb888(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src) {
  // The null rectangle stands for the whole source.
  return qel::yuv444InterleavedToRgb888(dst, src, nullptr);
}

QEL_API QelResult qel_kst_tak_ImageYuv444Interleaved_toRgb888_withRect(qel_kst_tak_Image* dst,
                                                                       const qel_kst_tak_Image* src,
                                                                       const RectInt32* rect) {
  return qel::yuv444InterleavedToRgb888(dst, src, rect);
}

// ---- Codec copy -----------------------------------------------------------

QEL_API int32_t qel_ImageYuv422Interleaved_getYuvIndex(int32_t* y0, int32_t* y1, int32_t* u,
                                                       int32_t* v, ImageFormat format) {
  // Returns 1 for success and 0 for failure, unlike the engine function of the same purpose, which
  // returns a QelResult.
  return qel::yuv422IndexOf(y0, y1, u, v, format) ? 1 : 0;
}

QEL_API int32_t qel_ImageYuv444Interleaved_getYuvIndex(int32_t* y, int32_t* u, int32_t* v,
                                                       ImageFormat format) {
  return qel::yuv444IndexOf(y, u, v, format) ? 1 : 0;
}

QEL_API QelResult qel_ImageYuv422Interleaved_toRgb888(qel_Image* dst, const qel_Image* src) {
  return qel::yuv422InterleavedToRgb888(dst, src);
}

QEL_API QelResult qel_ImageYuv422Interleaved_toUint8888(qel_Image* dst, const qel_Image* src) {
  return qel::yuv422InterleavedToUint8888(dst, src);
}

// Takes the rectangle directly, and a null one selects the whole source, so this covers both
// engine variants.
QEL_API QelResult qel_ImageYuv444Interleaved_toRgb888(qel_Image* dst, const qel_Image* src,
                                                      const RectInt32* rect) {
  return qel::yuv444InterleavedToRgb888(dst, src, rect);
}
