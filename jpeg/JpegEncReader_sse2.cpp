// SSE2 forms of the encoder's readers: the semi-planar chroma split of the
// portable whole-MCU road, and whole-MCU readers of every input format
// (pixels taken apart with shifts and masks).  MCUs that are not whole go
// to the portable member.
#include <emmintrin.h>

#include "image/ImageRgb.h"
#include "image/ImageYuv.h"
#include "jpeg/JpegEncReader.h"
#include "jpeg/JpegEncReader_simd.h"

// Takes packed pixels apart into separate channels, eight at a time, for the JPEG encoder's sample
// blocks. Each reader first settles its format's byte positions where these vary, hands MCUs that
// fail the wholeness test to the portable member, and then runs a shared MCU routine from the SIMD
// header. Small loader structs are the only format-specific part of the RGB and interleaved roads:
// they turn a row position into lanes, and the shared routine does the rest. The loaders hold just
// shift counts and masks, so no state lasts between calls. The pair split stands apart as a helper
// for the portable road.
void qel::jpegSplitPairs8x8Sse2(const uint8_t* pairs, intptr_t stride, uint8_t* first,
                                uint8_t* second) {
  // The pack below saturates, so each word must already lie in 0..255. This mask ensures it for
  // the even bytes, the logical shift by 8 for the odd ones.
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (int32_t j = 0; j < 8; ++j) {
    // Each row reads 16 bytes, eight pairs, with no alignment needed; stride is applied in bytes.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + j * stride));
    const __m128i even = _mm_packus_epi16(_mm_and_si128(v, low), _mm_setzero_si128());
    const __m128i odd = _mm_packus_epi16(_mm_srli_epi16(v, 8), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(first + 8 * j), even);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(second + 8 * j), odd);
  }
}

namespace {

inline __m128i loadu(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Four four-byte pixels (one per 32-bit lane) to the lanes of RgbLanes,
// the channels at byte shifts (in bits) r, g, b.
struct FourByteShifts {
  // Shift counts sit in vector registers because _mm_srl_epi32 takes one run-time count from the
  // low 64 bits and applies it to all four lanes.
  __m128i r, g, b;
  __m128i byte = _mm_set1_epi32(0xFF);
  // Red lands in the low and green in the high 16 bits of each lane of rg, blue alone in bl. With
  // shifts 16, 8, 0 the pixel 0x00112233 gives rg 0x00220011 and bl 0x00000033. A fourth byte is
  // masked away.
  void split(__m128i p, __m128i* rg, __m128i* bl) const {
    const __m128i red = _mm_and_si128(_mm_srl_epi32(p, r), byte);
    const __m128i green = _mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(p, g), byte), 16);
    *rg = _mm_or_si128(red, green);
    *bl = _mm_and_si128(_mm_srl_epi32(p, b), byte);
  }
};

// Lanes are little-endian, so the byte at index k of a pixel starts at bit 8 * k: index 2 becomes
// a shift of 16.
FourByteShifts shiftsOf(int32_t ri, int32_t gi, int32_t bi) {
  FourByteShifts s;
  s.r = _mm_cvtsi32_si128(8 * ri);
  s.g = _mm_cvtsi32_si128(8 * gi);
  s.b = _mm_cvtsi32_si128(8 * bi);
  return s;
}

struct Uint8888Loader {
  FourByteShifts shifts;
  void load(const uint8_t* row, int32_t column, RgbLanes* out) const {
    const uint8_t* p = row + 4 * static_cast<intptr_t>(column);
    shifts.split(loadu(p), &out->rg[0], &out->b[0]);
    shifts.split(loadu(p + 16), &out->rg[1], &out->b[1]);
  }
};

// Four three-byte pixels starting at byte 0 of v, one per 32-bit lane.
inline __m128i spreadRgb(__m128i v) {
  // Unpacking puts bytes 0..3 and 3..6 side by side, so pixel 1 starts its own lane. The top byte
  // of each lane belongs to the next pixel and must be masked off later, as split does.
  const __m128i p01 = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
  const __m128i p23 = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
  return _mm_unpacklo_epi64(p01, p23);
}

struct Rgb888Loader {
  FourByteShifts shifts = shiftsOf(0, 1, 2);
  void load(const uint8_t* row, int32_t column, RgbLanes* out) const {
    // Bytes 0..15 and 8..23 of the 24: pixels 0..3 and 4..7 each inside
    // one load, nothing read past the eighth pixel.
    const uint8_t* p = row + 3 * static_cast<intptr_t>(column);
    shifts.split(spreadRgb(loadu(p)), &out->rg[0], &out->b[0]);
    // Pixel 4 starts at byte 12, which is byte 4 of this load. Loading at p + 12 instead would
    // read four bytes past the eighth pixel.
    shifts.split(spreadRgb(_mm_srli_si128(loadu(p + 8), 4)), &out->rg[1], &out->b[1]);
  }
};

struct Rgb565Loader {
  void load(const uint8_t* row, int32_t column, RgbLanes* out) const {
    const __m128i v = loadu(row + 2 * static_cast<intptr_t>(column));
    // The mask is 0xF800. Five bits become value * 8 + 4, the middle of the step: 0 gives 4 and 31
    // gives 252. The shift must be logical, or a set top bit would spread as a sign.
    const __m128i r = _mm_add_epi16(_mm_srli_epi16(_mm_and_si128(v, _mm_set1_epi16(-2048)), 8),
                                    _mm_set1_epi16(4));
    // Six bits have steps of 4, so the middle is 2: 63 gives 252 + 2 = 254.
    const __m128i g = _mm_add_epi16(_mm_srli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x07E0)), 3),
                                    _mm_set1_epi16(2));
    const __m128i b =
        _mm_add_epi16(_mm_and_si128(_mm_slli_epi16(v, 3), _mm_set1_epi16(0xFF)), _mm_set1_epi16(4));
    // Interleaving the words yields the same layout as FourByteShifts::split, red low and green
    // high.
    out->rg[0] = _mm_unpacklo_epi16(r, g);
    out->rg[1] = _mm_unpackhi_epi16(r, g);
    out->b[0] = _mm_unpacklo_epi16(b, _mm_setzero_si128());
    out->b[1] = _mm_unpackhi_epi16(b, _mm_setzero_si128());
  }
};

// Interleaved 4:2:2 pairs (one per 32-bit lane) taken apart by shifts.
struct InterleavedLoader {
  __m128i y0, y1, u, v;
  __m128i byte = _mm_set1_epi32(0xFF);
  __m128i at(__m128i p, __m128i shift) const {
    return _mm_and_si128(_mm_srl_epi32(p, shift), byte);
  }
  // Eight pixels of four pairs in 16-bit lanes.
  __m128i luma8(__m128i p) const { return _mm_or_si128(at(p, y0), _mm_slli_epi32(at(p, y1), 16)); }
  // With half set, only 16 bytes are read and the eight samples appear twice in the result;
  // otherwise 32 bytes give sixteen samples.
  __m128i luma(const uint8_t* pairs, bool half) const {
    const __m128i a = luma8(loadu(pairs));
    return _mm_packus_epi16(a, half ? a : luma8(loadu(pairs + 16)));
  }
  // The place of V depends on half: U0..3 then V0..3 in the low eight bytes (repeated above) when
  // set, U0..7 then V0..7 when not. Both packs saturate, but values of 0..255 pass unchanged.
  __m128i chroma(const uint8_t* pairs, bool half) const {
    const __m128i p0 = loadu(pairs);
    if (half) {
      const __m128i uv = _mm_packs_epi32(at(p0, u), at(p0, v));
      return _mm_packus_epi16(uv, uv);
    }
    const __m128i p1 = loadu(pairs + 16);
    return _mm_packus_epi16(_mm_packs_epi32(at(p0, u), at(p1, u)),
                            _mm_packs_epi32(at(p0, v), at(p1, v)));
  }
};

}  // namespace

QEL_JPEG_ENC_SIMD_READER(jpegEncReadRgb888Sse2) {
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageRgb888, wholeMcu);
  forShape(
      blocksH, blocksV, [&](int32_t bh, int32_t bv) __attribute__((always_inline)) {
        // Rows are taken as packed, width * 3 bytes apart; widening before the multiplication
        // keeps the product out of 32-bit arithmetic.
        readRgbMcu(Rgb888Loader{}, RgbToYcc{}, image->plane0,
                   static_cast<intptr_t>(image->width) * 3, lumaBlocks, cbBlock, crBlock, x, y, bh,
                   bv);
      });
  return QEL_OK;
}

QEL_JPEG_ENC_SIMD_READER(jpegEncReadUint8888Sse2) {
  int32_t b = 0, g = 0, r = 0, a = 0;
  // The lookup fills its outputs in the order b, g, r, a, while shiftsOf takes r, g, b. Alpha's
  // index is not used. An unknown format is refused before the fallback can run.
  if (qel_ImageUint8888_getUint8888Index(&b, &g, &r, &a, image->format) == 0)
    return QEL_ERROR_UNSUPPORTED;
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageUint8888, wholeMcu);
  readRgbMcu(Uint8888Loader{shiftsOf(r, g, b)}, RgbToYcc{}, image->plane0,
             static_cast<intptr_t>(image->width) * 4, lumaBlocks, cbBlock, crBlock, x, y, blocksH,
             blocksV);
  return QEL_OK;
}

QEL_JPEG_ENC_SIMD_READER(jpegEncReadRgb565Sse2) {
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageRgb565, wholeMcu);
  forShape(
      blocksH, blocksV, [&](int32_t bh, int32_t bv) __attribute__((always_inline)) {
        readRgbMcu(Rgb565Loader{}, RgbToYcc{}, image->plane0,
                   static_cast<intptr_t>(image->width) * 2, lumaBlocks, cbBlock, crBlock, x, y, bh,
                   bv);
      });
  return QEL_OK;
}

QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv422InterleavedSse2) {
  int32_t y0 = 0, y1 = 0, u = 0, v = 0;
  if (qel_ImageYuv422Interleaved_getYuvIndex(&y0, &y1, &u, &v, image->format) == 0)
    return QEL_ERROR_UNSUPPORTED;
  // Readers of horizontally subsampled chroma test with wholeEvenMcu, since two neighbouring
  // pixels share one chroma pair; the RGB and 4:4:4 readers use wholeMcu.
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageYuv422Interleaved, wholeEvenMcu);
  // The initialisers follow the field order y0, y1, u, v; byte is left to its default mask.
  const InterleavedLoader loader{_mm_cvtsi32_si128(8 * y0), _mm_cvtsi32_si128(8 * y1),
                                 _mm_cvtsi32_si128(8 * u), _mm_cvtsi32_si128(8 * v)};
  forShape(
      blocksH, blocksV, [&](int32_t bh, int32_t bv) __attribute__((always_inline)) {
        readInterleavedMcu(loader, image, lumaBlocks, cbBlock, crBlock, x, y, bh, bv);
      });
  return QEL_OK;
}

QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv420PlanarSse2) {
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageYuv420Planar, wholeEvenMcu);
  forShape(
      blocksH, blocksV, [&](int32_t bh, int32_t bv) __attribute__((always_inline)) {
        // This flag is true for 4:2:0 and false for 4:2:2, here and in the semi-planar calls.
        readPlanarMcu(image, true, lumaBlocks, cbBlock, crBlock, x, y, bh, bv);
      });
  return QEL_OK;
}

QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv422PlanarSse2) {
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageYuv422Planar, wholeEvenMcu);
  forShape(
      blocksH, blocksV, [&](int32_t bh, int32_t bv) __attribute__((always_inline)) {
        readPlanarMcu(image, false, lumaBlocks, cbBlock, crBlock, x, y, bh, bv);
      });
  return QEL_OK;
}

QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv420SemiplanarSse2) {
  // 16 x 16 MCUs keep the member's own whole-MCU road (fixed copies and the
  // SSE2 split), measured about 20 % faster than the general form below
  // (4000 x 3000, reader alone: 2.6 against 3.1 ms).
  if (blocksH == 2 && blocksV == 2) {
    return qel_JpegEncFunc_fromImageYuv420Semiplanar(lumaBlocks, cbBlock, crBlock, image, limitX,
                                                     limitY, x, y, blocksH, blocksV);
  }
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageYuv420Semiplanar, wholeEvenMcu);
  forShape(
      blocksH, blocksV, [&](int32_t bh, int32_t bv) __attribute__((always_inline)) {
        // Any format value other than the YVU one counts as U first; nothing is rejected here.
        readSemiplanarMcu(image, true, image->format != QEL_FORMAT_YVU420_SEMIPLANAR, lumaBlocks,
                          cbBlock, crBlock, x, y, bh, bv);
      });
  return QEL_OK;
}

QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv422SemiplanarSse2) {
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageYuv422Semiplanar, wholeEvenMcu);
  forShape(
      blocksH, blocksV, [&](int32_t bh, int32_t bv) __attribute__((always_inline)) {
        readSemiplanarMcu(image, false, image->format != QEL_FORMAT_YVU422_SEMIPLANAR, lumaBlocks,
                          cbBlock, crBlock, x, y, bh, bv);
      });
  return QEL_OK;
}

QEL_JPEG_ENC_SIMD_READER(jpegEncReadYuv444YuvSse2) {
  QEL_JPEG_ENC_SIMD_FALLBACK(qel_JpegEncFunc_fromImageYuv444Yuv, wholeMcu);
  forShape(
      blocksH, blocksV, [&](int32_t bh, int32_t bv) __attribute__((always_inline)) {
        // The RGB888 loader only separates three-byte pixels, so it serves here too: bytes 0 and 1
        // go to rg, byte 2 to b. Yuv444Copy replaces RgbToYcc because the samples are already YUV.
        readRgbMcu(Rgb888Loader{}, Yuv444Copy{}, image->plane0,
                   static_cast<intptr_t>(image->width) * 3, lumaBlocks, cbBlock, crBlock, x, y, bh,
                   bv);
      });
  return QEL_OK;
}
