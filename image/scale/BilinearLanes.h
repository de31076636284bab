// SSE2 pieces of the bilinear kernels: four blends at a time in 32-bit
// lanes from 16-bit tap pairs, (c, c + 1) of the top line and of the bottom
// line, with the exact integer weights of the walk.  The weights (up to
// 2^22) are split into 11-bit halves so that 16-bit multiply-adds form both
// partial sums exactly; the 32-bit total, (high << 11) + low, is the
// portable blend's sum to the bit.  When all weights of a row share enough
// low zero bits, one multiply-add per line gives the sum divided by a power
// of two, which shifts to the same result.  Only for files compiled with
// SSE2 (both ABIs have it).
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "image/scale/SampleWalk.h"

namespace qel::scale {

// The 16-bit factor pairs of one weight set: (tl, tr) for the top pairs and
// (bl, br) for the bottom pairs, low and high halves; and the term added
// before the final shift by 22 (2^21 for rounded blends, 0 for truncated).
struct SplitWeights {
  __m128i topLow, topHigh, bottomLow, bottomHigh, round;
};

inline SplitWeights splitWeights(const Weights& w, bool rounded) {
  auto pair = [](uint32_t first, uint32_t second) {
    return _mm_set1_epi32(static_cast<int32_t>(first | (second << 16)));
  };
  constexpr uint32_t kLow = 2047;
  return SplitWeights{pair(w.tl & kLow, w.tr & kLow), pair(w.tl >> 11, w.tr >> 11),
                      pair(w.bl & kLow, w.br & kLow), pair(w.bl >> 11, w.br >> 11),
                      _mm_set1_epi32(rounded ? 1 << 21 : 0)};
}

// Four blends, (S + round) >> 22, from the top and bottom pairs of four taps.
inline __m128i blend4(__m128i top, __m128i bottom, const SplitWeights& w) {
  const __m128i low =
      _mm_add_epi32(_mm_madd_epi16(top, w.topLow), _mm_madd_epi16(bottom, w.bottomLow));
  const __m128i high =
      _mm_add_epi32(_mm_madd_epi16(top, w.topHigh), _mm_madd_epi16(bottom, w.bottomHigh));
  const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(high, 11), low), w.round);
  return _mm_srli_epi32(sum, 22);
}

// When all eight weights of the even and odd sets are multiples of 2^k and
// their quotients fit 15 bits (zero offsets at 2x: weights of 2^20, 2^21
// and 2^22, or any row of few fraction bits), one multiply-add per line
// gives S / 2^k exactly, and (S + 2^21) >> 22 = (S / 2^k + 2^(21 - k)) >>
// (22 - k), S >> 22 = (S / 2^k) >> (22 - k).  Otherwise the split form.
struct NarrowWeights {
  bool usable;
  __m128i topEven, bottomEven, topOdd, bottomOdd, round, shift;
};

inline NarrowWeights narrowWeights(const Weights& e, const Weights& o, bool rounded) {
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
  n.round = _mm_set1_epi32(rounded ? 1 << (21 - k) : 0);
  n.shift = _mm_cvtsi32_si128(22 - k);
  return n;
}

inline __m128i blend4Narrow(__m128i top, __m128i bottom, __m128i wTop, __m128i wBottom,
                            const NarrowWeights& n) {
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(top, wTop), _mm_madd_epi16(bottom, wBottom));
  return _mm_srl_epi32(_mm_add_epi32(sum, n.round), n.shift);
}

// The even and odd values of doubling: the two weight sets of one row and
// the blends of one set of tap pairs with each.
struct DoublingWeights {
  SplitWeights even, odd;
  NarrowWeights narrow;

  DoublingWeights(const Weights& e, const Weights& o, bool rounded)
      : even(splitWeights(e, rounded)),
        odd(splitWeights(o, rounded)),
        narrow(narrowWeights(e, o, rounded)) {}
  __m128i evenBlend(__m128i top, __m128i bottom) const {
    return narrow.usable ? blend4Narrow(top, bottom, narrow.topEven, narrow.bottomEven, narrow)
                         : blend4(top, bottom, even);
  }
  __m128i oddBlend(__m128i top, __m128i bottom) const {
    return narrow.usable ? blend4Narrow(top, bottom, narrow.topOdd, narrow.bottomOdd, narrow)
                         : blend4(top, bottom, odd);
  }
};

}  // namespace qel::scale
