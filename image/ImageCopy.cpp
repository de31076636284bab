#include "image/ImageCopy.h"

#include <cstring>
#include <functional>

#include "image/ImageCore.h"

namespace qel {
namespace {

// How one plane of a format is cut by a rectangle: columns come in groups of
// groupPixels pixels stored in groupBytes bytes (a partly covered group is
// copied whole), and rows of the plane cover rowStep image rows.
struct PlaneRule {
  int plane;
  int32_t groupPixels;
  int32_t groupBytes;
  int32_t rowStep;
};

// Copy rules of a format: the planes and the position alignment required on
// both sides (xAlign for left and dstX, yAlign for top and dstY).
struct CopyRule {
  int planeCount;
  PlaneRule planes[3];
  int32_t xAlign;
  int32_t yAlign;
};

constexpr CopyRule onePlane(int32_t bytesPerPixel) {
  return {1, {{0, 1, bytesPerPixel, 1}, {}, {}}, 1, 1};
}

// False when the format has no copy rule.
bool copyRuleOf(int32_t f, CopyRule& rule) {
  if (f == QEL_FORMAT_UINT8 || isBayer8(f)) {
    rule = onePlane(1);
  } else if (f == QEL_FORMAT_RGB565 || isBayerWord(f)) {
    rule = onePlane(2);
  } else if (f == QEL_FORMAT_RGB888 || f == QEL_FORMAT_BGR888 || isYuv444Packed(f)) {
    rule = onePlane(3);
  } else if (isFourByteRgb(f) || f == QEL_FORMAT_INT32) {
    rule = onePlane(4);
  } else if (f == QEL_FORMAT_YUV444_PLANAR) {
    rule = {3, {{0, 1, 1, 1}, {1, 1, 1, 1}, {2, 1, 1, 1}}, 1, 1};
  } else if (isYuv422Packed(f)) {
    rule = {1, {{0, 2, 4, 1}, {}, {}}, 2, 1};
  } else if (f == QEL_FORMAT_YUV422_PLANAR) {
    rule = {3, {{0, 1, 1, 1}, {1, 2, 1, 1}, {2, 2, 1, 1}}, 2, 1};
  } else if (f == QEL_FORMAT_YUV422_SEMIPLANAR || f == QEL_FORMAT_YVU422_SEMIPLANAR) {
    rule = {2, {{0, 1, 1, 1}, {1, 2, 2, 1}, {}}, 2, 1};
  } else if (f == QEL_FORMAT_YUV420_PLANAR) {
    rule = {3, {{0, 1, 1, 1}, {1, 2, 1, 2}, {2, 2, 1, 2}}, 2, 2};
  } else if (f == QEL_FORMAT_YUV420_SEMIPLANAR || f == QEL_FORMAT_YVU420_SEMIPLANAR) {
    rule = {2, {{0, 1, 1, 1}, {1, 2, 2, 2}, {}}, 2, 2};
  } else if (isBayerPacked(f)) {
    rule = {1, {{0, 4, 5, 1}, {}, {}}, 4, 2};
  } else {
    return false;
  }
  return true;
}

uint8_t* planeOf(const qel_kst_tak_Image& image, int i) {
  return i == 0 ? image.plane0 : i == 1 ? image.plane1 : image.plane2;
}
int32_t pitchOf(const qel_kst_tak_Image& image, int i) {
  return i == 0 ? image.pitch0 : i == 1 ? image.pitch1 : image.pitch2;
}

// Copies rows of one plane; bottom-up when the destination lies above the
// source in memory, so overlapping areas of one buffer copy like memmove.
void copyRows(uint8_t* dst, intptr_t dstPitch, const uint8_t* src, intptr_t srcPitch,
              size_t rowBytes, int64_t rows) {
  if (std::greater<const uint8_t*>()(dst, src)) {
    for (int64_t r = rows - 1; r >= 0; --r)
      std::memmove(dst + r * dstPitch, src + r * srcPitch, rowBytes);
  } else {
    for (int64_t r = 0; r < rows; ++r)
      std::memmove(dst + r * dstPitch, src + r * srcPitch, rowBytes);
  }
}

// Every bound is compared in 64 bits, so no sum of a position and an extent
// can wrap past a check.
QelResult checkRect(const qel_kst_tak_Image& dst, const qel_kst_tak_Image& src, int64_t dstX,
                    int64_t dstY, const RectInt32& r) {
  const int64_t rw = int64_t(r.right) - r.left;
  const int64_t rh = int64_t(r.bottom) - r.top;
  if (rw < 0 || rh < 0 || r.left < 0 || r.top < 0) return QEL_ERROR_PARAM;
  if (r.right > src.width || r.bottom > src.height) return QEL_ERROR_PARAM;
  if (dstX < 0 || dstY < 0 || dstX + rw > dst.width || dstY + rh > dst.height) {
    return QEL_ERROR_PARAM;
  }
  if (src.format != dst.format) return QEL_ERROR_PARAM;
  return QEL_OK;
}

QelResult partialCopy(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, int32_t dstX,
                      int32_t dstY, const RectInt32* rect) {
  if (dst == nullptr || src == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  const RectInt32 r = *rect;
  const QelResult rc = checkRect(*dst, *src, dstX, dstY, r);
  if (rc != QEL_OK) return rc;
  const int64_t rw = int64_t(r.right) - r.left;
  const int64_t rh = int64_t(r.bottom) - r.top;
  if (rw == 0 || rh == 0) return QEL_OK;

  CopyRule rule;
  if (!copyRuleOf(src->format, rule)) return QEL_ERROR_UNSUPPORTED;
  if (r.left % rule.xAlign != 0 || dstX % rule.xAlign != 0 || r.top % rule.yAlign != 0 ||
      dstY % rule.yAlign != 0) {
    return QEL_ERROR_PARAM;
  }
  for (int i = 0; i < rule.planeCount; ++i) {
    const PlaneRule& p = rule.planes[i];
    const int64_t groups = (rw + p.groupPixels - 1) / p.groupPixels;
    const int64_t rows = (rh + p.rowStep - 1) / p.rowStep;
    const intptr_t srcPitch = pitchOf(*src, p.plane);
    const intptr_t dstPitch = pitchOf(*dst, p.plane);
    const uint8_t* from = planeOf(*src, p.plane) + (r.top / p.rowStep) * srcPitch +
                          (r.left / p.groupPixels) * p.groupBytes;
    uint8_t* to = planeOf(*dst, p.plane) + (dstY / p.rowStep) * dstPitch +
                  (dstX / p.groupPixels) * p.groupBytes;
    copyRows(to, dstPitch, from, srcPitch, size_t(groups * p.groupBytes), rows);
  }
  return QEL_OK;
}

QelResult wholeCopy(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src) {
  if (dst == nullptr || src == nullptr || dst == src) return QEL_ERROR_PARAM;
  const RectInt32 all{0, 0, src->width, src->height};
  if (dst->width == src->width && dst->height == src->height) {
    return partialCopy(dst, src, 0, 0, &all);
  }
  if (dst->isExternal != 0) return QEL_ERROR_PARAM;
  const QelResult rc = qel_kst_tak_Image_init(dst, src->width, src->height, nullptr, src->format);
  if (rc != QEL_OK) return rc;
  return rc | partialCopy(dst, src, 0, 0, &all);
}

void copyBytes(uint8_t* dst, const uint8_t* src, uint32_t n) {
  if (n != 0) std::memmove(dst, src, n);
}

QelResult codecCopy(qel_Image* dst, const qel_Image* src) {
  if (dst == nullptr || src == nullptr || dst == src) return QEL_ERROR_PARAM;
  if (dst->plane0 == nullptr) {
    qel_Image_init(dst, src->width, src->height, nullptr, src->format);
    if (dst->plane0 == nullptr) return QEL_ERROR_MALLOC;
  }
  // The plane sizes below are src's: a destination of any other shape would
  // be overrun or left partly stale.
  if (dst->width != src->width || dst->height != src->height || dst->format != src->format) {
    return QEL_ERROR_PARAM;
  }
  const int32_t w = src->width, h = src->height, f = src->format;
  if (isPlanar(f)) {
    if (dst->plane1 == nullptr || dst->plane2 == nullptr) return QEL_ERROR_MALLOC;
    copyBytes(dst->plane0, src->plane0, qel_Image_getSize(w, h, f, QEL_IMAGE_SIZE_Y));
    copyBytes(dst->plane1, src->plane1, qel_Image_getSize(w, h, f, QEL_IMAGE_SIZE_U));
    copyBytes(dst->plane2, src->plane2, qel_Image_getSize(w, h, f, QEL_IMAGE_SIZE_V));
  } else if (isSemiplanar(f)) {
    if (dst->plane1 == nullptr) return QEL_ERROR_MALLOC;
    copyBytes(dst->plane0, src->plane0, qel_Image_getSize(w, h, f, QEL_IMAGE_SIZE_Y));
    copyBytes(dst->plane1, src->plane1, qel_Image_getSize(w, h, f, QEL_IMAGE_SIZE_CHROMA));
  } else {
    copyBytes(dst->plane0, src->plane0, qel_Image_getSize(w, h, f, QEL_IMAGE_SIZE_WHOLE));
  }
  return QEL_OK;
}

}  // namespace
}  // namespace qel

QEL_API QelResult qel_kst_tak_Image_partialCopy(qel_kst_tak_Image* dst,
                                                const qel_kst_tak_Image* src, int32_t dstX,
                                                int32_t dstY, const RectInt32* rect) {
  return qel::partialCopy(dst, src, dstX, dstY, rect);
}

QEL_API QelResult qel_kst_tak_Image_copy(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src) {
  return qel::wholeCopy(dst, src);
}

QEL_API QelResult qel_Image_copy(qel_Image* dst, const qel_Image* src) {
  return qel::codecCopy(dst, src);
}
