// Whole-MCU colour conversion of the RGB888 writer: one 16 x 16 MCU of a
// 2 x 2 sampled picture (vy = 2) or one 16 x 8 MCU of a 2 x 1 sampled one
// (vy = 1) at full size, wholly inside the image, converted
// with the writers' Q15 formulas (JpegDecImageFunc.h) and stored straight
// into the output rows.  The SSE2 and SSSE3 kernels give the bytes of the
// per-block walk of the Fast writer, which is their reference; the writer
// takes the one jpegRgbMcu420 picks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel {

// out: the MCU's top-left pixel; stride: bytes from one output row to the
// next; ri, gi, bi: the byte positions of R, G and B inside a pixel of
// bytesPerPixel bytes.  yBlocks: the luma blocks (rows 8 bytes apart; four,
// or two with vy = 1), cb and cr: the 8 x 8 chroma samples, one chroma row
// for every vy output rows.
void jpegRgbMcu420Sse2(uint8_t* out, size_t stride, int32_t bytesPerPixel, int32_t ri, int32_t gi,
                       int32_t bi, uint8_t* const* yBlocks, const uint8_t* cb, const uint8_t* cr,
                       int32_t vy);
// The same with SSSE3 byte shuffles; reach it only when the processor has
// SSSE3.
void jpegRgbMcu420Ssse3(uint8_t* out, size_t stride, int32_t bytesPerPixel, int32_t ri, int32_t gi,
                        int32_t bi, uint8_t* const* yBlocks, const uint8_t* cb, const uint8_t* cr,
                        int32_t vy);
// The same with AVX2, two output rows at a time (the SSSE3 kernel's bytes);
// reach it only where cpuHasAvx2ForRgb() is true.
void jpegRgbMcu420Avx2(uint8_t* out, size_t stride, int32_t bytesPerPixel, int32_t ri, int32_t gi,
                       int32_t bi, uint8_t* const* yBlocks, const uint8_t* cb, const uint8_t* cr,
                       int32_t vy);

// The same into RGB565 pixels (16-bit little-endian values).
void jpegRgb565Mcu420Sse2(uint8_t* out, size_t stride, uint8_t* const* yBlocks, const uint8_t* cb,
                          const uint8_t* cr, int32_t vy);

// The same into four-byte pixels with R, G, B and alpha (255) at the byte
// positions ri, gi, bi and ai.  The four-byte writer takes it for images
// whose aligned size is not a multiple of 8 (others go through the block
// converters).
void jpegUint8888McuH2Sse2(uint8_t* out, size_t stride, int32_t ri, int32_t gi, int32_t bi,
                           int32_t ai, uint8_t* const* yBlocks, const uint8_t* cb,
                           const uint8_t* cr, int32_t vy);

// An 8 x 8 MCU of a 1 x 1 sampled picture (4:4:4) at full size, wholly
// inside the image, into three-byte pixels: y, cb and cr are its 8 x 8
// samples.  The SSE2 and SSSE3 kernels give the bytes of the Fast writer's
// per-block walk.
void jpegRgbMcu444Sse2(uint8_t* out, size_t stride, int32_t ri, int32_t gi, int32_t bi,
                       const uint8_t* y, const uint8_t* cb, const uint8_t* cr);
void jpegRgbMcu444Ssse3(uint8_t* out, size_t stride, int32_t ri, int32_t gi, int32_t bi,
                        const uint8_t* y, const uint8_t* cb, const uint8_t* cr);
// Four rows at a time with AVX2; reach it only where cpuHasAvx2ForRgb() is
// true.
void jpegRgbMcu444Avx2(uint8_t* out, size_t stride, int32_t ri, int32_t gi, int32_t bi,
                       const uint8_t* y, const uint8_t* cb, const uint8_t* cr);
bool cpuHasAvx2ForRgb();
using JpegRgbMcu444 = void (*)(uint8_t*, size_t, int32_t, int32_t, int32_t, const uint8_t*,
                               const uint8_t*, const uint8_t*);
// The 4:4:4 kernel for this processor (AVX2, SSSE3 or SSE2), or nullptr
// while the reference kernels are forced.
JpegRgbMcu444 jpegRgbMcu444();

using JpegRgbMcu420 = void (*)(uint8_t*, size_t, int32_t, int32_t, int32_t, int32_t,
                               uint8_t* const*, const uint8_t*, const uint8_t*, int32_t);
// The kernel for this processor (AVX2, else SSSE3 when it has them), or
// nullptr while the reference kernels are forced: the writer then walks
// the blocks.
JpegRgbMcu420 jpegRgbMcu420();

}  // namespace qel
