// Shared pieces of the bridge's C++ tests: synthetic YUV 4:2:0 semi-planar
// frames, JPEG bytes of them made by the bridge's own encoder, and a
// scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "jni/CodecGlue.h"
#include "support/JpegFrames.h"
#include "support/Psnr.h"

namespace jni_test {

// Caller memory of one frame: Y plane, then interleaved UV.
struct Frame {
  int32_t width;
  int32_t height;
  std::vector<uint8_t> pixels;
  quelta_ImageData data{};

  Frame(int32_t w, int32_t h, uint32_t seed) : width(w), height(h), pixels(size_t(w) * h * 3 / 2) {
    // Smooth gradients plus a seed-dependent block, so frames differ and the
    // codec's round trip stays close.
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const bool block = ((x / 16 + y / 16 + seed) % 3) == 0;
        pixels[size_t(y) * w + x] = uint8_t((x * 3 + y * 2 + seed * 17 + (block ? 60 : 0)) & 0xFF);
      }
    uint8_t* uv = pixels.data() + size_t(w) * h;
    for (int32_t y = 0; y < h / 2; ++y)
      for (int32_t x = 0; x < w / 2; ++x) {
        uv[size_t(y) * w + 2 * x] = uint8_t(96 + (x + seed) % 64);
        uv[size_t(y) * w + 2 * x + 1] = uint8_t(160 - (y + seed) % 64);
      }
    data.width = w;
    data.height = h;
    data.planes[0] = pixels.data();
    data.planes[1] = pixels.data() + size_t(w) * h;
  }
};

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kst_jni_XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file's bytes; empty when it cannot be read.
inline std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  kstest::readFileBytes(path, bytes);
  return bytes;
}

// The bridge's JPEG file of the frame, read back as bytes.
inline std::vector<uint8_t> jpegOf(const Frame& frame, const ScratchDir& dir,
                                   const std::string& name = "frame.jpg") {
  const std::string path = dir.path() + "/" + name;
  EXPECT_EQ(kst_jni::encodeImageToJpegFile(path.c_str(), &frame.data), 0u);
  return readFile(path);
}

// Peak signal-to-noise ratio of two equal-sized byte runs, in dB.
using kstest::psnr;

}  // namespace jni_test
