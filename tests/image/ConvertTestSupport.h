// Test images for the converters and the luminance shrink: planes in their
// own std::vector with guard bytes on both sides (and, for the engine, slack
// at the end of every row), wrapped as external images of either copy, so a
// test can compare the whole memory before and after a call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/Image.h"
#include "image/ImageShrink.h"
#include "runtime/Heap.h"

namespace convert_test {

inline constexpr size_t kGuard = 32;
inline constexpr uint8_t kGuardByte = 0xA5;

// What differs between the engine and the codec for the tests.
template <class ImageT>
struct Copy;

template <>
struct Copy<qel_kst_tak_Image> {
  using Heap = qel_kst_tak_Heap;
  static constexpr bool kEngine = true;
  static void constructHeap(Heap* heap, void* buffer, uint32_t size) {
    qel_kst_tak_construct_Heap(heap, buffer, size);
  }
  static void construct(qel_kst_tak_Image* image, Heap* heap) {
    qel_kst_tak_construct_Image(image, heap);
  }
  static QelResult init(qel_kst_tak_Image* image, int32_t w, int32_t h, void* planes, int32_t f) {
    return qel_kst_tak_Image_init(image, w, h, planes, f);
  }
  static uint32_t size(int32_t w, int32_t h, int32_t f, uint32_t which) {
    return qel_kst_tak_Image_getSize(w, h, f, which);
  }
  static int32_t pitch(const qel_kst_tak_Image& image) { return image.pitch0; }
};

template <>
struct Copy<qel_Image> {
  using Heap = qel_Heap;
  static constexpr bool kEngine = false;
  static void constructHeap(Heap* heap, void* buffer, uint32_t size) {
    qel_construct_Heap(heap, buffer, size);
  }
  static void construct(qel_Image* image, Heap* heap) { qel_construct_Image(image, heap); }
  static QelResult init(qel_Image* image, int32_t w, int32_t h, void* planes, int32_t f) {
    return qel_Image_init(image, w, h, planes, f);
  }
  static uint32_t size(int32_t w, int32_t h, int32_t f, uint32_t which) {
    return qel_Image_getSize(w, h, f, which);
  }
  // Packed rows: the bytes of one row of the format (2 x alignedWidth for
  // the interleaved 4:2:2 formats).
  static int32_t pitch(const qel_Image& image) {
    return static_cast<int32_t>(qel_Image_getSize(image.width, 1, image.format, 0));
  }
};

// One plane of pitch x rows bytes between two guard zones.
struct GuardedPlane {
  std::vector<uint8_t> bytes;
  ptrdiff_t pitch = 0;
  int32_t rows = 0;

  void allocate(ptrdiff_t rowPitch, int32_t rowCount) {
    pitch = rowPitch;
    rows = rowCount;
    bytes.assign(2 * kGuard + static_cast<size_t>(pitch) * rows, kGuardByte);
  }
  uint8_t* data() { return bytes.data() + kGuard; }
  uint8_t* row(int32_t y) { return data() + y * pitch; }
  void randomize(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t i = kGuard; i + kGuard < bytes.size(); ++i) bytes[i] = uint8_t(byte(rng));
  }
};

// An external image of either copy over guarded planes.  One-plane formats
// use planes[0], the semiplanar formats Y and chroma, the planar formats Y, U
// and V.
// Engine rows carry `slack` extra bytes; codec rows are packed.
template <class ImageT>
class TestImage {
 public:
  TestImage(int32_t width, int32_t height, int32_t format, int32_t slack = 0) {
    image_ = ImageT{};
    Copy<ImageT>::construct(&image_, nullptr);
    count_ =
        qel_kst_tak_Image_isYuvPlanar(format) ? 3
        : (qel_kst_tak_Image_isYuvSemiplanar(format) || qel_kst_tak_Image_isYvuSemiplanar(format))
            ? 2
            : 1;
    const int32_t extra = Copy<ImageT>::kEngine ? slack : 0;
    // Byte selectors of each plane; the row selector of a plane is the next one.
    const uint32_t sizes[3][3] = {
        {QEL_IMAGE_SIZE_WHOLE, 0, 0},
        {QEL_IMAGE_SIZE_Y, QEL_IMAGE_SIZE_CHROMA, 0},
        {QEL_IMAGE_SIZE_Y, QEL_IMAGE_SIZE_U, QEL_IMAGE_SIZE_V},
    };
    for (int i = 0; i < count_; ++i) {
      const uint32_t bytes = sizes[count_ - 1][i];
      int32_t pitch = static_cast<int32_t>(Copy<ImageT>::size(width, 1, format, bytes));
      // The codec's Y planes run at the aligned width (its Y size pads rows too).
      if (!Copy<ImageT>::kEngine && count_ > 1 && i == 0) {
        pitch = qel::codecAlignedWidth(width, format);
      }
      planes_[i].allocate(pitch + extra, Copy<ImageT>::size(width, height, format, bytes + 1));
    }
    wrap(width, height, format);
  }
  TestImage(const TestImage&) = delete;
  TestImage& operator=(const TestImage&) = delete;

  ImageT* get() { return &image_; }
  ImageT& operator*() { return image_; }
  ImageT* operator->() { return &image_; }
  GuardedPlane& plane(int i = 0) { return planes_[i]; }
  uint8_t* row(int32_t y, int i = 0) { return planes_[i].row(y); }

  void randomize(std::mt19937& rng) {
    for (GuardedPlane& p : planes_) p.randomize(rng);
  }
  // Every byte of all planes, guards included.
  std::vector<uint8_t> snapshot() const {
    std::vector<uint8_t> all;
    for (const GuardedPlane& p : planes_) all.insert(all.end(), p.bytes.begin(), p.bytes.end());
    return all;
  }

 private:
  void wrap(int32_t width, int32_t height, int32_t format) {
    uint8_t* data[3] = {planes_[0].data(), planes_[1].data(), planes_[2].data()};
    if constexpr (Copy<ImageT>::kEngine) {
      qel_kst_tak_ImagePitchDescriptor d{};
      for (int i = 0; i < count_; ++i) {
        d.planes[i] = data[i];
        d.pitches[i] = static_cast<int32_t>(planes_[i].pitch);
      }
      ASSERT_EQ(QEL_OK, qel_kst_tak_Image_initWithPitch(&image_, width, height, &d, format));
    } else {
      void* planes = count_ > 1 ? static_cast<void*>(data) : data[0];
      ASSERT_EQ(QEL_OK, qel_Image_init(&image_, width, height, planes, format));
    }
  }

  ImageT image_;
  int count_ = 1;
  GuardedPlane planes_[3];
};

// A heap of either copy over a std::vector, for destinations that the code
// under test allocates itself.
template <class ImageT>
class TestHeap {
 public:
  explicit TestHeap(uint32_t size = 1u << 20) : buffer_(size) {
    Copy<ImageT>::constructHeap(&heap_, buffer_.data(), size);
  }
  typename Copy<ImageT>::Heap* get() { return &heap_; }

 private:
  std::vector<uint8_t> buffer_;
  typename Copy<ImageT>::Heap heap_;
};

// The engine's luminance shrink into an image it owns on a test heap; the
// image is given back after each test.
class EngineShrinkFixture : public ::testing::Test {
 protected:
  TestHeap<qel_kst_tak_Image> heap_{1u << 21};
  qel_kst_tak_Image dst_{};
  void SetUp() override { qel_kst_tak_construct_Image(&dst_, heap_.get()); }
  void TearDown() override { qel_kst_tak_Image_init(&dst_, 0, 0, nullptr, QEL_FORMAT_NONE); }
  QelResult run(qel_kst_tak_Image* src, RectInt32 r, int32_t factor) {
    return qel_kst_tak_Image_toYUint8Shrink(&dst_, src, &r, factor);
  }
};

using Copies = ::testing::Types<qel_kst_tak_Image, qel_Image>;

struct CopyNames {
  template <class T>
  static std::string GetName(int) {
    return Copy<T>::kEngine ? "Engine" : "Codec";
  }
};

}  // namespace convert_test
