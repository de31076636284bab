// The vector twin of bilinearDoublePortable.  Once the run starts on the
// first half of a column, values 2j and 2j + 1 both blend columns c + j and
// c + j + 1, with one set of four weights for the even values and one for
// the odd ones.  The weights (up to 2^22) are split into 11-bit halves so
// that 16-bit multiply-adds form both partial sums exactly; the 32-bit
// total, (high << 11) + low, is the portable blend's sum to the bit.  Rows
// whose weights share enough low zero bits take one multiply-add per line.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "image/scale/BilinearDouble.h"
#include "image/scale/SampleWalk.h"

namespace qel::scale {
namespace {

// The 16-bit factor pairs of one weight set: (tl, tr) for the (a, a + 1)
// pairs and (bl, br) for the (b, b + 1) pairs, low and high halves.
struct SplitWeights {
  __m128i topLow, topHigh, bottomLow, bottomHigh;
};

SplitWeights split(const Weights& w) {
  auto pair = [](uint32_t first, uint32_t second) {
    return _mm_set1_epi32(static_cast<int32_t>(first | (second << 16)));
  };
  constexpr uint32_t kLow = 2047;
  return SplitWeights{pair(w.tl & kLow, w.tr & kLow), pair(w.tl >> 11, w.tr >> 11),
                      pair(w.bl & kLow, w.br & kLow), pair(w.bl >> 11, w.br >> 11)};
}

// Four blends from the (a, a + 1) and (b, b + 1) 16-bit pairs of four columns.
inline __m128i blend4(__m128i top, __m128i bottom, const SplitWeights& w) {
  const __m128i low =
      _mm_add_epi32(_mm_madd_epi16(top, w.topLow), _mm_madd_epi16(bottom, w.bottomLow));
  const __m128i high =
      _mm_add_epi32(_mm_madd_epi16(top, w.topHigh), _mm_madd_epi16(bottom, w.bottomHigh));
  const __m128i sum =
      _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(high, 11), low), _mm_set1_epi32(1 << 21));
  return _mm_srli_epi32(sum, 22);
}

// When all eight weights of the even and odd sets are multiples of 2^k and
// their quotients fit 15 bits (zero offsets at 2x: weights of 2^20, 2^21
// and 2^22, or any row of few fraction bits), one multiply-add per line
// gives S / 2^k exactly, and (S + 2^21) >> 22 = (S / 2^k + 2^(21 - k)) >>
// (22 - k).  Otherwise the split form.
struct NarrowWeights {
  bool usable;
  __m128i topEven, bottomEven, topOdd, bottomOdd, round, shift;
};

NarrowWeights narrow(const Weights& e, const Weights& o) {
  const uint32_t all = e.tl | e.tr | e.bl | e.br | o.tl | o.tr | o.bl | o.br;
  int k = all == 0 ? 21 : __builtin_ctz(all);
  if (k > 21) k = 21;
  const uint32_t largest = std::max({e.tl, e.tr, e.bl, e.br, o.tl, o.tr, o.bl, o.br}) >> k;
  NarrowWeights n{};
  n.usable = largest <= 32767;
  if (!n.usable) return n;
  auto pair = [k](uint32_t first, uint32_t second) {
    return _mm_set1_epi32(static_cast<int32_t>((first >> k) | ((second >> k) << 16)));
  };
  n.topEven = pair(e.tl, e.tr);
  n.bottomEven = pair(e.bl, e.br);
  n.topOdd = pair(o.tl, o.tr);
  n.bottomOdd = pair(o.bl, o.br);
  n.round = _mm_set1_epi32(1 << (21 - k));
  n.shift = _mm_cvtsi32_si128(22 - k);
  return n;
}

inline __m128i blend4Narrow(__m128i top, __m128i bottom, __m128i wTop, __m128i wBottom,
                            const NarrowWeights& n) {
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(top, wTop), _mm_madd_epi16(bottom, wBottom));
  return _mm_srl_epi32(_mm_add_epi32(sum, n.round), n.shift);
}

// Sixteen 16-bit blends, even and odd values of eight (or four pair) taps,
// from the interleaved (c, c + 1) tap pairs of both lines.
inline void blendBlock(__m128i topLo, __m128i topHi, __m128i botLo, __m128i botHi,
                       const SplitWeights& even, const SplitWeights& odd, const NarrowWeights& n,
                       __m128i* e, __m128i* o) {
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
  const SplitWeights even = split(we), odd = split(wo);
  const NarrowWeights n = narrow(we, wo);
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
    blendBlock(topLo, topHi, botLo, botHi, even, odd, n, &e, &o);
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
  const SplitWeights even = split(we), odd = split(wo);
  const NarrowWeights n = narrow(we, wo);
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
    blendBlock(topLo, topHi, botLo, botHi, even, odd, n, &e, &o);
    const __m128i bytes = _mm_packus_epi16(_mm_unpacklo_epi32(e, o), _mm_unpackhi_epi32(e, o));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), bytes);
  }
  bilinearDoublePairsPortable(out + 2 * i, a, b, left, delta, base + int64_t{i} * 16384, count - i,
                              fy);
}

}  // namespace qel::scale
