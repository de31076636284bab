// SSE2 form of the bilinear luma row: eight pixels at a time in 16-bit lanes
// where all four neighbours of every pixel lie inside the source, the scalar
// form for the rest.  Bit-exact with blendLumaRowScalar: with all four
// neighbours inside, the weights sum to 32768 and the truncating division is
// a shift.
#include <emmintrin.h>

#include <cstdint>

#include "engine/BlendAffine.h"

namespace qel {

namespace {

inline __m128i gather8(const uint8_t* src, intptr_t pitch, const int32_t* px, const int32_t* py,
                       int32_t dx, int32_t dy) {
  __m128i v = _mm_setzero_si128();
  v = _mm_insert_epi16(v, src[(py[0] + dy) * pitch + px[0] + dx], 0);
  v = _mm_insert_epi16(v, src[(py[1] + dy) * pitch + px[1] + dx], 1);
  v = _mm_insert_epi16(v, src[(py[2] + dy) * pitch + px[2] + dx], 2);
  v = _mm_insert_epi16(v, src[(py[3] + dy) * pitch + px[3] + dx], 3);
  v = _mm_insert_epi16(v, src[(py[4] + dy) * pitch + px[4] + dx], 4);
  v = _mm_insert_epi16(v, src[(py[5] + dy) * pitch + px[5] + dx], 5);
  v = _mm_insert_epi16(v, src[(py[6] + dy) * pitch + px[6] + dx], 6);
  v = _mm_insert_epi16(v, src[(py[7] + dy) * pitch + px[7] + dx], 7);
  return v;
}

// w x s for unsigned 16-bit lanes, as two vectors of 32-bit products.
inline void mul16to32(__m128i w, __m128i s, __m128i* lo, __m128i* hi) {
  const __m128i l = _mm_mullo_epi16(w, s), h = _mm_mulhi_epu16(w, s);
  *lo = _mm_unpacklo_epi16(l, h);
  *hi = _mm_unpackhi_epi16(l, h);
}

}  // namespace

void blendLumaRowSse2(const BlendLumaRowArgs& r) {
  // The fast path steps positions in 32-bit lanes: the row's positions (a
  // line, so its ends bound it) must fit with room to spare.
  const int64_t lim = int64_t{1} << 30;
  const int64_t ex = r.sx + int64_t{r.a} * (r.count > 0 ? r.count - 1 : 0);
  const int64_t ey = r.sy + int64_t{r.d} * (r.count > 0 ? r.count - 1 : 0);
  if (r.count < 8 || r.sx < -lim || r.sx > lim || ex < -lim || ex > lim || r.sy < -lim ||
      r.sy > lim || ey < -lim || ey > lim || r.a < -(1 << 24) || r.a > (1 << 24) ||
      r.d < -(1 << 24) || r.d > (1 << 24)) {
    blendLumaRowScalar(r);
    return;
  }
  const __m128i step4x = _mm_set1_epi32(4 * r.a), step4y = _mm_set1_epi32(4 * r.d);
  __m128i sx0 = _mm_setr_epi32(0, r.a, 2 * r.a, 3 * r.a);
  __m128i sy0 = _mm_setr_epi32(0, r.d, 2 * r.d, 3 * r.d);
  sx0 = _mm_add_epi32(sx0, _mm_set1_epi32(static_cast<int32_t>(r.sx)));
  sy0 = _mm_add_epi32(sy0, _mm_set1_epi32(static_cast<int32_t>(r.sy)));
  const __m128i frac = _mm_set1_epi32(32767);
  const __m128i zero = _mm_setzero_si128();
  const __m128i wMax = _mm_set1_epi32(r.srcW - 1), hMax = _mm_set1_epi32(r.srcH - 1);
  const __m128i minus1 = _mm_set1_epi32(-1);
  const __m128i k32768 = _mm_set1_epi16(static_cast<int16_t>(-32768));
  const __m128i k255 = _mm_set1_epi16(255), k128 = _mm_set1_epi16(128);
  alignas(16) int32_t px[8], py[8];
  int32_t k = 0;
  for (; k + 8 <= r.count; k += 8) {
    const __m128i sx1 = _mm_add_epi32(sx0, step4x), sy1 = _mm_add_epi32(sy0, step4y);
    const __m128i pxa = _mm_srai_epi32(sx0, 15), pxb = _mm_srai_epi32(sx1, 15);
    const __m128i pya = _mm_srai_epi32(sy0, 15), pyb = _mm_srai_epi32(sy1, 15);
    // Inside with the right and lower neighbours: 0 <= p and p + 1 <= max.
    __m128i bad = _mm_or_si128(_mm_cmpgt_epi32(zero, pxa), _mm_cmpgt_epi32(zero, pxb));
    bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpgt_epi32(zero, pya), _mm_cmpgt_epi32(zero, pyb)));
    bad = _mm_or_si128(bad, _mm_cmpgt_epi32(_mm_sub_epi32(pxa, minus1), wMax));
    bad = _mm_or_si128(bad, _mm_cmpgt_epi32(_mm_sub_epi32(pxb, minus1), wMax));
    bad = _mm_or_si128(bad, _mm_cmpgt_epi32(_mm_sub_epi32(pya, minus1), hMax));
    bad = _mm_or_si128(bad, _mm_cmpgt_epi32(_mm_sub_epi32(pyb, minus1), hMax));
    if (_mm_movemask_epi8(bad) != 0) {
      BlendLumaRowArgs part = r;
      part.mask = r.mask + k;
      part.dst = r.dst + k;
      part.sx = r.sx + int64_t{r.a} * k;
      part.sy = r.sy + int64_t{r.d} * k;
      part.count = 8;
      blendLumaRowScalar(part);
    } else {
      _mm_store_si128(reinterpret_cast<__m128i*>(px), pxa);
      _mm_store_si128(reinterpret_cast<__m128i*>(px + 4), pxb);
      _mm_store_si128(reinterpret_cast<__m128i*>(py), pya);
      _mm_store_si128(reinterpret_cast<__m128i*>(py + 4), pyb);
      const __m128i fx = _mm_packs_epi32(_mm_and_si128(sx0, frac), _mm_and_si128(sx1, frac));
      const __m128i fy = _mm_packs_epi32(_mm_and_si128(sy0, frac), _mm_and_si128(sy1, frac));
      // p = (fx fy) >> 15 from the 32-bit product's two halves.
      const __m128i pl = _mm_mullo_epi16(fx, fy), ph = _mm_mulhi_epu16(fx, fy);
      const __m128i p = _mm_or_si128(_mm_slli_epi16(ph, 1), _mm_srli_epi16(pl, 15));
      const __m128i w00 = _mm_add_epi16(_mm_sub_epi16(_mm_sub_epi16(k32768, fx), fy), p);
      const __m128i w10 = _mm_sub_epi16(fx, p), w01 = _mm_sub_epi16(fy, p);
      const intptr_t pitch = r.srcPitch;
      const __m128i s00 = gather8(r.src, pitch, px, py, 0, 0);
      const __m128i s10 = gather8(r.src, pitch, px, py, 1, 0);
      const __m128i s01 = gather8(r.src, pitch, px, py, 0, 1);
      const __m128i s11 = gather8(r.src, pitch, px, py, 1, 1);
      __m128i lo, hi, l2, h2;
      mul16to32(w00, s00, &lo, &hi);
      mul16to32(w10, s10, &l2, &h2);
      lo = _mm_add_epi32(lo, l2);
      hi = _mm_add_epi32(hi, h2);
      mul16to32(w01, s01, &l2, &h2);
      lo = _mm_add_epi32(lo, l2);
      hi = _mm_add_epi32(hi, h2);
      mul16to32(p, s11, &l2, &h2);
      lo = _mm_add_epi32(lo, l2);
      hi = _mm_add_epi32(hi, h2);
      const __m128i v = _mm_packs_epi32(_mm_srli_epi32(lo, 15), _mm_srli_epi32(hi, 15));
      const __m128i m =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.mask + k)), zero);
      const __m128i old =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.dst + k)), zero);
      __m128i out =
          _mm_add_epi16(_mm_mullo_epi16(v, m), _mm_mullo_epi16(_mm_sub_epi16(k255, m), old));
      out = _mm_srli_epi16(_mm_add_epi16(out, k128), 8);
      // A mask byte of 0 keeps the old value exactly.
      const __m128i keep = _mm_cmpeq_epi16(m, zero);
      out = _mm_or_si128(_mm_and_si128(keep, old), _mm_andnot_si128(keep, out));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(r.dst + k), _mm_packus_epi16(out, zero));
    }
    sx0 = _mm_add_epi32(sx1, step4x);
    sy0 = _mm_add_epi32(sy1, step4y);
  }
  if (k < r.count) {
    BlendLumaRowArgs part = r;
    part.mask = r.mask + k;
    part.dst = r.dst + k;
    part.sx = r.sx + int64_t{r.a} * k;
    part.sy = r.sy + int64_t{r.d} * k;
    part.count = r.count - k;
    blendLumaRowScalar(part);
  }
}

}  // namespace qel
