/*
 * Resamples a region of a frame into a grey byte image through an affine Q15 model, and computes
 * the models that describe such regions. The two crop functions check their arguments, choose a
 * sampler by source format and return its result. The nearest samplers only build a reader for one
 * pixel layout and hand it to the shared loop nearestPass, which can fill the integral tables
 * along the way; bilinear sampling has its own loop. The model functions work in 64 bits and store
 * a word only once it is known to fit 32. No state is kept between calls, so the model, and for
 * cropImage2 the sized integral record, must exist beforehand.
 */
#include "face/register/FaceRegPGCrop.h"

#include <cstdint>

#include "image/ImageRgb.h"

namespace {

constexpr int64_t kHalf = 16384;  // one half in Q15
constexpr int32_t kShift = 15;

// Rounded source pixel of a Q15 position.
inline int64_t roundQ15(int64_t v) {
  // The shift rounds towards minus infinity, so halves go up on both sides of zero: 49152 (1.5)
  // gives 2, -16384 (-0.5) gives 0 and -16385 gives -1. A position just left of the frame can
  // therefore still land on column 0.
  return (v + kHalf) >> kShift;
}

// Model words are computed in 64 bits and tested here before narrowing, because a plain cast would
// silently drop the high bits.
bool fitsInt32(int64_t v) {
  return v >= INT32_MIN && v <= INT32_MAX;
}

bool hasPixels(const qel_kst_tak_Image* image) {
  // A width or height of 0 passes. The samplers then find each position outside the source and
  // read nothing from it.
  return image->plane0 != nullptr && image->width >= 0 && image->height >= 0;
}

// In the planar and semi-planar YUV formats plane 0 holds one luma byte per pixel, just like a
// grey image, so ReadPlane0 serves them all and the chroma planes are not touched.
bool isUint8Source(int32_t format) {
  return format == QEL_FORMAT_UINT8 || format == QEL_FORMAT_YUV422_PLANAR ||
         format == QEL_FORMAT_YUV420_PLANAR || format == QEL_FORMAT_YUV444_PLANAR ||
         format == QEL_FORMAT_YUV422_SEMIPLANAR || format == QEL_FORMAT_YUV420_SEMIPLANAR ||
         format == QEL_FORMAT_YVU422_SEMIPLANAR || format == QEL_FORMAT_YVU420_SEMIPLANAR;
}
bool isRgb888Source(int32_t format) {
  return format == QEL_FORMAT_RGB888 || format == QEL_FORMAT_BGR888;
}
bool isUint8888Source(int32_t format) {
  // This is a range test, so it relies on the four-byte formats having consecutive codes from
  // BGRA8888 to ARGB8888. A format added between them is taken as four bytes per pixel.
  return format >= QEL_FORMAT_BGRA8888 && format <= QEL_FORMAT_ARGB8888;
}

// True when every destination pixel's rounded position is a source pixel.
// The position is affine in (i, j) and the rounding is monotonic, so the
// extremes lie at the four corner pixels.  (The exported border test looks
// at the corners of the destination rectangle instead, one pixel beyond the
// last ones; that lets a shrinking model round its last pixel onto the
// source's width, so the samplers do not rely on it.)
bool allPixelsInside(const qel_kst_tak_Image* dst, const qel_kst_tak_Mvec6F32* m,
                     const qel_kst_tak_Image* src) {
  // Needs a destination of at least 1 x 1, which nearestPass makes sure of; with a width of 0 the
  // last column would be -1. A width of 1 simply tests the same column twice.
  const int64_t is[2] = {0, int64_t{dst->width} - 1};
  const int64_t js[2] = {0, int64_t{dst->height} - 1};
  for (int64_t i : is) {
    for (int64_t j : js) {
      // The loop variables are 64-bit, so the products are too and cannot wrap for 32-bit model
      // words.
      const int64_t x = roundQ15(m->a * i + m->b * j + m->c);
      const int64_t y = roundQ15(m->d * i + m->e * j + m->f);
      if (x < 0 || x >= src->width || y < 0 || y >= src->height) return false;
    }
  }
  return true;
}

// The luminance readers, one per source layout; (x, y) is a source pixel.
struct ReadPlane0 {
  const uint8_t* base;
  intptr_t pitch;
  uint32_t operator()(int64_t x, int64_t y) const { return base[y * pitch + x]; }
};
struct ReadByteOfPixel {  // one byte of a 3- or 4-byte pixel
  const uint8_t* base;
  intptr_t pitch;
  int32_t bytes;
  int32_t offset;
  // For a 3-byte pixel with offset 1, column 4 reads byte 4 * 3 + 1 = 13 of its row.
  uint32_t operator()(int64_t x, int64_t y) const { return base[y * pitch + x * bytes + offset]; }
};
struct ReadLuma {  // (9798 R + 19235 G + 3735 B + 16384) >> 15 of a 3- or 4-byte pixel
  const uint8_t* base;
  intptr_t pitch;
  int32_t bytes;
  int32_t r, g, b;
  uint32_t operator()(int64_t x, int64_t y) const {
    const uint8_t* p = base + y * pitch + x * bytes;
    // The weights add up to 32768, so grey input comes back unchanged: 255 in all three channels
    // gives (255 * 32768 + 16384) >> 15 = 255. The result never exceeds a byte and the sum stays
    // far below 2^32.
    return (9798u * p[r] + 19235u * p[g] + 3735u * p[b] + 16384u) >> 15;
  }
};
struct ReadPairLuma {  // byte 0 of the 4-byte YUYV pair holding the pixel
  const uint8_t* base;
  intptr_t pitch;
  // Both pixels of a pair get the same value: columns 4 and 5 both give 5 >> 1 = 2 and read byte
  // 8. Luma detail between the two is dropped.
  uint32_t operator()(int64_t x, int64_t y) const { return base[y * pitch + (x >> 1) * 4]; }
};

// What a position outside the source gives.
enum class Outside { Keep, Zero };

// One nearest-sampling pass; with integral set it also fills both tables.
// Positions advance by whole model steps in 64 bits, which gives exactly the
// affine values a i + b j + c without any risk of wrapping.
template <class Read, Outside kOutside>
void nearestPass(qel_kst_tak_Image* dst, qel_kst_tak_FaceFinderImage32* integral,
                 const qel_kst_tak_Image* src, const qel_kst_tak_Mvec6F32* m, const Read& read) {
  const int32_t w = dst->width;
  const int32_t h = dst->height;
  // Must come before the corner test and before any row pointer is formed, since an empty
  // destination may have a null plane.
  if (w <= 0 || h <= 0) return;
  // Decided once for the whole pass: when the corner pixels all land inside, the per-pixel bounds
  // test is skipped and read is called directly.
  const bool checked = !allPixelsInside(dst, m, src);
  const int64_t sw = src->width;
  const int64_t sh = src->height;
  // Counted in table entries, not bytes, unlike the image pitch.
  const intptr_t stride = integral != nullptr ? integral->gridStride : 0;
  int64_t rowX = m->c;
  int64_t rowY = m->f;
  for (int32_t j = 0; j < h; ++j, rowX += m->b, rowY += m->e) {
    uint8_t* out = dst->plane0 + intptr_t{j} * dst->pitch0;
    uint32_t* sumPrev = nullptr;
    uint32_t* sumRow = nullptr;
    uint32_t* sqPrev = nullptr;
    uint32_t* sqRow = nullptr;
    if (integral != nullptr) {
      // Table row j lies above pixel row j, whose results go to row j + 1. Row 0 and column 0 are
      // read but not written here, so they must already be zero or every later entry inherits the
      // error.
      sumPrev = integral->sum + intptr_t{j} * stride;
      sumRow = sumPrev + stride;
      sqPrev = integral->sumSq + intptr_t{j} * stride;
      sqRow = sqPrev + stride;
    }
    int64_t x = rowX;
    int64_t y = rowY;
    for (int32_t i = 0; i < w; ++i, x += m->a, y += m->d) {
      const int64_t px = roundQ15(x);
      const int64_t py = roundQ15(y);
      uint32_t v;
      if (checked && (px < 0 || px >= sw || py < 0 || py >= sh)) {
        // Skips the table writes as well as the pixel. With tables in use this would leave a stale
        // entry that the next column builds on, so Keep goes only with a null integral.
        if (kOutside == Outside::Keep) continue;  // only the plain "UINT8" crop keeps
        v = 0;
      } else {
        v = read(px, py);
      }
      out[i] = static_cast<uint8_t>(v);
      if (integral != nullptr) {
        // Adds the pixel, the entry to the left and the one above, then takes off the part counted
        // twice. For rows 5 7 and 1 2 the last entry is 2 + 6 + 12 - 5 = 15, the sum of all four.
        // Unsigned arithmetic wraps modulo 2^32, so a window taken from four entries stays exact
        // while its own sum is below 2^32.
        sumRow[i + 1] = v + sumRow[i] + sumPrev[i + 1] - sumPrev[i];
        // Each square is halved before it is added, which loses its low bit: 3 gives 9 >> 1 = 4. A
        // pixel adds at most 32512, and whoever reads this table must allow for the factor of two.
        sqRow[i + 1] = ((v * v) >> 1) + sqRow[i] + sqPrev[i + 1] - sqPrev[i];
      }
    }
  }
}

// Shared by both crops and run before any write. The order decides the code returned: null
// pointers come first, then the destination format, then sizes and pixels.
QelResult cropCheck(const qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,
                    const qel_kst_tak_Mvec6F32* model) {
  if (dst == nullptr || src == nullptr || model == nullptr) return QEL_ERROR_PARAM;
  if (dst->format != QEL_FORMAT_UINT8) return QEL_ERROR_UNSUPPORTED;
  if (dst->width < 0 || dst->height < 0) return QEL_ERROR_PARAM;
  // An empty destination may have a null plane and any pitch, because the samplers return before
  // touching it.
  if (dst->width > 0 && dst->height > 0 && (dst->plane0 == nullptr || dst->pitch0 < dst->width)) {
    return QEL_ERROR_PARAM;
  }
  if (!hasPixels(src) || src->pitch0 < 0) return QEL_ERROR_PARAM;
  return QEL_OK;
}

// The tables need one row and one column more than the image, for the leading zeros. The additions
// are done in 64 bits so that a width of INT32_MAX cannot overflow.
bool integralFits(const qel_kst_tak_FaceFinderImage32* integral, const qel_kst_tak_Image* dst) {
  return integral->sum != nullptr && integral->sumSq != nullptr &&
         integral->gridStride >= int64_t{dst->width} + 1 &&
         integral->gridRows >= int64_t{dst->height} + 1;
}

}  // namespace

// ---- Samplers -----------------------------------------------------------------

QelResult qel_kst_tak_FaceRegPG_cropImage_nearest_uint8(qel_kst_tak_Image* dst,
                                                        const qel_kst_tak_Image* src,
                                                        const qel_kst_tak_Mvec6F32* model) {
  // The one nearest sampler that leaves outside pixels as they were, so the caller's earlier
  // content shows through. A caller that wants a defined border must fill dst first.
  nearestPass<ReadPlane0, Outside::Keep>(dst, nullptr, src, model,
                                         ReadPlane0{src->plane0, src->pitch0});
  return QEL_OK;
}

// Takes the green byte alone as the grey value, whereas the cropImage2 form computes a weighted
// luminance. The same colour source therefore gives different pixels in the two crops.
QelResult qel_kst_tak_FaceRegPG_cropImage_nearest_rgb888(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src,
                                                         const qel_kst_tak_Mvec6F32* model) {
  int32_t r = 0, g = 0, b = 0;
  // The lookup gives each channel's byte offset, so RGB888 and BGR888 share one reader. Its
  // failure is returned before the pass starts, leaving dst untouched.
  const QelResult rc = qel_kst_tak_ImageRgb888_getRgbIndex(src, &r, &g, &b);
  if (rc != QEL_OK) return rc;
  nearestPass<ReadByteOfPixel, Outside::Zero>(dst, nullptr, src, model,
                                              ReadByteOfPixel{src->plane0, src->pitch0, 3, g});
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_cropImage_nearest_uint8888(qel_kst_tak_Image* dst,
                                                           const qel_kst_tak_Image* src,
                                                           const qel_kst_tak_Mvec6F32* model) {
  int32_t b = 0, g = 0, r = 0, a = 0;
  // The outputs come in the order b, g, r, a, not r, g, b as in the RGB888 lookup. Swapped
  // arguments would still compile and quietly read the wrong channel.
  const QelResult rc = qel_kst_tak_ImageUint8888_getUint8888Index(&b, &g, &r, &a, src->format);
  if (rc != QEL_OK) return rc;
  nearestPass<ReadByteOfPixel, Outside::Zero>(dst, nullptr, src, model,
                                              ReadByteOfPixel{src->plane0, src->pitch0, 4, g});
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_cropImage_nearest_yuv422interleaved(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const qel_kst_tak_Mvec6F32* model) {
  nearestPass<ReadPairLuma, Outside::Zero>(dst, nullptr, src, model,
                                           ReadPairLuma{src->plane0, src->pitch0});
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_cropImage_bilinear_uint8(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src,
                                                         const qel_kst_tak_Mvec6F32* m) {
  const int32_t w = dst->width;
  const int32_t h = dst->height;
  if (w <= 0 || h <= 0) return QEL_OK;
  const int64_t sw = src->width;
  const int64_t sh = src->height;
  int64_t rowX = m->c;
  int64_t rowY = m->f;
  for (int32_t j = 0; j < h; ++j, rowX += m->b, rowY += m->e) {
    uint8_t* out = dst->plane0 + intptr_t{j} * dst->pitch0;
    int64_t x = rowX;
    int64_t y = rowY;
    for (int32_t i = 0; i < w; ++i, x += m->a, y += m->d) {
      // Splits the position into a whole pixel and a Q15 fraction: p = 40960 gives x0 = 1 and fx =
      // 8192. For a negative p the shift rounds down and the mask stays non-negative, so p = -1
      // gives x0 = -1 and fx = 32767.
      const int64_t p = x + kHalf;
      const int64_t q = y + kHalf;
      const int64_t x0 = p >> kShift;
      const int64_t y0 = q >> kShift;
      const int64_t fx = p & 32767;
      const int64_t fy = q & 32767;
      // Ordered as upper left, upper right, lower left, lower right, which the loop below decodes
      // from the bits of k. With fx = 8192 and fy = 0 they are 24576, 8192, 0 and 0.
      const int64_t weights[4] = {
          ((32768 - fx) * (32768 - fy) + kHalf) >> kShift, (fx * (32768 - fy) + kHalf) >> kShift,
          ((32768 - fx) * fy + kHalf) >> kShift, (fx * fy + kHalf) >> kShift};
      int64_t weightSum = 0;
      int64_t valueSum = 0;
      for (int k = 0; k < 4; ++k) {
        const int64_t sx = x0 + (k & 1);
        const int64_t sy = y0 + (k >> 1);
        // A skipped neighbour adds to neither sum, so the division rescales the rest. If only the
        // left neighbour with weight 24576 is inside, the result is exactly its value and the
        // border does not darken. The same division absorbs the rounding of the individual
        // weights.
        if (sx < 0 || sx >= sw || sy < 0 || sy >= sh) continue;
        weightSum += weights[k];
        valueSum += weights[k] * src->plane0[sy * src->pitch0 + sx];
      }
      // Only neighbours of weight 0 inside (a position just beyond the border)
      // counts as no neighbour, rather than a division by zero.
      out[i] = static_cast<uint8_t>(weightSum > 0 ? valueSum / weightSum : 0);
    }
  }
  return QEL_OK;
}

// Unlike the plain form, outside pixels become 0 and are entered as 0, so the tables always match
// the image they were built with.
QelResult qel_kst_tak_FaceRegPG_cropImage2_nearest_uint8(qel_kst_tak_Image* dst,
                                                         qel_kst_tak_FaceFinderImage32* integral,
                                                         const qel_kst_tak_Image* src,
                                                         const qel_kst_tak_Mvec6F32* model) {
  nearestPass<ReadPlane0, Outside::Zero>(dst, integral, src, model,
                                         ReadPlane0{src->plane0, src->pitch0});
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_cropImage2_nearest_rgb888(qel_kst_tak_Image* dst,
                                                          qel_kst_tak_FaceFinderImage32* integral,
                                                          const qel_kst_tak_Image* src,
                                                          const qel_kst_tak_Mvec6F32* model) {
  int32_t r = 0, g = 0, b = 0;
  const QelResult rc = qel_kst_tak_ImageRgb888_getRgbIndex(src, &r, &g, &b);
  if (rc != QEL_OK) return rc;
  // Luminance is used here instead of green, and the tables are summed from the same rounded byte
  // that is stored in dst.
  nearestPass<ReadLuma, Outside::Zero>(dst, integral, src, model,
                                       ReadLuma{src->plane0, src->pitch0, 3, r, g, b});
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_cropImage2_nearest_uint8888(qel_kst_tak_Image* dst,
                                                            qel_kst_tak_FaceFinderImage32* integral,
                                                            const qel_kst_tak_Image* src,
                                                            const qel_kst_tak_Mvec6F32* model) {
  int32_t b = 0, g = 0, r = 0, a = 0;
  const QelResult rc = qel_kst_tak_ImageUint8888_getUint8888Index(&b, &g, &r, &a, src->format);
  if (rc != QEL_OK) return rc;
  // Only the pixel size and the channel offsets differ from the RGB888 form; the alpha offset is
  // fetched but takes no part.
  nearestPass<ReadLuma, Outside::Zero>(dst, integral, src, model,
                                       ReadLuma{src->plane0, src->pitch0, 4, r, g, b});
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_cropImage2_nearest_yuv422interleaved(
    qel_kst_tak_Image* dst, qel_kst_tak_FaceFinderImage32* integral, const qel_kst_tak_Image* src,
    const qel_kst_tak_Mvec6F32* model) {
  nearestPass<ReadPairLuma, Outside::Zero>(dst, integral, src, model,
                                           ReadPairLuma{src->plane0, src->pitch0});
  return QEL_OK;
}

// ---- Crops --------------------------------------------------------------------

QelResult qel_kst_tak_FaceRegPG_cropImage(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,
                                          const qel_kst_tak_Mvec6F32* model,
                                          int32_t interpolation) {
  const QelResult rc = cropCheck(dst, src, model);
  if (rc != QEL_OK) return rc;
  const int32_t f = src->format;
  // Bilinear is settled before the format chain, so a colour or YUV source is refused here even
  // though nearest sampling would accept it.
  if (interpolation == QEL_PG_CROP_BILINEAR) {
    if (f != QEL_FORMAT_UINT8) return QEL_ERROR_UNSUPPORTED;
    return qel_kst_tak_FaceRegPG_cropImage_bilinear_uint8(dst, src, model);
  }
  // Tested before the source format, so an unknown interpolation code gives the parameter error
  // whatever the format is.
  if (interpolation != QEL_PG_CROP_NEAREST) return QEL_ERROR_PARAM;
  if (isUint8Source(f)) return qel_kst_tak_FaceRegPG_cropImage_nearest_uint8(dst, src, model);
  if (isRgb888Source(f)) return qel_kst_tak_FaceRegPG_cropImage_nearest_rgb888(dst, src, model);
  if (isUint8888Source(f)) return qel_kst_tak_FaceRegPG_cropImage_nearest_uint8888(dst, src, model);
  if (f == QEL_FORMAT_YUV422_YUYV) {
    return qel_kst_tak_FaceRegPG_cropImage_nearest_yuv422interleaved(dst, src, model);
  }
  return QEL_ERROR_UNSUPPORTED;
}

QelResult qel_kst_tak_FaceRegPG_cropImage2(qel_kst_tak_Image* dst,
                                           qel_kst_tak_FaceFinderImage32* integral,
                                           const qel_kst_tak_Image* src,
                                           const qel_kst_tak_Mvec6F32* model,
                                           int32_t interpolation) {
  // Checked here because cropCheck does not see the integral record, and integralFits reads
  // through the pointer.
  if (integral == nullptr) return QEL_ERROR_PARAM;
  const QelResult rc = cropCheck(dst, src, model);
  if (rc != QEL_OK) return rc;
  // Bilinear counts as a parameter error here for every source format, while cropImage reports an
  // unsupported one when its source has no bilinear sampler.
  if (interpolation != QEL_PG_CROP_NEAREST) return QEL_ERROR_PARAM;
  const int32_t f = src->format;
  // The format is settled before the table size, so an unsupported source is reported as such even
  // when the record is also too small. The last return below relies on this: what is left by then
  // can only be YUYV.
  const bool known =
      isUint8Source(f) || isRgb888Source(f) || isUint8888Source(f) || f == QEL_FORMAT_YUV422_YUYV;
  if (!known) return QEL_ERROR_UNSUPPORTED;
  if (!integralFits(integral, dst)) return QEL_ERROR_PARAM;
  if (isUint8Source(f))
    return qel_kst_tak_FaceRegPG_cropImage2_nearest_uint8(dst, integral, src, model);
  if (isRgb888Source(f)) {
    return qel_kst_tak_FaceRegPG_cropImage2_nearest_rgb888(dst, integral, src, model);
  }
  if (isUint8888Source(f)) {
    return qel_kst_tak_FaceRegPG_cropImage2_nearest_uint8888(dst, integral, src, model);
  }
  return qel_kst_tak_FaceRegPG_cropImage2_nearest_yuv422interleaved(dst, integral, src, model);
}

// The result is 1 when a corner falls outside the source and 0 when all four fit, null arguments
// counting as outside. For a source width of 2, a destination width of 8 and a = 8192 (0.25),
// corner 8 rounds to 2 and passes, while pixel 7 also rounds to 2, which is no source column;
// allPixelsInside rejects that model.
int32_t qel_kst_tak_FaceRegPG_cropImage_nearest_hasIntersection(const qel_kst_tak_Image* dst,
                                                                const qel_kst_tak_Mvec6F32* m,
                                                                const qel_kst_tak_Image* src) {
  if (dst == nullptr || m == nullptr || src == nullptr) return 1;
  const int64_t is[2] = {0, dst->width};
  const int64_t js[2] = {0, dst->height};
  for (int64_t i : is) {
    for (int64_t j : js) {
      const int64_t x = roundQ15(m->a * i + m->b * j + m->c);
      const int64_t y = roundQ15(m->d * i + m->e * j + m->f);
      if (x < 0 || x > src->width || y < 0 || y > src->height) return 1;
    }
  }
  return 0;
}

// ---- Crop models ----------------------------------------------------------------

QelResult qel_kst_tak_FaceRegPG_calcFaceCropParam(int32_t x, int32_t y, int32_t size,
                                                  int32_t cropSize, qel_kst_tak_Mvec6F32* model,
                                                  int32_t direction) {
  if (model == nullptr) return QEL_ERROR_PARAM;
  // Runs before the size checks, so a bad direction clears the four words even when cropSize or
  // size is bad too. The offsets c and f keep their old values, and such a model sends all pixels
  // to that one position.
  if (direction != QEL_PG_CROP_DIRECTION_UP && direction != QEL_PG_CROP_DIRECTION_LEFT &&
      direction != QEL_PG_CROP_DIRECTION_DOWN && direction != QEL_PG_CROP_DIRECTION_RIGHT) {
    model->a = model->b = model->d = model->e = 0;
    return QEL_ERROR_PARAM;
  }
  if (cropSize < 1 || size < 0) return QEL_ERROR_PARAM;
  // For x = 100, y = 50, size = 80 and cropSize = 30: s = 120, k = 131072 (4.0 source pixels per
  // step), x0 = 100 + 40 - 60 = 80 and y0 = 50 + 40 - 60 = 30. Odd sizes round down at each
  // halving. A size of 0 is accepted and gives k = 0, so all crop pixels map to (x, y).
  const int64_t s = int64_t{size} * 3 / 2;
  const int64_t k = (s << kShift) / cropSize;
  const int64_t x0 = int64_t{x} + size / 2 - s / 2;
  const int64_t y0 = int64_t{y} + size / 2 - s / 2;
  const int64_t near0X = x0 << kShift, far0X = (x0 + s) << kShift;
  const int64_t near0Y = y0 << kShift, far0Y = (y0 + s) << kShift;
  // The words are gathered here first, so that a failed range check leaves the caller's model as
  // it was.
  int64_t w[6];
  // An axis that runs forwards starts at the near edge and one that runs backwards at the far
  // edge, so each negative k goes with a far offset. With the numbers above, DOWN starts at x =
  // 200 and reaches 200 - 29 * 4 = 84.
  switch (direction) {
    case QEL_PG_CROP_DIRECTION_UP:
      w[0] = k, w[1] = 0, w[2] = near0X, w[3] = 0, w[4] = k, w[5] = near0Y;
      break;
    case QEL_PG_CROP_DIRECTION_LEFT:
      // A quarter turn swaps the axes: moving along a crop row goes up the source, and moving down
      // the crop goes right.
      w[0] = 0, w[1] = k, w[2] = near0X, w[3] = -k, w[4] = 0, w[5] = far0Y;
      break;
    case QEL_PG_CROP_DIRECTION_DOWN:
      w[0] = -k, w[1] = 0, w[2] = far0X, w[3] = 0, w[4] = -k, w[5] = far0Y;
      break;
    default:  // QEL_PG_CROP_DIRECTION_RIGHT
      // The opposite quarter turn: moving along a crop row goes down the source, and moving down
      // the crop goes left.
      w[0] = 0, w[1] = -k, w[2] = far0X, w[3] = k, w[4] = 0, w[5] = near0Y;
      break;
  }
  for (int64_t v : w) {
    // An offset fits only from -65536 to 65535 source pixels, since 65536 << 15 is already 2^31.
    // Only the edges used by the chosen direction are tested, so a box near the limit may pass
    // upright and fail when turned.
    if (!fitsInt32(v)) return QEL_ERROR_PARAM;
  }
  model->a = static_cast<int32_t>(w[0]);
  model->b = static_cast<int32_t>(w[1]);
  model->c = static_cast<int32_t>(w[2]);
  model->d = static_cast<int32_t>(w[3]);
  model->e = static_cast<int32_t>(w[4]);
  model->f = static_cast<int32_t>(w[5]);
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_calcRectCropParam(const RectInt32* cropRect,
                                                  const RectInt32* sourceRect,
                                                  qel_kst_tak_Mvec6F32* model) {
  if (cropRect == nullptr || sourceRect == nullptr || model == nullptr) return QEL_ERROR_PARAM;
  // Only the size of cropRect matters; its position does not enter the model, which counts
  // destination pixels from (0, 0). The differences are taken in 64 bits because two int32 edges
  // can lie further apart than an int32 holds.
  const int64_t cw = int64_t{cropRect->right} - cropRect->left;
  const int64_t ch = int64_t{cropRect->bottom} - cropRect->top;
  if (cw < 1 || ch < 1) return QEL_ERROR_PARAM;
  // A crop 40 wide over source columns 10 to 110 gives a = 100 * 32768 / 40 = 81920 (2.5) and c =
  // 327680. A source rectangle with right below left is accepted and gives a negative scale, which
  // mirrors the crop; one of zero width makes all columns read the same place.
  const int64_t a = ((int64_t{sourceRect->right} - sourceRect->left) * 32768) / cw;
  const int64_t e = ((int64_t{sourceRect->bottom} - sourceRect->top) * 32768) / ch;
  const int64_t c = int64_t{sourceRect->left} * 32768;
  const int64_t f = int64_t{sourceRect->top} * 32768;
  if (!fitsInt32(a) || !fitsInt32(e) || !fitsInt32(c) || !fitsInt32(f)) return QEL_ERROR_PARAM;
  model->a = static_cast<int32_t>(a);
  model->b = 0;
  model->c = static_cast<int32_t>(c);
  model->d = 0;
  model->e = static_cast<int32_t>(e);
  model->f = static_cast<int32_t>(f);
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegPG_calcResizeParam(int32_t destinationSize, int32_t sourceSize,
                                                qel_kst_tak_Mvec6F32* model) {
  if (model == nullptr || destinationSize < 1 || sourceSize < 0 || sourceSize > 32768) {
    return QEL_ERROR_PARAM;
  }
  // Resizing 64 to 30 gives 2097152 / 30 = 69905, about 2.13 source pixels per step. The division
  // rounds down, so positions fall slightly short rather than past the end. The limit of 32768 on
  // sourceSize keeps s at 2^30 or less.
  const int64_t s = (int64_t{sourceSize} << kShift) / destinationSize;
  // The scale is 0 for an empty source, or when the destination is more than 32768 times larger;
  // all pixels would then read source pixel (0, 0).
  if (s == 0 || !fitsInt32(s)) return QEL_ERROR_PARAM;
  model->a = static_cast<int32_t>(s);
  model->b = 0;
  model->c = 0;
  model->d = 0;
  model->e = static_cast<int32_t>(s);
  model->f = 0;
  return QEL_OK;
}
