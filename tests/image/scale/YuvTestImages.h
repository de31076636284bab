// Planar and interleaved 4:2:2 test images for both copies, over guarded
// memory like the images of ScaleTestSupport.h: every image lives in one
// std::vector with guard bytes before, between and after its planes (engine
// images also with slack at the end of every row, each plane at its own
// pitch), so a test can compare the whole memory with what it expects.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ScaleTestSupport.h"
#include "image/Image.h"
#include "image/ImageYuv.h"

namespace scale_test {

inline void randomBytes(std::vector<uint8_t>& mem, size_t offset, size_t count, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = 0; i < count; ++i) mem[offset + i] = uint8_t(byte(rng));
}

// "YUV420_PLANAR" or "YUV422_PLANAR": Y, U and V planes.  The engine's three
// planes have different pitches; the codec's rows are alignedWidth and
// alignedWidth / 2 bytes apart.
template <class ImageT>
class PlanarImage {
 public:
  PlanarImage(int32_t width, int32_t height, int32_t format)
      : half_(format == QEL_FORMAT_YUV420_PLANAR) {
    std::memset(&image, 0, sizeof(image));
    if constexpr (Copy<ImageT>::kCodec) {
      lumaCols_ = width + (width & 1);
      lumaRows_ = half_ ? height + (height & 1) : height;
      pitch_[0] = lumaCols_;
      pitch_[1] = pitch_[2] = lumaCols_ / 2;
      chromaCols_ = lumaCols_ / 2;
      chromaRows_ = half_ ? lumaRows_ / 2 : lumaRows_;
    } else {
      lumaCols_ = width;
      lumaRows_ = height;
      chromaCols_ = (width + 1) / 2;
      chromaRows_ = half_ ? (height + 1) / 2 : height;
      pitch_[0] = width + 3;
      pitch_[1] = chromaCols_ + 2;
      pitch_[2] = chromaCols_ + 5;
    }
    offset_[0] = kGuardBytes;
    offset_[1] = offset_[0] + size_t(pitch_[0]) * lumaRows_ + kGuardBytes;
    offset_[2] = offset_[1] + size_t(pitch_[1]) * chromaRows_ + kGuardBytes;
    mem.assign(offset_[2] + size_t(pitch_[2]) * chromaRows_ + kGuardBytes, kGuardByte);
    uint8_t* planes[3] = {mem.data() + offset_[0], mem.data() + offset_[1],
                          mem.data() + offset_[2]};
    if constexpr (Copy<ImageT>::kCodec) {
      qel_construct_Image(&image, nullptr);
      EXPECT_EQ(qel_Image_init(&image, width, height, planes, format), QEL_OK);
    } else {
      qel_kst_tak_construct_Image(&image, nullptr);
      const qel_kst_tak_ImagePitchDescriptor d{{planes[0], planes[1], planes[2]},
                                               {pitch_[0], pitch_[1], pitch_[2]}};
      EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image, width, height, &d, format), QEL_OK);
    }
  }
  PlanarImage(const PlanarImage&) = delete;
  PlanarImage& operator=(const PlanarImage&) = delete;

  int32_t width() const { return image.width; }
  int32_t height() const { return image.height; }
  bool half() const { return half_; }
  // Rows and columns the planes hold (codec: the aligned sizes).
  int32_t lumaCols() const { return lumaCols_; }
  int32_t lumaRows() const { return lumaRows_; }
  int32_t chromaCols() const { return chromaCols_; }
  int32_t chromaRows() const { return chromaRows_; }

  // Plane 0 luma, plane 1 U, plane 2 V.
  size_t offset(int plane, int32_t col, int32_t row) const {
    return offset_[plane] + size_t(row) * pitch_[plane] + size_t(col);
  }
  uint8_t& at(int plane, int32_t col, int32_t row) { return mem[offset(plane, col, row)]; }
  uint8_t& luma(int32_t x, int32_t y) { return at(0, x, y); }
  uint8_t& u(int32_t c, int32_t r) { return at(1, c, r); }
  uint8_t& v(int32_t c, int32_t r) { return at(2, c, r); }
  bool inside(int plane, int64_t col, int64_t row) const {
    return col >= 0 && row >= 0 && col < (plane == 0 ? lumaCols_ : chromaCols_) &&
           row < (plane == 0 ? lumaRows_ : chromaRows_);
  }

  void randomize(std::mt19937& rng) {
    for (int plane = 0; plane < 3; ++plane) {
      const int32_t rows = plane == 0 ? lumaRows_ : chromaRows_;
      const int32_t cols = plane == 0 ? lumaCols_ : chromaCols_;
      for (int32_t y = 0; y < rows; ++y) randomBytes(mem, offset(plane, 0, y), size_t(cols), rng);
    }
  }
  // A copy of the memory with every plane byte cleared: what must never
  // change (guards and row slack).
  std::vector<uint8_t> outsidePlanes(std::vector<uint8_t> bytes) const {
    for (int plane = 0; plane < 3; ++plane) {
      const int32_t rows = plane == 0 ? lumaRows_ : chromaRows_;
      const int32_t cols = plane == 0 ? lumaCols_ : chromaCols_;
      for (int32_t y = 0; y < rows; ++y)
        std::memset(bytes.data() + offset(plane, 0, y), 0, size_t(cols));
    }
    return bytes;
  }

  ImageT image;
  std::vector<uint8_t> mem;

 private:
  bool half_;
  int32_t lumaCols_ = 0, lumaRows_ = 0, chromaCols_ = 0, chromaRows_ = 0;
  int32_t pitch_[3] = {0, 0, 0};
  size_t offset_[3] = {0, 0, 0};
};

// Byte positions of a format's pixel pair.
struct PairLayout {
  int32_t y0, y1, u, v;
};
inline PairLayout pairLayout(int32_t format) {
  PairLayout p{};
  EXPECT_EQ(qel_kst_tak_ImageYuv422Interleaved_getYuvIndex(&p.y0, &p.y1, &p.u, &p.v, format),
            QEL_OK);
  return p;
}

// An interleaved 4:2:2 image (ids 15..22): rows of four-byte pixel pairs.
// The engine's rows carry slack after their pairs; the codec's are
// 2 x alignedWidth bytes apart.
template <class ImageT>
class InterleavedImage {
 public:
  InterleavedImage(int32_t width, int32_t height, int32_t format) : layout_(pairLayout(format)) {
    std::memset(&image, 0, sizeof(image));
    if constexpr (Copy<ImageT>::kCodec) {
      lumaCols_ = width + (width & 1);
      pairs_ = lumaCols_ / 2;
      pitch_ = 2 * lumaCols_;
    } else {
      lumaCols_ = width;
      pairs_ = (width + 1) / 2;
      pitch_ = 4 * pairs_ + 4;
    }
    rows_ = height;
    mem.assign(2 * kGuardBytes + size_t(pitch_) * rows_, kGuardByte);
    uint8_t* pixels = mem.data() + kGuardBytes;
    if constexpr (Copy<ImageT>::kCodec) {
      qel_construct_Image(&image, nullptr);
      EXPECT_EQ(qel_Image_init(&image, width, height, pixels, format), QEL_OK);
    } else {
      qel_kst_tak_construct_Image(&image, nullptr);
      const qel_kst_tak_ImagePitchDescriptor d{{pixels, nullptr, nullptr}, {pitch_, 0, 0}};
      EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image, width, height, &d, format), QEL_OK);
    }
  }
  InterleavedImage(const InterleavedImage&) = delete;
  InterleavedImage& operator=(const InterleavedImage&) = delete;

  int32_t width() const { return image.width; }
  int32_t height() const { return image.height; }
  const PairLayout& layout() const { return layout_; }
  // Pixel columns and pairs a row holds (codec: over the aligned width).
  int32_t lumaCols() const { return lumaCols_; }
  int32_t pairs() const { return pairs_; }
  int32_t rows() const { return rows_; }

  size_t pairOffset(int32_t k, int32_t row) const {
    return kGuardBytes + size_t(row) * pitch_ + 4 * size_t(k);
  }
  size_t lumaOffset(int32_t x, int32_t row) const {
    return pairOffset(x >> 1, row) + size_t((x & 1) ? layout_.y1 : layout_.y0);
  }
  // Channel 0 U, 1 V.
  size_t chromaOffset(int32_t k, int32_t row, int channel) const {
    return pairOffset(k, row) + size_t(channel == 0 ? layout_.u : layout_.v);
  }
  uint8_t& luma(int32_t x, int32_t y) { return mem[lumaOffset(x, y)]; }
  uint8_t& chroma(int32_t k, int32_t y, int channel) { return mem[chromaOffset(k, y, channel)]; }
  uint8_t& u(int32_t k, int32_t y) { return chroma(k, y, 0); }
  uint8_t& v(int32_t k, int32_t y) { return chroma(k, y, 1); }

  void randomize(std::mt19937& rng) {
    for (int32_t y = 0; y < rows_; ++y) randomBytes(mem, pairOffset(0, y), 4 * size_t(pairs_), rng);
  }
  std::vector<uint8_t> outsidePlanes(std::vector<uint8_t> bytes) const {
    for (int32_t y = 0; y < rows_; ++y)
      std::memset(bytes.data() + pairOffset(0, y), 0, 4 * size_t(pairs_));
    return bytes;
  }

  ImageT image;
  std::vector<uint8_t> mem;

 private:
  PairLayout layout_;
  int32_t lumaCols_ = 0, pairs_ = 0, pitch_ = 0, rows_ = 0;
};

// The clipped draw rectangle that reduce2 and expand2 hand to the workers
// (the caller's rectangle inside the frame and the source's footprint), or
// false when it is empty.
struct DrawRect {
  int64_t left, top, right, bottom;
  int32_t n() const { return int32_t(right - left); }
};
inline bool reducerDrawRect(const RectInt32& rect, int32_t fw, int32_t fh, int32_t sw, int32_t sh,
                            int64_t rx, int64_t ry, int64_t ox, int64_t oy, DrawRect* out) {
  auto ceilQ12 = [](int64_t v) { return (v + 4095) >> 12; };
  *out = DrawRect{std::max<int64_t>({rect.left, 0, ceilQ12(ox)}),
                  std::max<int64_t>({rect.top, 0, ceilQ12(oy)}),
                  std::min<int64_t>({rect.right, fw, ceilQ12(sw * rx + ox)}),
                  std::min<int64_t>({rect.bottom, fh, ceilQ12(sh * ry + oy)})};
  return out->left < out->right && out->top < out->bottom;
}
inline bool expanderDrawRect(const RectInt32& rect, int32_t fw, int32_t fh, int32_t sw, int32_t sh,
                             int64_t rsx, int64_t rsy, int64_t offX, int64_t offY, DrawRect* out) {
  *out = DrawRect{std::max<int64_t>({rect.left, 0, std::max<int64_t>(offX >> 15, 0)}),
                  std::max<int64_t>({rect.top, 0, std::max<int64_t>(offY >> 15, 0)}),
                  std::min<int64_t>({rect.right, fw, (sw * rsx + offX + 32767) >> 15}),
                  std::min<int64_t>({rect.bottom, fh, (sh * rsy + offY + 32767) >> 15})};
  return out->left < out->right && out->top < out->bottom;
}

// Closed forms of the expanders' arithmetic.
inline int64_t floorQ15(int64_t a) {
  return a >= 0 ? a / 32768 : -((-a + 32767) / 32768);
}
inline int32_t clampTo(int64_t v, int64_t last) {
  return int32_t(std::clamp<int64_t>(v, 0, last));
}
// The rounded blend with weights that add up to exactly 2^22.
inline uint8_t blendOf(uint32_t fy, uint32_t u, uint32_t tl, uint32_t tr, uint32_t bl,
                       uint32_t br) {
  const uint32_t g = 32768 - fy, wtl = (g * u) >> 8, wtr = (g * (32768 - u)) >> 8;
  const uint32_t wbl = (fy * u) >> 8, wbr = (1u << 22) - wtl - wtr - wbl;
  return uint8_t((wtl * tl + wtr * tr + wbl * bl + wbr * br + (1u << 21)) >> 22);
}

}  // namespace scale_test
