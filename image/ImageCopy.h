// Copies between images of one format without conversion: a rectangle of one
// engine image to a position of another, and whole images in both copies.
// Rows are copied plane by plane at each image's own pitches.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

// Copies rect (source pixel coordinates) so that its top-left corner lands
// at (dstX, dstY).  The rectangle must lie inside src and the copy inside
// dst, the formats must be equal and subsampled formats need even positions
// (0x80000001, nothing written); formats without a copy rule give 0x80000010.
QEL_API QelResult qel_kst_tak_Image_partialCopy(qel_kst_tak_Image* dst,
                                                const qel_kst_tak_Image* src, int32_t dstX,
                                                int32_t dstY, const RectInt32* rect);

// Makes dst hold src's pixels.  An empty or owned dst of another size is
// first re-initialised to src's size and format on its own Heap; an external
// dst of another size, or dst equal to src, gives 0x80000001.
QEL_API QelResult qel_kst_tak_Image_copy(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src);

// Codec: whole planes.  A dst without a buffer is first initialised to src's
// size and format (0x80000004 when that finds no memory); a dst with a buffer
// must already have src's width, height and format (else 0x80000001).
QEL_API QelResult qel_Image_copy(qel_Image* dst, const qel_Image* src);
