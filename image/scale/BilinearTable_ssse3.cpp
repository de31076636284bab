// The SSSE3 form of bilinearTablePortable.  Per block of eight values: one
// load and one shuffle per line give the (c, c + 1) tap pairs, the four
// weights are computed exactly per lane from u and fy (16-bit products
// widened to 32 bits and shifted by 8, the bottom-right weight taking what
// the others leave), split into 11-bit halves for 16-bit multiply-adds,
// and the 32-bit totals, (high << 11) + low, rounded and shifted as the
// portable blend.
#include <tmmintrin.h>

#include <cstdint>

#include "image/scale/BilinearTable.h"

namespace qel::scale {
namespace {

// (x * y) >> 8 of eight 16-bit unsigned lanes, as two registers of four
// 32-bit lanes.
inline void product(__m128i x, __m128i y, __m128i* lo, __m128i* hi) {
  const __m128i l = _mm_mullo_epi16(x, y), h = _mm_mulhi_epu16(x, y);
  *lo = _mm_srli_epi32(_mm_unpacklo_epi16(l, h), 8);
  *hi = _mm_srli_epi32(_mm_unpackhi_epi16(l, h), 8);
}

// Four blends from the tap pairs of both lines and the four weights.
inline __m128i blend(__m128i top, __m128i bottom, __m128i tl, __m128i tr, __m128i bl, __m128i br) {
  const __m128i low11 = _mm_set1_epi32(2047);
  auto pairs = [&](__m128i first, __m128i second, __m128i* low, __m128i* high) {
    *low =
        _mm_or_si128(_mm_and_si128(first, low11), _mm_slli_epi32(_mm_and_si128(second, low11), 16));
    *high = _mm_or_si128(_mm_srli_epi32(first, 11), _mm_slli_epi32(_mm_srli_epi32(second, 11), 16));
  };
  __m128i topLow, topHigh, bottomLow, bottomHigh;
  pairs(tl, tr, &topLow, &topHigh);
  pairs(bl, br, &bottomLow, &bottomHigh);
  const __m128i low = _mm_add_epi32(_mm_madd_epi16(top, topLow), _mm_madd_epi16(bottom, bottomLow));
  const __m128i high =
      _mm_add_epi32(_mm_madd_epi16(top, topHigh), _mm_madd_epi16(bottom, bottomHigh));
  const __m128i sum =
      _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(high, 11), low), _mm_set1_epi32(1 << 21));
  return _mm_srli_epi32(sum, 22);
}

}  // namespace

void bilinearTableSsse3(uint8_t* out, const uint8_t* a, const uint8_t* b,
                        const BilinearBlock* blocks, int32_t count, int32_t fy) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(static_cast<int16_t>(0x8000));  // 32768
  const __m128i f = _mm_set1_epi16(static_cast<int16_t>(fy));
  const __m128i g = _mm_sub_epi16(one, f);
  const __m128i total = _mm_set1_epi32(1 << 22);
  for (int32_t k = 0; k < count; ++k, out += 8) {
    const BilinearBlock& block = blocks[k];
    const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.order));
    const __m128i ta =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + block.from)), order);
    const __m128i tb =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + block.from)), order);
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.u));
    const __m128i v = _mm_sub_epi16(one, u);
    __m128i tl0, tl1, tr0, tr1, bl0, bl1;
    product(g, u, &tl0, &tl1);
    product(g, v, &tr0, &tr1);
    product(f, u, &bl0, &bl1);
    const __m128i br0 = _mm_sub_epi32(total, _mm_add_epi32(_mm_add_epi32(tl0, tr0), bl0));
    const __m128i br1 = _mm_sub_epi32(total, _mm_add_epi32(_mm_add_epi32(tl1, tr1), bl1));
    const __m128i r0 =
        blend(_mm_unpacklo_epi8(ta, zero), _mm_unpacklo_epi8(tb, zero), tl0, tr0, bl0, br0);
    const __m128i r1 =
        blend(_mm_unpackhi_epi8(ta, zero), _mm_unpackhi_epi8(tb, zero), tl1, tr1, bl1, br1);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(r0, r1), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
  }
}

}  // namespace qel::scale
