// Shared helpers of the alignment tests: a heap over a test-owned buffer, grey
// images on it, conversions of software Double patterns for checking, and a
// smooth procedural texture that can be sampled at any real position, so that
// warped frames of a known motion are made without resampling an image.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "align/Mvec6F32.h"
#include "align/MvecDetect.h"
#include "align/MvecRolling.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "support/TestHeap.h"

namespace aligntest {

using kstest::TestHeap;

// A detector on the heap over a whole w x h work frame with the tests' plan
// (smallest level 48, 32 to 128 points, range 2, coarse share 10 %), 7-pixel
// blocks and the given model type, begun.
inline void beginDetector(qel_kst_tak_MvecDetect* d, qel_kst_tak_Heap* heap, int32_t w, int32_t h,
                          int32_t type) {
  qel_kst_tak_construct_MvecDetect(d, heap);
  d->workWidth = w;
  d->workHeight = h;
  d->cropRect = RectInt32{0, 0, w, h};
  ASSERT_EQ(qel_kst_tak_MvecDetect_setResoParam(d, 48, 128, 32, 2, 10), 0);
  d->blockSize = 7;
  d->mvecType = type;
  ASSERT_EQ(qel_kst_tak_MvecDetect_begin(d), 0u);
}

// An owned "UINT8" image on a heap, released when it goes out of scope.
class GreyImage {
 public:
  GreyImage(qel_kst_tak_Heap* heap, int32_t w, int32_t h) {
    qel_kst_tak_construct_Image(&image_, heap);
    EXPECT_EQ(qel_kst_tak_Image_init(&image_, w, h, nullptr, QEL_FORMAT_UINT8), 0u);
  }
  ~GreyImage() { qel_kst_tak_Image_init(&image_, 0, 0, nullptr, QEL_FORMAT_NONE); }
  GreyImage(const GreyImage&) = delete;
  GreyImage& operator=(const GreyImage&) = delete;

  qel_kst_tak_Image* get() { return &image_; }
  uint8_t& at(int32_t x, int32_t y) { return image_.plane0[intptr_t{y} * image_.pitch0 + x]; }
  void fill(const std::function<int(int, int)>& f) {
    for (int32_t y = 0; y < image_.height; ++y)
      for (int32_t x = 0; x < image_.width; ++x) at(x, y) = uint8_t(std::clamp(f(x, y), 0, 255));
  }

 private:
  qel_kst_tak_Image image_;
};

inline uint8_t pixel(const qel_kst_tak_Image& image, int32_t x, int32_t y) {
  return image.plane0[intptr_t{y} * image.pitch0 + x];
}

inline void fillImage(qel_kst_tak_Image& image, const std::function<int(int, int)>& f) {
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x)
      image.plane0[intptr_t{y} * image.pitch0 + x] = uint8_t(std::clamp(f(x, y), 0, 255));
}

// A software Double pattern as a host double (for checking only).
inline double hostDouble(uint64_t pattern) {
  double d;
  std::memcpy(&d, &pattern, sizeof d);
  return d;
}
inline uint64_t doublePattern(double d) {
  uint64_t p;
  std::memcpy(&p, &d, sizeof p);
  return p;
}

inline bool isIdentityMvec(const qel_kst_tak_Mvec6F32& m) {
  return m.a == 32768 && m.b == 0 && m.c == 0 && m.d == 0 && m.e == 32768 && m.f == 0;
}

// The real-valued map of an affine model (no rounding to whole pixels).
inline void mapAffine(const qel_kst_tak_Mvec6F32& m, double x, double y, double& ox, double& oy) {
  ox = (m.a * x + m.b * y + m.c) / 32768.0;
  oy = (m.d * x + m.e * y + m.f) / 32768.0;
}

// An affine map in real numbers: x' = a x + b y + c, y' = d x + e y + f.
struct Affine {
  double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;

  void map(double x, double y, double& ox, double& oy) const {
    ox = a * x + b * y + c;
    oy = d * x + e * y + f;
  }
  Affine inverse() const {
    const double det = a * e - b * d;
    Affine r;
    r.a = e / det;
    r.b = -b / det;
    r.d = -d / det;
    r.e = a / det;
    r.c = -(r.a * c + r.b * f);
    r.f = -(r.d * c + r.e * f);
    return r;
  }
  // Rotation by deg degrees and uniform scale s about (cx, cy), then a shift.
  static Affine similarity(double deg, double s, double cx, double cy, double tx, double ty) {
    const double t = deg * M_PI / 180.0;
    Affine m;
    m.a = s * std::cos(t);
    m.b = -s * std::sin(t);
    m.d = s * std::sin(t);
    m.e = s * std::cos(t);
    m.c = cx - (m.a * cx + m.b * cy) + tx;
    m.f = cy - (m.d * cx + m.e * cy) + ty;
    return m;
  }
  qel_kst_tak_Mvec6F32 toMvec() const {
    auto q = [](double v) { return int32_t(std::lround(v * 32768.0)); };
    return qel_kst_tak_Mvec6F32{q(a), q(b), q(c), q(d), q(e), q(f)};
  }
};

// Smooth value noise over several octaves: a texture with corners and blobs
// from a few pixels to tens of pixels across, defined at every real position.
class Texture {
 public:
  explicit Texture(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (auto& v : lattice_) v = u(rng);
  }

  // Grey level 0..255 at (x, y).
  double operator()(double x, double y) const {
    double sum = 0, amplitude = 1, total = 0;
    double scale = 1.0 / 24.0;
    for (int octave = 0; octave < 4; ++octave) {
      sum += amplitude * noise(x * scale + 17.0 * octave, y * scale + 31.0 * octave);
      total += amplitude;
      amplitude *= 0.6;
      scale *= 2.0;
    }
    return 128.0 + 110.0 * sum / total;
  }

 private:
  static constexpr int kSize = 256;
  double at(int i, int j) const { return lattice_[(i & (kSize - 1)) * kSize + (j & (kSize - 1))]; }
  static double smooth(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }
  double noise(double x, double y) const {
    const double fx = std::floor(x), fy = std::floor(y);
    const int i = int(fx), j = int(fy);
    const double sx = smooth(x - fx), sy = smooth(y - fy);
    const double top = at(j, i) + sx * (at(j, i + 1) - at(j, i));
    const double bottom = at(j + 1, i) + sx * (at(j + 1, i + 1) - at(j + 1, i));
    return top + sy * (bottom - top);
  }
  std::vector<double> lattice_ = std::vector<double>(kSize * kSize);
};

// Renders the texture as seen through a map from frame pixels to texture
// positions, averaging 2 x 2 samples per pixel.
template <class FrameToTexture>
void render(qel_kst_tak_Image& image, const Texture& texture, FrameToTexture toTexture) {
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      double sum = 0;
      for (int sy = 0; sy < 2; ++sy) {
        for (int sx = 0; sx < 2; ++sx) {
          double u, v;
          toTexture(x - 0.25 + 0.5 * sx, y - 0.25 + 0.5 * sy, u, v);
          sum += texture(u, v);
        }
      }
      image.plane0[intptr_t{y} * image.pitch0 + x] =
          uint8_t(std::clamp(std::lround(sum / 4), 0L, 255L));
    }
  }
}

}  // namespace aligntest
