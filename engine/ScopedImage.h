// An engine image owned on a heap for the length of one operation: its
// buffer goes back when the scope ends, on every path out of the operation.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "runtime/ResultCode.h"

namespace qel {

class ScopedImage {
 public:
  explicit ScopedImage(qel_kst_tak_Heap* heap) { qel_kst_tak_construct_Image(&image_, heap); }
  ~ScopedImage() { release(); }
  ScopedImage(const ScopedImage&) = delete;
  ScopedImage& operator=(const ScopedImage&) = delete;

  // w x h pixels of the format on the heap; false when the image refuses them.
  bool init(int32_t w, int32_t h, ImageFormat format) {
    return qel_kst_tak_Image_init(&image_, w, h, nullptr, format) == 0;
  }
  // The same as a result code, QEL_ERROR_MALLOC also where the image was
  // accepted without pixels to hold.
  QelResult initPixels(int32_t w, int32_t h, ImageFormat format) {
    const QelResult code = qel_kst_tak_Image_init(&image_, w, h, nullptr, format);
    if (code != QEL_OK) return code;
    return image_.plane0 != nullptr ? QEL_OK : QEL_ERROR_MALLOC;
  }
  // Gives the pixels back before the scope ends.
  void release() { qel_kst_tak_Image_init(&image_, 0, 0, nullptr, QEL_FORMAT_NONE); }
  qel_kst_tak_Image* get() { return &image_; }

 private:
  qel_kst_tak_Image image_{};
};

}  // namespace qel
