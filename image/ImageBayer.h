// Bayer raw-format conversions: mosaics that turn RGB888 images into raw
// colour-filter-array images (each site keeps the one colour its filter
// passes) and demosaics that turn raw images back into RGB888 by bilinear
// interpolation of the two missing colours at each site.  The cell pattern of
// each format is described in BayerPixels.h.
//
// Mosaics (engine and codec): the destination's current format (8-bit ids
// 36..39, 16-bit ids 52..55) selects the pattern; the destination is then
// re-initialised on its own heap with the source's width and height each
// cleared to even, and pixel (x, y) receives the source pixel (x, y)'s
// channel of the colour its site has.  Nothing is averaged; an odd last
// column or row of the source is ignored.
//
// Demosaics (engine): neighbours outside the image are mirrored (column -1
// reads column 1, column width reads width - 2, likewise for rows), so the
// source must be at least 2 x 2.  At an R or B site G is the rounded mean of
// the four direct neighbours and the opposite colour the rounded mean of the
// four diagonal ones; at a G site the colour of the horizontal neighbours is
// their rounded mean, likewise for the vertical ones.  The 16-bit
// containers also smooth G at G sites, (4 c + diagonals + 4) >> 3, and pass
// through a black level, a gain per colour and a 3 x 3 colour matrix.
//
// Results: QEL_ERROR_PARAM, with nothing changed, for NULL arguments, a
// destination that is the source, a format outside the function's set, a
// demosaic source below 2 x 2, an image whose rows are too short for its
// layout, a destination without a heap that would need a buffer, and for
// the 8-bit demosaic a destination of the source's size that is not an
// "RGB888" image.  QEL_ERROR_MALLOC when the destination's buffer or the
// demosaic's tables cannot be allocated; the destination's pixels are then
// not written.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

extern "C" {

// Parameters of the 16-bit-container demosaic, all Q15 (32768 = 1.0).
typedef struct qel_kst_tak_ImageBayer16ConvParam {
  int32_t black[3];     // black level of R, G, B in sample units << 15
  int32_t gain[3];      // gain of R, G, B
  int32_t reserved[3];  // not read by the conversion
  // Output R from words 0..2, G from 3..5, B from 6..8, each row weighting
  // the interpolated and scaled R, G, B in this order.
  int32_t matrix[9];
} qel_kst_tak_ImageBayer16ConvParam;

}  // extern "C"

// ---- Engine copy: mosaics --------------------------------------------------

// Channels at the positions of the source's format ("RGB888" 0, 1, 2;
// "BGR888" 2, 1, 0; all at byte 0 for any other format).  Destination ids
// 36..39, samples stored as bytes.
QEL_API QelResult qel_kst_tak_ImageRgb888_toBayer8(qel_kst_tak_Image* dst,
                                                   const qel_kst_tak_Image* src);
// As above into ids 52..55, each byte stored unshifted in a 16-bit word.
QEL_API QelResult qel_kst_tak_ImageRgb888_toBayer16(qel_kst_tak_Image* dst,
                                                    const qel_kst_tak_Image* src);
// Bytes 0, 1, 2 as R, G, B whatever the source's format, into ids 52..55,
// each byte shifted left by 8.
QEL_API QelResult qel_kst_tak_Image_conv_Rgb888ToBayer16(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src);
// Bytes 0, 1, 2 of each 3-byte pixel as R, G, B (no colour conversion), into
// ids 36..39.
QEL_API QelResult qel_kst_tak_ImageYuv444Interleaved_toBayer8(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src);

// ---- Engine copy: demosaics ------------------------------------------------

// Source ids 36..39.  A destination of another size is re-initialised as an
// "RGB888" image of the source's size; one of the source's size must already
// be "RGB888".
QEL_API QelResult qel_kst_tak_ImageBayer8_toRgb888(qel_kst_tak_Image* dst,
                                                   const qel_kst_tak_Image* src);
// qel_kst_tak_ImageBayer16_toRgb888WithParam with the default parameters.
QEL_API QelResult qel_kst_tak_ImageBayer16_toRgb888(qel_kst_tak_Image* dst,
                                                    const qel_kst_tak_Image* src);
// Source ids 40..43 and 48..55 with N = 1024, 4096 or 65536 levels; the
// destination is re-initialised as "RGB888" of the source's size.  Samples
// at or above N count as N - 1.  Each interpolated colour v goes through
// its table, max(0, (gain v - (black >> 15) gain) >> 15) << 10 / N, and
// output byte k is (matrix[3k] R' + matrix[3k + 1] G' + matrix[3k + 2] B')
// >> 17 clamped to 0..255; the products are formed wide enough not to
// overflow.  The three tables (3 N 32-bit entries) are drawn from the
// destination's heap for the duration of the call.  param NULL: defaults.
QEL_API QelResult
qel_kst_tak_ImageBayer16_toRgb888WithParam(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,
                                           const qel_kst_tak_ImageBayer16ConvParam* param);
// No black level, unit gains (also in the reserved words), identity matrix.
QEL_API QelResult qel_kst_tak_ImageBayer16ConvParam_init(qel_kst_tak_ImageBayer16ConvParam* param);

// ---- Codec copy: mosaics ---------------------------------------------------

QEL_API QelResult qel_ImageRgb888_toBayer8(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageYuv444Interleaved_toBayer8(qel_Image* dst, const qel_Image* src);
