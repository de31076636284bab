// The encoder's pixel readers: before each MCU is transformed they fill the
// encoder's sample blocks from a codec Image, up to four 8 x 8 luma blocks
// (a 2 x 2 grid: top-left, top-right, bottom-left, bottom-right) and one
// 8 x 8 block each for Cb and Cr on the MCU's chroma grid (one chroma
// sample per two pixels in a direction in which the MCU is two blocks long,
// one per pixel otherwise).  RGB readers convert to full-range YCbCr in Q15
// integer arithmetic; YUV readers copy samples and only bring the chroma to
// the MCU's chroma grid.
//
// Every reader fills only the samples of pixels inside the image and inside
// the area to read; the rest is the encoder's edge replication (the 4:2:x
// readers also write the repeated row of an odd row count, and the
// semiplanar and interleaved ones a pixel pair's second sample).
//
// Arguments of every reader: (luma blocks, Cb block, Cr block, image,
// limitX, limitY, x, y, blocksH, blocksV) -> 0, where (x, y) is the image
// position of the MCU's top-left pixel, limitX and limitY the exclusive
// right and bottom ends of the area to read, and blocksH, blocksV the MCU's
// size in blocks (1 or 2).
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef QelResult (*qel_JpegEncReaderFunc)(uint8_t* const* lumaBlocks, uint8_t* cbBlock,
                                           uint8_t* crBlock, const qel_Image* image, int32_t limitX,
                                           int32_t limitY, int32_t x, int32_t y, int32_t blocksH,
                                           int32_t blocksV);

}  // extern "C"

#define QEL_JPEG_ENC_READER(name)                                                           \
  QEL_API QelResult name(uint8_t* const* lumaBlocks, uint8_t* cbBlock, uint8_t* crBlock,    \
                         const qel_Image* image, int32_t limitX, int32_t limitY, int32_t x, \
                         int32_t y, int32_t blocksH, int32_t blocksV)

// "RGB565": 16-bit little-endian pixels, red in bits 15..11, green 10..5,
// blue 4..0, widened to 8 bits with half a step added.
QEL_JPEG_ENC_READER(qel_JpegEncFunc_fromImageRgb565);
// "RGB888": red, green, blue bytes.
QEL_JPEG_ENC_READER(qel_JpegEncFunc_fromImageRgb888);
// The twelve four-byte orders (3..14); alpha is ignored.
QEL_JPEG_ENC_READER(qel_JpegEncFunc_fromImageUint8888);
// "YUV444_YUV": Y, U, V bytes.
QEL_JPEG_ENC_READER(qel_JpegEncFunc_fromImageYuv444Yuv);
// "YUV420_PLANAR": Y plane, U and V planes of half width and height.
QEL_JPEG_ENC_READER(qel_JpegEncFunc_fromImageYuv420Planar);
// "YUV420_SEMIPLANAR" (U first) and "YVU420_SEMIPLANAR" (V first).
QEL_JPEG_ENC_READER(qel_JpegEncFunc_fromImageYuv420Semiplanar);
// "YUV422_PLANAR": Y plane, U and V planes of half width, full height.
QEL_JPEG_ENC_READER(qel_JpegEncFunc_fromImageYuv422Planar);
// "YUV422_SEMIPLANAR" (U first) and "YVU422_SEMIPLANAR" (V first).
QEL_JPEG_ENC_READER(qel_JpegEncFunc_fromImageYuv422Semiplanar);
// The eight interleaved 4:2:2 orders (15..22), four bytes per pixel pair.
QEL_JPEG_ENC_READER(qel_JpegEncFunc_fromImageYuv422Interleaved);

#undef QEL_JPEG_ENC_READER

namespace qel {

// The reader of a format, NULL for a format the encoder cannot read (2, and
// 30 and above): the fastest form the CPU runs, or the portable member
// while the reference kernels are forced.  The encoder asks once per
// picture, at begin.
qel_JpegEncReaderFunc jpegEncReaderFor(ImageFormat format);

// The forms of one format's reader: the portable member (the exported
// name) and its whole-MCU SSE2 and SSSE3 forms, which give the same bytes
// and hand every MCU that is not wholly inside the picture and the limits
// to the portable member.  A form that a layout does not have is the next
// simpler one (SSSE3 -> SSE2 -> portable); all NULL for a format without a
// reader.
struct JpegEncReaderForms {
  qel_JpegEncReaderFunc portable, sse2, ssse3;
};
JpegEncReaderForms jpegEncReaderForms(ImageFormat format);

#define QEL_JPEG_ENC_SIMD_READER(name)                                                         \
  QelResult name(uint8_t* const* lumaBlocks, uint8_t* cbBlock, uint8_t* crBlock,               \
                 const qel_Image* image, int32_t limitX, int32_t limitY, int32_t x, int32_t y, \
                 int32_t blocksH, int32_t blocksV)
QEL_JPEG_ENC_SIMD_READER(jpegEncReadRgb888Sse2);
QEL_JPEG_ENC_SIMD_READER(jpegEncReadRgb888Ssse3);
QEL_JPEG_ENC_SIMD_READER(jpegEncReadUint8888Sse2);
QEL_JPEG_ENC_SIMD_READER(jpegEncReadUint8888Ssse3);
QEL_JPEG_ENC_SIMD_READER(jpegEncReadRgb565Sse2);
QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv444YuvSse2);
QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv444YuvSsse3);
QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv422InterleavedSse2);
QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv422InterleavedSsse3);
QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv420PlanarSse2);
QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv422PlanarSse2);
QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv420SemiplanarSse2);
QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv422SemiplanarSse2);
#undef QEL_JPEG_ENC_SIMD_READER

// Eight rows (stride bytes apart) of eight byte pairs: the first bytes of
// the pairs to the 8 x 8 block first, the second ones to second.  The
// portable loop and the SSE2 form give the same bytes; the whole-MCU
// semi-planar reader takes the SSE2 one unless the reference kernels are
// forced.
void jpegSplitPairs8x8(const uint8_t* pairs, intptr_t stride, uint8_t* first, uint8_t* second);
void jpegSplitPairs8x8Sse2(const uint8_t* pairs, intptr_t stride, uint8_t* first, uint8_t* second);

}  // namespace qel
