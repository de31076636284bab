// The vector twin of bilinearDoublePixelsPortable.  Once the run starts on
// the first half of a column, pixels 2j and 2j + 1 both blend pixels c + j
// and c + j + 1, with one weight set for the even pixels and one for the
// odd ones; each pixel's bytes are blended in the four 32-bit lanes of one
// register from the 16-bit (c, c + 1) byte pairs of both lines
// (BilinearLanes.h), truncated.  Four-byte pixels: four pixels from each
// 16-byte load, the fourth byte put back from the top-left tap.
// Three-byte pixels: eight pixels from each 16-byte load, the fourth lane's
// blend dropped as the pixels are stored.  Loads stay inside the pixels the
// run reads; what is left after the last whole block goes through the
// portable loop.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "image/scale/BilinearLanes.h"
#include "image/scale/PackedDouble.h"
#include "image/scale/SampleWalk.h"

namespace qel::scale {
namespace {

// The (c, c + 1) pairs of the four bytes of pixel c, from the 16-bit bytes
// of pixel c in the low half of `first` and of pixel c + 1 in the low half
// of `second`.
inline __m128i bytePairs(__m128i first, __m128i second) {
  return _mm_unpacklo_epi16(first, second);
}

// The even and odd pixels of one tap pair of both lines, as bytes 0..7 of a
// register.
inline __m128i evenAndOdd(__m128i top, __m128i bottom, const DoublingWeights& w) {
  return _mm_packs_epi32(w.evenBlend(top, bottom), w.oddBlend(top, bottom));
}

}  // namespace

void bilinearDoublePixelsSse2(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                              int32_t count, int32_t fy, int32_t bytes) {
  if (count <= 0) return;
  // The rightmost pixel the run reads.
  const int64_t lastRead = ((base + int64_t{count - 1} * 16384) >> 15) + 1;
  int32_t i = 0;
  if ((base & 32767) >= 16384) {
    bilinearDoublePixelsPortable(out, a, b, base, 1, fy, bytes);
    i = 1;
  }
  const int64_t p = base + int64_t{i} * 16384;
  const DoublingWeights w(bilinearWeights(fy, Positions::u(p)),
                          bilinearWeights(fy, Positions::u(p + 16384)), false);
  int64_t c = p >> 15;
  const __m128i zero = _mm_setzero_si128();
  if (bytes == 4) {
    const __m128i blended = _mm_set1_epi32(0x00ffffff);
    // Four pixels read pixels c .. c + 3.
    for (; i + 4 <= count && c + 3 <= lastRead; i += 4, c += 2) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * c));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * c));
      const __m128i a01 = _mm_unpacklo_epi8(va, zero), a23 = _mm_unpackhi_epi8(va, zero);
      const __m128i b01 = _mm_unpacklo_epi8(vb, zero), b23 = _mm_unpackhi_epi8(vb, zero);
      const __m128i a1 = _mm_srli_si128(a01, 8), b1 = _mm_srli_si128(b01, 8);
      const __m128i first = evenAndOdd(bytePairs(a01, a1), bytePairs(b01, b1), w);
      const __m128i second = evenAndOdd(bytePairs(a1, a23), bytePairs(b1, b23), w);
      const __m128i px = _mm_packus_epi16(first, second);
      const __m128i topLeft = _mm_unpacklo_epi32(va, va);  // pixels c, c, c + 1, c + 1
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(out + 4 * ptrdiff_t{i}),
          _mm_or_si128(_mm_and_si128(px, blended), _mm_andnot_si128(blended, topLeft)));
    }
  } else {
    // Eight pixels read pixels c .. c + 4 (and the first byte of c + 5);
    // each is stored as four bytes, the fourth overwritten by the next
    // pixel, so the ninth pixel must still belong to the run.
    for (; i + 9 <= count && c + 5 <= lastRead; i += 8, c += 4) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 3 * c));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 3 * c));
      __m128i px[4];
      auto pairsAt = [&](__m128i v, int j) {
        __m128i s;
        switch (j) {
          case 0:
            s = v;
            break;
          case 1:
            s = _mm_srli_si128(v, 3);
            break;
          case 2:
            s = _mm_srli_si128(v, 6);
            break;
          default:
            s = _mm_srli_si128(v, 9);
            break;
        }
        const __m128i wide = _mm_unpacklo_epi8(s, zero);
        return bytePairs(wide, _mm_srli_si128(wide, 6));
      };
      for (int j = 0; j < 4; ++j) px[j] = evenAndOdd(pairsAt(va, j), pairsAt(vb, j), w);
      const __m128i lo = _mm_packus_epi16(px[0], px[1]);
      const __m128i hi = _mm_packus_epi16(px[2], px[3]);
      uint8_t* o = out + 3 * ptrdiff_t{i};
      alignas(16) uint8_t four[32];
      _mm_store_si128(reinterpret_cast<__m128i*>(four), lo);
      _mm_store_si128(reinterpret_cast<__m128i*>(four + 16), hi);
      for (int k = 0; k < 8; ++k) std::memcpy(o + 3 * k, four + 4 * k, 4);
    }
  }
  bilinearDoublePixelsPortable(out + ptrdiff_t{i} * bytes, a, b, base + int64_t{i} * 16384,
                               count - i, fy, bytes);
}

// RGB565: eight pixels per block from pixels c .. c + 4 of each line (two
// 8-byte loads, one a pixel further on, give the (c, c + 1) pairs), each
// field taken out into 16-bit lanes, blended with rounding for the even and
// the odd pixels, the pixels put in order and the fields packed back.
void bilinearDoubleRgb565Sse2(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                              int32_t count, int32_t fy) {
  if (count <= 0) return;
  const int64_t lastRead = ((base + int64_t{count - 1} * 16384) >> 15) + 1;
  int32_t i = 0;
  if ((base & 32767) >= 16384) {
    bilinearDoubleRgb565Portable(out, a, b, base, 1, fy);
    i = 1;
  }
  const int64_t p = base + int64_t{i} * 16384;
  const DoublingWeights w(bilinearWeights(fy, Positions::u(p)),
                          bilinearWeights(fy, Positions::u(p + 16384)), true);
  int64_t c = p >> 15;
  auto load = [](const uint8_t* q) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)); };
  for (; i + 8 <= count && c + 4 <= lastRead; i += 8, c += 4) {
    const __m128i al = load(a + 2 * c), ar = load(a + 2 * c + 2);
    const __m128i bl = load(b + 2 * c), br = load(b + 2 * c + 2);
    // One field of the eight pixels, in order, as 16-bit lanes.
    auto field = [&](int shift, int mask) {
      const __m128i m = _mm_set1_epi16(static_cast<int16_t>(mask));
      const __m128i s = _mm_cvtsi32_si128(shift);
      auto f = [&](__m128i v) { return _mm_and_si128(_mm_srl_epi16(v, s), m); };
      const __m128i top = _mm_unpacklo_epi16(f(al), f(ar));
      const __m128i bottom = _mm_unpacklo_epi16(f(bl), f(br));
      const __m128i even = w.evenBlend(top, bottom), odd = w.oddBlend(top, bottom);
      return _mm_packs_epi32(_mm_unpacklo_epi32(even, odd), _mm_unpackhi_epi32(even, odd));
    };
    const __m128i v = _mm_or_si128(
        _mm_or_si128(_mm_slli_epi16(field(11, 31), 11), _mm_slli_epi16(field(5, 63), 5)),
        field(0, 31));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * ptrdiff_t{i}), v);
  }
  bilinearDoubleRgb565Portable(out + 2 * ptrdiff_t{i}, a, b, base + int64_t{i} * 16384, count - i,
                               fy);
}

}  // namespace qel::scale
