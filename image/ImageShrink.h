// Luminance shrink: a rectangle of an image of any supported format turned
// into a "UINT8" image of luminance samples, reduced by an integer factor.
// It feeds motion measurement with every attached frame.
//
// Luminance is the Y sample of the YUV formats, the byte of "UINT8" and the
// green sample of the RGB formats (RGB565 green widened by a plain 2-bit
// shift).  The destination is re-initialised as "UINT8" of
// (rect width / shrink) x (rect height / shrink) pixels on its own heap; for
// the output pixel (x, y) with block origin (X, Y) = (left + x * shrink,
// top + y * shrink):
//   shrink 1      L(X, Y)
//   shrink 2      (L(X, Y) + L(X + 1, Y + 1)) >> 1
//   shrink 3, 4   (L(X, Y) + L(X + 2, Y) + L(X, Y + 2) + L(X + 2, Y + 2)) >> 2
//   shrink >= 5   L(X, Y)
// The interleaved 4:2:2 formats start at the even column left & ~1.
//
// Results: QEL_ERROR_PARAM for a factor below 1, a NULL argument, a
// rectangle that is not ordered or does not lie inside the source, or a
// source whose plane cannot hold its width in the member's layout (nothing is
// touched); QEL_ERROR_MALLOC when the destination gets no buffer (Heap
// exhausted, or an output of width or height 0); QEL_ERROR_PARAM after the
// re-initialisation when an interleaved member is given a format outside its
// range; the dispatcher answers QEL_ERROR_UNSUPPORTED for a format without a
// member, touching nothing.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

// ---- Engine copy ----------------------------------------------------------

// Picks the member by the source's format.
QEL_API QelResult qel_kst_tak_Image_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                   const qel_kst_tak_Image* src,
                                                   const RectInt32* rect, int32_t shrink);

// The members; each reads the source as its own layout.
QEL_API QelResult qel_kst_tak_ImageRgb565_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src,
                                                         const RectInt32* rect, int32_t shrink);
// Green at the position the format's index gives: byte 1 for "RGB888" and
// "BGR888", byte 0 for any other id.
QEL_API QelResult qel_kst_tak_ImageRgb888_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src,
                                                         const RectInt32* rect, int32_t shrink);
// Green of the four-byte orders; byte 1 for an id outside 3..14.
QEL_API QelResult qel_kst_tak_ImageUint8888_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                           const qel_kst_tak_Image* src,
                                                           const RectInt32* rect, int32_t shrink);
QEL_API QelResult qel_kst_tak_ImageYuv422Interleaved_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                                    const qel_kst_tak_Image* src,
                                                                    const RectInt32* rect,
                                                                    int32_t shrink);
// The Y plane of the planar and semiplanar formats.
QEL_API QelResult qel_kst_tak_ImageYuvPlanarSemiplanar_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                                      const qel_kst_tak_Image* src,
                                                                      const RectInt32* rect,
                                                                      int32_t shrink);
QEL_API QelResult qel_kst_tak_ImageYuv444Interleaved_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                                    const qel_kst_tak_Image* src,
                                                                    const RectInt32* rect,
                                                                    int32_t shrink);
QEL_API QelResult qel_kst_tak_ImageUint8_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                        const qel_kst_tak_Image* src,
                                                        const RectInt32* rect, int32_t shrink);

// ---- Codec copy -----------------------------------------------------------

QEL_API QelResult qel_ImageUint8888_toYUint8Shrink(qel_Image* dst, const qel_Image* src,
                                                   const RectInt32* rect, int32_t shrink);
QEL_API QelResult qel_ImageRgb888_toYUint8Shrink(qel_Image* dst, const qel_Image* src,
                                                 const RectInt32* rect, int32_t shrink);
QEL_API QelResult qel_ImageYuv444Interleaved_toYUint8Shrink(qel_Image* dst, const qel_Image* src,
                                                            const RectInt32* rect, int32_t shrink);
QEL_API QelResult qel_ImageYuv422Interleaved_toYUint8Shrink(qel_Image* dst, const qel_Image* src,
                                                            const RectInt32* rect, int32_t shrink);
