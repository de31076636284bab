// Shared helpers of the integral-image, colour-map, cascade, tree and scan
// tests: a Heap on a test buffer that can tell whether everything went back,
// engine images over exactly sized buffers (so a read past the pixels lands
// in the sanitizer's red zone), random images, small synthetic cascades built
// from a readable description, and image rotations.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "face/detect/FaceFinderCascadeData.h"
#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "support/TestHeap.h"

namespace detecttest {

// The shared test heap, 8 MiB unless told, that remembers the largest block
// it could hand out when new, so a leak shows as a smaller value.
class TestHeap : public kstest::TestHeap {
 public:
  explicit TestHeap(uint32_t bytes = 8u << 20) : kstest::TestHeap(bytes) {
    initialLargest_ = largestFree();
  }
  uint32_t largestBlock() { return largestFree(); }
  bool allReturned() { return largestFree() == initialLargest_; }

 private:
  uint32_t initialLargest_ = 0;
};

// An engine image over caller planes, each plane its own exactly sized
// allocation with tight rows.
class PlaneImage {
 public:
  PlaneImage(int32_t width, int32_t height, int32_t format) {
    qel_kst_tak_construct_Image(&image_, nullptr);
    const bool planar = format == QEL_FORMAT_YUV422_PLANAR || format == QEL_FORMAT_YUV420_PLANAR ||
                        format == QEL_FORMAT_YUV444_PLANAR;
    const bool semi = qel_kst_tak_Image_isYuvSemiplanar(format) != 0 ||
                      qel_kst_tak_Image_isYvuSemiplanar(format) != 0;
    const int32_t count = planar ? 3 : semi ? 2 : 1;
    qel_kst_tak_ImagePitchDescriptor d{};
    const uint32_t selectors[3][2] = {{QEL_IMAGE_SIZE_Y, QEL_IMAGE_ROWS_Y},
                                      {semi ? QEL_IMAGE_SIZE_CHROMA : QEL_IMAGE_SIZE_U,
                                       semi ? QEL_IMAGE_ROWS_CHROMA : QEL_IMAGE_ROWS_U},
                                      {QEL_IMAGE_SIZE_V, QEL_IMAGE_ROWS_V}};
    for (int32_t i = 0; i < count; ++i) {
      uint32_t bytes = qel_kst_tak_Image_getSize(
          width, height, format, count == 1 ? QEL_IMAGE_SIZE_WHOLE : selectors[i][0]);
      uint32_t rows = count == 1
                          ? uint32_t(height)
                          : qel_kst_tak_Image_getSize(width, height, format, selectors[i][1]);
      planes_[i].assign(bytes, 0);
      d.planes[i] = planes_[i].data();
      d.pitches[i] = rows == 0 ? 0 : int32_t(bytes / rows);
    }
    EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image_, width, height, &d, format), QEL_OK);
  }
  qel_kst_tak_Image* get() { return &image_; }
  std::vector<uint8_t>& plane(int32_t i) { return planes_[i]; }
  void fillRandom(std::mt19937& rng) {
    for (auto& p : planes_) {
      for (auto& b : p) b = uint8_t(rng());
    }
  }

 private:
  qel_kst_tak_Image image_{};
  std::vector<uint8_t> planes_[3];
};

// A "UINT8" image over an exactly sized vector.
class GreyImage {
 public:
  GreyImage(int32_t width, int32_t height) : pixels_(size_t(width) * height) {
    qel_kst_tak_construct_Image(&image_, nullptr);
    EXPECT_EQ(qel_kst_tak_Image_init(&image_, width, height,
                                     pixels_.empty() ? nullptr : pixels_.data(), QEL_FORMAT_UINT8),
              QEL_OK);
  }
  qel_kst_tak_Image* get() { return &image_; }
  int32_t width() const { return image_.width; }
  int32_t height() const { return image_.height; }
  uint8_t& at(int32_t x, int32_t y) { return pixels_[size_t(y) * image_.width + x]; }
  uint8_t at(int32_t x, int32_t y) const { return pixels_[size_t(y) * image_.width + x]; }
  std::vector<uint8_t>& pixels() { return pixels_; }
  void fillRandom(std::mt19937& rng) {
    for (auto& p : pixels_) p = uint8_t(rng());
  }

 private:
  qel_kst_tak_Image image_{};
  std::vector<uint8_t> pixels_;
};

// One weak classifier: two rectangles (x, y, w, h), threshold and the values
// added when the feature is above it and when it is not.
struct Weak {
  int8_t rect1[4];
  int8_t rect2[4];
  int32_t threshold;
  int32_t above;
  int32_t notAbove;
};

struct Stage {
  int32_t threshold;
  int32_t carrySplit;
  int32_t carryHigh;
  int32_t carryLow;
  std::vector<Weak> weaks;
};

// The tables of a synthetic cascade in the evaluator's layout.
class CascadeTables {
 public:
  explicit CascadeTables(std::vector<Stage> stages) : model_(std::move(stages)) {
    for (const Stage& s : model_) {
      stages_.insert(stages_.end(), {int32_t(nodes_.size()), s.threshold, s.carrySplit});
      nodes_.push_back(int32_t(rects_.size()));
      for (const Weak& w : s.weaks) {
        nodes_.insert(nodes_.end(), {w.threshold, w.above, w.notAbove});
        rects_.insert(rects_.end(), w.rect1, w.rect1 + 4);
        rects_.insert(rects_.end(), w.rect2, w.rect2 + 4);
      }
      nodes_.insert(nodes_.end(), {s.carryHigh, s.carryLow});
    }
    stages_.push_back(int32_t(nodes_.size()));
  }
  qel_kst_tak_FaceFinderCascadeDesc descriptor() const {
    return {QEL_FACE_WINDOW_SIZE,   int32_t(model_.size()), int32_t(nodes_.size()),
            int32_t(rects_.size()), stages_.data(),         nodes_.data(),
            rects_.data()};
  }
  // The blob form: four counts, the stage words, the node words, the bytes.
  std::vector<int32_t> blob() const {
    std::vector<int32_t> b = {QEL_FACE_WINDOW_SIZE, int32_t(model_.size()), int32_t(nodes_.size()),
                              int32_t(rects_.size())};
    b.insert(b.end(), stages_.begin(), stages_.end());
    b.insert(b.end(), nodes_.begin(), nodes_.end());
    const size_t words = (rects_.size() + 3) / 4;
    const size_t at = b.size();
    b.resize(at + words, 0);
    std::memcpy(b.data() + at, rects_.data(), rects_.size());
    return b;
  }
  uint32_t blobBytes() const {
    return uint32_t(4 * (4 + stages_.size() + nodes_.size()) + rects_.size());
  }
  const std::vector<Stage>& model() const { return model_; }
  std::vector<int32_t>& nodes() { return nodes_; }
  std::vector<int8_t>& rects() { return rects_; }
  std::vector<int32_t>& stages() { return stages_; }
  const std::vector<int32_t>& nodes() const { return nodes_; }
  const std::vector<int8_t>& rects() const { return rects_; }
  const std::vector<int32_t>& stages() const { return stages_; }

 private:
  std::vector<Stage> model_;
  std::vector<int32_t> stages_;
  std::vector<int32_t> nodes_;
  std::vector<int8_t> rects_;
};

// A cascade that accepts every window after reading the window's whole
// extent (a feature over the full 19 x 19 square).
inline CascadeTables acceptAll() {
  return CascadeTables(
      {Stage{INT32_MIN, 0, 0, 0, {Weak{{0, 0, 19, 19}, {0, 0, 19, 19}, 0, 1, 1}}}});
}
// A cascade that rejects every window.
inline CascadeTables rejectAll() {
  return CascadeTables(
      {Stage{INT32_MAX, 0, 0, 0, {Weak{{0, 0, 19, 19}, {0, 0, 19, 19}, 0, 1, 1}}}});
}

inline qel_kst_tak_FaceFinderCascadeSet cascadeSet(const CascadeTables& c1, const CascadeTables& c2,
                                                   const CascadeTables& c3) {
  return {QEL_FACE_WINDOW_SIZE, {c1.descriptor(), c2.descriptor(), c3.descriptor()}};
}

// Rotations and mirroring of a grey image as the rotation bits describe the
// face's top: 2 top towards the image's left (a quarter turn against the
// clock), 4 upside down, 8 top towards the right (with the clock).
struct PixelMap {
  int32_t width;  // source size
  int32_t height;
  int32_t bit;
  bool mirrored;  // mirror left to right before turning

  int32_t outWidth() const { return bit == 2 || bit == 8 ? height : width; }
  int32_t outHeight() const { return bit == 2 || bit == 8 ? width : height; }
  void map(int32_t x, int32_t y, int32_t* ox, int32_t* oy) const {
    if (mirrored) x = width - 1 - x;
    switch (bit) {
      case 1:
        *ox = x, *oy = y;
        break;
      case 2:
        *ox = y, *oy = width - 1 - x;
        break;
      case 4:
        *ox = width - 1 - x, *oy = height - 1 - y;
        break;
      default:
        *ox = height - 1 - y, *oy = x;
        break;
    }
  }
  // Top-left of the image of the pixel square [x, x + side) x [y, y + side).
  void mapSquare(int32_t x, int32_t y, int32_t side, int32_t* ox, int32_t* oy) const {
    int32_t ax, ay, bx, by;
    map(x, y, &ax, &ay);
    map(x + side - 1, y + side - 1, &bx, &by);
    *ox = std::min(ax, bx);
    *oy = std::min(ay, by);
  }
};

inline void transform(const GreyImage& src, GreyImage* dst, const PixelMap& m) {
  for (int32_t y = 0; y < src.height(); ++y) {
    for (int32_t x = 0; x < src.width(); ++x) {
      int32_t ox, oy;
      m.map(x, y, &ox, &oy);
      dst->at(ox, oy) = src.at(x, y);
    }
  }
}

}  // namespace detecttest
