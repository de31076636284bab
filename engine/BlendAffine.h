// Masked affine blend kernels: for every pixel of a mask the source position
// is found through an affine model, the source is sampled (nearest or
// bilinear) and mixed into the destination with the mask byte as weight:
//   out = (v m + (255 - m) old + 128) >> 8.
// A mask byte of 0 leaves the destination pixel exactly as it was, in every
// kernel.  Two getters pick a kernel by pixel format and sampling algorithm.
//
// Mask pixel (i, j) lands on destination pixel (dstPoint.x + i, dstPoint.y + j)
// and samples the source at M applied to (start.x + i, start.y + j), with
// 16384 added before the shift (nearest rounds, bilinear is shifted by half a
// pixel).  Source positions outside the source, and destination pixels
// outside the destination, are left alone.
#pragma once

#include <cstdint>

#include "align/Mvec6F32.h"
#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_BlendPoint {
  int32_t x;
  int32_t y;
} qel_kst_tak_BlendPoint;

// (M, start, dstPoint, mask, src, dst) -> 0, or 0x80000001 for a missing
// argument, a mask that is not "UINT8", or src and dst not of the kernel's
// format.
typedef QelResult (*qel_kst_tak_PartialBlendWithMaskFunc)(const qel_kst_tak_Mvec6F32* m,
                                                          const qel_kst_tak_BlendPoint* start,
                                                          const qel_kst_tak_BlendPoint* dstPoint,
                                                          const qel_kst_tak_Image* mask,
                                                          const qel_kst_tak_Image* src,
                                                          qel_kst_tak_Image* dst);
// As above with per-channel means: the sample v becomes
// clamp((dstMeans[k] (32767 / srcMeans[k]) v + 256) >> 15, 0, 255) before
// mixing (RGB: each channel; YUV: luma only, with the means of index 0).
// Source means must be above 0 (else 0x80000001).
typedef QelResult (*qel_kst_tak_PartialColorCompensatedBlendWithMaskFunc)(
    const qel_kst_tak_Mvec6F32* m, const qel_kst_tak_BlendPoint* start,
    const qel_kst_tak_BlendPoint* dstPoint, const int32_t* srcMeans, const int32_t* dstMeans,
    const qel_kst_tak_Image* mask, const qel_kst_tak_Image* src, qel_kst_tak_Image* dst);

}  // extern "C"

// format "YUV420_SEMIPLANAR" or "RGB888", algorithm 1 bilinear, 0 nearest;
// NULL for every other pair.
QEL_API qel_kst_tak_PartialBlendWithMaskFunc
qel_kst_tak_Image_AlphaBlend_getPartialBlendWithMaskFunc(ImageFormat format, int32_t algorithm);
QEL_API qel_kst_tak_PartialColorCompensatedBlendWithMaskFunc
qel_kst_tak_Image_AlphaBlend_getPartialColorCompensatedBlendWithMaskFunc(ImageFormat format,
                                                                         int32_t algorithm);

#define QEL_BLEND_KERNEL_ARGS                                                \
  const qel_kst_tak_Mvec6F32 *m, const qel_kst_tak_BlendPoint *start,        \
      const qel_kst_tak_BlendPoint *dstPoint, const qel_kst_tak_Image *mask, \
      const qel_kst_tak_Image *src, qel_kst_tak_Image *dst
#define QEL_BLEND_CC_KERNEL_ARGS                                                                \
  const qel_kst_tak_Mvec6F32 *m, const qel_kst_tak_BlendPoint *start,                           \
      const qel_kst_tak_BlendPoint *dstPoint, const int32_t *srcMeans, const int32_t *dstMeans, \
      const qel_kst_tak_Image *mask, const qel_kst_tak_Image *src, qel_kst_tak_Image *dst

// RGB888: per pixel, own mask byte.
QEL_API QelResult
    qel_kst_tak_Image_AlphaBlendRGB888_partialBlendWithMask_Nearest(QEL_BLEND_KERNEL_ARGS);
QEL_API QelResult
    qel_kst_tak_Image_AlphaBlendRGB888_partialBlendWithMask_Bilinear(QEL_BLEND_KERNEL_ARGS);
QEL_API QelResult qel_kst_tak_Image_AlphaBlendRGB888_partialColorCompensatedBlendWithMask_Nearest(
    QEL_BLEND_CC_KERNEL_ARGS);
QEL_API QelResult qel_kst_tak_Image_AlphaBlendRGB888_partialColorCompensatedBlendWithMask_Bilinear(
    QEL_BLEND_CC_KERNEL_ARGS);
// YUV 4:2:0 semi-planar.  Nearest: per 2 x 2 block from the even source
// block, each luma with its own mask byte, U with the block's top-left byte
// and V with its top-right byte.  Bilinear: luma per pixel; chroma per 2 x 2
// block, bilinear in the chroma plane at the position of the block's centre,
// mixed with the block's top-left mask byte.
QEL_API QelResult qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Nearest(
    QEL_BLEND_KERNEL_ARGS);
QEL_API QelResult qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Bilinear(
    QEL_BLEND_KERNEL_ARGS);
QEL_API QelResult
    qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialColorCompensatedBlendWithMask_Nearest(
        QEL_BLEND_CC_KERNEL_ARGS);
QEL_API QelResult
    qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialColorCompensatedBlendWithMask_Bilinear(
        QEL_BLEND_CC_KERNEL_ARGS);

namespace qel {

// The mixing rule of every kernel.
inline uint8_t blendMix(int32_t v, int32_t m, int32_t old) {
  return static_cast<uint8_t>((v * m + (255 - m) * old + 128) >> 8);
}

// One row of the bilinear luma pass over a plane: for k = 0..count-1 the
// source position is (sx + k a, sy + k d) in Q15 with the 16384 added; mask
// bytes of 0 and positions outside the source are skipped.  Scalar and SSE2
// forms are bit-exact; blendLumaRow is the one picked at run time.
struct BlendLumaRowArgs {
  const uint8_t* src;  // plane
  intptr_t srcPitch;
  int32_t srcW, srcH;
  const uint8_t* mask;  // count bytes
  uint8_t* dst;         // count bytes
  int64_t sx, sy;       // position of the first pixel
  int32_t a, d;         // steps per pixel
  int32_t count;
};
void blendLumaRowScalar(const BlendLumaRowArgs& args);
void blendLumaRowSse2(const BlendLumaRowArgs& args);
using BlendLumaRowFn = void (*)(const BlendLumaRowArgs&);
// The form used by the kernels.  blendForceScalar(true), like the library's
// reference-kernel switch, makes every composition kernel with a SIMD twin
// (this row and the paste search's row sum) take its portable form.
BlendLumaRowFn blendLumaRow();
void blendForceScalar(bool on);

}  // namespace qel
