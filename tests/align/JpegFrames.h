// Luminance of JPEG test frames, decoded by the library's own codec through
// its public API, so the tests on real pictures run the same on the 64-bit
// and the 32-bit build (no system JPEG library is needed).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/ImageData.h"
#include "include/quelta_pellucor.h"

namespace aligntest {

struct GreyFrame {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // width x height, rows without padding
};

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

// The decoder is the library's own, so it is always there; kept for callers
// that still ask before decoding.
inline bool jpegDecoderAvailable() {
  return true;
}

// Decodes the file and keeps its Y samples (the luminance a greyscale decode
// gives); false when the file cannot be read or decoded.
inline bool loadGreyJpeg(const std::string& path, GreyFrame& frame) {
  std::vector<uint8_t> jpeg;
  if (!readFileBytes(path, jpeg)) return false;
  // The frames of the test data are at most 8192 pixels wide.
  const char* format = QUELTA_FORMAT_YUV420_SEMIPLANAR;
  const int32_t size =
      quelta_Pellucor_getBufferSize(format, 8192, 8192, 8192, 8192, PELLUCOR_FUNCTION_DECODE);
  if (size <= 0) return false;
  std::vector<uint8_t> work(static_cast<size_t>(size));
  quelta_Pellucor codec = nullptr;
  if (QUELTA_FAILED(quelta_Pellucor_initialize(&codec, work.data(), size, nullptr))) return false;
  quelta_Result code = quelta_Pellucor_setFunction(&codec, PELLUCOR_FUNCTION_DECODE);
  code |= quelta_Pellucor_setImageFormat(&codec, format);
  code |= quelta_Pellucor_setInputData(&codec, jpeg.data(), int32_t(jpeg.size()));
  code |= quelta_Pellucor_start(&codec);
  int32_t width = 0, height = 0;
  code |= quelta_Pellucor_getImageSize(&codec, &width, &height);
  std::vector<uint8_t> y, uv;
  if (!QUELTA_FAILED(code) && width > 0 && height > 0 && width <= 8192 && height <= 8192) {
    // The codec lays 4:2:0 rows out at the width rounded up to even.
    y.assign(qel_IF_getImageSizeY(width, height, format), 0);
    uv.assign(qel_IF_getImageSizeUV(width, height, format), 0);
    quelta_ImageData image{};
    image.width = width;
    image.height = height;
    image.planes[0] = y.data();
    image.planes[1] = uv.data();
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
  const size_t stride = size_t((width + 1) & ~1);
  if (y.size() < stride * size_t(height - 1) + size_t(width)) return false;
  frame.width = width;
  frame.height = height;
  frame.pixels.resize(size_t(width) * size_t(height));
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* from = y.data() + stride * size_t(row);
    std::copy(from, from + width, frame.pixels.begin() + ptrdiff_t(size_t(row) * size_t(width)));
  }
  return true;
}

}  // namespace aligntest
