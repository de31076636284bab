// Face crops for the template matchers: a region of a frame resampled into a
// small grey "UINT8" image through an affine model that maps destination
// pixels to source pixels.  Destination pixel (i, j) samples the source at
//   x = a i + b j + c,   y = d i + e j + f     (Q15 source pixels),
// by nearest sampling (the position rounded) or, for a "UINT8" source, by
// bilinear sampling.  cropImage2 fills the integral images of the result in
// the same pass, so that window means and variances cost four reads.
//
// Nothing here allocates.  Positions are accumulated in 64 bits, so any
// model is safe to sample with; a source pixel outside the frame is not an
// error (see the samplers for what such a pixel gives).
#pragma once

#include <cstdint>

#include "align/Mvec6F32.h"
#include "face/detect/FaceFinderImage32.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

// Interpolation codes of the crops.
enum : int32_t {
  QEL_PG_CROP_NEAREST = 0,
  QEL_PG_CROP_BILINEAR = 1,
};

// Directions of calcFaceCropParam: the face upright, or turned by a quarter,
// a half or three quarters of a turn.
enum : int32_t {
  QEL_PG_CROP_DIRECTION_UP = 1,
  QEL_PG_CROP_DIRECTION_LEFT = 2,
  QEL_PG_CROP_DIRECTION_DOWN = 4,
  QEL_PG_CROP_DIRECTION_RIGHT = 8,
};

// ---- Crops ------------------------------------------------------------------

// dst: a "UINT8" image whose size and pixels are set.  interpolation 0:
// nearest sampling by source format ("UINT8", the planar and semi-planar YUV
// formats, RGB888/BGR888, the four-byte formats 3..14, YUV422_YUYV); 1:
// bilinear, "UINT8" sources only.
//
// QEL_ERROR_PARAM for NULL arguments, an interpolation other than 0 and 1,
// or a source without pixels; QEL_ERROR_UNSUPPORTED for a dst that is not
// "UINT8" and for a source format (or a source format and interpolation)
// without a sampler.  A refused call writes nothing.
QEL_API QelResult qel_kst_tak_FaceRegPG_cropImage(qel_kst_tak_Image* dst,
                                                  const qel_kst_tak_Image* src,
                                                  const qel_kst_tak_Mvec6F32* model,
                                                  int32_t interpolation);

// Nearest sampling with the integral images: integral must already be sized
// (qel_kst_tak_FaceFinderImage32_init) for at least dst's width x height;
// entry (j + 1, i + 1) of its sum and sumSq tables is written from
// destination pixel (i, j), row 0 and column 0 stay as the sizing laid them
// (zeros), and origin and step are left alone.  The luminance of an RGB or
// four-byte source is (9798 R + 19235 G + 3735 B + 16384) >> 15.
//
// QEL_ERROR_UNSUPPORTED for a dst that is not "UINT8" or a source format
// without a sampler; QEL_ERROR_PARAM for NULL arguments, an interpolation
// other than 0, a source without pixels or an integral record too small for
// dst.  A refused call writes nothing.
QEL_API QelResult qel_kst_tak_FaceRegPG_cropImage2(qel_kst_tak_Image* dst,
                                                   qel_kst_tak_FaceFinderImage32* integral,
                                                   const qel_kst_tak_Image* src,
                                                   const qel_kst_tak_Mvec6F32* model,
                                                   int32_t interpolation);

// 1 when one of the destination corners (0, 0), (0, height), (width, 0),
// (width, height), mapped and rounded ((value + 16384) >> 15), lies outside
// 0..source width x 0..source height (both bounds included as inside); 0
// otherwise.  1 for NULL arguments.  The corners are those of the
// destination rectangle, so a 0 here does not by itself promise that every
// rounded pixel position is a source pixel: the crops make their own, tighter
// test before they sample without per-pixel checks.
QEL_API int32_t qel_kst_tak_FaceRegPG_cropImage_nearest_hasIntersection(
    const qel_kst_tak_Image* dst, const qel_kst_tak_Mvec6F32* model, const qel_kst_tak_Image* src);

// ---- Crop models ------------------------------------------------------------

// The model that maps a cropSize x cropSize crop onto the square of side
// s = size * 3 / 2 centred on the face box (x, y, size), turned by direction
// (1 upright, 2, 4, 8).  QEL_ERROR_PARAM for a direction other than those
// (a, b, d and e are then cleared), and, writing nothing, for a NULL model,
// a cropSize below 1, a negative size or a model whose words leave the int32
// range.
QEL_API QelResult qel_kst_tak_FaceRegPG_calcFaceCropParam(int32_t x, int32_t y, int32_t size,
                                                          int32_t cropSize,
                                                          qel_kst_tak_Mvec6F32* model,
                                                          int32_t direction);

// The model that maps cropRect's size onto sourceRect (axis-aligned scale
// and offset).  QEL_ERROR_PARAM, writing nothing, for NULL arguments, an
// empty crop rectangle or words that leave the int32 range.
QEL_API QelResult qel_kst_tak_FaceRegPG_calcRectCropParam(const RectInt32* cropRect,
                                                          const RectInt32* sourceRect,
                                                          qel_kst_tak_Mvec6F32* model);

// The uniform scale {s, 0, 0, 0, s, 0}, s = (sourceSize << 15) /
// destinationSize.  QEL_ERROR_PARAM, writing nothing, for a NULL model, a
// destinationSize below 1, a sourceSize outside 0..32768 or s = 0.
QEL_API QelResult qel_kst_tak_FaceRegPG_calcResizeParam(int32_t destinationSize, int32_t sourceSize,
                                                        qel_kst_tak_Mvec6F32* model);

// ---- Per-format samplers ----------------------------------------------------
// The crops check their arguments and pick one of these; called directly they
// trust that dst is a "UINT8" image with pixels, that src has pixels of a
// format the sampler reads and (cropImage2 forms) that integral is large
// enough for dst.

// Plane 0 bytes; a position outside the source leaves the destination pixel
// unchanged.
QEL_API QelResult qel_kst_tak_FaceRegPG_cropImage_nearest_uint8(qel_kst_tak_Image* dst,
                                                                const qel_kst_tak_Image* src,
                                                                const qel_kst_tak_Mvec6F32* model);
// The green byte; a position outside the source writes 0 (as in all
// samplers below).
QEL_API QelResult qel_kst_tak_FaceRegPG_cropImage_nearest_rgb888(qel_kst_tak_Image* dst,
                                                                 const qel_kst_tak_Image* src,
                                                                 const qel_kst_tak_Mvec6F32* model);
QEL_API QelResult qel_kst_tak_FaceRegPG_cropImage_nearest_uint8888(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const qel_kst_tak_Mvec6F32* model);
// Byte 0 of the 4-byte pair that holds the pixel (the pair's first luma).
QEL_API QelResult qel_kst_tak_FaceRegPG_cropImage_nearest_yuv422interleaved(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const qel_kst_tak_Mvec6F32* model);
// Bilinear: the four neighbours of the position weighted by their Q15 areas;
// neighbours outside the source do not count, and a pixel with no weight
// inside is 0.
QEL_API QelResult qel_kst_tak_FaceRegPG_cropImage_bilinear_uint8(qel_kst_tak_Image* dst,
                                                                 const qel_kst_tak_Image* src,
                                                                 const qel_kst_tak_Mvec6F32* model);

QEL_API QelResult qel_kst_tak_FaceRegPG_cropImage2_nearest_uint8(
    qel_kst_tak_Image* dst, qel_kst_tak_FaceFinderImage32* integral, const qel_kst_tak_Image* src,
    const qel_kst_tak_Mvec6F32* model);
QEL_API QelResult qel_kst_tak_FaceRegPG_cropImage2_nearest_rgb888(
    qel_kst_tak_Image* dst, qel_kst_tak_FaceFinderImage32* integral, const qel_kst_tak_Image* src,
    const qel_kst_tak_Mvec6F32* model);
QEL_API QelResult qel_kst_tak_FaceRegPG_cropImage2_nearest_uint8888(
    qel_kst_tak_Image* dst, qel_kst_tak_FaceFinderImage32* integral, const qel_kst_tak_Image* src,
    const qel_kst_tak_Mvec6F32* model);
QEL_API QelResult qel_kst_tak_FaceRegPG_cropImage2_nearest_yuv422interleaved(
    qel_kst_tak_Image* dst, qel_kst_tak_FaceFinderImage32* integral, const qel_kst_tak_Image* src,
    const qel_kst_tak_Mvec6F32* model);
