// The AVX2 twin of bilinearTableSsse3, compiled for AVX2 function by
// function and called only where the CPU has it: two blocks per step, one
// in each 128-bit lane (the shuffles and interleaves work within lanes, so
// each lane is the SSSE3 form's register), with the same weight halves and
// arithmetic; the two lanes' eight bytes are put side by side for one
// 16-byte store.  An odd last block goes through the SSSE3 form.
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

#undef QEL_AVX2

}  // namespace qel::scale
