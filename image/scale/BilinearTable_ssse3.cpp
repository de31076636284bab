// The SSSE3 forms of the table kernels.  Per block of eight bytes: one
// load and one shuffle per line give the (c, c + 1) tap pairs; the four
// weights of the eight lanes are formed from the 16-bit products of u and
// fy directly as their 11-bit halves in 16-bit lanes (a weight is the
// product >> 8, so its low half is bits 8..18 of the product and its high
// half the product's high word >> 3; in the YUV form the bottom-right
// weight's halves are what the others leave of 2^22, borrow included),
// which feed 16-bit multiply-adds; the 32-bit totals, (high << 11) + low,
// are rounded or truncated and shifted as the portable blends.  RGB565
// blocks of eight pixels: two loads a pixel apart per line, shuffled alike,
// give the left and right tap words; each field is taken out into 16-bit
// lanes and blended with the weights of its pixel.
#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "image/scale/BilinearTable.h"

namespace qel::scale {
namespace {

// The 11-bit halves of (x * y) >> 8 in eight 16-bit lanes (x, y <= 32768).
struct Halves {
  __m128i lo, hi;
};
inline Halves halves(__m128i x, __m128i y) {
  const __m128i l = _mm_mullo_epi16(x, y), h = _mm_mulhi_epu16(x, y);
  const __m128i low11 = _mm_set1_epi16(2047);
  return Halves{_mm_and_si128(_mm_or_si128(_mm_srli_epi16(l, 8), _mm_slli_epi16(h, 8)), low11),
                _mm_srli_epi16(h, 3)};
}

struct BlockWeights {
  Halves tl, tr, bl, br;
};

// Each weight truncated on its own: the packed workers' weights.
inline BlockWeights packedWeights(__m128i f, __m128i g, __m128i u, __m128i v) {
  return BlockWeights{halves(g, u), halves(g, v), halves(f, u), halves(f, v)};
}

// The bottom-right weight takes what the others leave of 2^22: with the
// others' halves summed, br = 2048 x (2048 - sumHi) - sumLo, so its low
// half is -sumLo mod 2048 and its high half 2048 - sumHi - ceil(sumLo /
// 2048).
inline BlockWeights exactWeights(__m128i f, __m128i g, __m128i u, __m128i v) {
  BlockWeights w{halves(g, u), halves(g, v), halves(f, u), Halves{}};
  const __m128i sumLo = _mm_add_epi16(_mm_add_epi16(w.tl.lo, w.tr.lo), w.bl.lo);
  const __m128i sumHi = _mm_add_epi16(_mm_add_epi16(w.tl.hi, w.tr.hi), w.bl.hi);
  const __m128i borrow = _mm_srli_epi16(_mm_add_epi16(sumLo, _mm_set1_epi16(2047)), 11);
  w.br.lo = _mm_and_si128(_mm_sub_epi16(_mm_setzero_si128(), sumLo), _mm_set1_epi16(2047));
  w.br.hi = _mm_sub_epi16(_mm_sub_epi16(_mm_set1_epi16(2048), sumHi), borrow);
  return w;
}

// Four blends, (S + round) >> 22, of lanes 0..3 (or 4..7) from their
// 16-bit (left, right) tap pairs of both lines.
template <bool Upper>
inline __m128i blend4(__m128i top, __m128i bottom, const BlockWeights& w, __m128i round) {
  auto pairs = [](__m128i a, __m128i b) {
    return Upper ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
  };
  const __m128i low = _mm_add_epi32(_mm_madd_epi16(top, pairs(w.tl.lo, w.tr.lo)),
                                    _mm_madd_epi16(bottom, pairs(w.bl.lo, w.br.lo)));
  const __m128i high = _mm_add_epi32(_mm_madd_epi16(top, pairs(w.tl.hi, w.tr.hi)),
                                     _mm_madd_epi16(bottom, pairs(w.bl.hi, w.br.hi)));
  return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(high, 11), low), round), 22);
}

// Eight blended bytes (the low half of the result) from the shuffled tap
// bytes of both lines.
inline __m128i blend8(__m128i ta, __m128i tb, const BlockWeights& w, __m128i round) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i r0 =
      blend4<false>(_mm_unpacklo_epi8(ta, zero), _mm_unpacklo_epi8(tb, zero), w, round);
  const __m128i r1 =
      blend4<true>(_mm_unpackhi_epi8(ta, zero), _mm_unpackhi_epi8(tb, zero), w, round);
  return _mm_packus_epi16(_mm_packs_epi32(r0, r1), zero);
}

inline __m128i load(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

}  // namespace

void bilinearTableSsse3(uint8_t* out, const uint8_t* a, const uint8_t* b,
                        const BilinearBlock* blocks, int32_t count, int32_t fy, ptrdiff_t origin) {
  const __m128i one = _mm_set1_epi16(static_cast<int16_t>(0x8000));  // 32768
  const __m128i f = _mm_set1_epi16(static_cast<int16_t>(fy));
  const __m128i g = _mm_sub_epi16(one, f);
  const __m128i round = _mm_set1_epi32(1 << 21);
  for (int32_t k = 0; k < count; ++k, out += 8) {
    const BilinearBlock& block = blocks[k];
    const __m128i order = load(block.order);
    const __m128i ta = _mm_shuffle_epi8(load(a + (block.from - origin)), order);
    const __m128i tb = _mm_shuffle_epi8(load(b + (block.from - origin)), order);
    const __m128i u = load(block.u);
    const BlockWeights w = exactWeights(f, g, u, _mm_sub_epi16(one, u));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), blend8(ta, tb, w, round));
  }
}

void bilinearPackedTableSsse3(uint8_t* out, const uint8_t* a, const uint8_t* b,
                              const BilinearBlock* blocks, int32_t count, int32_t fy,
                              uint32_t copyMask) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(static_cast<int16_t>(0x8000));  // 32768
  const __m128i f = _mm_set1_epi16(static_cast<int16_t>(fy));
  const __m128i g = _mm_sub_epi16(one, f);
  const __m128i low8 = _mm_set1_epi16(0x00ff);
  alignas(16) uint8_t maskBytes[16] = {};
  for (int j = 0; j < 8; ++j) maskBytes[j] = ((copyMask >> j) & 1) != 0 ? 0xff : 0;
  const __m128i copy = _mm_load_si128(reinterpret_cast<const __m128i*>(maskBytes));
  for (int32_t k = 0; k < count; ++k, out += 8) {
    const BilinearBlock& block = blocks[k];
    const __m128i order = load(block.order);
    const __m128i ta = _mm_shuffle_epi8(load(a + block.from), order);
    const __m128i tb = _mm_shuffle_epi8(load(b + block.from), order);
    const __m128i u = load(block.u);
    const BlockWeights w = packedWeights(f, g, u, _mm_sub_epi16(one, u));
    const __m128i bytes = blend8(ta, tb, w, zero);
    const __m128i left = _mm_packus_epi16(_mm_and_si128(ta, low8), zero);
    const __m128i px = _mm_or_si128(_mm_and_si128(copy, left), _mm_andnot_si128(copy, bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), px);
  }
}

namespace {

// One field of eight RGB565 pixels from their left and right tap words of
// both lines, blended with rounding, as 16-bit lanes.
template <int Shift, int Mask>
inline __m128i field565(__m128i la, __m128i ra, __m128i lb, __m128i rb, const BlockWeights& w,
                        __m128i round) {
  const __m128i m = _mm_set1_epi16(Mask);
  auto f = [&](__m128i x) { return _mm_and_si128(_mm_srli_epi16(x, Shift), m); };
  const __m128i fla = f(la), fra = f(ra), flb = f(lb), frb = f(rb);
  const __m128i r0 =
      blend4<false>(_mm_unpacklo_epi16(fla, fra), _mm_unpacklo_epi16(flb, frb), w, round);
  const __m128i r1 =
      blend4<true>(_mm_unpackhi_epi16(fla, fra), _mm_unpackhi_epi16(flb, frb), w, round);
  return _mm_packs_epi32(r0, r1);
}

}  // namespace

void bilinearRgb565TableSsse3(uint8_t* out, const uint8_t* a, const uint8_t* b,
                              const BilinearBlock* blocks, int32_t count, int32_t fy) {
  const __m128i one = _mm_set1_epi16(static_cast<int16_t>(0x8000));  // 32768
  const __m128i f = _mm_set1_epi16(static_cast<int16_t>(fy));
  const __m128i g = _mm_sub_epi16(one, f);
  const __m128i round = _mm_set1_epi32(1 << 21);
  for (int32_t k = 0; k < count; ++k, out += 16) {
    const BilinearBlock& block = blocks[k];
    const __m128i order = load(block.order);
    const uint8_t* pa = a + block.from;
    const uint8_t* pb = b + block.from;
    const __m128i la = _mm_shuffle_epi8(load(pa), order);
    const __m128i ra = _mm_shuffle_epi8(load(pa + 2), order);
    const __m128i lb = _mm_shuffle_epi8(load(pb), order);
    const __m128i rb = _mm_shuffle_epi8(load(pb + 2), order);
    const __m128i u = load(block.u);
    const BlockWeights w = packedWeights(f, g, u, _mm_sub_epi16(one, u));
    const __m128i red = field565<11, 31>(la, ra, lb, rb, w, round);
    const __m128i green = field565<5, 63>(la, ra, lb, rb, w, round);
    const __m128i blue = field565<0, 31>(la, ra, lb, rb, w, round);
    const __m128i px =
        _mm_or_si128(_mm_or_si128(_mm_slli_epi16(red, 11), _mm_slli_epi16(green, 5)), blue);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), px);
  }
}

}  // namespace qel::scale
