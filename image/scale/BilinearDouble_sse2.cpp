// The vector twin of bilinearDoublePortable.  Once the run starts on the
// first half of a column, values 2j and 2j + 1 both blend columns c + j and
// c + j + 1, with one set of four weights for the even values and one for
// the odd ones, blended exactly in 32-bit lanes (BilinearLanes.h).
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "image/scale/BilinearDouble.h"
#include "image/scale/BilinearLanes.h"
#include "image/scale/SampleWalk.h"

namespace qel::scale {
namespace {

// Sixteen 16-bit blends, even and odd values of eight (or four pair) taps,
// from the interleaved (c, c + 1) tap pairs of both lines.
inline void blendBlock(__m128i topLo, __m128i topHi, __m128i botLo, __m128i botHi,
                       const DoublingWeights& w, __m128i* e, __m128i* o) {
  const SplitWeights& even = w.even;
  const SplitWeights& odd = w.odd;
  const NarrowWeights& n = w.narrow;
  if (n.usable) {
    *e = _mm_packs_epi32(blend4Narrow(topLo, botLo, n.topEven, n.bottomEven, n),
                         blend4Narrow(topHi, botHi, n.topEven, n.bottomEven, n));
    *o = _mm_packs_epi32(blend4Narrow(topLo, botLo, n.topOdd, n.bottomOdd, n),
                         blend4Narrow(topHi, botHi, n.topOdd, n.bottomOdd, n));
  } else {
    *e = _mm_packs_epi32(blend4(topLo, botLo, even), blend4(topHi, botHi, even));
    *o = _mm_packs_epi32(blend4(topLo, botLo, odd), blend4(topHi, botHi, odd));
  }
}

}  // namespace

void bilinearDoubleSse2(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                        int32_t count, int32_t fy) {
  int32_t i = 0;
  if (count > 0 && (base & 32767) >= 16384) {
    bilinearDoublePortable(out, a, b, base, 1, fy);
    i = 1;
  }
  const int64_t p = base + int64_t{i} * 16384;
  const Weights we = exactBilinearWeights(fy, Positions::u(p));
  const Weights wo = exactBilinearWeights(fy, Positions::u(p + 16384));
  const DoublingWeights w(we, wo, true);
  int64_t c = p >> 15;
  // Sixteen values read columns c .. c + 8.
  for (; i + 16 <= count; i += 16, c += 8) {
    auto load = [](const uint8_t* q) {
      return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)),
                               _mm_setzero_si128());
    };
    const __m128i a0 = load(a + c), a1 = load(a + c + 1);
    const __m128i b0 = load(b + c), b1 = load(b + c + 1);
    const __m128i topLo = _mm_unpacklo_epi16(a0, a1), topHi = _mm_unpackhi_epi16(a0, a1);
    const __m128i botLo = _mm_unpacklo_epi16(b0, b1), botHi = _mm_unpackhi_epi16(b0, b1);
    __m128i e, o;
    blendBlock(topLo, topHi, botLo, botHi, w, &e, &o);
    const __m128i bytes = _mm_packus_epi16(_mm_unpacklo_epi16(e, o), _mm_unpackhi_epi16(e, o));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  bilinearDoublePortable(out + i, a, b, base + int64_t{i} * 16384, count - i, fy);
}

void bilinearDoublePairsSse2(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t left,
                             int32_t delta, int64_t base, int32_t count, int32_t fy) {
  int32_t i = 0;
  if (count > 0 && (base & 32767) >= 16384) {
    bilinearDoublePairsPortable(out, a, b, left, delta, base, 1, fy);
    i = 1;
  }
  const int64_t p = base + int64_t{i} * 16384;
  const Weights we = exactBilinearWeights(fy, Positions::u(p));
  const Weights wo = exactBilinearWeights(fy, Positions::u(p + 16384));
  const DoublingWeights w(we, wo, true);
  int64_t pair = left + (p >> 15);
  auto load = [](const uint8_t* q) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)),
                             _mm_setzero_si128());
  };
  // Eight values read pairs pair .. pair + 3 + delta.
  for (; i + 8 <= count; i += 8, pair += 4) {
    const __m128i a0 = load(a + 2 * pair), a1 = load(a + 2 * (pair + delta));
    const __m128i b0 = load(b + 2 * pair), b1 = load(b + 2 * (pair + delta));
    const __m128i topLo = _mm_unpacklo_epi16(a0, a1), topHi = _mm_unpackhi_epi16(a0, a1);
    const __m128i botLo = _mm_unpacklo_epi16(b0, b1), botHi = _mm_unpackhi_epi16(b0, b1);
    // Both bytes of pairs 0 .. 3, for the even and for the odd values.
    __m128i e, o;
    blendBlock(topLo, topHi, botLo, botHi, w, &e, &o);
    const __m128i bytes = _mm_packus_epi16(_mm_unpacklo_epi32(e, o), _mm_unpackhi_epi32(e, o));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), bytes);
  }
  bilinearDoublePairsPortable(out + 2 * i, a, b, left, delta, base + int64_t{i} * 16384, count - i,
                              fy);
}

}  // namespace qel::scale
