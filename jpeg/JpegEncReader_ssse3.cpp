// SSSE3 forms of the encoder's whole-MCU readers for the layouts whose
// pixels a byte shuffle takes apart in one step: RGB888, the four-byte
// orders, interleaved 4:2:2 and interleaved 4:4:4.  MCUs that are not whole go to the
// portable member.
#include <tmmintrin.h>

#include "image/ImageRgb.h"
#include "image/ImageYuv.h"
#include "jpeg/JpegEncReader.h"
#include "jpeg/JpegEncReader_simd.h"

namespace {

inline __m128i loadu(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

constexpr char kZ = static_cast<char>(0x80);  // a shuffle index that gives 0

struct Rgb888Loader {
  // Pixels 0..3 from bytes 0..11 of the first load, 4..7 from bytes 4..15
  // of the second (at byte 8), so nothing past the eighth pixel is read.
  __m128i rg0 = _mm_setr_epi8(0, kZ, 1, kZ, 3, kZ, 4, kZ, 6, kZ, 7, kZ, 9, kZ, 10, kZ);
  __m128i b0 = _mm_setr_epi8(2, kZ, kZ, kZ, 5, kZ, kZ, kZ, 8, kZ, kZ, kZ, 11, kZ, kZ, kZ);
  __m128i rg1 = _mm_setr_epi8(4, kZ, 5, kZ, 7, kZ, 8, kZ, 10, kZ, 11, kZ, 13, kZ, 14, kZ);
  __m128i b1 = _mm_setr_epi8(6, kZ, kZ, kZ, 9, kZ, kZ, kZ, 12, kZ, kZ, kZ, 15, kZ, kZ, kZ);
  void load(const uint8_t* row, int32_t column, RgbLanes* out) const {
    const uint8_t* p = row + 3 * static_cast<intptr_t>(column);
    const __m128i a = loadu(p), b = loadu(p + 8);
    out->rg[0] = _mm_shuffle_epi8(a, rg0);
    out->b[0] = _mm_shuffle_epi8(a, b0);
    out->rg[1] = _mm_shuffle_epi8(b, rg1);
    out->b[1] = _mm_shuffle_epi8(b, b1);
  }
};

struct Uint8888Loader {
  __m128i rg, b;
  Uint8888Loader(int32_t ri, int32_t gi, int32_t bi) {
    // Byte k of lane l: red at 4 l + ri, green at 4 l + gi, blue at 4 l + bi.
    rg = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(0x80008000u | ri | (gi << 16))),
                       _mm_setr_epi32(0, 0x40004, 0x80008, 0xC000C));
    b = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(0x80808000u | bi)),
                      _mm_setr_epi32(0, 4, 8, 12));
  }
  void load(const uint8_t* row, int32_t column, RgbLanes* out) const {
    const uint8_t* p = row + 4 * static_cast<intptr_t>(column);
    const __m128i a = loadu(p), c = loadu(p + 16);
    out->rg[0] = _mm_shuffle_epi8(a, rg);
    out->b[0] = _mm_shuffle_epi8(a, b);
    out->rg[1] = _mm_shuffle_epi8(c, rg);
    out->b[1] = _mm_shuffle_epi8(c, b);
  }
};

struct InterleavedLoader {
  __m128i y, uv;
  InterleavedLoader(int32_t y0, int32_t y1, int32_t u, int32_t v) {
    // Luma: the eight samples of four pairs in the low half; chroma: U of
    // the four pairs in bytes 0..3, V in 4..7.
    alignas(16) char yi[16], ci[16];
    for (int32_t k = 0; k < 4; ++k) {
      yi[2 * k] = static_cast<char>(4 * k + y0);
      yi[2 * k + 1] = static_cast<char>(4 * k + y1);
      yi[8 + 2 * k] = yi[9 + 2 * k] = kZ;
      ci[k] = static_cast<char>(4 * k + u);
      ci[4 + k] = static_cast<char>(4 * k + v);
      ci[8 + k] = ci[12 + k] = kZ;
    }
    y = _mm_load_si128(reinterpret_cast<const __m128i*>(yi));
    uv = _mm_load_si128(reinterpret_cast<const __m128i*>(ci));
  }
  __m128i luma(const uint8_t* pairs, bool half) const {
    const __m128i a = _mm_shuffle_epi8(loadu(pairs), y);
    if (half) return a;
    return _mm_unpacklo_epi64(a, _mm_shuffle_epi8(loadu(pairs + 16), y));
  }
  __m128i chroma(const uint8_t* pairs, bool half) const {
    const __m128i a = _mm_shuffle_epi8(loadu(pairs), uv);
    if (half) return a;
    // (U0..3, V0..3) and (U4..7, V4..7) as 32-bit lanes to U0..7 V0..7.
    const __m128i b = _mm_shuffle_epi8(loadu(pairs + 16), uv);
    return _mm_unpacklo_epi32(a, b);
  }
};

}  // namespace

QEL_JPEG_ENC_SIMD_READER(jpegEncReadRgb888Ssse3) {
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageRgb888, wholeMcu);
  forShape(
      blocksH, blocksV, [&](int32_t bh, int32_t bv) __attribute__((always_inline)) {
        readRgbMcu(Rgb888Loader{}, RgbToYcc{}, image->plane0,
                   static_cast<intptr_t>(image->width) * 3, lumaBlocks, cbBlock, crBlock, x, y, bh,
                   bv);
      });
  return QEL_OK;
}

QEL_JPEG_ENC_SIMD_READER(jpegEncReadUint8888Ssse3) {
  int32_t b = 0, g = 0, r = 0, a = 0;
  if (qel_ImageUint8888_getUint8888Index(&b, &g, &r, &a, image->format) == 0)
    return QEL_ERROR_UNSUPPORTED;
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageUint8888, wholeMcu);
  readRgbMcu(Uint8888Loader{r, g, b}, RgbToYcc{}, image->plane0,
             static_cast<intptr_t>(image->width) * 4, lumaBlocks, cbBlock, crBlock, x, y, blocksH,
             blocksV);
  return QEL_OK;
}

QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv422InterleavedSsse3) {
  int32_t y0 = 0, y1 = 0, u = 0, v = 0;
  if (qel_ImageYuv422Interleaved_getYuvIndex(&y0, &y1, &u, &v, image->format) == 0)
    return QEL_ERROR_UNSUPPORTED;
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageYuv422Interleaved, wholeEvenMcu);
  forShape(
      blocksH, blocksV, [&](int32_t bh, int32_t bv) __attribute__((always_inline)) {
        readInterleavedMcu(InterleavedLoader{y0, y1, u, v}, image, lumaBlocks, cbBlock, crBlock, x,
                           y, bh, bv);
      });
  return QEL_OK;
}

QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv444YuvSsse3) {
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageYuv444Yuv, wholeMcu);
  forShape(
      blocksH, blocksV, [&](int32_t bh, int32_t bv) __attribute__((always_inline)) {
        readRgbMcu(Rgb888Loader{}, Yuv444Copy{}, image->plane0,
                   static_cast<intptr_t>(image->width) * 3, lumaBlocks, cbBlock, crBlock, x, y, bh,
                   bv);
      });
  return QEL_OK;
}
