// Conversions from the YUV formats to RGB888 and the four-byte RGB orders,
// and the byte positions of the interleaved 4:2:2 and 4:4:4 layouts.
//
// Every conversion uses one full-range formula in Q15 with a chroma bias of
// 128:
//   R = Y + ((45941 V - 5880448) >> 15)
//   G = Y - ((11272 U + 23396 V - 4437504) >> 15)
//   B = Y + ((58065 U - 7432320) >> 15)
// each clamped to 0..255.  RGB888 destinations receive R, G, B in address
// order whatever their label; four-byte destinations their format's
// positions with alpha 255.
//
// The converters work on initialised images.  Pixels they would read or
// write outside either image are refused with QEL_ERROR_PARAM before
// anything is written: the destination must be at least the size of what is
// converted, and a rectangle must lie inside both images.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

// ---- Engine copy ----------------------------------------------------------

// Whole "YUV420_SEMIPLANAR" source into an RGB888 destination.
QEL_API QelResult qel_kst_tak_ImageYuv420Semiplanar_toRgb888(qel_kst_tak_Image* dst,
                                                             const qel_kst_tak_Image* src);
// One rectangle of both images.  The rectangle is rounded in place: left and
// top down to even, right and bottom down to even unless they equal the
// destination's width or height (a lone last column or row is converted with
// the chroma of its own pair).  A refused rectangle is left as it was.
QEL_API QelResult qel_kst_tak_ImageYuv420Semiplanar_toRgb888_withRect(qel_kst_tak_Image* dst,
                                                                      const qel_kst_tak_Image* src,
                                                                      RectInt32* rect);
// The worker behind both functions above.
QEL_API QelResult qel_kst_tak_ImageYuv420Semiplanar_toRgb888_sub(qel_kst_tak_Image* dst,
                                                                 const qel_kst_tak_Image* src,
                                                                 RectInt32* rect);
// Whole "YUV420_SEMIPLANAR" source into a four-byte destination (ids 3..14,
// else QEL_ERROR_UNSUPPORTED).
QEL_API QelResult qel_kst_tak_ImageYuv420Semiplanar_toUint8888(qel_kst_tak_Image* dst,
                                                               const qel_kst_tak_Image* src);

// Positions of the first luma, second luma, U and V in a pixel pair of
// formats 15..22; QEL_ERROR_UNSUPPORTED with outputs untouched otherwise.
QEL_API QelResult qel_kst_tak_ImageYuv422Interleaved_getYuvIndex(int32_t* y0, int32_t* y1,
                                                                 int32_t* u, int32_t* v,
                                                                 ImageFormat format);
// Positions of Y, U and V in a pixel of formats 29..34; QEL_ERROR_UNSUPPORTED
// with outputs untouched otherwise.
QEL_API QelResult qel_kst_tak_ImageYuv444Interleaved_getYuvIndex(int32_t* y, int32_t* u, int32_t* v,
                                                                 ImageFormat format);

// Whole interleaved 4:2:2 source (ids 15..22) into RGB888 or a four-byte
// order; an odd last column takes the first luma of its own pair.
QEL_API QelResult qel_kst_tak_ImageYuv422Interleaved_toRgb888(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageYuv422Interleaved_toUint8888(qel_kst_tak_Image* dst,
                                                                const qel_kst_tak_Image* src);

// Interleaved 4:4:4 (ids 29..34) into RGB888 with nearest-neighbour
// sampling.  rect (NULL: the whole source) selects source coordinates;
// output pixel (i, j) takes source column srcWidth * (left + i) / dW and row
// srcHeight * (top + j) / dH, where dW and dH are the destination's width and
// height (the rectangle's when those are 0).  QEL_ERROR_GENERAL when dW or dH
// is below 1.
QEL_API QelResult qel_kst_tak_ImageYuv444Interleaved_toRgb888(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageYuv444Interleaved_toRgb888_withRect(qel_kst_tak_Image* dst,
                                                                       const qel_kst_tak_Image* src,
                                                                       const RectInt32* rect);

// ---- Codec copy -----------------------------------------------------------

// 1 after writing the positions of a known format, 0 for any other.
QEL_API int32_t qel_ImageYuv422Interleaved_getYuvIndex(int32_t* y0, int32_t* y1, int32_t* u,
                                                       int32_t* v, ImageFormat format);
QEL_API int32_t qel_ImageYuv444Interleaved_getYuvIndex(int32_t* y, int32_t* u, int32_t* v,
                                                       ImageFormat format);

QEL_API QelResult qel_ImageYuv422Interleaved_toRgb888(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageYuv422Interleaved_toUint8888(qel_Image* dst, const qel_Image* src);
// The engine's rectangle form in one function (rect may be NULL).
QEL_API QelResult qel_ImageYuv444Interleaved_toRgb888(qel_Image* dst, const qel_Image* src,
                                                      const RectInt32* rect);
