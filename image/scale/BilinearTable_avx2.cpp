// The AVX2 twin of bilinearTableSsse3, compiled for AVX2 function by
// function and called only where the CPU has it: two blocks per step, one
// in each 128-bit lane (the shuffles and interleaves work within lanes, so
// each lane is the SSSE3 form's register), with the same weight halves and
// arithmetic; the two lanes' eight bytes are put side by side for one
// 16-byte store.  An odd last block goes through the SSSE3 form.  The
// packed and RGB565 blends likewise.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "image/scale/BilinearTable.h"

namespace qel::scale {
namespace {

#define QEL_AVX2 __attribute__((target("avx2")))

struct Halves8 {
  __m256i lo, hi;
};

QEL_AVX2 inline Halves8 halves(__m256i x, __m256i y) {
  const __m256i l = _mm256_mullo_epi16(x, y), h = _mm256_mulhi_epu16(x, y);
  const __m256i low11 = _mm256_set1_epi16(2047);
  return Halves8{
      _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi16(l, 8), _mm256_slli_epi16(h, 8)), low11),
      _mm256_srli_epi16(h, 3)};
}

QEL_AVX2 inline __m256i two(const void* first, const void* second) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(first))),
      _mm_loadu_si128(static_cast<const __m128i*>(second)), 1);
}

// Four blends per lane, (S + 2^21) >> 22, from the 16-bit tap pairs.
QEL_AVX2 inline __m256i blend4(__m256i top, __m256i bottom, __m256i tlLo, __m256i tlHi,
                               __m256i blLo, __m256i blHi, __m256i round) {
  const __m256i low =
      _mm256_add_epi32(_mm256_madd_epi16(top, tlLo), _mm256_madd_epi16(bottom, blLo));
  const __m256i high =
      _mm256_add_epi32(_mm256_madd_epi16(top, tlHi), _mm256_madd_epi16(bottom, blHi));
  return _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(high, 11), low), round), 22);
}

}  // namespace

QEL_AVX2 void bilinearTableAvx2(uint8_t* out, const uint8_t* a, const uint8_t* b,
                                const BilinearBlock* blocks, int32_t count, int32_t fy,
                                ptrdiff_t origin) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(static_cast<int16_t>(0x8000));  // 32768
  const __m256i f = _mm256_set1_epi16(static_cast<int16_t>(fy));
  const __m256i g = _mm256_sub_epi16(one, f);
  const __m256i round = _mm256_set1_epi32(1 << 21);
  const __m256i low11 = _mm256_set1_epi16(2047);
  const __m256i full = _mm256_set1_epi16(2048);
  int32_t k = 0;
  for (; k + 2 <= count; k += 2, out += 16) {
    const BilinearBlock& b0 = blocks[k];
    const BilinearBlock& b1 = blocks[k + 1];
    const __m256i order = two(b0.order, b1.order);
    const __m256i ta =
        _mm256_shuffle_epi8(two(a + (b0.from - origin), a + (b1.from - origin)), order);
    const __m256i tb =
        _mm256_shuffle_epi8(two(b + (b0.from - origin), b + (b1.from - origin)), order);
    const __m256i u = two(b0.u, b1.u);
    const __m256i v = _mm256_sub_epi16(one, u);
    const Halves8 tl = halves(g, u), tr = halves(g, v), bl = halves(f, u);
    // The bottom-right weight: what the others leave of 2^22.
    const __m256i sumLo = _mm256_add_epi16(_mm256_add_epi16(tl.lo, tr.lo), bl.lo);
    const __m256i sumHi = _mm256_add_epi16(_mm256_add_epi16(tl.hi, tr.hi), bl.hi);
    const __m256i borrow = _mm256_srli_epi16(_mm256_add_epi16(sumLo, low11), 11);
    const Halves8 br{_mm256_and_si256(_mm256_sub_epi16(zero, sumLo), low11),
                     _mm256_sub_epi16(_mm256_sub_epi16(full, sumHi), borrow)};
    const __m256i top0 = _mm256_unpacklo_epi8(ta, zero), top1 = _mm256_unpackhi_epi8(ta, zero);
    const __m256i bot0 = _mm256_unpacklo_epi8(tb, zero), bot1 = _mm256_unpackhi_epi8(tb, zero);
    const __m256i r0 =
        blend4(top0, bot0, _mm256_unpacklo_epi16(tl.lo, tr.lo), _mm256_unpacklo_epi16(tl.hi, tr.hi),
               _mm256_unpacklo_epi16(bl.lo, br.lo), _mm256_unpacklo_epi16(bl.hi, br.hi), round);
    const __m256i r1 =
        blend4(top1, bot1, _mm256_unpackhi_epi16(tl.lo, tr.lo), _mm256_unpackhi_epi16(tl.hi, tr.hi),
               _mm256_unpackhi_epi16(bl.lo, br.lo), _mm256_unpackhi_epi16(bl.hi, br.hi), round);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(r0, r1), zero);
    // Each lane's eight bytes lie in its low quadword.
    const __m256i joined = _mm256_permute4x64_epi64(bytes, 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
  }
  if (k < count) bilinearTableSsse3(out, a, b, blocks + k, count - k, fy, origin);
}

namespace {

// The packed workers' weights, each truncated on its own, of both lanes.
struct Weights8 {
  Halves8 tl, tr, bl, br;
};
QEL_AVX2 inline Weights8 packedWeights(__m256i f, __m256i g, __m256i u, __m256i one) {
  const __m256i v = _mm256_sub_epi16(one, u);
  return Weights8{halves(g, u), halves(g, v), halves(f, u), halves(f, v)};
}

// Blends of lanes 0..3 (Upper false) or 4..7 of each 128-bit lane from
// their 16-bit (left, right) tap pairs of both lines.
template <bool Upper>
QEL_AVX2 inline __m256i pairs16(__m256i x, __m256i y) {
  return Upper ? _mm256_unpackhi_epi16(x, y) : _mm256_unpacklo_epi16(x, y);
}

template <bool Upper>
QEL_AVX2 inline __m256i blendHalf(__m256i top, __m256i bottom, const Weights8& w, __m256i round) {
  return blend4(top, bottom, pairs16<Upper>(w.tl.lo, w.tr.lo), pairs16<Upper>(w.tl.hi, w.tr.hi),
                pairs16<Upper>(w.bl.lo, w.br.lo), pairs16<Upper>(w.bl.hi, w.br.hi), round);
}

}  // namespace

// The packed blend, two blocks per step as above; the bytes the copy mask
// names come from the left taps of the top line.
QEL_AVX2 void bilinearPackedTableAvx2(uint8_t* out, const uint8_t* a, const uint8_t* b,
                                      const BilinearBlock* blocks, int32_t count, int32_t fy,
                                      uint32_t copyMask) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(static_cast<int16_t>(0x8000));  // 32768
  const __m256i f = _mm256_set1_epi16(static_cast<int16_t>(fy));
  const __m256i g = _mm256_sub_epi16(one, f);
  const __m256i low8 = _mm256_set1_epi16(0x00ff);
  alignas(16) uint8_t maskBytes[16] = {};
  for (int j = 0; j < 8; ++j) maskBytes[j] = ((copyMask >> j) & 1) != 0 ? 0xff : 0;
  const __m256i copy =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(maskBytes)));
  int32_t k = 0;
  for (; k + 2 <= count; k += 2, out += 16) {
    const BilinearBlock& b0 = blocks[k];
    const BilinearBlock& b1 = blocks[k + 1];
    const __m256i order = two(b0.order, b1.order);
    const __m256i ta = _mm256_shuffle_epi8(two(a + b0.from, a + b1.from), order);
    const __m256i tb = _mm256_shuffle_epi8(two(b + b0.from, b + b1.from), order);
    const Weights8 w = packedWeights(f, g, two(b0.u, b1.u), one);
    const __m256i r0 =
        blendHalf<false>(_mm256_unpacklo_epi8(ta, zero), _mm256_unpacklo_epi8(tb, zero), w, zero);
    const __m256i r1 =
        blendHalf<true>(_mm256_unpackhi_epi8(ta, zero), _mm256_unpackhi_epi8(tb, zero), w, zero);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(r0, r1), zero);
    const __m256i left = _mm256_packus_epi16(_mm256_and_si256(ta, low8), zero);
    const __m256i px = _mm256_blendv_epi8(bytes, left, copy);
    const __m256i joined = _mm256_permute4x64_epi64(px, 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
  }
  if (k < count) bilinearPackedTableSsse3(out, a, b, blocks + k, count - k, fy, copyMask);
}

namespace {

// One field of eight RGB565 pixels per lane from their left and right tap
// words of both lines, blended with rounding, as 16-bit lanes.
template <int Shift, int Mask>
QEL_AVX2 inline __m256i field565(__m256i la, __m256i ra, __m256i lb, __m256i rb, const Weights8& w,
                                 __m256i round) {
  const __m256i m = _mm256_set1_epi16(Mask);
  const __m256i fla = _mm256_and_si256(_mm256_srli_epi16(la, Shift), m);
  const __m256i fra = _mm256_and_si256(_mm256_srli_epi16(ra, Shift), m);
  const __m256i flb = _mm256_and_si256(_mm256_srli_epi16(lb, Shift), m);
  const __m256i frb = _mm256_and_si256(_mm256_srli_epi16(rb, Shift), m);
  const __m256i r0 =
      blendHalf<false>(_mm256_unpacklo_epi16(fla, fra), _mm256_unpacklo_epi16(flb, frb), w, round);
  const __m256i r1 =
      blendHalf<true>(_mm256_unpackhi_epi16(fla, fra), _mm256_unpackhi_epi16(flb, frb), w, round);
  return _mm256_packs_epi32(r0, r1);
}

}  // namespace

// RGB565 blocks, two per step; each lane's sixteen bytes are its block's
// eight pixels in order, so the two lanes are stored as they stand.
QEL_AVX2 void bilinearRgb565TableAvx2(uint8_t* out, const uint8_t* a, const uint8_t* b,
                                      const BilinearBlock* blocks, int32_t count, int32_t fy) {
  const __m256i one = _mm256_set1_epi16(static_cast<int16_t>(0x8000));  // 32768
  const __m256i f = _mm256_set1_epi16(static_cast<int16_t>(fy));
  const __m256i g = _mm256_sub_epi16(one, f);
  const __m256i round = _mm256_set1_epi32(1 << 21);
  int32_t k = 0;
  for (; k + 2 <= count; k += 2, out += 32) {
    const BilinearBlock& b0 = blocks[k];
    const BilinearBlock& b1 = blocks[k + 1];
    const __m256i order = two(b0.order, b1.order);
    const uint8_t* pa0 = a + b0.from;
    const uint8_t* pa1 = a + b1.from;
    const uint8_t* pb0 = b + b0.from;
    const uint8_t* pb1 = b + b1.from;
    const __m256i la = _mm256_shuffle_epi8(two(pa0, pa1), order);
    const __m256i ra = _mm256_shuffle_epi8(two(pa0 + 2, pa1 + 2), order);
    const __m256i lb = _mm256_shuffle_epi8(two(pb0, pb1), order);
    const __m256i rb = _mm256_shuffle_epi8(two(pb0 + 2, pb1 + 2), order);
    const Weights8 w = packedWeights(f, g, two(b0.u, b1.u), one);
    const __m256i red = field565<11, 31>(la, ra, lb, rb, w, round);
    const __m256i green = field565<5, 63>(la, ra, lb, rb, w, round);
    const __m256i blue = field565<0, 31>(la, ra, lb, rb, w, round);
    const __m256i px = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi16(red, 11), _mm256_slli_epi16(green, 5)), blue);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), px);
  }
  if (k < count) bilinearRgb565TableSsse3(out, a, b, blocks + k, count - k, fy);
}

#undef QEL_AVX2

}  // namespace qel::scale
