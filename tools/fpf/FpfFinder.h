// The face finder as the engine runs it on a whole frame (engine/Kestrilon.cpp
// settings), for the landmark trainer and its evaluation: both take the
// finder's boxes, as the registration gets them in the engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "image/Image.h"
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

}  // namespace qel::fpf
