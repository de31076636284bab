// JPEG test frames decoded by the library's own codec through its public API
// into semi-planar 4:2:0, so the tests on real pictures run the same on the
// 64-bit and the 32-bit build (no system JPEG library is needed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "image/ImageData.h"
#include "include/quelta_pellucor.h"

namespace kstest {

// The whole file; false when it cannot be read, is empty, or is too large
// for the codec's 32-bit input length.
inline bool readFileBytes(const std::string& path, std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes.clear();
  uint8_t chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(file);
  return !bytes.empty() && bytes.size() < 0x7fffffffu;
}

struct YuvFrame {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> y, uv;  // rows of (width + 1) & ~1 bytes
};

// Decodes a JPEG into `frame`; the codec's work buffer is sized for pictures
// up to maxSide x maxSide, and larger ones are refused. False when the data
// cannot be decoded (`frame` is then left as it was).
inline bool decodeYuvJpeg(const std::vector<uint8_t>& jpeg, YuvFrame& frame, int32_t maxSide) {
  if (jpeg.empty() || jpeg.size() >= 0x7fffffffu) return false;
  const char* format = QUELTA_FORMAT_YUV420_SEMIPLANAR;
  const int32_t size = quelta_Pellucor_getBufferSize(format, maxSide, maxSide, maxSide, maxSide,
                                                     PELLUCOR_FUNCTION_DECODE);
  if (size <= 0) return false;
  std::vector<uint8_t> work(static_cast<size_t>(size));
  quelta_Pellucor codec = nullptr;
  if (QUELTA_FAILED(quelta_Pellucor_initialize(&codec, work.data(), size, nullptr))) return false;
  quelta_Result code = quelta_Pellucor_setFunction(&codec, PELLUCOR_FUNCTION_DECODE);
  code |= quelta_Pellucor_setImageFormat(&codec, format);
  code |= quelta_Pellucor_setInputData(&codec, jpeg.data(), int32_t(jpeg.size()));
  code |= quelta_Pellucor_start(&codec);
  YuvFrame decoded;
  code |= quelta_Pellucor_getImageSize(&codec, &decoded.width, &decoded.height);
  const int32_t w = decoded.width, h = decoded.height;
  if (!QUELTA_FAILED(code) && w > 0 && h > 0 && w <= maxSide && h <= maxSide) {
    // The codec lays 4:2:0 rows out at the width rounded up to even.
    decoded.y.assign(qel_IF_getImageSizeY(w, h, format), 0);
    decoded.uv.assign(qel_IF_getImageSizeUV(w, h, format), 0);
    quelta_ImageData image{};
    image.width = w;
    image.height = h;
    image.planes[0] = decoded.y.data();
    image.planes[1] = decoded.uv.data();
    code |= quelta_Pellucor_setOutputImage(&codec, &image);
    int32_t progress = 0;
    quelta_Result step = QUELTA_IN_PROGRESS;
    while (!QUELTA_FAILED(code) &&
           (step = quelta_Pellucor_process(&codec, &progress)) == QUELTA_IN_PROGRESS) {
    }
    code |= step;
  } else {
    code |= QUELTA_ERROR_IO;
  }
  quelta_Pellucor_stop(&codec);
  quelta_Pellucor_finalize(&codec);
  if (QUELTA_FAILED(code)) return false;
  frame = std::move(decoded);
  return true;
}

// The same from a file.
inline bool loadYuvJpeg(const std::string& path, YuvFrame& frame, int32_t maxSide = 4096) {
  std::vector<uint8_t> jpeg;
  return readFileBytes(path, jpeg) && decodeYuvJpeg(jpeg, frame, maxSide);
}

}  // namespace kstest
