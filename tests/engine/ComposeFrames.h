// Frames of the composite group bursts for the composition tests: decoded
// by the library's own codec into semi-planar 4:2:0, with the burst's
// motion matrices and face boxes read from its annotations.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "align/Mvec6F32.h"
#include "image/ImageData.h"
#include "include/quelta_pellucor.h"
#include "support/JpegFrames.h"

namespace composetest {

using kstest::loadYuvJpeg;
using kstest::YuvFrame;

// Peak signal-to-noise ratio of a mean squared error of bytes, in dB (99 for
// none).
inline double psnr(double mse) {
  return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The composed face core, the w x h luma area at (x0, y0) of the output,
// against the chosen frame and the base, as mean squared errors: against the
// chosen frame the best over integer shifts within 8 pixels of it seen
// through its model (positions clamped to the frame), against the base in
// place.  The frames' rows are W apart, the output's outPitch.
struct CoreErrors {
  double aligned = 1e30, base = 0;
};

inline CoreErrors faceCoreErrors(const uint8_t* out, int32_t outPitch, const uint8_t* pick,
                                 const uint8_t* base, int32_t W, int32_t H,
                                 const qel_kst_tak_Mvec6F32& mv, int32_t x0, int32_t y0, int32_t w,
                                 int32_t h) {
  auto at = [&](int32_t x, int32_t y) { return double(out[intptr_t{y} * outPitch + x]); };
  CoreErrors e;
  for (int32_t dy = -8; dy <= 8; ++dy)
    for (int32_t dx = -8; dx <= 8; ++dx) {
      double sum = 0;
      for (int32_t y = y0; y < y0 + h; ++y)
        for (int32_t x = x0; x < x0 + w; ++x) {
          const int64_t sx =
              (int64_t(mv.a) * (x + dx) + int64_t(mv.b) * (y + dy) + mv.c + 16384) >> 15;
          const int64_t sy =
              (int64_t(mv.d) * (x + dx) + int64_t(mv.e) * (y + dy) + mv.f + 16384) >> 15;
          const double d =
              at(x, y) -
              pick[std::clamp<int64_t>(sy, 0, H - 1) * W + std::clamp<int64_t>(sx, 0, W - 1)];
          sum += d * d;
        }
      e.aligned = std::min(e.aligned, sum / (w * h));
    }
  for (int32_t y = y0; y < y0 + h; ++y)
    for (int32_t x = x0; x < x0 + w; ++x) {
      const double d = at(x, y) - base[size_t(y) * W + x];
      e.base += d * d;
    }
  e.base /= w * h;
  return e;
}

// The core is the chosen frame's face: over 30 dB against it, and at least
// 3 dB further from the base.
inline void expectCoreFromChosen(int32_t chosen, const CoreErrors& e) {
  std::printf("face core: PSNR against frame %d aligned %.1f dB, against the base %.1f dB\n",
              chosen, psnr(e.aligned), psnr(e.base));
  EXPECT_GT(psnr(e.aligned), 30.0);
  EXPECT_LT(psnr(e.base), psnr(e.aligned) - 3.0);
}

// Writes a semi-planar frame as a JPEG file through the codec.
inline bool saveYuvJpeg(const std::string& path, int32_t w, int32_t h, uint8_t* y, uint8_t* uv) {
  const char* format = QUELTA_FORMAT_YUV420_SEMIPLANAR;
  const int32_t size = quelta_Pellucor_getBufferSize(format, w, h, w, h, PELLUCOR_FUNCTION_ENCODE);
  if (size <= 0) return false;
  std::vector<uint8_t> work(static_cast<size_t>(size));
  std::vector<uint8_t> outBytes(size_t(w) * h * 2 + 65536);
  quelta_Pellucor codec = nullptr;
  if (QUELTA_FAILED(quelta_Pellucor_initialize(&codec, work.data(), size, nullptr))) return false;
  quelta_ImageData image{};
  image.width = w;
  image.height = h;
  image.planes[0] = y;
  image.planes[1] = uv;
  quelta_Result code = quelta_Pellucor_setFunction(&codec, PELLUCOR_FUNCTION_ENCODE);
  code |= quelta_Pellucor_setImageFormat(&codec, format);
  code |= quelta_Pellucor_setInputImage(&codec, &image);
  code |= quelta_Pellucor_setOutputData(&codec, outBytes.data(), int32_t(outBytes.size()));
  code |= quelta_Pellucor_start(&codec);
  int32_t progress = 0;
  quelta_Result step = QUELTA_IN_PROGRESS;
  while (!QUELTA_FAILED(code) &&
         (step = quelta_Pellucor_process(&codec, &progress)) == QUELTA_IN_PROGRESS) {
  }
  code |= step;
  int32_t written = 0;
  code |= quelta_Pellucor_getOutputSize(&codec, &written);
  quelta_Pellucor_stop(&codec);
  quelta_Pellucor_finalize(&codec);
  if (QUELTA_FAILED(code) || written <= 0) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(outBytes.data(), 1, size_t(written), f) == size_t(written);
  std::fclose(f);
  return ok;
}

struct BurstFace {
  int32_t person;
  double box[4];
};

struct BurstFrameInfo {
  double matrix[6];  // frame 0 -> this frame: x' = m0 x + m1 y + m2, y' = m3 x + m4 y + m5
  std::vector<BurstFace> faces;
};

// Reads the motion matrix and the per-person boxes of every frame.
inline std::vector<BurstFrameInfo> readBurstAnnotations(const std::string& path) {
  std::vector<BurstFrameInfo> frames;
  std::vector<uint8_t> bytes;
  if (!kstest::readFileBytes(path, bytes)) return frames;
  std::string text(bytes.begin(), bytes.end());
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const std::string line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    const size_t m = line.find("\"matrix\":");
    if (m == std::string::npos) continue;
    BurstFrameInfo info{};
    const char* p = line.c_str() + m + 9;
    for (int k = 0; k < 6; ++k) {
      while (*p != 0 && (*p == '[' || *p == ']' || *p == ',' || *p == ' ')) ++p;
      char* end = nullptr;
      info.matrix[k] = std::strtod(p, &end);
      p = end;
    }
    size_t f = line.find("\"faces\":[");
    while (f != std::string::npos) {
      f = line.find("{\"person\":", f);
      if (f == std::string::npos) break;
      BurstFace face{};
      const char* q = line.c_str() + f + 10;
      face.person = int32_t(std::strtol(q, nullptr, 10));
      const size_t b = line.find("\"box\":[", f);
      if (b == std::string::npos) break;
      const char* r = line.c_str() + b + 7;
      for (int k = 0; k < 4; ++k) {
        while (*r == ',' || *r == ' ') ++r;
        char* end = nullptr;
        face.box[k] = std::strtod(r, &end);
        r = end;
      }
      info.faces.push_back(face);
      f = b + 7;
    }
    frames.push_back(info);
  }
  return frames;
}

// A file beside the test program (the build tree), so that pictures for
// review never land in the source tree whatever the working directory.
inline std::string outputPath(const char* name) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return name;
  exe[n] = 0;
  std::string dir(exe);
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string(name) : dir.substr(0, slash + 1) + name;
}

inline std::string burstDir(const char* name) {
  return std::string(KESTRILON_SHARED_DIR) + "/data/bursts/" + name;
}

}  // namespace composetest
