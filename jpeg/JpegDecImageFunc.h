// The decoder's pixel writers: per output format a clearImage, which fills a
// rectangle with the format's black (Y 0 and neutral chroma for the YUV
// formats, alpha 255 for the four-byte orders), a toImageAll for any sampling
// factors, and a toImageFast for luma factors of at most 2 with 1 x 1 chroma.
//
// A toImage call places one MCU: yBlocks, cbBlocks and crBlocks hold up to
// four sample blocks of each component (block i of a component with factors
// H x V at block row i / H, column i % H; rows 8 bytes apart, only the top
// left (8 >> shift) x (8 >> shift) samples valid).  rect is the MCU's output
// rectangle (right and bottom exclusive; it may reach past the image or start
// at negative coordinates); writers clip to the image's aligned size.  The
// factors of a missing chroma component are 0.  rangeLimit points at the
// centre of a table that clamps indices -512..511 to 0..255; the YUV writers
// do not use it.
//
// RGB outputs convert full-range YCbCr in Q15 without a rounding term:
//   R = S[(32768 Y + 45941 (Cr - 128)) >> 15]
//   G = S[(32768 Y - 11272 (Cb - 128) - 23396 (Cr - 128)) >> 15]
//   B = S[(32768 Y + 58065 (Cb - 128)) >> 15]
// and the Fast writers give the general writer's values, except the
// four-byte whole-block path (see the block converters below).
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef QelResult (*qel_JpegDecClearImageFunc)(qel_Image* image, const RectInt32* rect);
typedef QelResult (*qel_JpegDecToImageFunc)(qel_Image* image, uint8_t* const* yBlocks,
                                            uint8_t* const* cbBlocks, uint8_t* const* crBlocks,
                                            const RectInt32* rect, int32_t hy, int32_t vy,
                                            int32_t hcb, int32_t vcb, int32_t hcr, int32_t vcr,
                                            int32_t shift, const uint8_t* rangeLimit);

}  // extern "C"

#define QEL_JPEG_DEC_IMAGE_FUNC_FAMILY(family)                                              \
  QEL_API QelResult qel_JpegDecImageFunc##family##_clearImage(qel_Image* image,             \
                                                              const RectInt32* rect);       \
  QEL_API QelResult qel_JpegDecImageFunc##family##_toImageAll(                              \
      qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks,                  \
      uint8_t* const* crBlocks, const RectInt32* rect, int32_t hy, int32_t vy, int32_t hcb, \
      int32_t vcb, int32_t hcr, int32_t vcr, int32_t shift, const uint8_t* rangeLimit);     \
  QEL_API QelResult qel_JpegDecImageFunc##family##_toImageFast(                             \
      qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks,                  \
      uint8_t* const* crBlocks, const RectInt32* rect, int32_t hy, int32_t vy, int32_t hcb, \
      int32_t vcb, int32_t hcr, int32_t vcr, int32_t shift, const uint8_t* rangeLimit);

QEL_JPEG_DEC_IMAGE_FUNC_FAMILY(Rgb565)
QEL_JPEG_DEC_IMAGE_FUNC_FAMILY(Rgb888)
QEL_JPEG_DEC_IMAGE_FUNC_FAMILY(Uint8888)
QEL_JPEG_DEC_IMAGE_FUNC_FAMILY(Yuv422Interleaved)
QEL_JPEG_DEC_IMAGE_FUNC_FAMILY(Yuv422Planar)
QEL_JPEG_DEC_IMAGE_FUNC_FAMILY(Yuv422Semiplanar)
QEL_JPEG_DEC_IMAGE_FUNC_FAMILY(Yuv420Planar)
QEL_JPEG_DEC_IMAGE_FUNC_FAMILY(Yuv420Semiplanar)
QEL_JPEG_DEC_IMAGE_FUNC_FAMILY(Yuv444Yuv)

#undef QEL_JPEG_DEC_IMAGE_FUNC_FAMILY

// Block converters of the four-byte Fast writer: one whole 8 x 8 luma block
// with the chroma that belongs to it (8 x 8, 4 x 8 or 4 x 4 samples starting
// at cb and cr, rows 8 bytes apart) into the image at pixel (x, y), in Q14
// with the chroma terms saturated to -128..127:
//   tR = (22970 cr) >> 14, tG = (-5636 cb - 11698 cr) >> 14, tB = (29062 cb) >> 14
// with cb = Cb - 128, cr = Cr - 128, and R = clamp(Y + tR, 0, 255) and so on;
// alpha 255.  The saturation makes strongly coloured pixels darker than on
// the scalar paths.  The block must lie inside the image.
#define QEL_JPEG_DEC_BLOCK_CONVERTER(name)                                                      \
  QEL_API void qel_JpegDecImageFuncUint8888_##name##ToBgra_Mcu(                                 \
      qel_Image* image, const uint8_t* yBlock, const uint8_t* cb, const uint8_t* cr, int32_t x, \
      int32_t y, int32_t redIndex, int32_t greenIndex, int32_t blueIndex, int32_t alphaIndex);

QEL_JPEG_DEC_BLOCK_CONVERTER(Yuv444)
QEL_JPEG_DEC_BLOCK_CONVERTER(Yuv422)
QEL_JPEG_DEC_BLOCK_CONVERTER(Yuv420)

#undef QEL_JPEG_DEC_BLOCK_CONVERTER

namespace qel {

// Chroma layouts of the block converters: chroma sample (i >> hs, j >> vs)
// belongs to luma sample (i, j).
enum class JpegBlockChroma { k444, k422, k420 };

// One block converter: (image, yBlock, cb, cr, x, y, r, g, b, a positions).
using JpegBlockConverter = void (*)(qel_Image*, const uint8_t*, const uint8_t*, const uint8_t*,
                                    int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);

// Portable references and the SSSE3 twins (reach these only when the
// processor has SSSE3); both give the same bytes.
JpegBlockConverter jpegBlockConverterScalar(JpegBlockChroma chroma);
JpegBlockConverter jpegBlockConverterSsse3(JpegBlockChroma chroma);
// The variant the exported converters use, chosen once by a CPU check.
JpegBlockConverter jpegBlockConverter(JpegBlockChroma chroma);
bool cpuHasSsse3();

}  // namespace qel
