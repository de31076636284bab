// Internal pieces shared by the engine and codec copies of the image modules:
// format classes, the size function behind both getSize entries and the policy
// that says how each image record is allocated and how its rows are found.
#pragma once

#include <cstdint>

#include "image/Image.h"

// The format names by id (0..62), for the engine's exported table and the
// codec's fixed-slot table.
#define QEL_FORMAT_NAME_LIST(X) \
  X("RGB565")                   \
  X("RGB888")                   \
  X("BGR888")                   \
  X("BGRA8888")                 \
  X("BRGA8888")                 \
  X("GBRA8888")                 \
  X("GRBA8888")                 \
  X("RBGA8888")                 \
  X("RGBA8888")                 \
  X("ABGR8888")                 \
  X("ABRG8888")                 \
  X("AGBR8888")                 \
  X("AGRB8888")                 \
  X("ARBG8888")                 \
  X("ARGB8888")                 \
  X("YUV422_YUYV")              \
  X("YUV422_YVYU")              \
  X("YUV422_YYUV")              \
  X("YUV422_YYVU")              \
  X("YUV422_VYUY")              \
  X("YUV422_UYVY")              \
  X("YUV422_VUYY")              \
  X("YUV422_UVYY")              \
  X("YUV422_PLANAR")            \
  X("YUV422_SEMIPLANAR")        \
  X("YUV420_PLANAR")            \
  X("YUV420_SEMIPLANAR")        \
  X("YVU422_SEMIPLANAR")        \
  X("YVU420_SEMIPLANAR")        \
  X("YUV444_YUV")               \
  X("YUV444_YVU")               \
  X("YUV444_UYV")               \
  X("YUV444_VYU")               \
  X("YUV444_UVY")               \
  X("YUV444_VUY")               \
  X("YUV444_PLANAR")            \
  X("BAYER8_RGGB")              \
  X("BAYER8_GRBG")              \
  X("BAYER8_GBRG")              \
  X("BAYER8_BGGR")              \
  X("BAYER10_UNPACKED_RGGB")    \
  X("BAYER10_UNPACKED_GRBG")    \
  X("BAYER10_UNPACKED_GBRG")    \
  X("BAYER10_UNPACKED_BGGR")    \
  X("BAYER10_M8L2PACKED_RGGB")  \
  X("BAYER10_M8L2PACKED_GRBG")  \
  X("BAYER10_M8L2PACKED_GBRG")  \
  X("BAYER10_M8L2PACKED_BGGR")  \
  X("BAYER12_UNPACKED_RGGB")    \
  X("BAYER12_UNPACKED_GRBG")    \
  X("BAYER12_UNPACKED_GBRG")    \
  X("BAYER12_UNPACKED_BGGR")    \
  X("BAYER16_RGGB")             \
  X("BAYER16_GRBG")             \
  X("BAYER16_GBRG")             \
  X("BAYER16_BGGR")             \
  X("UINT8")                    \
  X("INT32")                    \
  X("HSV")                      \
  X("LAB")                      \
  X("UINT16")                   \
  X("RGB161616")                \
  X("FLOAT")

namespace qel {

inline constexpr const char* kFormatNames[QEL_FORMAT_COUNT] = {
#define QEL_FORMAT_NAME_ITEM(name) name,
    QEL_FORMAT_NAME_LIST(QEL_FORMAT_NAME_ITEM)
#undef QEL_FORMAT_NAME_ITEM
};

enum class ImageCopy { Engine, Codec };

// Format classes used by the size rules and the initialisation branches.
constexpr bool inRange(int32_t f, int32_t lo, int32_t hi) {
  return f >= lo && f <= hi;
}
constexpr bool isFourByteRgb(int32_t f) {
  return inRange(f, QEL_FORMAT_BGRA8888, QEL_FORMAT_ARGB8888);
}
constexpr bool isYuv422Packed(int32_t f) {
  return inRange(f, QEL_FORMAT_YUV422_YUYV, QEL_FORMAT_YUV422_UVYY);
}
constexpr bool isYuv444Packed(int32_t f) {
  return inRange(f, QEL_FORMAT_YUV444_YUV, QEL_FORMAT_YUV444_VUY);
}
constexpr bool isPlanar(int32_t f) {
  return f == QEL_FORMAT_YUV422_PLANAR || f == QEL_FORMAT_YUV420_PLANAR ||
         f == QEL_FORMAT_YUV444_PLANAR;
}
// Semiplanar in either chroma order (24, 26, 27, 28).
constexpr bool isSemiplanar(int32_t f) {
  return f == QEL_FORMAT_YUV422_SEMIPLANAR || f == QEL_FORMAT_YUV420_SEMIPLANAR ||
         f == QEL_FORMAT_YVU422_SEMIPLANAR || f == QEL_FORMAT_YVU420_SEMIPLANAR;
}
// 4:2:0 formats: chroma has half the rows.
constexpr bool isYuv420Any(int32_t f) {
  return f == QEL_FORMAT_YUV420_PLANAR || f == QEL_FORMAT_YUV420_SEMIPLANAR ||
         f == QEL_FORMAT_YVU420_SEMIPLANAR;
}
// 4:2:2 formats other than the interleaved ones: planar and semiplanar.
constexpr bool isYuv422Planes(int32_t f) {
  return f == QEL_FORMAT_YUV422_PLANAR || f == QEL_FORMAT_YUV422_SEMIPLANAR ||
         f == QEL_FORMAT_YVU422_SEMIPLANAR;
}
constexpr bool isBayer8(int32_t f) {
  return inRange(f, QEL_FORMAT_BAYER8_RGGB, QEL_FORMAT_BAYER8_BGGR);
}
constexpr bool isBayerPacked(int32_t f) {
  return inRange(f, QEL_FORMAT_BAYER10_M8L2PACKED_RGGB, QEL_FORMAT_BAYER10_M8L2PACKED_BGGR);
}
// 10- and 12-bit unpacked and 16-bit Bayer: one 16-bit word per pixel.
constexpr bool isBayerWord(int32_t f) {
  return inRange(f, QEL_FORMAT_BAYER10_UNPACKED_RGGB, QEL_FORMAT_BAYER10_UNPACKED_BGGR) ||
         inRange(f, QEL_FORMAT_BAYER12_UNPACKED_RGGB, QEL_FORMAT_BAYER16_BGGR);
}

// Number of planes an image of the format points at.
constexpr int planeCount(int32_t f) {
  return isPlanar(f) ? 3 : isSemiplanar(f) ? 2 : 1;
}

// The size rule of both getSize entries (see Image.h); computed in 64 bits
// and answered as QEL_IMAGE_SIZE_OVERFLOW when it does not fit 32.
uint32_t imageSize(ImageCopy copy, int32_t width, int32_t height, int32_t format, uint32_t which);

// Selectors giving the bytes of one row and the rows of plane i (0..2).
constexpr uint32_t planeSizeSelector(int32_t f, int i) {
  if (isPlanar(f)) return i == 0 ? QEL_IMAGE_SIZE_Y : i == 1 ? QEL_IMAGE_SIZE_U : QEL_IMAGE_SIZE_V;
  if (isSemiplanar(f)) return i == 0 ? QEL_IMAGE_SIZE_Y : QEL_IMAGE_SIZE_CHROMA;
  return QEL_IMAGE_SIZE_WHOLE;
}
constexpr uint32_t planeRowsSelector(int32_t f, int i) {
  if (isPlanar(f)) return i == 0 ? QEL_IMAGE_ROWS_Y : i == 1 ? QEL_IMAGE_ROWS_U : QEL_IMAGE_ROWS_V;
  if (isSemiplanar(f)) return i == 0 ? QEL_IMAGE_ROWS_Y : QEL_IMAGE_ROWS_CHROMA;
  return QEL_IMAGE_ROWS;
}

// What differs between the two records: heap calls, sizes and row addressing.
template <class ImageT>
struct ImagePolicy;

template <>
struct ImagePolicy<qel_kst_tak_Image> {
  using Heap = qel_kst_tak_Heap;
  static constexpr ImageCopy kCopy = ImageCopy::Engine;
  static void* allocate(Heap* heap, uint32_t size) { return qel_kst_tak_Heap_malloc(heap, size); }
  static QelResult release(Heap* heap, void* p) { return qel_kst_tak_Heap_free(heap, p); }
  // Start of row y of plane0 of a one-plane image whose pixels are
  // bytesPerPixel wide (the engine follows the pitch).
  static uint8_t* row0(const qel_kst_tak_Image& image, int32_t y, int32_t /*bytesPerPixel*/) {
    return image.plane0 + static_cast<intptr_t>(y) * image.pitch0;
  }
  static uint8_t* yuv422Row(const qel_kst_tak_Image& image, int32_t y) {
    return image.plane0 + static_cast<intptr_t>(y) * image.pitch0;
  }
};

template <>
struct ImagePolicy<qel_Image> {
  using Heap = qel_Heap;
  static constexpr ImageCopy kCopy = ImageCopy::Codec;
  static void* allocate(Heap* heap, uint32_t size) { return qel_Heap_malloc(heap, size); }
  static QelResult release(Heap* heap, void* p) { return qel_Heap_free(heap, p); }
  // The codec has no pitch: rows are packed at their pixel width.
  static uint8_t* row0(const qel_Image& image, int32_t y, int32_t bytesPerPixel) {
    return image.plane0 + codecRowOffset(image, y, bytesPerPixel);
  }
  static uint8_t* yuv422Row(const qel_Image& image, int32_t y) {
    return image.plane0 + codecYuv422RowOffset(image, y);
  }
};

}  // namespace qel
