// Face clipping: samples a frame through an affine model into a small grey
// image.  Each destination pixel (i, j) is the mean of the 5 x 5 luminance
// block around the source position the model gives for it, with the block
// clamped so that it lies inside the source.  Registration cuts its search
// patches and the aligned face with it.
#pragma once

#include <cstdint>

#include "align/Mvec6F32.h"
#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

// dst: a "UINT8" image whose size and buffer are set; src: any engine image
// of a format with a luminance sample (RGB888, the four-byte formats, the
// YUV 4:2:2 interleaved, planar and semi-planar formats, YUV444_YUV, "UINT8"); model:
// destination pixels to source pixels.
//
// QEL_ERROR_PARAM for NULL arguments, a dst that is not "UINT8" or has no
// pixels to write, or a src without pixels or narrower or lower than the
// 5 x 5 block; QEL_ERROR_UNSUPPORTED for a source format without a luminance
// sample.  A refused call leaves dst unchanged; an empty dst (width or height
// below 1) is not written and answers 0.
QEL_API QelResult qel_kst_tak_FaceRegSG_clipFace(qel_kst_tak_Image* dst,
                                                 const qel_kst_tak_Image* src,
                                                 const qel_kst_tak_Mvec6F32* model);

namespace qel {

// What clipFace answers for src before it looks at dst or the model: 0 when
// the source can be sampled.
QelResult faceClipSourceCheck(const qel_kst_tak_Image* src);

}  // namespace qel
