// The image record of each library, the pixel-format ids and their names, the
// byte sizes of images and planes, the format predicates and the
// (re)initialisation of a record over its own Heap buffer or caller planes.
//
// Engine image (qel_kst_tak_Image): every plane has its own pitch, the bytes
// from one row to the next.  Codec image (qel_Image): no pitches; row strides
// follow from alignedWidth (width rounded up to even for the 4:2:2 and 4:2:0
// formats) and the format, and the Y plane of the 4:2:0 formats has
// alignedHeight rows.
//
// An owned image holds all its planes in one Heap block of the whole-image
// size: plane0 at its start, plane1 right after the Y plane, plane2 right
// after the U plane.  There is no destructor: initialising with width 0,
// height 0, no planes and format QEL_FORMAT_NONE returns an owned buffer and
// empties the record.
//
// Rows of the interleaved 4:2:2 formats always hold whole 4-byte pixel pairs
// (ceil(width / 2) groups), and rows of the packed 10-bit Bayer formats whole
// 5-byte groups of four pixels, so odd widths are sized for what copies,
// clears and converters write.
#pragma once

#include <cstdint>

#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

// A pixel-format id: 0..62 index the name table, QEL_FORMAT_NONE means none.
typedef int32_t ImageFormat;

enum : int32_t {
  QEL_FORMAT_RGB565 = 0,
  QEL_FORMAT_RGB888 = 1,
  QEL_FORMAT_BGR888 = 2,
  QEL_FORMAT_BGRA8888 = 3,
  QEL_FORMAT_BRGA8888 = 4,
  QEL_FORMAT_GBRA8888 = 5,
  QEL_FORMAT_GRBA8888 = 6,
  QEL_FORMAT_RBGA8888 = 7,
  QEL_FORMAT_RGBA8888 = 8,
  QEL_FORMAT_ABGR8888 = 9,
  QEL_FORMAT_ABRG8888 = 10,
  QEL_FORMAT_AGBR8888 = 11,
  QEL_FORMAT_AGRB8888 = 12,
  QEL_FORMAT_ARBG8888 = 13,
  QEL_FORMAT_ARGB8888 = 14,
  QEL_FORMAT_YUV422_YUYV = 15,
  QEL_FORMAT_YUV422_YVYU = 16,
  QEL_FORMAT_YUV422_YYUV = 17,
  QEL_FORMAT_YUV422_YYVU = 18,
  QEL_FORMAT_YUV422_VYUY = 19,
  QEL_FORMAT_YUV422_UYVY = 20,
  QEL_FORMAT_YUV422_VUYY = 21,
  QEL_FORMAT_YUV422_UVYY = 22,
  QEL_FORMAT_YUV422_PLANAR = 23,
  QEL_FORMAT_YUV422_SEMIPLANAR = 24,
  QEL_FORMAT_YUV420_PLANAR = 25,
  QEL_FORMAT_YUV420_SEMIPLANAR = 26,
  QEL_FORMAT_YVU422_SEMIPLANAR = 27,
  QEL_FORMAT_YVU420_SEMIPLANAR = 28,
  QEL_FORMAT_YUV444_YUV = 29,
  QEL_FORMAT_YUV444_YVU = 30,
  QEL_FORMAT_YUV444_UYV = 31,
  QEL_FORMAT_YUV444_VYU = 32,
  QEL_FORMAT_YUV444_UVY = 33,
  QEL_FORMAT_YUV444_VUY = 34,
  QEL_FORMAT_YUV444_PLANAR = 35,
  QEL_FORMAT_BAYER8_RGGB = 36,
  QEL_FORMAT_BAYER8_GRBG = 37,
  QEL_FORMAT_BAYER8_GBRG = 38,
  QEL_FORMAT_BAYER8_BGGR = 39,
  QEL_FORMAT_BAYER10_UNPACKED_RGGB = 40,
  QEL_FORMAT_BAYER10_UNPACKED_GRBG = 41,
  QEL_FORMAT_BAYER10_UNPACKED_GBRG = 42,
  QEL_FORMAT_BAYER10_UNPACKED_BGGR = 43,
  QEL_FORMAT_BAYER10_M8L2PACKED_RGGB = 44,
  QEL_FORMAT_BAYER10_M8L2PACKED_GRBG = 45,
  QEL_FORMAT_BAYER10_M8L2PACKED_GBRG = 46,
  QEL_FORMAT_BAYER10_M8L2PACKED_BGGR = 47,
  QEL_FORMAT_BAYER12_UNPACKED_RGGB = 48,
  QEL_FORMAT_BAYER12_UNPACKED_GRBG = 49,
  QEL_FORMAT_BAYER12_UNPACKED_GBRG = 50,
  QEL_FORMAT_BAYER12_UNPACKED_BGGR = 51,
  QEL_FORMAT_BAYER16_RGGB = 52,
  QEL_FORMAT_BAYER16_GRBG = 53,
  QEL_FORMAT_BAYER16_GBRG = 54,
  QEL_FORMAT_BAYER16_BGGR = 55,
  QEL_FORMAT_UINT8 = 56,
  QEL_FORMAT_INT32 = 57,
  QEL_FORMAT_HSV = 58,
  QEL_FORMAT_LAB = 59,
  QEL_FORMAT_UINT16 = 60,
  QEL_FORMAT_RGB161616 = 61,
  QEL_FORMAT_FLOAT = 62,
  QEL_FORMAT_NONE = 255,
};

// Number of named formats in the engine, and in the codec (ids 0..59).
constexpr int32_t QEL_FORMAT_COUNT = 63;
constexpr int32_t QEL_CODEC_FORMAT_COUNT = 60;

// Selectors of Image_getSize: even values measure bytes, odd values rows.
enum : uint32_t {
  QEL_IMAGE_SIZE_WHOLE = 0,   // bytes of the whole image
  QEL_IMAGE_ROWS = 1,         // rows of the image
  QEL_IMAGE_SIZE_Y = 2,       // bytes of the Y plane (planar, semiplanar)
  QEL_IMAGE_ROWS_Y = 3,       // rows of the Y plane
  QEL_IMAGE_SIZE_U = 4,       // bytes of the U plane (planar)
  QEL_IMAGE_ROWS_U = 5,       // rows of the U plane
  QEL_IMAGE_SIZE_V = 6,       // bytes of the V plane (planar)
  QEL_IMAGE_ROWS_V = 7,       // rows of the V plane
  QEL_IMAGE_SIZE_CHROMA = 8,  // bytes of the interleaved chroma plane (semiplanar)
  QEL_IMAGE_ROWS_CHROMA = 9,  // rows of the interleaved chroma plane
};

// What Image_getSize answers when a size does not fit 32 bits.  No Heap can
// hand out a block this large, so allocating it fails instead of wrapping to
// a small buffer; the init functions refuse such sizes outright.
constexpr uint32_t QEL_IMAGE_SIZE_OVERFLOW = 0xFFFFFFFFu;

extern "C" {

typedef struct qel_kst_tak_Image {
  int32_t width;       // pixels, never negative once set
  int32_t height;      // pixels, never negative once set
  int32_t format;      // ImageFormat, QEL_FORMAT_NONE when empty
  int32_t isExternal;  // 1: planes are caller memory, never freed
  uint8_t* plane0;     // Y, or the pixels of a one-plane format
  int32_t pitch0;      // bytes from one row of plane0 to the next
  uint8_t* plane1;     // U (planar) or interleaved chroma (semiplanar)
  int32_t pitch1;
  uint8_t* plane2;  // V (planar)
  int32_t pitch2;
  qel_kst_tak_Heap* heap;  // where an owned buffer comes from and goes back to
} qel_kst_tak_Image;

typedef struct qel_Image {
  int32_t width;
  int32_t height;
  int32_t alignedWidth;   // row stride of plane0 in pixels
  int32_t alignedHeight;  // rows of the Y plane
  int32_t format;
  int32_t isExternal;
  uint8_t* plane0;
  uint8_t* plane1;
  uint8_t* plane2;
  qel_Heap* heap;
} qel_Image;

// Caller planes with their pitches for qel_kst_tak_Image_initWithPitch.
// Planar formats use all three entries (Y, U, V), semiplanar formats the first
// two (Y, interleaved chroma), every other format the first.  planes[0] NULL
// asks for an owned buffer laid out at the given pitches.
typedef struct qel_kst_tak_ImagePitchDescriptor {
  uint8_t* planes[3];
  int32_t pitches[3];
} qel_kst_tak_ImagePitchDescriptor;

}  // extern "C"

// The 63 format names, indexed by id.
extern "C" __attribute__((visibility("default")))
const char* const qel_kst_tak_ImageFormatStrings[QEL_FORMAT_COUNT];

// ---- Engine copy ----------------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_Image(qel_kst_tak_Image* image, qel_kst_tak_Heap* heap);

// planes: NULL to allocate from the image's Heap; for planar formats an array
// of three plane addresses (uint8_t*[3]), for semiplanar formats an array of
// two, for every other format the pixel address itself.
QEL_API QelResult qel_kst_tak_Image_init(qel_kst_tak_Image* image, int32_t width, int32_t height,
                                         void* planes, ImageFormat format);
QEL_API QelResult qel_kst_tak_Image_initWithPitch(
    qel_kst_tak_Image* image, int32_t width, int32_t height,
    const qel_kst_tak_ImagePitchDescriptor* descriptor, ImageFormat format);

// Bytes (even which) or rows (odd which) of an image or one of its planes;
// with height 1 the bytes of one row.  QEL_IMAGE_SIZE_OVERFLOW when the
// count does not fit 32 bits; 0 for negative sizes and which above 9.
QEL_API uint32_t qel_kst_tak_Image_getSize(int32_t width, int32_t height, ImageFormat format,
                                           uint32_t which);

QEL_API ImageFormat qel_kst_tak_Image_getImageFormat(const char* name);
QEL_API const char* qel_kst_tak_Image_getImageFormatStr(ImageFormat format);

QEL_API int32_t qel_kst_tak_Image_isRgb(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isUint8888(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isYuv422Interleaved(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isYuv422(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isYvu422(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isYuv420(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isYvu420(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isYuv444Interleaved(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isYuv444(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isYuv(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isYuvPlanar(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isYuvSemiplanar(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isYvuSemiplanar(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isBayer8(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isBayer10Unpacked(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isBayer10M8L2Packed(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isBayer12Unpacked(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isBayer16(ImageFormat format);
QEL_API int32_t qel_kst_tak_Image_isBayerUnpacked(ImageFormat format);

// ---- Codec copy -----------------------------------------------------------

// Leaves alignedWidth and alignedHeight as they were.
QEL_API QelResult qel_construct_Image(qel_Image* image, qel_Heap* heap);
// Derives alignedWidth and alignedHeight, then initialises as the engine's
// init does (same planes argument), without pitches.
QEL_API QelResult qel_Image_init(qel_Image* image, int32_t width, int32_t height, void* planes,
                                 ImageFormat format);
// qel_Image_init without touching alignedWidth and alignedHeight.
QEL_API QelResult qel_Image_initWithPitch(qel_Image* image, int32_t width, int32_t height,
                                          void* planes, ImageFormat format);
// Sizes with the luma padded to even width (and height for 4:2:0).
QEL_API uint32_t qel_Image_getSize(int32_t width, int32_t height, ImageFormat format,
                                   uint32_t which);
// Bytes of one chroma plane (U or V) of a planar format, 0 for the others.
QEL_API uint32_t qel_Image_getSize_sub(int32_t width, int32_t height, ImageFormat format);

QEL_API int32_t qel_Image_isRgb(ImageFormat format);
QEL_API int32_t qel_Image_isUint8888(ImageFormat format);
QEL_API int32_t qel_Image_isYuv422Interleaved(ImageFormat format);
QEL_API int32_t qel_Image_isYuv422(ImageFormat format);
QEL_API int32_t qel_Image_isYvu422(ImageFormat format);
QEL_API int32_t qel_Image_isYuv420(ImageFormat format);
QEL_API int32_t qel_Image_isYvu420(ImageFormat format);
QEL_API int32_t qel_Image_isYuv444Interleaved(ImageFormat format);
QEL_API int32_t qel_Image_isYuv444(ImageFormat format);
QEL_API int32_t qel_Image_isYuv(ImageFormat format);
QEL_API int32_t qel_Image_isYuvPlanar(ImageFormat format);
QEL_API int32_t qel_Image_isYuvSemiplanar(ImageFormat format);
QEL_API int32_t qel_Image_isYvuSemiplanar(ImageFormat format);
QEL_API int32_t qel_Image_isBayer8(ImageFormat format);

// ---- Internal helpers shared by the image modules -------------------------

namespace qel {

// Width rounded up to even for the 4:2:2 and 4:2:0 formats (15..28), else the
// width: the codec image's alignedWidth.
constexpr int32_t codecAlignedWidth(int32_t width, ImageFormat format) {
  return (format >= QEL_FORMAT_YUV422_YUYV && format <= QEL_FORMAT_YVU420_SEMIPLANAR)
             ? width + (width & 1)
             : width;
}

// Height rounded up to even for the 4:2:0 formats (25, 26, 28), else the
// height: the codec image's alignedHeight.
constexpr int32_t codecAlignedHeight(int32_t height, ImageFormat format) {
  return (format == QEL_FORMAT_YUV420_PLANAR || format == QEL_FORMAT_YUV420_SEMIPLANAR ||
          format == QEL_FORMAT_YVU420_SEMIPLANAR)
             ? height + (height & 1)
             : height;
}

// Byte offset of row y of a codec image's plane0 for the one-plane formats
// whose rows lie bytesPerPixel x width apart (3- and 4-byte formats), and for
// the interleaved 4:2:2 formats, whose rows lie 2 x alignedWidth apart.
inline intptr_t codecRowOffset(const qel_Image& image, int32_t y, int32_t bytesPerPixel) {
  return static_cast<intptr_t>(y) * bytesPerPixel * image.width;
}
inline intptr_t codecYuv422RowOffset(const qel_Image& image, int32_t y) {
  return 4 * ((static_cast<intptr_t>(image.alignedWidth) * y) / 2);
}

}  // namespace qel
