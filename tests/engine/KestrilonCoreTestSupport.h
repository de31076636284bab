// Shared pieces of the engine core tests: parameter records, an engine over
// its own Environment and buffer, seam faces, caller frames and JPEG frames
// of the shared data decoded by the library's codec.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/Kestrilon.h"
#include "image/Image.h"
#include "include/quelta_pellucor.h"
#include "runtime/Environment.h"
#include "support/JpegFrames.h"

namespace kestrilon_core_test {

inline qel_kst_tak_KestrilonParam param(int32_t width, int32_t height, int32_t maxImageNum = 5,
                                        int32_t maxFaceNum = 5, int32_t maxAddTargetNum = 5) {
  qel_kst_tak_KestrilonParam p{};
  p.width = width;
  p.height = height;
  p.inputFormat = QEL_FORMAT_YUV420_SEMIPLANAR;
  p.maxOutputWidth = 640;
  p.maxOutputHeight = 480;
  p.outputFormat = QEL_FORMAT_RGB565;
  p.maxFaceNum = maxFaceNum;
  p.maxAddTargetNum = maxAddTargetNum;
  p.maxImageNum = maxImageNum;
  p.faceRegType = 3;
  p.blinkType = 0;
  p.smileType = 0;
  return p;
}

// An engine core over an Environment on a buffer of exactly size bytes (the
// reported size when size is 0), constructed, and initialised on request.
class Engine {
 public:
  explicit Engine(const qel_kst_tak_KestrilonParam& p, int64_t size = 0, bool init = true) {
    if (size == 0) size = qel_kst_tak_Kestrilon_getBufferSize(&p);
    size_ = size > 0 ? size : 0;
    buffer_.reset(new uint8_t[size_ > 0 ? size_ : 1]);
    qel_kst_tak_construct_Environment(&env_, buffer_.get(), static_cast<uint32_t>(size_));
    constructCode_ = qel_kst_tak_construct_Kestrilon(&engine_, heap(), &p);
    if (init) initCode_ = qel_kst_tak_Kestrilon_init(&engine_);
  }
  ~Engine() {
    qel_kst_tak_destruct_Kestrilon(&engine_);
    qel_kst_tak_destruct_Environment(&env_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  qel_kst_tak_Kestrilon* e() { return &engine_; }
  qel_kst_tak_Heap* heap() { return &env_.heap; }
  QelResult constructCode() const { return constructCode_; }
  QelResult initCode() const { return initCode_; }
  int64_t bufferBytes() const { return size_; }
  // Bytes of the buffer the heap has reached at most.
  int64_t peakBytes() const { return env_.heap.highWater - buffer_.get(); }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  int64_t size_ = 0;
  qel_kst_tak_Environment env_{};
  qel_kst_tak_Kestrilon engine_{};
  QelResult constructCode_ = 0;
  QelResult initCode_ = 0;
};

inline qel::KestrilonSeamFace face(int32_t x, int32_t y, int32_t size, int32_t smile = 0,
                                   int32_t blink = 0, int32_t direction = 1) {
  qel::KestrilonSeamFace f{};
  f.face = qel_kst_tak_FaceFinderFace{x, y, size, direction, 0, 100};
  f.smile = smile;
  f.blink = blink;
  return f;
}

inline QelResult seamFrame(qel_kst_tak_Kestrilon* e, std::vector<qel::KestrilonSeamFace> faces) {
  return qel::kestrilonSeamAttach(e, faces.data(), static_cast<int32_t>(faces.size()), nullptr);
}

// The face of person id in frame f after the end step, or NULL.
inline const qel_kst_tak_FaceFinderFace* personFace(const qel_kst_tak_Kestrilon* e, int32_t f,
                                                    int32_t id, int32_t* slot = nullptr) {
  const qel_kst_tak_KestrilonFrameInfo& info = *e->frameInfos[f];
  for (int32_t i = 0; i < info.faceNum; ++i) {
    if (info.faces[i]->id == id) {
      if (slot != nullptr) *slot = i;
      return info.faces[i];
    }
  }
  return nullptr;
}

// The ids of the target list in order.
inline std::vector<int32_t> targetIds(const qel_kst_tak_Kestrilon* e) {
  int32_t ids[32] = {};
  int32_t count = 0;
  EXPECT_EQ(qel_kst_tak_Kestrilon_getTargetList(e, ids, &count, 32), 0u);
  return std::vector<int32_t>(ids, ids + std::min(count, 32));
}

// A "YUV420_SEMIPLANAR" frame in caller memory, rows at the width, wrapped
// as an external engine image.
struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
  qel_kst_tak_Image image{};

  Frame(int32_t w, int32_t h, uint8_t luma = 128) : width(w), height(h) {
    pixels.assign(qel_kst_tak_Image_getSize(w, h, QEL_FORMAT_YUV420_SEMIPLANAR, 0), 128);
    std::fill_n(pixels.begin(), size_t(w) * h, luma);
    wrap();
  }
  Frame(const Frame& other) : width(other.width), height(other.height), pixels(other.pixels) {
    wrap();
  }
  Frame& operator=(const Frame&) = delete;

  uint8_t* y() { return pixels.data(); }
  void wrap() {
    qel_kst_tak_construct_Image(&image, nullptr);
    uint8_t* planes[2] = {pixels.data(), pixels.data() + size_t(width) * height};
    qel_kst_tak_Image_init(&image, width, height, planes, QEL_FORMAT_YUV420_SEMIPLANAR);
  }
};

inline std::string sharedPath(const std::string& relative) {
  return std::string(KESTRILON_SHARED_DIR) + "/" + relative;
}

inline bool readFile(const std::string& path, std::vector<uint8_t>* bytes) {
  return kstest::readFileBytes(path, *bytes);
}

// Width and height from the first start-of-frame marker of a JPEG.
inline bool jpegSize(const std::vector<uint8_t>& j, int32_t* w, int32_t* h) {
  size_t i = 2;
  while (i + 9 < j.size()) {
    if (j[i] != 0xFF) return false;
    const uint8_t m = j[i + 1];
    const size_t length = (size_t(j[i + 2]) << 8) | j[i + 3];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      *h = (j[i + 5] << 8) | j[i + 6];
      *w = (j[i + 7] << 8) | j[i + 8];
      return *w > 0 && *h > 0;
    }
    i += 2 + length;
  }
  return false;
}

// Decodes a JPEG file into a semi-planar frame with the library's codec.
inline bool decodeJpeg(const std::string& path, std::unique_ptr<Frame>* out) {
  std::vector<uint8_t> bytes;
  int32_t w = 0, h = 0;
  if (!readFile(path, &bytes) || !jpegSize(bytes, &w, &h)) return false;
  kstest::YuvFrame yuv;
  if (!kstest::decodeYuvJpeg(bytes, yuv, std::max(w, h))) return false;
  // An odd width has rows longer than the frame's.
  if ((yuv.width & 1) != 0) return false;
  auto frame = std::make_unique<Frame>(yuv.width, yuv.height);
  // The frame keeps the luminance rows at the width with the chroma right
  // after them; the codec's luminance plane holds one more row for an odd
  // height, which must not land on the first chroma row.
  const size_t luma = size_t(yuv.width) * size_t(yuv.height);
  if (yuv.y.size() < luma || luma + yuv.uv.size() > frame->pixels.size()) return false;
  std::copy_n(yuv.y.begin(), luma, frame->pixels.begin());
  std::copy(yuv.uv.begin(), yuv.uv.end(), frame->pixels.begin() + ptrdiff_t(luma));
  *out = std::move(frame);
  return true;
}

}  // namespace kestrilon_core_test
