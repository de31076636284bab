// Luminance shrink of raw Bayer frames (engine only): the members of the
// luminance shrink for the colour-filter-array formats 36..55, whose
// luminance is the green channel.  A raw frame has green only on every other
// pixel (BayerPixels.h), so each output pixel averages green sites of the
// block it covers.
//
// Arguments, output size and destination are those of the other members
// (ImageShrink.h): a "UINT8" image of (rect width / shrink) x (rect height /
// shrink) pixels on the destination's heap.  With block origin (X, Y) =
// (left + x * shrink, top + y * shrink) and S the sample of a pixel:
//   shrink 1   the green of each pixel pair (left + 2j, left + 2j + 1) for
//              both output pixels of the pair; packed 10-bit: the pixel
//              itself when green, else its right neighbour.  A green sample
//              that would lie right of the rectangle is replaced by the
//              green site two columns to its left, so nothing outside the
//              rectangle is read.
//   shrink 2   the two green sites of the 2 x 2 block
//   shrink 3   the four corners when the origin is green, else the four edge
//              centres of the 3 x 3 block
//   shrink 4   columns p and p + 2 of rows 0 and 2, p = 0 for a green origin
//              and 1 otherwise
//   shrink 5   8-bit: four green sites of rows 1 and 3; the other kinds use
//              the block mean
//   larger     the mean of every green site of the block, rounded down
// Means are truncated.  8-bit and packed samples (the packed kind reads the
// upper 8 bits of each 10-bit sample) give the output directly; the 16-bit
// containers shift their results right by 2 (10-bit), 4 (12-bit) or 8
// (16-bit), the block mean as (sum >> k) / count.  The output byte is the
// low 8 bits of the result.
//
// Results: QEL_ERROR_PARAM, nothing touched, for a NULL argument, a factor
// below 1, a rectangle that is not ordered or not inside the source, a
// rectangle one pixel wide at factor 1 (it has no green sample on every
// other row), a source whose rows are too short for its kind, or a
// destination without a heap; the 16-bit-container entries also refuse a
// format outside their four ids this way.  QEL_ERROR_MALLOC when the
// destination gets no buffer (exhausted heap, or an output of width or
// height 0).  The 8-bit and packed members answer QEL_ERROR_PARAM for a
// format outside their ids after re-initialising the destination, without
// writing its pixels.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

// Ids 36..39.
QEL_API QelResult qel_kst_tak_ImageBayer8_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src,
                                                         const RectInt32* rect, int32_t shrink);
// Ids 44..47: four pixels in five bytes; the fifth byte of a group (the low
// two bits of its pixels) is never read.
QEL_API QelResult qel_kst_tak_ImageBayer10M8L2Packed_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                                    const qel_kst_tak_Image* src,
                                                                    const RectInt32* rect,
                                                                    int32_t shrink);
// Ids 40..43, 48..51 and 52..55: one little-endian 16-bit word per pixel.
QEL_API QelResult qel_kst_tak_ImageBayer10Unpacked_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                                  const qel_kst_tak_Image* src,
                                                                  const RectInt32* rect,
                                                                  int32_t shrink);
QEL_API QelResult qel_kst_tak_ImageBayer12Unpacked_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                                  const qel_kst_tak_Image* src,
                                                                  const RectInt32* rect,
                                                                  int32_t shrink);
QEL_API QelResult qel_kst_tak_ImageBayer16_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                          const qel_kst_tak_Image* src,
                                                          const RectInt32* rect, int32_t shrink);

// The worker of the three 16-bit-container entries: any source read as
// 16-bit words.  greenPhase is 1 when green sites have odd x + y, 0 when
// even; shift is the final right shift k (0..15).  Other values of either
// give QEL_ERROR_PARAM.
QEL_API QelResult qel_kst_tak_ImageBayerUnpacked_toYUint8Shrink_sub(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* rect, int32_t shrink,
    int32_t greenPhase, int32_t shift);
