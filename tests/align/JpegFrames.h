// Luminance of JPEG test frames, decoded by the library's own codec (see
// support/JpegFrames.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/JpegFrames.h"

namespace aligntest {

struct GreyFrame {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // width x height, rows without padding
};

using kstest::readFileBytes;

// The decoder is the library's own, so it is always there; kept for callers
// that still ask before decoding.
inline bool jpegDecoderAvailable() {
  return true;
}

// Decodes the file and keeps its Y samples (the luminance a greyscale decode
// gives); false when the file cannot be read or decoded.
inline bool loadGreyJpeg(const std::string& path, GreyFrame& frame) {
  // The frames of the test data are at most 8192 pixels wide.
  kstest::YuvFrame yuv;
  if (!kstest::loadYuvJpeg(path, yuv, 8192)) return false;
  const int32_t width = yuv.width, height = yuv.height;
  const size_t stride = size_t((width + 1) & ~1);
  if (yuv.y.size() < stride * size_t(height - 1) + size_t(width)) return false;
  frame.width = width;
  frame.height = height;
  frame.pixels.resize(size_t(width) * size_t(height));
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* from = yuv.y.data() + stride * size_t(row);
    std::copy(from, from + width, frame.pixels.begin() + ptrdiff_t(size_t(row) * size_t(width)));
  }
  return true;
}

}  // namespace aligntest
