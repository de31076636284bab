// Channel positions of the RGB formats and conversions between RGB888, the
// twelve four-byte orders and RGB565, in the engine copy (with pitches and
// rectangle forms) and the codec copy (packed rows, whole images only).
//
// The index functions say at which byte of a pixel each channel lies; every
// reader and writer of such pixels asks them.  The conversions work on images
// that already hold their planes and take their extent from one of the two:
//   engine Rgb888_to*            the source
//   engine Uint8888_to*, Rgb565_toRgb888   the destination
//   engine Rgb565_toUint8888     destination width x source height
//   codec (all)                  the destination
// The other image must cover that extent, and a rectangle must lie inside
// both images; otherwise the call answers QEL_ERROR_PARAM and writes nothing.
// Only four-byte destinations have their format checked
// (QEL_ERROR_UNSUPPORTED); RGB888 sources are read, and RGB888 destinations
// written, as R, G, B in address order whatever their label, and a four-byte
// source of another format is read as "BGRA8888".  Four-byte destinations get
// alpha 255.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

// ---- Engine copy ----------------------------------------------------------

// Positions of red, green and blue in a three-byte pixel of the image's
// format: (0, 1, 2) for "RGB888", (2, 1, 0) for "BGR888"; all three 0 and
// QEL_ERROR_UNSUPPORTED for any other format.
QEL_API QelResult qel_kst_tak_ImageRgb888_getRgbIndex(const qel_kst_tak_Image* image, int32_t* r,
                                                      int32_t* g, int32_t* b);
// Positions of blue, green, red and alpha in a four-byte pixel of formats
// 3..14; QEL_ERROR_UNSUPPORTED with the outputs untouched for any other id.
QEL_API QelResult qel_kst_tak_ImageUint8888_getUint8888Index(int32_t* b, int32_t* g, int32_t* r,
                                                             int32_t* a, ImageFormat format);

QEL_API QelResult qel_kst_tak_ImageRgb888_toUint8888(qel_kst_tak_Image* dst,
                                                     const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageRgb888_toUint8888_withRect(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src,
                                                              const RectInt32* rect);
QEL_API QelResult qel_kst_tak_ImageRgb888_toRgb565(qel_kst_tak_Image* dst,
                                                   const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageRgb888_toRgb565_withRect(qel_kst_tak_Image* dst,
                                                            const qel_kst_tak_Image* src,
                                                            const RectInt32* rect);
QEL_API QelResult qel_kst_tak_ImageUint8888_toRgb888(qel_kst_tak_Image* dst,
                                                     const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageUint8888_toRgb565(qel_kst_tak_Image* dst,
                                                     const qel_kst_tak_Image* src);
// Runs 16 pixels per step with 128-bit vectors.
QEL_API QelResult qel_kst_tak_ImageRgb565_toRgb888(qel_kst_tak_Image* dst,
                                                   const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageRgb565_toUint8888(qel_kst_tak_Image* dst,
                                                     const qel_kst_tak_Image* src);

// ---- Codec copy -----------------------------------------------------------

QEL_API QelResult qel_ImageRgb888_getRgbIndex(const qel_Image* image, int32_t* r, int32_t* g,
                                              int32_t* b);
// 1 after writing the positions for formats 3..14; 0 for any other id.
QEL_API int32_t qel_ImageUint8888_getUint8888Index(int32_t* b, int32_t* g, int32_t* r, int32_t* a,
                                                   ImageFormat format);

QEL_API QelResult qel_ImageRgb888_toUint8888(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageRgb888_toRgb565(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageUint8888_toRgb888(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageUint8888_toRgb565(qel_Image* dst, const qel_Image* src);
