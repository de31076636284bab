// RGB565 to RGB888 with 128-bit vectors: 16 pixels (32 source bytes, 48
// destination bytes) per step.  Pixels before the first 16-byte aligned
// source address and the pixels after the last whole step go through the
// per-pixel reference, so the bytes written are exactly the reference's.
#include <emmintrin.h>

#include <cstdint>

#include "image/RgbPixels.h"

namespace qel {
namespace {

// Eight RGB565 words to eight pixels R, G, B, 0 (two registers of four).
inline void widenEight(__m128i words, __m128i* lo, __m128i* hi) {
  const __m128i maskRb = _mm_set1_epi16(0xF8);
  const __m128i maskG = _mm_set1_epi16(0xFC);
  const __m128i r = _mm_and_si128(_mm_srli_epi16(words, 8), maskRb);
  const __m128i g = _mm_and_si128(_mm_srli_epi16(words, 3), maskG);
  const __m128i b = _mm_and_si128(_mm_slli_epi16(words, 3), maskRb);
  const __m128i rg = _mm_or_si128(r, _mm_slli_epi16(g, 8));
  *lo = _mm_unpacklo_epi16(rg, b);
  *hi = _mm_unpackhi_epi16(rg, b);
}

// Four pixels R, G, B, 0 to twelve packed bytes in the low part of the
// register; the top four bytes come out zero.
inline __m128i packTwelve(__m128i pixels) {
  // Within each 64-bit half: keep the first pixel's three bytes and move the
  // second pixel's three bytes down by one, giving six packed bytes.
  const __m128i keepFirst = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
  const __m128i keepSecond = _mm_set_epi32(0x0000FFFF, static_cast<int>(0xFF000000u), 0x0000FFFF,
                                           static_cast<int>(0xFF000000u));
  const __m128i halves = _mm_or_si128(_mm_and_si128(pixels, keepFirst),
                                      _mm_and_si128(_mm_srli_epi64(pixels, 8), keepSecond));
  // Join the two six-byte groups: upper half moves to bytes 6..11.
  return _mm_or_si128(_mm_move_epi64(halves), _mm_slli_si128(_mm_srli_si128(halves, 8), 6));
}

template <bool kAligned>
inline __m128i load(const uint8_t* p) {
  const __m128i* v = reinterpret_cast<const __m128i*>(p);
  return kAligned ? _mm_load_si128(v) : _mm_loadu_si128(v);
}

template <bool kAligned>
int32_t convertSteps(uint8_t* dst, const uint8_t* src, int32_t n) {
  int32_t x = 0;
  for (; n - x >= 16; x += 16, src += 32, dst += 48) {
    __m128i p0, p1, p2, p3;
    widenEight(load<kAligned>(src), &p0, &p1);
    widenEight(load<kAligned>(src + 16), &p2, &p3);
    const __m128i c0 = packTwelve(p0);
    const __m128i c1 = packTwelve(p1);
    const __m128i c2 = packTwelve(p2);
    const __m128i c3 = packTwelve(p3);
    __m128i* out = reinterpret_cast<__m128i*>(dst);
    _mm_storeu_si128(out, _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
    _mm_storeu_si128(out + 1, _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
    _mm_storeu_si128(out + 2, _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
  }
  return x;
}

}  // namespace

void rgb565ToRgb888RowSse2(uint8_t* dst, const uint8_t* src, int32_t n) {
  if (n <= 0) return;
  const uintptr_t address = reinterpret_cast<uintptr_t>(src);
  int32_t done = 0;
  if ((address & 1) == 0) {
    // Whole words: reach a 16-byte boundary pixel by pixel, then aligned loads.
    int32_t head = static_cast<int32_t>(((16 - (address & 15)) & 15) >> 1);
    if (head > n) head = n;
    rgb565ToRgb888RowScalar(dst, src, head);
    done = head + convertSteps<true>(dst + 3 * head, src + 2 * head, n - head);
  } else {
    // A row on an odd address never reaches alignment.
    done = convertSteps<false>(dst, src, n);
  }
  rgb565ToRgb888RowScalar(dst + 3 * done, src + 2 * done, n - done);
}

}  // namespace qel
