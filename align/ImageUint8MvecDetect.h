// Grey-image ("UINT8") operations that prepare the motion detector's
// pyramids: a global contrast normalisation of the finest level, a 2:1
// reduction that builds each coarser level, and a local-mean removal for the
// levels that are matched densely.  Only plane 0 is read and written, row by
// row at the image's pitch.
#pragma once

#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

// Maps the mean grey level to 128 and one standard deviation to 64 levels.
// destination may be the source; otherwise it is re-initialised to the
// source's size.  An empty source gives 0x80000001 (it has no mean).
QEL_API QelResult qel_kst_tak_ImageUint8_normForMvecDetect(qel_kst_tak_Image* destination,
                                                           const qel_kst_tak_Image* source);
// destination becomes ((W - 2) >> 1) x ((H - 2) >> 1), each pixel a six-tap
// diagonal band of a 4 x 4 source block.  destination must not be the source.
QEL_API QelResult qel_kst_tak_ImageUint8_shrink2ForMvecDetect(qel_kst_tak_Image* destination,
                                                              const qel_kst_tak_Image* source);
// Each pixel minus the mean of its 5 x 5 window (clipped at the border), plus
// 128.  destination must have the source's size and format; it may be the
// source.
QEL_API QelResult qel_kst_tak_ImageUint8_calcLocalY(qel_kst_tak_Image* destination,
                                                    const qel_kst_tak_Image* source);
