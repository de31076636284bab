// Clears: fill every pixel of an initialised image with one value.  Only the
// bytes that belong to pixels are written; the slack between the end of a row
// and the next row is left as it is.  Multi-byte values are stored in the
// platform's byte order.  Widths or heights below 1 leave the image unchanged.
//
// A clear does not look at the image's channel order beyond the index
// functions it needs, but it writes only inside the planes the image's format
// and pitches give it: a clear whose pixels would not fit the image's rows or
// planes (a NULL plane among them) answers 0x80000001 and writes nothing.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

// ---- Engine copy ----------------------------------------------------------

// width bytes of plane0 in every row.
QEL_API QelResult qel_kst_tak_ImageUint8_clear(qel_kst_tak_Image* image, uint8_t value);
// width 16-bit words of plane0 in every row.
QEL_API QelResult qel_kst_tak_ImageRgb565_clear(qel_kst_tak_Image* image, uint16_t value);
// width 32-bit words of plane0 in every row.
QEL_API QelResult qel_kst_tak_ImageInt32_clear(qel_kst_tak_Image* image, int32_t value);
// Each value at its channel's position for the image's format ("RGB888",
// "BGR888"); for other formats every channel goes to byte 0.
QEL_API QelResult qel_kst_tak_ImageRgb888_clear(qel_kst_tak_Image* image, uint8_t r, uint8_t g,
                                                uint8_t b);
// Each value at its channel's position for formats 3..14; for other formats
// the values in argument order.
QEL_API QelResult qel_kst_tak_ImageUint8888_clear(qel_kst_tak_Image* image, uint8_t b, uint8_t g,
                                                  uint8_t r, uint8_t a);
// Y plane: width bytes y; chroma plane: (height + 1) / 2 rows of
// (width + 1) / 2 pairs u, v.
QEL_API QelResult qel_kst_tak_ImageYuv420Semiplanar_clear(qel_kst_tak_Image* image, uint8_t y,
                                                          uint8_t u, uint8_t v);
// (width + 1) / 2 groups b0 b1 b2 b3 (memory order) per row: an odd width
// gets its last pixel pair whole.
QEL_API QelResult qel_kst_tak_ImageYuv422Interleaved_clear_sub(qel_kst_tak_Image* image, uint8_t b0,
                                                               uint8_t b1, uint8_t b2, uint8_t b3);
// width groups b0 b1 b2 (memory order) per row.
QEL_API QelResult qel_kst_tak_ImageYuv444Interleaved_clear_sub(qel_kst_tak_Image* image, uint8_t b0,
                                                               uint8_t b1, uint8_t b2);
// Sets the width 16-bit samples of every row to 0.
QEL_API QelResult qel_kst_tak_ImageBayerUnpacked_clear(qel_kst_tak_Image* image);

// ---- Codec copy -----------------------------------------------------------
// Rows of the 3- and 4-byte formats lie 3 x width and 4 x width bytes apart,
// rows of the interleaved 4:2:2 formats 2 x alignedWidth.

QEL_API QelResult qel_ImageRgb888_clear(qel_Image* image, uint8_t r, uint8_t g, uint8_t b);
QEL_API QelResult qel_ImageUint8888_clear(qel_Image* image, uint8_t b, uint8_t g, uint8_t r,
                                          uint8_t a);
QEL_API QelResult qel_ImageYuv444Interleaved_clear_sub(qel_Image* image, uint8_t b0, uint8_t b1,
                                                       uint8_t b2);
QEL_API QelResult qel_ImageYuv422Interleaved_clear_sub(qel_Image* image, uint8_t b0, uint8_t b1,
                                                       uint8_t b2, uint8_t b3);
