// The engine core's preview getters: an attached frame, a target's
// rectangle cut from a frame, and the composed result, each scaled to the
// destination's size and converted into the destination's format.
#include <cstdint>

#include "engine/Kestrilon.h"
#include "engine/ScopedImage.h"
#include "image/Image.h"
#include "image/ImageCopy.h"
#include "image/ImageRgb.h"
#include "image/ImageYuv.h"
#include "image/scale/ImageSizeExpander.h"
#include "image/scale/ImageSizeReducer.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

namespace {

using Engine = qel_kst_tak_Kestrilon;
using Image = qel_kst_tak_Image;
using qel::ScopedImage;

bool hasPixels(const Image* image) {
  return image != nullptr && image->width > 0 && image->height > 0 && image->plane0 != nullptr;
}

// (to << 15) / from, truncating; 0 when it does not fit a positive int32.
int32_t q15Ratio(int32_t to, int32_t from) {
  const int64_t ratio = (static_cast<int64_t>(to) << 15) / from;
  return ratio > 0 && ratio <= INT32_MAX ? static_cast<int32_t>(ratio) : 0;
}

// S scaled into T (same format): a plain copy at the same size, the area
// reducer when neither axis grows, else the nearest expander.
QelResult scaleInto(Engine* engine, Image* t, const Image* s) {
  if (s->width == t->width && s->height == t->height) return qel_kst_tak_Image_copy(t, s);
  const int32_t rx = q15Ratio(t->width, s->width);
  const int32_t ry = q15Ratio(t->height, s->height);
  if (rx == 0 || ry == 0) return QEL_ERROR_PARAM;
  const RectInt32 rect{0, 0, t->width, t->height};
  if (rx <= 32768 && ry <= 32768) {
    engine->reducer.srcLimitWidth = s->width;
    engine->reducer.srcLimitHeight = s->height;
    return qel_kst_tak_ImageSizeReducer_reduce2(&engine->reducer, t, s, &rect, rx, ry, 0, 0, 0);
  }
  engine->expander.srcLimitWidth = s->width;
  engine->expander.srcLimitHeight = s->height;
  return qel_kst_tak_ImageSizeExpander_expand2(&engine->expander, t, s, &rect, rx, ry, 0, 0, 0);
}

// T (the input format, D's size) into D's format.
QelResult convertInto(Engine* engine, Image* d, Image* t) {
  if (engine->inputFormat != QEL_FORMAT_YUV420_SEMIPLANAR) return QEL_ERROR_UNSUPPORTED;
  switch (d->format) {
    case QEL_FORMAT_RGB888:
      return qel_kst_tak_ImageYuv420Semiplanar_toRgb888(d, t);
    case QEL_FORMAT_RGB565: {
      ScopedImage rgb(engine->heap);
      const QelResult code = rgb.initPixels(d->width, d->height, QEL_FORMAT_RGB888);
      if (code != QEL_OK) return code;
      const QelResult converted = qel_kst_tak_ImageYuv420Semiplanar_toRgb888(rgb.get(), t);
      if (converted != QEL_OK) return converted;
      return qel_kst_tak_ImageRgb888_toRgb565(d, rgb.get());
    }
    case QEL_FORMAT_RGBA8888:
    case QEL_FORMAT_ARGB8888:
      return qel_kst_tak_ImageYuv420Semiplanar_toUint8888(d, t);
    case QEL_FORMAT_YUV420_SEMIPLANAR:
      return qel_kst_tak_Image_copy(d, t);
    default:
      return QEL_ERROR_UNSUPPORTED;
  }
}

// The common scale-and-convert step of the three getters.
QelResult scaleAndConvert(Engine* engine, Image* d, const Image* s) {
  if (!hasPixels(d) || !hasPixels(s)) return QEL_ERROR_PARAM;
  ScopedImage t(engine->heap);
  const QelResult made = t.initPixels(d->width, d->height, engine->inputFormat);
  if (made != QEL_OK) return made;
  const QelResult scaled = scaleInto(engine, t.get(), s);
  // A scaling failure leaves T undefined: nothing is converted from it.
  if (qelFailed(scaled)) return scaled;
  return scaled | convertInto(engine, d, t.get());
}

bool engineReady(const Engine* engine) {
  return engine != nullptr && engine->heap != nullptr && engine->frames != nullptr;
}

}  // namespace

QEL_API QelResult qel_kst_tak_Kestrilon_getScaledAttachImage(qel_kst_tak_Kestrilon* engine,
                                                             qel_kst_tak_Image* dst,
                                                             int32_t imageIndex) {
  if (!engineReady(engine) || dst == nullptr) return QEL_ERROR_PARAM;
  // Only attached frames hold pixels worth showing.
  if (imageIndex < 0 || imageIndex >= engine->imageNum || imageIndex >= engine->maxImageNum) {
    return QEL_ERROR_PARAM;
  }
  return scaleAndConvert(engine, dst, engine->frames[imageIndex]);
}

QEL_API QelResult qel_kst_tak_Kestrilon_getTargetImage(qel_kst_tak_Kestrilon* engine,
                                                       qel_kst_tak_Image* dst,
                                                       qel_kst_tak_Image* second,
                                                       int32_t imageIndex, int32_t id) {
  (void)second;  // accepted for the caller's symmetry; nothing is written into it
  if (!engineReady(engine) || dst == nullptr) return QEL_ERROR_PARAM;
  if (imageIndex < 0 || imageIndex >= engine->imageNum || imageIndex >= engine->maxImageNum) {
    return QEL_ERROR_PARAM;
  }
  int32_t has = 0;
  const QelResult listed = qel_kst_tak_Kestrilon_hasTarget(engine, &has, id);
  if (listed != QEL_OK) return listed;
  if (has == 0) return QEL_ERROR_PARAM;
  RectInt32 rect{0, 0, 0, 0};
  const QelResult got = qel_kst_tak_Kestrilon_getTargetRect(engine, &rect, imageIndex, id);
  if (got != QEL_OK) return got;
  const Image* frame = engine->frames[imageIndex];
  // Even corners keep the crop on whole chroma pairs; an empty or outside
  // rectangle has no pixels to scale.
  rect.left &= ~1;
  rect.top &= ~1;
  if (rect.left < 0 || rect.top < 0 || rect.right > frame->width || rect.bottom > frame->height ||
      rect.right - rect.left < 1 || rect.bottom - rect.top < 1) {
    return QEL_ERROR_PARAM;
  }
  ScopedImage crop(engine->heap);
  const QelResult made =
      crop.initPixels(rect.right - rect.left, rect.bottom - rect.top, engine->inputFormat);
  if (made != QEL_OK) return made;
  const QelResult copied = qel_kst_tak_Image_partialCopy(crop.get(), frame, 0, 0, &rect);
  if (copied != QEL_OK) return copied;
  return scaleAndConvert(engine, dst, crop.get());
}

QEL_API QelResult qel_kst_tak_Kestrilon_getScaledOutputImage(qel_kst_tak_Kestrilon* engine,
                                                             qel_kst_tak_Image* dst) {
  if (!engineReady(engine) || dst == nullptr) return QEL_ERROR_PARAM;
  ScopedImage composed(engine->heap);
  const QelResult made = composed.initPixels(engine->width, engine->height, engine->inputFormat);
  if (made != QEL_OK) return made;
  // A composition failure is reported, and what it left is still shown.
  const QelResult composition = qel_kst_tak_Kestrilon_getImage(engine, composed.get());
  return composition | scaleAndConvert(engine, dst, composed.get());
}
