// The AVX2 twin of bilinearDoublePortable, compiled for AVX2 function by
// function and called only where the CPU has it: thirty-two values per
// block from columns c .. c + 16 of both lines, with the SSE2 form's two
// weight sets (even and odd values) and its exact arithmetic: one 16-bit
// multiply-add per line when the weights share enough low zero bits, else
// the weights split into 11-bit halves.  The 16-bit interleaves work within
// 128-bit lanes; widening whole 16-byte loads keeps every lane's columns in
// order, so the packed bytes come out in order.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "image/scale/BilinearDouble.h"
#include "image/scale/SampleWalk.h"

namespace qel::scale {
namespace {

struct Avx2Weights {
  bool narrow;
  __m256i topEven, bottomEven, topOdd, bottomOdd;      // narrow factors
  __m256i eTopLow, eTopHigh, eBottomLow, eBottomHigh;  // split, even values
  __m256i oTopLow, oTopHigh, oBottomLow, oBottomHigh;  // split, odd values
  __m128i shift;
  __m256i round;
};

__attribute__((target("avx2"))) inline __m256i pair(uint32_t first, uint32_t second) {
  return _mm256_set1_epi32(static_cast<int32_t>(first | (second << 16)));
}

__attribute__((target("avx2"))) Avx2Weights prepare(const Weights& e, const Weights& o) {
  Avx2Weights w{};
  const uint32_t all = e.tl | e.tr | e.bl | e.br | o.tl | o.tr | o.bl | o.br;
  int k = all == 0 ? 21 : __builtin_ctz(all);
  if (k > 21) k = 21;
  const uint32_t largest = std::max({e.tl, e.tr, e.bl, e.br, o.tl, o.tr, o.bl, o.br}) >> k;
  w.narrow = largest <= 32767;
  if (w.narrow) {
    w.topEven = pair(e.tl >> k, e.tr >> k);
    w.bottomEven = pair(e.bl >> k, e.br >> k);
    w.topOdd = pair(o.tl >> k, o.tr >> k);
    w.bottomOdd = pair(o.bl >> k, o.br >> k);
    w.round = _mm256_set1_epi32(1 << (21 - k));
    w.shift = _mm_cvtsi32_si128(22 - k);
  } else {
    constexpr uint32_t kLow = 2047;
    w.eTopLow = pair(e.tl & kLow, e.tr & kLow);
    w.eTopHigh = pair(e.tl >> 11, e.tr >> 11);
    w.eBottomLow = pair(e.bl & kLow, e.br & kLow);
    w.eBottomHigh = pair(e.bl >> 11, e.br >> 11);
    w.oTopLow = pair(o.tl & kLow, o.tr & kLow);
    w.oTopHigh = pair(o.tl >> 11, o.tr >> 11);
    w.oBottomLow = pair(o.bl & kLow, o.br & kLow);
    w.oBottomHigh = pair(o.bl >> 11, o.br >> 11);
    w.round = _mm256_set1_epi32(1 << 21);
    w.shift = _mm_cvtsi32_si128(22);
  }
  return w;
}

__attribute__((target("avx2"))) inline __m256i blendNarrow(__m256i top, __m256i bottom, __m256i wt,
                                                           __m256i wb, const Avx2Weights& w) {
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(top, wt), _mm256_madd_epi16(bottom, wb));
  return _mm256_srl_epi32(_mm256_add_epi32(sum, w.round), w.shift);
}

__attribute__((target("avx2"))) inline __m256i blendSplit(__m256i top, __m256i bottom, __m256i tl,
                                                          __m256i th, __m256i bl, __m256i bh,
                                                          const Avx2Weights& w) {
  const __m256i low = _mm256_add_epi32(_mm256_madd_epi16(top, tl), _mm256_madd_epi16(bottom, bl));
  const __m256i high = _mm256_add_epi32(_mm256_madd_epi16(top, th), _mm256_madd_epi16(bottom, bh));
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(high, 11), low), w.round);
  return _mm256_srl_epi32(sum, w.shift);
}

__attribute__((target("avx2"))) inline __m256i load(const uint8_t* q) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
}

}  // namespace

__attribute__((target("avx2"))) void bilinearDoubleAvx2(uint8_t* out, const uint8_t* a,
                                                        const uint8_t* b, int64_t base,
                                                        int32_t count, int32_t fy) {
  int32_t i = 0;
  if (count > 0 && (base & 32767) >= 16384) {
    bilinearDoublePortable(out, a, b, base, 1, fy);
    i = 1;
  }
  const int64_t p = base + int64_t{i} * 16384;
  const Avx2Weights w = prepare(exactBilinearWeights(fy, Positions::u(p)),
                                exactBilinearWeights(fy, Positions::u(p + 16384)));
  int64_t c = p >> 15;
  // Thirty-two values read columns c .. c + 16.
  for (; i + 32 <= count; i += 32, c += 16) {
    const __m256i a0 = load(a + c), a1 = load(a + c + 1);
    const __m256i b0 = load(b + c), b1 = load(b + c + 1);
    const __m256i topLo = _mm256_unpacklo_epi16(a0, a1), topHi = _mm256_unpackhi_epi16(a0, a1);
    const __m256i botLo = _mm256_unpacklo_epi16(b0, b1), botHi = _mm256_unpackhi_epi16(b0, b1);
    __m256i e, o;
    if (w.narrow) {
      e = _mm256_packs_epi32(blendNarrow(topLo, botLo, w.topEven, w.bottomEven, w),
                             blendNarrow(topHi, botHi, w.topEven, w.bottomEven, w));
      o = _mm256_packs_epi32(blendNarrow(topLo, botLo, w.topOdd, w.bottomOdd, w),
                             blendNarrow(topHi, botHi, w.topOdd, w.bottomOdd, w));
    } else {
      e = _mm256_packs_epi32(
          blendSplit(topLo, botLo, w.eTopLow, w.eTopHigh, w.eBottomLow, w.eBottomHigh, w),
          blendSplit(topHi, botHi, w.eTopLow, w.eTopHigh, w.eBottomLow, w.eBottomHigh, w));
      o = _mm256_packs_epi32(
          blendSplit(topLo, botLo, w.oTopLow, w.oTopHigh, w.oBottomLow, w.oBottomHigh, w),
          blendSplit(topHi, botHi, w.oTopLow, w.oTopHigh, w.oBottomLow, w.oBottomHigh, w));
    }
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_unpacklo_epi16(e, o), _mm256_unpackhi_epi16(e, o));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
  }
  bilinearDoubleSse2(out + i, a, b, base + int64_t{i} * 16384, count - i, fy);
}

BilinearDoubleFn bilinearDoubleKernel() {
  static const BilinearDoubleFn kernel =
      __builtin_cpu_supports("avx2") ? bilinearDoubleAvx2 : bilinearDoubleSse2;
  return kernel;
}

}  // namespace qel::scale
