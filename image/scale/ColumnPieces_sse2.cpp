// The SSE2 twin of columnPiecesPortable.  The column sums (below 2^20) are
// split into 15-bit halves held as 16-bit values, so that one unaligned
// load of eight units from a value's first unit and one multiply-add with
// its eight piece weights (16-bit, at most 4096; zero past the walk's last
// piece) form four partial sums of each half exactly; high x 2^15 + low,
// added in wrapping 32-bit lanes, is the true sum because that lies below
// 2^32.  Four values at a time, their partial sums added across lanes.
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "image/scale/ColumnPieces.h"

namespace qel::scale {

namespace {

// The column sums' low and high 15 bits as 16-bit values, and eight zero
// units after the last, which the loads of the last values reach.
void splitSums(const uint32_t* sums, int32_t units, int16_t* low, int16_t* high) {
  int32_t u = 0;
  const __m128i mask15 = _mm_set1_epi32(0x7fff);
  for (; u + 8 <= units; u += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + u));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + u + 4));
    _mm_store_si128(reinterpret_cast<__m128i*>(low + u),
                    _mm_packs_epi32(_mm_and_si128(a, mask15), _mm_and_si128(b, mask15)));
    _mm_store_si128(reinterpret_cast<__m128i*>(high + u),
                    _mm_packs_epi32(_mm_srli_epi32(a, 15), _mm_srli_epi32(b, 15)));
  }
  for (; u < units; ++u) {
    low[u] = static_cast<int16_t>(sums[u] & 0x7fff);
    high[u] = static_cast<int16_t>(sums[u] >> 15);
  }
  for (int32_t k = 0; k < 8; ++k) low[units + k] = high[units + k] = 0;
}

// Adds each value's four partial sums into out[d] (with Store, stores
// them there): four values at a time through a transpose, the rest one by
// one.
template <bool Store = false, typename Value>
inline __attribute__((always_inline)) void addValueSums(uint32_t* out, int32_t count, Value value) {
  int32_t d = 0;
  for (; d + 4 <= count; d += 4) {
    const __m128i v0 = value(d), v1 = value(d + 1), v2 = value(d + 2), v3 = value(d + 3);
    const __m128i t0 = _mm_add_epi32(_mm_unpacklo_epi32(v0, v1), _mm_unpackhi_epi32(v0, v1));
    const __m128i t1 = _mm_add_epi32(_mm_unpacklo_epi32(v2, v3), _mm_unpackhi_epi32(v2, v3));
    const __m128i total = _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1));
    __m128i* o = reinterpret_cast<__m128i*>(out + d);
    _mm_storeu_si128(o, Store ? total : _mm_add_epi32(_mm_loadu_si128(o), total));
  }
  for (; d < count; ++d) {
    const __m128i v = value(d);
    const __m128i t = _mm_add_epi32(v, _mm_unpackhi_epi64(v, v));
    const auto sum =
        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(t, _mm_srli_si128(t, 4))));
    out[d] = Store ? sum : out[d] + sum;
  }
}

}  // namespace

void columnPiecesSse2(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units, int32_t c0,
                      int32_t rx) {
  alignas(16) int16_t low[kColumnPiecesUnits + 8];
  alignas(16) int16_t high[kColumnPiecesUnits + 8];
  splitSums(sums, units, low, high);

  const PieceStart place(c0, rx);
  // Lane j >= 1 of a value's weights: rem - (j - 1) rx, kept in [0, rx].
  const __m128i steps = _mm_setr_epi16(0, 0, static_cast<int16_t>(rx), static_cast<int16_t>(2 * rx),
                                       static_cast<int16_t>(3 * rx), static_cast<int16_t>(4 * rx),
                                       static_cast<int16_t>(5 * rx), static_cast<int16_t>(6 * rx));
  const __m128i ratio = _mm_set1_epi16(static_cast<int16_t>(rx));
  const __m128i zero = _mm_setzero_si128();
  auto value = [&](int32_t d) {
    int32_t i, c;
    place.at(d, &i, &c);
    __m128i w = _mm_sub_epi16(_mm_set1_epi16(static_cast<int16_t>(4096 - c)), steps);
    w = _mm_min_epi16(_mm_max_epi16(w, zero), ratio);
    w = _mm_insert_epi16(w, c, 0);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high + i));
    return _mm_add_epi32(_mm_madd_epi16(lo, w), _mm_slli_epi32(_mm_madd_epi16(hi, w), 15));
  };
  addValueSums(out, count, value);
}

void buildColumnPlanSse2(ColumnPlan* plan, int32_t values, int32_t c0, int32_t rx) {
  plan->count = 0;
  plan->rx = rx;
  if (rx < 1 || 1 + (4095 + rx - 1) / rx > kColumnPiecesMax) return;
  const int32_t count = std::clamp(values, 0, kColumnPlanValues);
  // Value d starts at the first unit whose end c0 + i rx lies past 4096 d;
  // from one value to the next the start moves on by 4096, so the unit by
  // at most 4096 / rx + 1 steps.
  const __m128i steps = _mm_setr_epi16(0, 0, static_cast<int16_t>(rx), static_cast<int16_t>(2 * rx),
                                       static_cast<int16_t>(3 * rx), static_cast<int16_t>(4 * rx),
                                       static_cast<int16_t>(5 * rx), static_cast<int16_t>(6 * rx));
  const __m128i ratio = _mm_set1_epi16(static_cast<int16_t>(rx));
  const __m128i zero = _mm_setzero_si128();
  int32_t i = 0, end = c0;  // the current unit and where it ends, from value d's start
  for (int32_t d = 0;; ++d) {
    while (end <= 0) {
      end += rx;
      ++i;
    }
    plan->first[d] = i;
    if (d == count) break;
    // Lane j >= 1: rem - (j - 1) rx kept in [0, rx]; lane 0 the coverage.
    __m128i w = _mm_sub_epi16(_mm_set1_epi16(static_cast<int16_t>(4096 - end)), steps);
    w = _mm_min_epi16(_mm_max_epi16(w, zero), ratio);
    w = _mm_insert_epi16(w, end, 0);
    _mm_store_si128(reinterpret_cast<__m128i*>(plan->weights[d]), w);
    end -= 4096;
  }
  plan->count = count;
}

// The planned form: each value's first unit and weights read from the
// plan, the rest as above.
void columnPiecesPlannedSse2(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                             const ColumnPlan& plan, int32_t from) {
  alignas(16) int16_t low[kColumnPiecesUnits + 8];
  alignas(16) int16_t high[kColumnPiecesUnits + 8];
  splitSums(sums, units, low, high);
  columnPiecesPlannedHalvesSse2(out, count, low, high, plan, from);
}

namespace {

template <bool Store>
void plannedHalvesSse2(uint32_t* out, int32_t count, const int16_t* low, const int16_t* high,
                       const ColumnPlan& plan, int32_t from) {
  const int32_t* first = plan.first + from;
  const int16_t(*weights)[8] = plan.weights + from;
  const int32_t base = first[0];
  auto value = [&](int32_t d) {
    const int32_t i = first[d] - base;
    const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(weights[d]));
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high + i));
    return _mm_add_epi32(_mm_madd_epi16(lo, w), _mm_slli_epi32(_mm_madd_epi16(hi, w), 15));
  };
  addValueSums<Store>(out, count, value);
}

}  // namespace

void columnPiecesPlannedHalvesSse2(uint32_t* out, int32_t count, const int16_t* low,
                                   const int16_t* high, const ColumnPlan& plan, int32_t from) {
  plannedHalvesSse2<false>(out, count, low, high, plan, from);
}

void columnPiecesPlannedHalvesStoreSse2(uint32_t* out, int32_t count, const int16_t* low,
                                        const int16_t* high, const ColumnPlan& plan, int32_t from) {
  plannedHalvesSse2<true>(out, count, low, high, plan, from);
}

// Chunks of values whose units fit a small array: with at most 8 pieces a
// value (rx >= 585) each value advances at most 7 units.  A chunk starts
// at its first value's first unit with that value's coverage, as a block
// of the walk does.  chunkAt(d0, m) gives the chunk's first unit and the
// units its values reach; walk(values, m, channel, held, d0) adds the
// chunk's values of one channel; fallback(out, m, sums, held, d0) takes a
// chunk the arrays cannot hold.
namespace {

template <class ChunkAt, class Walk, class Fallback>
void pairsByChunks(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                   int32_t pieces, ChunkAt&& chunkAt, Walk&& walk, Fallback&& fallback) {
  constexpr int32_t kChunk = 64;
  constexpr int32_t kChunkUnits = kChunk * 7 + 2 * kColumnPiecesMax + 8;
  uint32_t channel[2][kChunkUnits];
  uint32_t values[2][kChunk];
  for (int32_t d0 = 0; d0 < count; d0 += kChunk) {
    const int32_t m = std::min(kChunk, count - d0);
    int32_t first, reach;
    chunkAt(d0, m, &first, &reach);
    const int32_t held = std::min(units - first, reach + pieces);
    if (held > kChunkUnits || pieces > kColumnPiecesMax) {
      fallback(out + 2 * ptrdiff_t{d0}, m, sums + 2 * ptrdiff_t{first}, held, d0);
      continue;
    }
    // [U V U V] to [U U V V], then the U and V halves of two such.
    const uint32_t* from = sums + 2 * ptrdiff_t{first};
    int32_t j = 0;
    for (; j + 4 <= held; j += 4) {
      const __m128i a = _mm_shuffle_epi32(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * j)), _MM_SHUFFLE(3, 1, 2, 0));
      const __m128i b =
          _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * j + 4)),
                            _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(channel[0] + j), _mm_unpacklo_epi64(a, b));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(channel[1] + j), _mm_unpackhi_epi64(a, b));
    }
    for (; j < held; ++j) {
      channel[0][j] = from[2 * j];
      channel[1][j] = from[2 * j + 1];
    }
    for (int32_t ch = 0; ch < 2; ++ch) {
      for (int32_t j = 0; j < m; ++j) values[ch][j] = 0;
      walk(values[ch], m, channel[ch], held, d0);
    }
    uint32_t* o = out + 2 * ptrdiff_t{d0};
    int32_t k = 0;
    for (; k + 4 <= m; k += 4) {
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values[0] + k));
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values[1] + k));
      __m128i* q = reinterpret_cast<__m128i*>(o + 2 * k);
      _mm_storeu_si128(q, _mm_add_epi32(_mm_loadu_si128(q), _mm_unpacklo_epi32(u, v)));
      _mm_storeu_si128(q + 1, _mm_add_epi32(_mm_loadu_si128(q + 1), _mm_unpackhi_epi32(u, v)));
    }
    for (; k < m; ++k) {
      o[2 * k] += values[0][k];
      o[2 * k + 1] += values[1][k];
    }
  }
}

}  // namespace

void columnPiecesPairs(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                       int32_t c0, int32_t rx) {
  const PieceStart place(c0, rx);
  const int32_t pieces = 1 + (4095 + rx - 1) / rx;
  const ColumnPiecesFn kernel = columnPiecesKernel();
  int32_t coverage = c0;  // of the chunk being walked
  pairsByChunks(
      out, count, sums, units, pieces,
      [&](int32_t d0, int32_t m, int32_t* first, int32_t* reach) {
        int32_t end, endCoverage;
        place.at(d0, first, &coverage);
        place.at(d0 + m, &end, &endCoverage);
        *reach = end - *first;
      },
      [&](uint32_t* values, int32_t m, const uint32_t* channel, int32_t held, int32_t) {
        kernel(values, m, channel, held, coverage, rx);
      },
      [&](uint32_t* o, int32_t m, const uint32_t* from, int32_t held, int32_t) {
        columnPiecesPairsPortable(o, m, from, held, coverage, rx);
      });
}

void columnPiecesPairsPlanned(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                              const ColumnPlan& plan, int32_t from) {
  const int32_t pieces = 1 + (4095 + plan.rx - 1) / plan.rx;
  const int32_t* first = plan.first + from;
  const ColumnPiecesPlannedFn kernel = columnPiecesPlannedKernel();
  pairsByChunks(
      out, count, sums, units, pieces,
      [&](int32_t d0, int32_t m, int32_t* chunkFirst, int32_t* reach) {
        *chunkFirst = first[d0] - first[0];
        *reach = first[d0 + m] - first[d0];
      },
      [&](uint32_t* values, int32_t m, const uint32_t* channel, int32_t held, int32_t d0) {
        kernel(values, m, channel, held, plan, from + d0);
      },
      [&](uint32_t* o, int32_t m, const uint32_t* at, int32_t held, int32_t d0) {
        int32_t c = plan.weights[from + d0][0];
        columnPiecesPairsPortable(o, m, at, held, c, plan.rx);
      });
}

}  // namespace qel::scale
