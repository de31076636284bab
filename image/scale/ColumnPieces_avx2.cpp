// The AVX2 twin of columnPiecesPortable, compiled for AVX2 function by
// function and called only where the CPU has it.  As the SSE2 form, with
// two values in the two 128-bit lanes of each multiply-add: each lane loads
// eight units from its own value's first unit and takes that value's piece
// weights, and eight values' lane sums are added across lanes at the end.
#include <immintrin.h>

#include <cstdint>

#include "image/scale/ColumnPieces.h"

namespace qel::scale {
namespace {

// The SSE2 form's split, sixteen sums (below 2^20) at a time: their low
// and high 15 bits.
__attribute__((target("avx2"))) inline void splitSixteen(const uint32_t* sums, int16_t* low,
                                                         int16_t* high) {
  const __m256i mask15 = _mm256_set1_epi32(0x7fff);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + 8));
  // packs works within lanes: put the quarters back in order.
  _mm256_store_si256(
      reinterpret_cast<__m256i*>(low),
      _mm256_permute4x64_epi64(
          _mm256_packs_epi32(_mm256_and_si256(a, mask15), _mm256_and_si256(b, mask15)), 0xd8));
  _mm256_store_si256(
      reinterpret_cast<__m256i*>(high),
      _mm256_permute4x64_epi64(
          _mm256_packs_epi32(_mm256_srli_epi32(a, 15), _mm256_srli_epi32(b, 15)), 0xd8));
}

// Every sum split so, and eight zero units after the last, which the loads
// of the last values reach.
__attribute__((target("avx2"))) inline void splitSums(const uint32_t* sums, int32_t units,
                                                      int16_t* low, int16_t* high) {
  int32_t u = 0;
  for (; u + 16 <= units; u += 16) splitSixteen(sums + u, low + u, high + u);
  for (; u < units; ++u) {
    low[u] = static_cast<int16_t>(sums[u] & 0x7fff);
    high[u] = static_cast<int16_t>(sums[u] >> 15);
  }
  for (int32_t k = 0; k < 8; ++k) low[units + k] = high[units + k] = 0;
}

// Partial sums of the eight units from i0 (low lane) and from i1 (high
// lane) under the weights w, both halves recombined.
__attribute__((target("avx2"))) inline __m256i pairSums(const int16_t* low, const int16_t* high,
                                                        int32_t i0, int32_t i1, __m256i w) {
  const __m256i lo = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low + i0))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + i1)), 1);
  const __m256i hi = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high + i0))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high + i1)), 1);
  return _mm256_add_epi32(_mm256_madd_epi16(lo, w),
                          _mm256_slli_epi32(_mm256_madd_epi16(hi, w), 15));
}

// Partial sums of two neighbouring values, d in the low lane and d + 1 in
// the high one: their piece weights (lane j >= 1: rem - (j - 1) rx kept in
// [0, rx]; lane 0 the first coverage) times eight units from each value's
// first unit.
struct TwoValues {
  PieceStart place;
  const int16_t* low;
  const int16_t* high;
  __m256i steps, ratio, full;

  __attribute__((target("avx2")))
  TwoValues(int32_t c0, int32_t rx, const int16_t* lo, const int16_t* hi)
      : place(c0, rx), low(lo), high(hi) {
    const __m128i s = _mm_setr_epi16(0, 0, static_cast<int16_t>(rx), static_cast<int16_t>(2 * rx),
                                     static_cast<int16_t>(3 * rx), static_cast<int16_t>(4 * rx),
                                     static_cast<int16_t>(5 * rx), static_cast<int16_t>(6 * rx));
    steps = _mm256_inserti128_si256(_mm256_castsi128_si256(s), s, 1);
    ratio = _mm256_set1_epi16(static_cast<int16_t>(rx));
    full = _mm256_set1_epi16(4096);
  }

  __attribute__((target("avx2"))) __m256i at(int32_t d) const {
    int32_t i0, ca, i1, cb;
    place.at(d, &i0, &ca);
    place.at(d + 1, &i1, &cb);
    const __m256i c =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16(static_cast<int16_t>(ca))),
                                _mm_set1_epi16(static_cast<int16_t>(cb)), 1);
    __m256i w = _mm256_sub_epi16(_mm256_sub_epi16(full, c), steps);
    w = _mm256_min_epi16(_mm256_max_epi16(w, _mm256_setzero_si256()), ratio);
    w = _mm256_blend_epi16(w, c, 0x01);
    return pairSums(low, high, i0, i1, w);
  }
};

}  // namespace

__attribute__((target("avx2"))) void columnPiecesAvx2(uint32_t* out, int32_t count,
                                                      const uint32_t* sums, int32_t units,
                                                      int32_t c0, int32_t rx) {
  alignas(32) int16_t low[kColumnPiecesUnits + 16];
  alignas(32) int16_t high[kColumnPiecesUnits + 16];
  splitSums(sums, units, low, high);

  const TwoValues values(c0, rx, low, high);
  int32_t d = 0;
  for (; d + 8 <= count; d += 8) {
    const __m256i p01 = values.at(d), p23 = values.at(d + 2);
    const __m256i p45 = values.at(d + 4), p67 = values.at(d + 6);
    // Lane sums: low lane values 0, 2, 4, 6 and high lane 1, 3, 5, 7.
    const __m256i s = _mm256_hadd_epi32(_mm256_hadd_epi32(p01, p23), _mm256_hadd_epi32(p45, p67));
    const __m128i even = _mm256_castsi256_si128(s), odd = _mm256_extracti128_si256(s, 1);
    __m128i* o = reinterpret_cast<__m128i*>(out + d);
    _mm_storeu_si128(o, _mm_add_epi32(_mm_loadu_si128(o), _mm_unpacklo_epi32(even, odd)));
    _mm_storeu_si128(o + 1, _mm_add_epi32(_mm_loadu_si128(o + 1), _mm_unpackhi_epi32(even, odd)));
  }
  // The last few values as the portable loop takes them.
  const int32_t pieces = 1 + (4095 + rx - 1) / rx;
  for (; d < count; ++d) {
    int32_t i, c;
    values.place.at(d, &i, &c);
    uint32_t acc = out[d] + sums[i] * static_cast<uint32_t>(c);
    const int32_t rem = 4096 - c;
    for (int32_t j = 1; j < pieces; ++j) {
      const int32_t w = rem - (j - 1) * rx;
      acc += sums[i + j] * static_cast<uint32_t>(w < 0 ? 0 : (w > rx ? rx : w));
    }
    out[d] = acc;
  }
}

namespace {

// Partial sums of planned values d (low lane) and d + 1 (high lane).
__attribute__((target("avx2"))) inline __m256i plannedTwo(int32_t d, const int32_t* first,
                                                          const int16_t (*weights)[8], int32_t base,
                                                          const int16_t* low, const int16_t* high) {
  const int32_t i0 = first[d] - base, i1 = first[d + 1] - base;
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights[d]));
  return pairSums(low, high, i0, i1, w);
}

}  // namespace

// The planned form: two values a multiply-add as above, their first units
// and weights (side by side in the plan, one load for both) read from the
// plan.
__attribute__((target("avx2"))) void columnPiecesPlannedAvx2(uint32_t* out, int32_t count,
                                                             const uint32_t* sums, int32_t units,
                                                             const ColumnPlan& plan, int32_t from) {
  alignas(32) int16_t low[kColumnPiecesUnits + 16];
  alignas(32) int16_t high[kColumnPiecesUnits + 16];
  splitSums(sums, units, low, high);
  columnPiecesPlannedHalvesAvx2(out, count, low, high, plan, from);
}

namespace {

template <bool Store>
__attribute__((target("avx2"))) inline void plannedHalvesAvx2(uint32_t* out, int32_t count,
                                                              const int16_t* low,
                                                              const int16_t* high,
                                                              const ColumnPlan& plan,
                                                              int32_t from) {
  const int32_t* first = plan.first + from;
  const int16_t(*weights)[8] = plan.weights + from;
  const int32_t base = first[0];
  int32_t d = 0;
  for (; d + 8 <= count; d += 8) {
    const __m256i p01 = plannedTwo(d, first, weights, base, low, high);
    const __m256i p23 = plannedTwo(d + 2, first, weights, base, low, high);
    const __m256i p45 = plannedTwo(d + 4, first, weights, base, low, high);
    const __m256i p67 = plannedTwo(d + 6, first, weights, base, low, high);
    const __m256i s = _mm256_hadd_epi32(_mm256_hadd_epi32(p01, p23), _mm256_hadd_epi32(p45, p67));
    const __m128i even = _mm256_castsi256_si128(s), odd = _mm256_extracti128_si256(s, 1);
    __m128i* o = reinterpret_cast<__m128i*>(out + d);
    const __m128i v0 = _mm_unpacklo_epi32(even, odd), v1 = _mm_unpackhi_epi32(even, odd);
    _mm_storeu_si128(o, Store ? v0 : _mm_add_epi32(_mm_loadu_si128(o), v0));
    _mm_storeu_si128(o + 1, Store ? v1 : _mm_add_epi32(_mm_loadu_si128(o + 1), v1));
  }
  for (; d < count; ++d) {
    const int32_t i = first[d] - base;
    const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(weights[d]));
    const __m128i v = _mm_add_epi32(
        _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low + i)), w),
        _mm_slli_epi32(
            _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high + i)), w), 15));
    const __m128i t = _mm_add_epi32(v, _mm_unpackhi_epi64(v, v));
    const auto sum =
        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(t, _mm_srli_si128(t, 4))));
    out[d] = Store ? sum : out[d] + sum;
  }
}

}  // namespace

__attribute__((target("avx2"))) void columnPiecesPlannedHalvesAvx2(uint32_t* out, int32_t count,
                                                                   const int16_t* low,
                                                                   const int16_t* high,
                                                                   const ColumnPlan& plan,
                                                                   int32_t from) {
  plannedHalvesAvx2<false>(out, count, low, high, plan, from);
}

__attribute__((target("avx2"))) void columnPiecesPlannedHalvesStoreAvx2(
    uint32_t* out, int32_t count, const int16_t* low, const int16_t* high, const ColumnPlan& plan,
    int32_t from) {
  plannedHalvesAvx2<true>(out, count, low, high, plan, from);
}

}  // namespace qel::scale
