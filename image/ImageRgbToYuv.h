// Conversions from the RGB layouts ("RGB888", the twelve four-byte orders,
// "RGB565") into every YUV layout: the eight 4:2:2 interleaved orders,
// "YUV422_PLANAR", "YUV422_SEMIPLANAR", "YVU422_SEMIPLANAR",
// "YUV420_PLANAR", "YUV420_SEMIPLANAR", "YVU420_SEMIPLANAR", the six 4:4:4
// interleaved orders and "YUV444_PLANAR".  The formula is in
// RgbToYuvPixels.h: full range, Q15, chroma bias 128.
//
// Chroma of the 4:2:x layouts comes from horizontal pixel pairs (the pair's
// sums, shifted one bit further than a single pixel's); 4:2:0 layouts take
// each 2 x 2 block's chroma from its even row alone, odd rows write luma
// only, and row parity is that of the absolute row number.  A lone last
// pixel of an odd extent gets its own single-pixel chroma; in the 4:2:2
// interleaved layouts it fills both luma bytes of its group, except that
// the RGB565 conversion repeats the row's previous group when there is one.
//
// Channels: "RGB888" sources of the planar and semiplanar layouts are read
// as R, G, B in address order whatever their label; the interleaved layouts
// ask the source's channel positions ("RGB888", "BGR888"; any other format
// reads all three channels from byte 0).  Four-byte sources of another
// format are read as "BGRA8888".
//
// Extents: the "RGB888" 4:2:x conversions of the engine work on a rectangle
// (the whole source for the whole-image forms); the planar and semiplanar
// ones round it in place in the caller's record: left down to even, right
// down to even unless it is the destination's width (top and bottom stay).
// The 4:2:2 interleaved conversions (rect NULL: the whole source) round the
// same way without writing the rectangle back.  The whole-image four-byte
// conversions to 4:2:2 planar and semiplanar cover the destination's width
// and the source's height, every other whole-image conversion the whole
// source.
//
// Every layout is written where its pixels are: rows through each plane's
// pitch in the engine, through the codec's row strides in the codec (luma
// and semiplanar chroma rows alignedWidth bytes apart, planar chroma rows
// alignedWidth / 2, interleaved 4:2:2 rows 2 x alignedWidth, "YUV444_PLANAR"
// and the 4:4:4 interleaved layouts packed), and a rectangle lands at its
// own place in the destination.
//
// Results: QEL_ERROR_UNSUPPORTED, nothing written, when an interleaved
// destination's format is not one of its layout's ids (15..22 or 29..34).
// QEL_ERROR_PARAM, nothing written, for NULL arguments, a missing rectangle
// where one is required, a rectangle or extent outside either image, or an
// image whose planes cannot hold what is read or written (missing planes,
// short rows, fewer chroma rows than the layout writes); a rectangle
// refused this way is left as it was.  Otherwise QEL_OK.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

// ---- Engine copy: "RGB888" sources -----------------------------------------

QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv422Interleaved(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv422Interleaved_withRect(qel_kst_tak_Image* dst,
                                                                       const qel_kst_tak_Image* src,
                                                                       const RectInt32* rect);
// rect NULL: the whole source.
QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv422Interleaved_sub(qel_kst_tak_Image* dst,
                                                                  const qel_kst_tak_Image* src,
                                                                  const RectInt32* rect);

QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv422Planar(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv422Planar_withRect(qel_kst_tak_Image* dst,
                                                                  const qel_kst_tak_Image* src,
                                                                  RectInt32* rect);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv422Planar_sub(qel_kst_tak_Image* dst,
                                                             const qel_kst_tak_Image* src,
                                                             RectInt32* rect);

QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv422Semiplanar(qel_kst_tak_Image* dst,
                                                             const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv422Semiplanar_withRect(qel_kst_tak_Image* dst,
                                                                      const qel_kst_tak_Image* src,
                                                                      RectInt32* rect);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv422Semiplanar_sub(qel_kst_tak_Image* dst,
                                                                 const qel_kst_tak_Image* src,
                                                                 RectInt32* rect);

QEL_API QelResult qel_kst_tak_ImageRgb888_toYvu422Semiplanar(qel_kst_tak_Image* dst,
                                                             const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYvu422Semiplanar_withRect(qel_kst_tak_Image* dst,
                                                                      const qel_kst_tak_Image* src,
                                                                      RectInt32* rect);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYvu422Semiplanar_sub(qel_kst_tak_Image* dst,
                                                                 const qel_kst_tak_Image* src,
                                                                 RectInt32* rect);

QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv420Planar(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv420Planar_withRect(qel_kst_tak_Image* dst,
                                                                  const qel_kst_tak_Image* src,
                                                                  RectInt32* rect);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv420Planar_sub(qel_kst_tak_Image* dst,
                                                             const qel_kst_tak_Image* src,
                                                             RectInt32* rect);

QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv420Semiplanar(qel_kst_tak_Image* dst,
                                                             const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv420Semiplanar_withRect(qel_kst_tak_Image* dst,
                                                                      const qel_kst_tak_Image* src,
                                                                      RectInt32* rect);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv420Semiplanar_sub(qel_kst_tak_Image* dst,
                                                                 const qel_kst_tak_Image* src,
                                                                 RectInt32* rect);

QEL_API QelResult qel_kst_tak_ImageRgb888_toYvu420Semiplanar(qel_kst_tak_Image* dst,
                                                             const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYvu420Semiplanar_withRect(qel_kst_tak_Image* dst,
                                                                      const qel_kst_tak_Image* src,
                                                                      RectInt32* rect);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYvu420Semiplanar_sub(qel_kst_tak_Image* dst,
                                                                 const qel_kst_tak_Image* src,
                                                                 RectInt32* rect);

QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv444Interleaved(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv444Planar(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src);

// ---- Engine copy: four-byte sources ----------------------------------------

// rect NULL: the whole source.
QEL_API QelResult qel_kst_tak_ImageUint8888_toYuv422Interleaved(qel_kst_tak_Image* dst,
                                                                const qel_kst_tak_Image* src,
                                                                const RectInt32* rect);
QEL_API QelResult qel_kst_tak_ImageUint8888_toYuv422Planar(qel_kst_tak_Image* dst,
                                                           const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageUint8888_toYuv422Semiplanar(qel_kst_tak_Image* dst,
                                                               const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageUint8888_toYvu422Semiplanar(qel_kst_tak_Image* dst,
                                                               const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageUint8888_toYuv420Planar(qel_kst_tak_Image* dst,
                                                           const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageUint8888_toYuv420Semiplanar(qel_kst_tak_Image* dst,
                                                               const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageUint8888_toYvu420Semiplanar(qel_kst_tak_Image* dst,
                                                               const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageUint8888_toYuv444Interleaved(qel_kst_tak_Image* dst,
                                                                const qel_kst_tak_Image* src);
QEL_API QelResult qel_kst_tak_ImageUint8888_toYuv444Planar(qel_kst_tak_Image* dst,
                                                           const qel_kst_tak_Image* src);

// ---- Engine copy: "RGB565" source ------------------------------------------

// rect NULL: the whole source.
QEL_API QelResult qel_kst_tak_ImageRgb565_toYuv422Interleaved(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src,
                                                              const RectInt32* rect);

// ---- Codec copy: whole images, except the 4:2:2 interleaved rectangles -----

QEL_API QelResult qel_ImageRgb888_toYuv422Interleaved(qel_Image* dst, const qel_Image* src,
                                                      const RectInt32* rect);
QEL_API QelResult qel_ImageRgb888_toYuv422Planar(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageRgb888_toYuv422Semiplanar(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageRgb888_toYvu422Semiplanar(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageRgb888_toYuv420Planar(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageRgb888_toYuv420Semiplanar(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageRgb888_toYvu420Semiplanar(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageRgb888_toYuv444Interleaved(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageRgb888_toYuv444Planar(qel_Image* dst, const qel_Image* src);

QEL_API QelResult qel_ImageUint8888_toYuv422Interleaved(qel_Image* dst, const qel_Image* src,
                                                        const RectInt32* rect);
QEL_API QelResult qel_ImageUint8888_toYuv422Planar(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageUint8888_toYuv422Semiplanar(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageUint8888_toYvu422Semiplanar(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageUint8888_toYuv420Planar(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageUint8888_toYuv420Semiplanar(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageUint8888_toYvu420Semiplanar(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageUint8888_toYuv444Interleaved(qel_Image* dst, const qel_Image* src);
QEL_API QelResult qel_ImageUint8888_toYuv444Planar(qel_Image* dst, const qel_Image* src);
