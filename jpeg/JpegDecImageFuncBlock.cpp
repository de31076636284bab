// The four-byte block converters: the portable references and the exported
// entry points, which use the SSSE3 twins when the processor has SSSE3.
#include <cstddef>

#include "jpeg/JpegDecImageFunc.h"
#include "runtime/KernelChoice.h"

namespace {

using qel::JpegBlockChroma;
using qel::JpegBlockConverter;

// Bounds a chroma term to the signed 8-bit range before luma is added, matching the clamp in the
// SSSE3 twin's chromaTerm.
int32_t saturate8(int32_t v) {
  return v < -128 ? -128 : v > 127 ? 127 : v;
}

// Luma plus a saturated term spans -128..382, so a plain cast to a byte would wrap instead of
// stopping at 0 or 255.
uint8_t clamp255(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// kHs and kVs are the chroma shifts across and down, so <1, 0> reads 4 x 8 chroma samples. Nothing
// is clipped here: all 64 pixels are written, and ri, gi, bi and ai must be four different offsets
// in 0..3.
template <int32_t kHs, int32_t kVs>
void convertScalar(qel_Image* image, const uint8_t* yBlock, const uint8_t* cb, const uint8_t* cr,
                   int32_t x, int32_t y, int32_t ri, int32_t gi, int32_t bi, int32_t ai) {
  const size_t stride = 4 * static_cast<size_t>(image->width);
  for (int32_t j = 0; j < 8; ++j) {
    uint8_t* p = image->plane0 + static_cast<size_t>(y + j) * stride + 4 * static_cast<size_t>(x);
    for (int32_t i = 0; i < 8; ++i, p += 4) {
      // Chroma rows stay 8 bytes apart even when only four samples are used. With both shifts 1,
      // luma sample (i 6, j 5) takes index 8 * 2 + 3 = 19.
      const int32_t c = 8 * (j >> kVs) + (i >> kHs);
      const int32_t u = cb[c] - 128;
      const int32_t v = cr[c] - 128;
      const int32_t luma = yBlock[8 * j + i];
      // The shift comes before the saturation and rounds down, so v = -1 gives -2. For Cr = 255, v
      // is 127 and the term 178, cut to 127: luma 50 then gives red 177, not 228.
      const int32_t tR = saturate8((22970 * v) >> 14);
      const int32_t tG = saturate8((-5636 * u - 11698 * v) >> 14);
      const int32_t tB = saturate8((29062 * u) >> 14);
      p[ri] = clamp255(luma + tR);
      p[gi] = clamp255(luma + tG);
      p[bi] = clamp255(luma + tB);
      p[ai] = 255;
    }
  }
}

bool detectSsse3() {
  // Fills the CPU data that the next call reads, which matters if this runs before the static
  // constructors.
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}

}  // namespace

namespace qel {

bool cpuHasSsse3() {
  // Initialised on the first call only, and thread-safe as a function-local static.
  static const bool has = detectSsse3();
  return has;
}

// k420 takes the default branch.
JpegBlockConverter jpegBlockConverterScalar(JpegBlockChroma chroma) {
  switch (chroma) {
    case JpegBlockChroma::k444:
      return convertScalar<0, 0>;
    case JpegBlockChroma::k422:
      return convertScalar<1, 0>;
    default:
      return convertScalar<1, 1>;
  }
}

// Only the CPU answer is cached; the forcing switch is read again on each call.
JpegBlockConverter jpegBlockConverter(JpegBlockChroma chroma) {
  return cpuHasSsse3() && !referenceKernelsForced() ? jpegBlockConverterSsse3(chroma)
                                                     : jpegBlockConverterScalar(chroma);
}

}  // namespace qel

QEL_API void qel_JpegDecImageFuncUint8888_Yuv444ToBgra_Mcu(qel_Image* image, const uint8_t* yBlock,
                                                           const uint8_t* cb, const uint8_t* cr,
                                                           int32_t x, int32_t y, int32_t redIndex,
                                                           int32_t greenIndex, int32_t blueIndex,
                                                           int32_t alphaIndex) {
  // Picked per block: the reference kernels can be forced at any time.
  const JpegBlockConverter convert = qel::jpegBlockConverter(JpegBlockChroma::k444);
  convert(image, yBlock, cb, cr, x, y, redIndex, greenIndex, blueIndex, alphaIndex);
}

// For the right-hand luma block of a 2 x 1 MCU the caller passes cb and cr already advanced by 4.
QEL_API void qel_JpegDecImageFuncUint8888_Yuv422ToBgra_Mcu(qel_Image* image, const uint8_t* yBlock,
                                                           const uint8_t* cb, const uint8_t* cr,
                                                           int32_t x, int32_t y, int32_t redIndex,
                                                           int32_t greenIndex, int32_t blueIndex,
                                                           int32_t alphaIndex) {
  // Picked per block: the reference kernels can be forced at any time.
  const JpegBlockConverter convert = qel::jpegBlockConverter(JpegBlockChroma::k422);
  convert(image, yBlock, cb, cr, x, y, redIndex, greenIndex, blueIndex, alphaIndex);
}

// Here cb and cr start at the block's own 4 x 4 quarter: offset 36 for the bottom right block.
QEL_API void qel_JpegDecImageFuncUint8888_Yuv420ToBgra_Mcu(qel_Image* image, const uint8_t* yBlock,
                                                           const uint8_t* cb, const uint8_t* cr,
                                                           int32_t x, int32_t y, int32_t redIndex,
                                                           int32_t greenIndex, int32_t blueIndex,
                                                           int32_t alphaIndex) {
  // Picked per block: the reference kernels can be forced at any time.
  const JpegBlockConverter convert = qel::jpegBlockConverter(JpegBlockChroma::k420);
  convert(image, yBlock, cb, cr, x, y, redIndex, greenIndex, blueIndex, alphaIndex);
}
