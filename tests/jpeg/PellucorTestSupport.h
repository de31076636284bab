// Shared pieces of the codec API tests: an API object over a buffer of a
// chosen size, caller images in the API's formats, and the host callbacks
// of the stream tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/Image.h"
#include "image/ImageData.h"
#include "jpeg/Pellucor.h"
#include "tests/jpeg/JpegTestSupport.h"

namespace pellucor_test {

// A codec API object over a work buffer of exactly the given size.
class Api {
 public:
  explicit Api(int32_t size, const qel_IFCallback* callbacks = nullptr)
      : buffer_(static_cast<size_t>(size)) {
    rc_ = quelta_Pellucor_initialize(&handle_, buffer_.data(), size, callbacks);
  }
  ~Api() {
    if (handle_ != nullptr) quelta_Pellucor_finalize(&handle_);
  }
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  quelta_Pellucor* h() { return &handle_; }
  PellucorContext* c() { return handle_; }
  QelResult initResult() const { return rc_; }
  std::vector<uint8_t>& buffer() { return buffer_; }
  // Bytes of the buffer the heap has reached at most.
  size_t peakBytes() const {
    return static_cast<size_t>(handle_->environment.heap.highWater - buffer_.data());
  }

 private:
  std::vector<uint8_t> buffer_;
  quelta_Pellucor handle_ = nullptr;
  QelResult rc_ = 0;
};

// Runs process until it stops answering 1; the last code and the calls.
inline QelResult processAll(quelta_Pellucor* h, int* calls = nullptr, int32_t* progress = nullptr) {
  int32_t p = -1;
  QelResult rc = 0;
  int n = 0;
  do {
    rc = quelta_Pellucor_process(h, &p);
    ++n;
  } while (rc == QEL_IN_PROGRESS && n < 1000000);
  if (calls != nullptr) *calls = n;
  if (progress != nullptr) *progress = p;
  return rc;
}

// Caller memory of an image in a codec format with its descriptor.
struct CallerImage {
  std::vector<uint8_t> pixels;
  quelta_ImageData data{};
  CallerImage(int32_t w, int32_t h, int32_t format, uint8_t fill = 0) {
    const uint32_t whole = qel_Image_getSize(w, h, format, 0);
    pixels.assign(whole, fill);
    data.width = w;
    data.height = h;
    data.planes[0] = pixels.data();
    const uint32_t y = qel_Image_getSize(w, h, format, 2);
    if (y != 0 && y < whole) {
      data.planes[1] = pixels.data() + y;
      data.planes[2] = data.planes[1] + qel_Image_getSize(w, h, format, 4);
    }
  }
};

inline std::vector<uint8_t> testPicture(const std::string& name) {
  return jpeg_test::readFile(std::string(KESTRILON_SOURCE_DIR) + "/tests/jpeg/data/" + name);
}

// A host callback record over real files that logs every call.
inline qel_IFCallback hostCallbacks(jpeg_test::HostLog* log) {
  qel_Environment env{};
  jpeg_test::installHost(&env, log);
  return env.callback;
}

}  // namespace pellucor_test
