// Shared helpers of the face finder and tracker tests: a heap on a buffer of
// an exact size, "YUV420_SEMIPLANAR" images whose planes are separate
// allocations of exactly their size (so a read past a plane is an overflow
// the sanitizer sees), and small cascade sets made for the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "support/TestHeap.h"

namespace facetest {

// The shared test heap; these tests read its high-water mark as maxUsed.
class TestHeap : public kstest::TestHeap {
 public:
  using kstest::TestHeap::TestHeap;
  uint32_t maxUsed() const { return highWater(); }
};

// A "YUV420_SEMIPLANAR" image with pitch = width over its own planes.
class TestImage {
 public:
  TestImage(int32_t w, int32_t h, uint8_t y = 128, uint8_t u = 128, uint8_t v = 128)
      : y_(size_t(w) * h, y),
        uv_(qel_kst_tak_Image_getSize(w, h, QEL_FORMAT_YUV420_SEMIPLANAR, QEL_IMAGE_SIZE_CHROMA),
            0) {
    for (size_t i = 0; i < uv_.size(); i += 2) {
      uv_[i] = u;
      uv_[i + 1] = v;
    }
    qel_kst_tak_construct_Image(&image_, nullptr);
    uint8_t* planes[2] = {y_.data(), uv_.data()};
    EXPECT_EQ(qel_kst_tak_Image_init(&image_, w, h, planes, QEL_FORMAT_YUV420_SEMIPLANAR), QEL_OK);
  }
  TestImage(const TestImage&) = delete;
  TestImage& operator=(const TestImage&) = delete;

  const qel_kst_tak_Image* image() const { return &image_; }
  int32_t width() const { return image_.width; }
  int32_t height() const { return image_.height; }
  uint8_t& y(int32_t x, int32_t row) { return y_[size_t(row) * image_.width + x]; }
  // The chroma pair covering pixel (x, row).
  void setChroma(int32_t x, int32_t row, uint8_t u, uint8_t v) {
    const size_t at = size_t(row / 2) * image_.pitch1 + (x & ~1);
    uv_[at] = u;
    uv_[at + 1] = v;
  }
  // Pseudo-random luminance (and chroma) in a rectangle.
  void noise(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t seed = 1) {
    for (int32_t row = top; row < bottom; ++row) {
      for (int32_t x = left; x < right; ++x) {
        seed = seed * 1664525u + 1013904223u;
        y(x, row) = uint8_t(seed >> 24);
        if (((x | row) & 1) == 0) setChroma(x, row, uint8_t(seed >> 16), uint8_t(seed >> 8));
      }
    }
  }
  void fill(int32_t left, int32_t top, int32_t right, int32_t bottom, uint8_t value, uint8_t u,
            uint8_t v) {
    for (int32_t row = top; row < bottom; ++row) {
      for (int32_t x = left; x < right; ++x) {
        y(x, row) = value;
        setChroma(x, row, u, v);
      }
    }
  }

 private:
  std::vector<uint8_t> y_;
  std::vector<uint8_t> uv_;
  qel_kst_tak_Image image_;
};

// Three copies of one small cascade as a cascade set the finder can bind in
// place of its built-in one.
class TestCascadeSet {
 public:
  enum Kind {
    kAcceptAll,  // one stage without weak classifiers that every window passes
    kRejectAll,  // the same stage with a threshold no window reaches
    // Two stages of one weak classifier each over the whole base window, so
    // every evaluation reads the window's far corner at its scaled extent;
    // every window passes.
    kFullExtent,
  };

  explicit TestCascadeSet(Kind kind) {
    if (kind == kFullExtent) {
      stages_ = {0, 5, 100, 6, 5, 100, 12};
      nodes_ = {0, -1000, 10, 0, 1, 1, 0, -1000, 10, 0, 1, 1};
      rects_ = {0, 0, 19, 19, 0, 0, 19, 19};
    } else {
      stages_ = {0, kind == kAcceptAll ? 0 : 1, 0, 3};
      nodes_ = {0, 0, 0};
      rects_ = {0};
    }
    const int32_t stageCount = int32_t(stages_.size() - 1) / 3;
    set_.windowSize = QEL_FACE_WINDOW_SIZE;
    for (auto& d : set_.cascades) {
      d = qel_kst_tak_FaceFinderCascadeDesc{
          QEL_FACE_WINDOW_SIZE,   stageCount,
          int32_t(nodes_.size()), kind == kFullExtent ? int32_t(rects_.size()) : 0,
          stages_.data(),         nodes_.data(),
          rects_.data()};
    }
  }
  TestCascadeSet(const TestCascadeSet&) = delete;
  TestCascadeSet& operator=(const TestCascadeSet&) = delete;
  const qel_kst_tak_FaceFinderCascadeSet* set() const { return &set_; }

 private:
  std::vector<int32_t> stages_;
  std::vector<int32_t> nodes_;
  std::vector<int8_t> rects_;
  qel_kst_tak_FaceFinderCascadeSet set_{};
};

// The engine's finder settings for a w x h frame.
inline void engineSettings(qel_kst_tak_FaceFinder* finder, int32_t w, int32_t h) {
  qel_kst_tak_FaceFinder_setMinDetectSize(finder, (w < h ? w : h) / 20);
  qel_kst_tak_FaceFinder_setInclinationType(finder, 3);
  qel_kst_tak_FaceFinder_setAccuracy(finder, 3);
  qel_kst_tak_FaceFinder_setTrackStability(finder, 0);
  qel_kst_tak_FaceFinder_setUseColorMode(finder, 0);
}

}  // namespace facetest
