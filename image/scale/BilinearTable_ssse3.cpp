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

namespace {

// Four-byte pixels: the eight lanes of a block hold two pixels, four lanes
// each with the same u, so four blocks' weights are formed once for their
// eight pixels (lanes 0 and 4 of each block's u) and each pixel's (left,
// right) weight pairs broadcast to the four lanes of its bytes.
struct PixelPairs {
  // tl/tr and bl/br 32-bit weight pairs, low and high halves, of pixels
  // 0-3 ([0]) and 4-7 ([1]).
  __m128i top[2][2], bottom[2][2];
};

template <int E>
inline __m128i broadcast32(__m128i v) {
  return _mm_shuffle_epi32(v, E * 0x55);
}

// Four blends, (S >> 22), of the lanes of one pixel from its 16-bit (left,
// right) tap pairs of both lines; pixel P of the group.
template <int P>
inline __m128i blendPixel(__m128i top, __m128i bottom, const PixelPairs& w) {
  constexpr int kSide = P / 4, kElement = P % 4;
  const __m128i low =
      _mm_add_epi32(_mm_madd_epi16(top, broadcast32<kElement>(w.top[0][kSide])),
                    _mm_madd_epi16(bottom, broadcast32<kElement>(w.bottom[0][kSide])));
  const __m128i high =
      _mm_add_epi32(_mm_madd_epi16(top, broadcast32<kElement>(w.top[1][kSide])),
                    _mm_madd_epi16(bottom, broadcast32<kElement>(w.bottom[1][kSide])));
  return _mm_srli_epi32(_mm_add_epi32(_mm_slli_epi32(high, 11), low), 22);
}

// Block I of a group of four: pixels 2I and 2I + 1; byte 3 of each pixel
// from its top-left tap.
template <int I>
inline void fourByteBlock(uint8_t* out, const uint8_t* a, const uint8_t* b,
                          const BilinearBlock& block, const PixelPairs& w, __m128i copy) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i order = load(block.order);
  const __m128i ta = _mm_shuffle_epi8(load(a + block.from), order);
  const __m128i tb = _mm_shuffle_epi8(load(b + block.from), order);
  const __m128i r0 = blendPixel<2 * I>(_mm_unpacklo_epi8(ta, zero), _mm_unpacklo_epi8(tb, zero), w);
  const __m128i r1 =
      blendPixel<2 * I + 1>(_mm_unpackhi_epi8(ta, zero), _mm_unpackhi_epi8(tb, zero), w);
  const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(r0, r1), zero);
  const __m128i left = _mm_packus_epi16(_mm_and_si128(ta, _mm_set1_epi16(0x00ff)), zero);
  const __m128i px = _mm_or_si128(_mm_and_si128(copy, left), _mm_andnot_si128(copy, bytes));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), px);
}

// Whole groups of four blocks of four-byte pixels; answers how many blocks
// it drew.
int32_t fourByteGroups(uint8_t* out, const uint8_t* a, const uint8_t* b,
                       const BilinearBlock* blocks, int32_t count, __m128i f, __m128i g,
                       __m128i one, __m128i copy) {
  // Words 0, 2, 4 and 6 of a vector: one u of each of its four pixels.
  const __m128i pick = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  int32_t k = 0;
  for (; k + 4 <= count; k += 4, out += 32) {
    __m128i x[4];
    for (int i = 0; i < 4; ++i) {
      // Lanes 0 and 4 of the block's u (its two pixels) as words 0 and 2.
      x[i] = _mm_shuffle_epi32(load(blocks[k + i].u), _MM_SHUFFLE(2, 0, 2, 0));
    }
    const __m128i u = _mm_unpacklo_epi64(_mm_shuffle_epi8(_mm_unpacklo_epi64(x[0], x[1]), pick),
                                         _mm_shuffle_epi8(_mm_unpacklo_epi64(x[2], x[3]), pick));
    const BlockWeights bw = packedWeights(f, g, u, _mm_sub_epi16(one, u));
    PixelPairs w;
    w.top[0][0] = _mm_unpacklo_epi16(bw.tl.lo, bw.tr.lo);
    w.top[0][1] = _mm_unpackhi_epi16(bw.tl.lo, bw.tr.lo);
    w.top[1][0] = _mm_unpacklo_epi16(bw.tl.hi, bw.tr.hi);
    w.top[1][1] = _mm_unpackhi_epi16(bw.tl.hi, bw.tr.hi);
    w.bottom[0][0] = _mm_unpacklo_epi16(bw.bl.lo, bw.br.lo);
    w.bottom[0][1] = _mm_unpackhi_epi16(bw.bl.lo, bw.br.lo);
    w.bottom[1][0] = _mm_unpacklo_epi16(bw.bl.hi, bw.br.hi);
    w.bottom[1][1] = _mm_unpackhi_epi16(bw.bl.hi, bw.br.hi);
    fourByteBlock<0>(out, a, b, blocks[k], w, copy);
    fourByteBlock<1>(out + 8, a, b, blocks[k + 1], w, copy);
    fourByteBlock<2>(out + 16, a, b, blocks[k + 2], w, copy);
    fourByteBlock<3>(out + 24, a, b, blocks[k + 3], w, copy);
  }
  return k;
}

}  // namespace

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
  int32_t k = 0;
  if (copyMask == 0x88) {
    // Four-byte pixels (the fourth byte of each copied).
    k = fourByteGroups(out, a, b, blocks, count, f, g, one, copy);
    out += 8 * ptrdiff_t{k};
  }
  for (; k < count; ++k, out += 8) {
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
