// Shared helpers of the composition tests: a heap over a test-owned buffer,
// images on it, and a check that a heap has every block back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "image/Image.h"
#include "runtime/Heap.h"
#include "support/TestHeap.h"

namespace composetest {

using kstest::TestHeap;

// An owned engine image on a heap, released on destruction.
class TestImage {
 public:
  // With no pixel buffer passed, init must supply the planes itself, and ok_ records whether it
  // did. Clearing getSize bytes from plane0 makes pixels a test does not draw read as 0.
  TestImage(qel_kst_tak_Heap* heap, int32_t w, int32_t h, ImageFormat format) {
    qel_kst_tak_construct_Image(&image_, heap);
    ok_ = qel_kst_tak_Image_init(&image_, w, h, nullptr, format) == 0;
    if (ok_) {
      const uint32_t bytes = qel_kst_tak_Image_getSize(w, h, format, 0);
      std::memset(image_.plane0, 0, bytes);
    }
  }
  // Setting the image to 0 x 0 with no format gives its pixels back, so the heap must outlive the
  // image.
  ~TestImage() { qel_kst_tak_Image_init(&image_, 0, 0, nullptr, QEL_FORMAT_NONE); }
  TestImage(const TestImage&) = delete;
  TestImage& operator=(const TestImage&) = delete;

  bool ok() const { return ok_; }
  qel_kst_tak_Image* get() { return &image_; }
  qel_kst_tak_Image* operator->() { return &image_; }
  // No bounds check: x and yy must lie inside the image, and ok() must hold.
  uint8_t& y(int32_t x, int32_t yy) { return image_.plane0[intptr_t{yy} * image_.pitch0 + x]; }
  // byteX counts bytes, not chroma pairs: in a semi-planar image the pair of pixel column 6 is at
  // byteX 6 and 7. The row is a chroma row, so luma row 10 uses row 5.
  uint8_t& uv(int32_t byteX, int32_t row) {
    return image_.plane1[intptr_t{row} * image_.pitch1 + byteX];
  }
  // The generator's sequence is fixed by the standard, so one seed gives the same picture on every
  // platform.
  void fillRandom(uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t bytes = qel_kst_tak_Image_getSize(image_.width, image_.height, image_.format, 0);
    for (uint32_t i = 0; i < bytes; ++i) image_.plane0[i] = uint8_t(rng());
  }

 private:
  qel_kst_tak_Image image_{};
  bool ok_ = false;
};

}  // namespace composetest

#include <memory>

#include "engine/Kestrilon.h"

namespace composetest {

// An engine core record filled by hand: frames as owned images on the
// engine heap, frame records with faces and models, and a target list.
class FakeEngine {
 public:
  FakeEngine(qel_kst_tak_Heap* heap, int32_t width, int32_t height, int32_t frames,
             int32_t maxFaces, ImageFormat format = QEL_FORMAT_YUV420_SEMIPLANAR)
      : engine_(std::make_unique<qel_kst_tak_Kestrilon>()) {
    qel_kst_tak_Kestrilon& e = *engine_;
    e.heap = heap;
    e.width = width;
    e.height = height;
    e.inputFormat = format;
    e.outputFormat = format;
    e.maxImageNum = frames;
    e.imageNum = frames;
    e.maxFaceNum = maxFaces;
    e.maxAddTargetNum = 4;
    e.searchMarginPercent = 10;
    e.coarseSearchStep = 4;
    // The identity in 15-bit fixed point, where 32768 is 1.0.
    e.baseMvec = {32768, 0, 0, 0, 32768, 0};
    // Every vector gets its final size before the loop takes addresses into it; resizing one later
    // would leave the engine with dangling pointers.
    images_.resize(frames);
    framePtrs_.resize(frames);
    infos_.resize(frames);
    infoPtrs_.resize(frames);
    faces_.resize(frames, std::vector<qel_kst_tak_FaceFinderFace>(maxFaces));
    facePtrs_.resize(frames, std::vector<qel_kst_tak_FaceFinderFace*>(maxFaces));
    smile_.resize(frames, std::vector<int32_t>(maxFaces));
    for (int32_t f = 0; f < frames; ++f) {
      qel_kst_tak_construct_Image(&images_[f], heap);
      // After one failure the remaining inits are skipped, but each image is still constructed, so
      // the destructor can release them all.
      ok_ = ok_ && qel_kst_tak_Image_init(&images_[f], width, height, nullptr, format) == 0;
      framePtrs_[f] = &images_[f];
      for (int32_t k = 0; k < maxFaces; ++k) {
        // The id of -1 marks an empty slot, since persons count from 1.
        faces_[f][k] = {0, 0, 0, 1, -1, 0};
        facePtrs_[f][k] = &faces_[f][k];
      }
      infos_[f].faces = facePtrs_[f].data();
      infos_[f].smile = smile_[f].data();
      // Smile and blink share one array, so a value set for one is read for the other too.
      infos_[f].blink = smile_[f].data();
      infos_[f].faceNum = 0;
      infos_[f].mvec = {32768, 0, 0, 0, 32768, 0};
      infoPtrs_[f] = &infos_[f];
    }
    e.frames = framePtrs_.data();
    e.frameInfos = infoPtrs_.data();
    // addTarget returns pointers into this vector. Up to 16 targets they stay valid; a 17th may
    // move the storage.
    targets_.reserve(16);
  }
  ~FakeEngine() {
    for (auto& img : images_) qel_kst_tak_Image_init(&img, 0, 0, nullptr, QEL_FORMAT_NONE);
  }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  bool ok() const { return ok_; }
  qel_kst_tak_Kestrilon* get() { return engine_.get(); }
  qel_kst_tak_Image* frame(int32_t f) { return &images_[f]; }
  qel_kst_tak_KestrilonFrameInfo* info(int32_t f) { return &infos_[f]; }

  // Puts person `id` (1..) with a face box in every frame at the given place.
  void setFace(int32_t frameIndex, int32_t slot, int32_t x, int32_t y, int32_t size, int32_t id) {
    // Only frame frameIndex is changed. Its face count grows to cover the slot but never shrinks:
    // slot 2 makes it at least 3.
    faces_[frameIndex][slot] = {x, y, size, 1, id, 128};
    if (infos_[frameIndex].faceNum < slot + 1) infos_[frameIndex].faceNum = slot + 1;
  }
  // Sets the engine's count as well, which setFace leaves alone. n must not exceed maxFaces, the
  // length of each pointer array.
  void setPersons(int32_t n) {
    engine_->faceNum = n;
    for (auto& info : infos_) info.faceNum = n;
  }

  // Appends a target to the list.
  qel_kst_tak_KestrilonTarget* addTarget(RectInt32 rect, int32_t id, int32_t isFace,
                                         int32_t imageIndex, int32_t direction = 1) {
    targets_.push_back({rect, id, 0, 0, direction, isFace, imageIndex, nullptr});
    relink();
    // Face targets are left out of this count.
    if (!isFace) engine_->addTargetNum += 1;
    return &targets_.back();
  }

 private:
  // Rebuilds all links from the vector order, so they are right even if push_back moved the
  // targets. The vector must not be empty.
  void relink() {
    for (size_t i = 0; i + 1 < targets_.size(); ++i) targets_[i].next = &targets_[i + 1];
    targets_.back().next = nullptr;
    engine_->targetHead = &targets_[0];
  }

  std::unique_ptr<qel_kst_tak_Kestrilon> engine_;
  std::vector<qel_kst_tak_Image> images_;
  std::vector<qel_kst_tak_Image*> framePtrs_;
  std::vector<qel_kst_tak_KestrilonFrameInfo> infos_;
  std::vector<qel_kst_tak_KestrilonFrameInfo*> infoPtrs_;
  std::vector<std::vector<qel_kst_tak_FaceFinderFace>> faces_;
  std::vector<std::vector<qel_kst_tak_FaceFinderFace*>> facePtrs_;
  std::vector<std::vector<int32_t>> smile_;
  std::vector<qel_kst_tak_KestrilonTarget> targets_;
  bool ok_ = true;
};

}  // namespace composetest
