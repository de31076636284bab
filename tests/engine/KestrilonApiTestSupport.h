// Shared helpers of the group-photo API tests: parameter records, an API
// object over a buffer of a chosen size, caller frames and their pixels.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/KestrilonApi.h"
#include "image/Image.h"

namespace kestrilon_api_test {

inline KestrilonInitParam param(int32_t width, int32_t height) {
  KestrilonInitParam p{};
  p.inputFormat = "YUV420_SEMIPLANAR";
  p.outputFormat = "RGB565";
  p.width = width;
  p.height = height;
  p.maxOutputWidth = 640;
  p.maxOutputHeight = 480;
  p.maxAddTargetNum = 5;
  p.maxFaceNum = 5;
  p.maxImageNum = 3;
  return p;
}

// A group-photo API object over a work buffer of exactly the given size
// (the reported size when size is 0).
class Api {
 public:
  explicit Api(const KestrilonInitParam& p, int32_t size = 0) {
    if (size == 0) size = quelta_Kestrilon_getBufferSize(&p);
    buffer_.assign(static_cast<size_t>(size > 0 ? size : 1), 0);
    rc_ = quelta_Kestrilon_initialize(&handle_, buffer_.data(), size, &p);
  }
  ~Api() {
    if (handle_ != nullptr) quelta_Kestrilon_finalize(&handle_);
  }
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  quelta_Kestrilon* h() { return &handle_; }
  KestrilonContext* c() { return handle_; }
  QelResult initResult() const { return rc_; }
  size_t bufferBytes() const { return buffer_.size(); }
  // Bytes of the buffer the heap has reached at most.
  size_t peakBytes() const {
    return static_cast<size_t>(handle_->environment.heap.highWater - buffer_.data());
  }

 private:
  std::vector<uint8_t> buffer_;
  quelta_Kestrilon handle_ = nullptr;
  QelResult rc_ = 0;
};

// Caller memory of an image in an engine format with its descriptor: rows
// at the width, chroma (semi-planar) after the luminance.
struct CallerImage {
  std::vector<uint8_t> pixels;
  quelta_ImageData data{};
  CallerImage(int32_t w, int32_t h, int32_t format, uint8_t fill = 0) {
    pixels.assign(qel_kst_tak_Image_getSize(w, h, format, 0), fill);
    data.width = w;
    data.height = h;
    data.planes[0] = pixels.data();
    if (format == QEL_FORMAT_YUV420_SEMIPLANAR) {
      data.planes[1] = pixels.data() + static_cast<size_t>(w) * h;
    }
  }
};

// A semi-planar frame whose pixels depend on position and seed.
inline CallerImage patternFrame(int32_t w, int32_t h, uint32_t seed) {
  CallerImage f(w, h, QEL_FORMAT_YUV420_SEMIPLANAR);
  uint32_t s = seed * 2654435761u + 1u;
  for (size_t i = 0; i < f.pixels.size(); ++i) {
    s = s * 1103515245u + 12345u;
    f.pixels[i] = static_cast<uint8_t>((i * 7 + (s >> 24)) & 0xFF);
  }
  return f;
}

}  // namespace kestrilon_api_test
