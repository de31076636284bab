// The face finder as the engine runs it on a whole frame (engine/Kestrilon.cpp
// settings), for the table generators and the evaluations that take the
// finder's boxes as the registration gets them in the engine: the finder,
// the frame it is given and the box it hands on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Heap.h"

namespace qel::fpf {

// The engine's finder settings.
inline constexpr int32_t kFinderInclinationType = 3;
inline constexpr int32_t kFinderAccuracy = 3;

class EngineFinder {
 public:
  EngineFinder(int w, int h) : width_(w), height_(h) {
    const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(w, h);
    if (bytes <= 0) return;
    memory_.assign(size_t(bytes), 0);
    qel_kst_tak_construct_Heap(&heap_, memory_.data(), uint32_t(bytes));
    QelResult rc = qel_kst_tak_construct_FaceFinder(&finder_, &heap_);
    rc |= qel_kst_tak_FaceFinder_setMinDetectSize(&finder_, std::min(w, h) / 20);
    rc |= qel_kst_tak_FaceFinder_setInclinationType(&finder_, kFinderInclinationType);
    rc |= qel_kst_tak_FaceFinder_setAccuracy(&finder_, kFinderAccuracy);
    rc |= qel_kst_tak_FaceFinder_setTrackStability(&finder_, 0);
    rc |= qel_kst_tak_FaceFinder_setUseColorMode(&finder_, 0);
    rc |= qel_kst_tak_FaceFinder_init(&finder_, w, h);
    ok_ = rc == QEL_OK;
  }
  ~EngineFinder() {
    if (memory_.empty()) return;
    qel_kst_tak_destruct_FaceFinder(&finder_);
    qel_kst_tak_destruct_Heap(&heap_);
  }
  EngineFinder(const EngineFinder&) = delete;
  EngineFinder& operator=(const EngineFinder&) = delete;

  bool ok() const { return ok_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // The faces of a frame of this finder's size, searched afresh (no
  // tracking); false when a finder call fails.
  bool find(const qel_kst_tak_Image& frame, std::vector<qel_kst_tak_FaceFinderFace>* out) {
    out->clear();
    if (!ok_) return false;
    QelResult rc = qel_kst_tak_FaceFinder_clearTracker(&finder_);
    rc |= qel_kst_tak_FaceFinder_start(&finder_, &frame, 0);
    if (rc != QEL_OK) return false;
    for (;;) {
      int32_t step = 0, more = 0;
      qel_kst_tak_FaceFinder_process(&finder_, &step, &more);
      if (more == 0) break;
    }
    int32_t num = 0;
    qel_kst_tak_FaceFinder_getFaceNum(&finder_, &num);
    for (int32_t i = 0; i < num; ++i) {
      qel_kst_tak_FaceFinderFace face{};
      if (qel_kst_tak_FaceFinder_getFace(&finder_, i, &face) == QEL_OK) out->push_back(face);
    }
    return true;
  }

 private:
  std::vector<uint8_t> memory_;
  qel_kst_tak_Heap heap_{};
  qel_kst_tak_FaceFinder finder_{};
  int width_ = 0, height_ = 0;
  bool ok_ = false;
};

// The finder held in *finder, made afresh when there is none or it was made
// for another picture size.
inline EngineFinder& finderFor(std::unique_ptr<EngineFinder>& finder, int w, int h) {
  if (!finder || finder->width() != w || finder->height() != h)
    finder = std::make_unique<EngineFinder>(w, h);
  return *finder;
}

// A found face's box as the engine passes it to registration: the finder's
// square with its corners rounded down to even.
inline RectInt32 engineBox(const qel_kst_tak_FaceFinderFace& f) {
  auto even = [](int64_t v) { return static_cast<int32_t>(v & ~int64_t{1}); };
  return RectInt32{even(f.x), even(f.y), even(int64_t{f.x} + f.size), even(int64_t{f.y} + f.size)};
}

// The grey chroma plane of a semi-planar 4:2:0 frame of w x h, as the frames
// the finder and the registration are given here (they read the luma).
inline std::vector<uint8_t> greyChroma(int w, int h) {
  return std::vector<uint8_t>(size_t((w + 1) / 2 * 2) * size_t((h + 1) / 2), 128);
}

// *frame over a luma plane and a chroma plane of greyChroma's size, as a
// semi-planar 4:2:0 frame; false when the image refuses them.
inline bool wrapFrame(qel_kst_tak_Image* frame, uint8_t* luma, uint8_t* chroma, int w, int h) {
  uint8_t* planes[2] = {luma, chroma};
  qel_kst_tak_construct_Image(frame, nullptr);
  return qel_kst_tak_Image_init(frame, w, h, planes, QEL_FORMAT_YUV420_SEMIPLANAR) == QEL_OK;
}

}  // namespace qel::fpf
