// The reducers' area walk in two passes.  The column pieces of a walk (which
// source unit, with which coverage) are the same for every source row of a
// destination row, so the weighted sum over rows and pieces can be taken
// rows first: each source byte of the destination row's source rows is
// multiplied by its row weight and summed into one column sum (a vector
// kernel), then the column walk runs once over these sums with the column
// coverages as weights.  Both orders add the same products of the same
// integers, none of which wraps, so the sums are the row-by-row walk's to
// the bit.
//
// The column sums are built block by block on the stack, as many source
// units as the next block of destination values can reach, so no heap
// memory is needed.  Walks that a block cannot hold (more source rows than
// kSeparableRows, or ratios so small that one destination value spans more
// than a block) keep the row-by-row form, as do readers whose units are not
// plain bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "image/scale/AreaWalk.h"
#include "image/scale/ColumnPieces.h"
#include "image/scale/WeightedRows.h"
#include "image/scale/Yuv422InterleavedLayout.h"
#include "runtime/KernelChoice.h"

namespace qel::scale {

inline constexpr int32_t kSeparableRows = 64;
inline constexpr int32_t kSeparableSpan = 2048;  // column sums per block

// How the units of a reader lie in its source row, for the column sums of
// units [from, from + units): kChannels 0 where the two-pass form does not
// apply.  Plain readers: kChannels bytes per unit side by side, summed
// straight into place.  Interleaved 4:2:2 readers: the four-byte pixel pairs
// under the units are summed whole into scratch, then the luma (one per
// column) or the U and V (one pair per pixel pair) are picked out; such
// blocks hold half as many units, so the scratch stays as small as the sums.
template <class Reader>
struct SeparableUnits {
  static constexpr int kChannels = 0;
};
template <class Value>
struct SeparableUnits<LinearRow<Value>> {
  static constexpr int kChannels = Value::kBytes == Value::kChannels ? Value::kChannels : 0;
  static constexpr int kBlockShare = 1;
  static void sum(uint32_t* sums, uint32_t* /*scratch*/, const LinearRow<Value>& /*reader*/,
                  const uint8_t* const* rows, const uint16_t* weights, int32_t rowCount,
                  int32_t from, int32_t units, WeightedRowsFn kernel, const uint8_t** shifted) {
    for (int32_t r = 0; r < rowCount; ++r) shifted[r] = rows[r] + ptrdiff_t{from} * kChannels;
    kernel(sums, units * kChannels, shifted, weights, rowCount);
  }
};
template <>
struct SeparableUnits<Yuv422LumaRow> {
  static constexpr int kChannels = 1;
  static constexpr int kBlockShare = 2;
  static void sum(uint32_t* sums, uint32_t* scratch, const Yuv422LumaRow& reader,
                  const uint8_t* const* rows, const uint16_t* weights, int32_t rowCount,
                  int32_t from, int32_t units, WeightedRowsFn kernel, const uint8_t** shifted) {
    const int32_t firstPair = from >> 1;
    const int32_t pairs = ((from + units - 1) >> 1) - firstPair + 1;
    for (int32_t r = 0; r < rowCount; ++r) shifted[r] = rows[r] + 4 * ptrdiff_t{firstPair};
    kernel(scratch, 4 * pairs, shifted, weights, rowCount);
    for (int32_t j = 0; j < units; ++j) {
      const int32_t column = from + j;
      sums[j] = scratch[4 * ((column >> 1) - firstPair) +
                        ((column & 1) != 0 ? reader.at.y1 : reader.at.y0)];
    }
  }
};
template <>
struct SeparableUnits<Yuv422ChromaRow> {
  static constexpr int kChannels = 2;
  static constexpr int kBlockShare = 2;
  static void sum(uint32_t* sums, uint32_t* scratch, const Yuv422ChromaRow& reader,
                  const uint8_t* const* rows, const uint16_t* weights, int32_t rowCount,
                  int32_t from, int32_t units, WeightedRowsFn kernel, const uint8_t** shifted) {
    for (int32_t r = 0; r < rowCount; ++r) shifted[r] = rows[r] + 4 * ptrdiff_t{from};
    kernel(scratch, 4 * units, shifted, weights, rowCount);
    for (int32_t j = 0; j < units; ++j) {
      sums[2 * j] = scratch[4 * j + reader.at.u];
      sums[2 * j + 1] = scratch[4 * j + reader.at.v];
    }
  }
};

// Column sums as a source row: unit s is read at sums[(s - base) x C].
template <int C>
struct ColumnSumRow {
  static constexpr int kChannels = C;
  const uint32_t* sums;
  int32_t base;
  void add(uint32_t* acc, int32_t s, uint32_t w) const {
    const uint32_t* p = sums + ptrdiff_t{s - base} * C;
    for (int k = 0; k < C; ++k) acc[k] += p[k] * w;
  }
};

// The source rows under one destination row with their weights; a row met
// twice in a row (4:2:0 chroma, rows held at the last one) once with the sum
// of its weights, which is at most 4096.
struct SourceRowSet {
  const uint8_t* rows[kSeparableRows];
  uint16_t weights[kSeparableRows];
  int32_t count = 0;
};

template <class RowAt>
bool collectSourceRows(SourceRowSet* set, int32_t y, int32_t oy, int32_t ry, int32_t lastRow,
                       RowAt&& rowAt) {
  bool fits = true;
  set->count = 0;
  forSourceRows(y, oy, ry, lastRow, [&](int32_t row, uint32_t wy) {
    const uint8_t* p = rowAt(row).row;
    if (set->count > 0 && set->rows[set->count - 1] == p) {
      set->weights[set->count - 1] = static_cast<uint16_t>(set->weights[set->count - 1] + wy);
    } else if (set->count < kSeparableRows) {
      set->rows[set->count] = p;
      set->weights[set->count] = static_cast<uint16_t>(wy);
      ++set->count;
    } else {
      fits = false;
    }
  });
  return fits;
}

// Destination values per block of C-channel units: the walk of n values
// from any unit s reads units up to s + floor((4096 n - c) / rx) + 1 (the
// last piece may be a zero-weight read of the next unit), so n values need
// at most 4096 n / rx + 2 units.  0 when not even one value fits.
constexpr int32_t separableBlock(int32_t channels, int32_t share, int32_t rx) {
  const int64_t units = kSeparableSpan / channels / share;
  return static_cast<int32_t>(std::min<int64_t>((units - 3) * rx / kQ12One, INT32_MAX));
}

// Source units one destination value of a walk with ratio rx reads: its
// first piece, at most ceil(4095 / rx) further ones (the last of which may
// weigh 0).
constexpr int32_t piecesPerValue(int32_t rx) {
  return 1 + (kQ12One - 1 + rx - 1) / rx;
}
inline constexpr int32_t kMaxPieces = 16;

// The column walk over column sums with a fixed number of pieces per value,
// each value placed on its own so that no value waits for the one before.
// `sums` holds the sums of virtual units s, s + 1, ... where a unit past
// the last valid one reads the last one's sums (the walk's stops), and at
// least K units past any the walk reaches.  Relative to the block's first
// value, virtual unit i ends at E_i = c + i rx (c the walk's coverage
// left); value d (covering [4096 d, 4096 (d + 1))) starts at the first unit
// with E_i > 4096 d, whose coverage left is E_i - 4096 d, as the walk
// finds them.  Piece 0 weighs that coverage c_d; piece j >= 1 weighs
// min(rx, max(rem_j, 0)) with rem_j = 4096 - c_d - (j - 1) rx: the walk's
// full pieces, its tail and zero weights after it.  The walk's state after
// the block is the state of value n.
template <int C, int K>
inline void walkFixedPieces(uint32_t* out, int32_t n, const uint32_t* sums, int32_t& s, int32_t& c,
                            int32_t rx, int32_t k = K) {
  const int32_t pieces = K > 0 ? K : k;
  const int32_t c0 = c;
  // floor(v / rx) = (v x m) >> 37 for 0 <= v < 2^24: m x rx - 2^37 < rx <= 2^13.
  const uint64_t m =
      ((uint64_t{1} << 37) + static_cast<uint64_t>(rx) - 1) / static_cast<uint64_t>(rx);
  auto place = [&](int32_t d, int32_t* first, int32_t* coverage) {
    const int32_t start = d * kQ12One;
    const int32_t i =
        start < c0 ? 0 : static_cast<int32_t>((static_cast<uint64_t>(start - c0) * m) >> 37) + 1;
    *first = i;
    *coverage = c0 + i * rx - start;
  };
  for (int32_t d = 0; d < n; ++d, out += C) {
    int32_t i, cd;
    place(d, &i, &cd);
    const uint32_t* p = sums + ptrdiff_t{i} * C;
    uint32_t acc[C];
    for (int ch = 0; ch < C; ++ch) acc[ch] = out[ch] + p[ch] * static_cast<uint32_t>(cd);
    const int32_t rem = kQ12One - cd;
    for (int32_t j = 1; j < pieces; ++j) {
      const uint32_t w = static_cast<uint32_t>(std::min(rx, std::max(rem - (j - 1) * rx, 0)));
      for (int ch = 0; ch < C; ++ch) acc[ch] += p[j * C + ch] * w;
    }
    for (int ch = 0; ch < C; ++ch) out[ch] = acc[ch];
  }
  int32_t i, cn;
  place(n, &i, &cn);
  s += i;
  c = cn;
}

template <int C>
inline void walkPieces(int32_t pieces, uint32_t* out, int32_t n, const uint32_t* sums, int32_t& s,
                       int32_t& c, int32_t rx) {
  switch (pieces) {
    case 2:
      return walkFixedPieces<C, 2>(out, n, sums, s, c, rx);
    case 3:
      return walkFixedPieces<C, 3>(out, n, sums, s, c, rx);
    case 4:
      return walkFixedPieces<C, 4>(out, n, sums, s, c, rx);
    case 5:
      return walkFixedPieces<C, 5>(out, n, sums, s, c, rx);
    case 6:
      return walkFixedPieces<C, 6>(out, n, sums, s, c, rx);
    case 7:
      return walkFixedPieces<C, 7>(out, n, sums, s, c, rx);
    case 8:
      return walkFixedPieces<C, 8>(out, n, sums, s, c, rx);
    default:
      return walkFixedPieces<C, 0>(out, n, sums, s, c, rx, pieces);
  }
}

// One block of one-byte units through a plan: the weighted row sums handed
// straight to the column pass as the halves its multiply-adds take, with
// the virtual units from `valid` on repeating the last valid one and eight
// zero units after the `held` ones.  The same sums as the 32-bit road.
inline void addPlannedHalves(uint32_t* out, int32_t n, const SourceRowSet& set, int32_t realStart,
                             int32_t real, int32_t valid, int32_t held, const ColumnPlan& plan,
                             int32_t from, const uint8_t** rows, bool store = false) {
  alignas(32) int16_t low[kColumnPiecesUnits + 16];
  alignas(32) int16_t high[kColumnPiecesUnits + 16];
  for (int32_t r = 0; r < set.count; ++r) rows[r] = set.rows[r] + realStart;
  weightedRowsHalvesKernel()(low, high, real, rows, set.weights, set.count);
  for (int32_t u = valid; u < held; ++u) {
    low[u] = low[valid - 1];
    high[u] = high[valid - 1];
  }
  for (int32_t k = 0; k < 8; ++k) low[held + k] = high[held + k] = 0;
  (store ? columnPiecesPlannedHalvesStoreKernel() : columnPiecesPlannedHalvesKernel())(
      out, n, low, high, plan, from);
}

// The same for one block of two-byte units (interleaved chroma pairs): the
// weighted row sums of each channel handed on apart as halves, each channel
// through the planned column pass into a few values at a time, which are
// added into the pairs of `out`.  The same sums as the 32-bit road.
inline constexpr int32_t kPairHalvesUnits = kSeparableSpan / 2 + 2 * kColumnPiecesMax + 16;
inline void addPlannedPairHalves(uint32_t* out, int32_t n, const SourceRowSet& set,
                                 int32_t realStart, int32_t real, int32_t valid, int32_t held,
                                 const ColumnPlan& plan, int32_t from, const uint8_t** rows,
                                 bool store = false) {
  // First bytes' low and high halves, then the second bytes'.
  alignas(32) int16_t halves[4][kPairHalvesUnits];
  for (int32_t r = 0; r < set.count; ++r) rows[r] = set.rows[r] + 2 * ptrdiff_t{realStart};
  weightedRowsPairHalvesKernel()(halves[0], halves[1], halves[2], halves[3], real, rows,
                                 set.weights, set.count);
  for (int16_t* h : halves) {
    for (int32_t u = valid; u < held; ++u) h[u] = h[valid - 1];
    for (int32_t k = 0; k < 8; ++k) h[held + k] = 0;
  }
  const ColumnPiecesPlannedHalvesFn kernel = columnPiecesPlannedHalvesKernel();
  constexpr int32_t kChunk = 128;
  // Cleared once; the join clears what it has taken (short clears of their
  // own cost more than they do).
  uint32_t first[kChunk] = {}, second[kChunk] = {};
  const int32_t base = plan.first[from];
  for (int32_t d0 = 0; d0 < n; d0 += kChunk) {
    const int32_t m = std::min(kChunk, n - d0);
    const int32_t at = plan.first[from + d0] - base;
    kernel(first, m, halves[0] + at, halves[1] + at, plan, from + d0);
    kernel(second, m, halves[2] + at, halves[3] + at, plan, from + d0);
    uint32_t* o = out + 2 * ptrdiff_t{d0};
    if (store) {
      for (int32_t k = 0; k < m; ++k) {
        o[2 * k] = first[k];
        o[2 * k + 1] = second[k];
        first[k] = second[k] = 0;
      }
    } else {
      for (int32_t k = 0; k < m; ++k) {
        o[2 * k] += first[k];
        o[2 * k + 1] += second[k];
        first[k] = second[k] = 0;
      }
    }
  }
}

// Adds destination row y of the walk into `count` values (the first `free`
// without stops), reading rowAt(row) for the source rows; false, having
// added nothing, where the two-pass form does not apply.  `plan`, when
// given, holds the pieces of this walk (first coverage c0, ratio rx) for
// the values it covers.  With `overwrite` the values are stored instead of
// added (acc need not be cleared: the planned roads store their sums, the
// others clear their block first).
template <class RowAt>
bool addSeparableRows(uint32_t* acc, int32_t count, int32_t free, RowAt&& rowAt, int32_t y,
                      int32_t oy, int32_t ry, int32_t lastRow, int32_t first, int32_t c0,
                      int32_t rx, int32_t last, const ColumnPlan* plan = nullptr,
                      bool overwrite = false) {
  using Reader = std::decay_t<decltype(rowAt(0))>;
  using Units = SeparableUnits<Reader>;
  constexpr int C = Units::kChannels;
  if constexpr (C == 0) {
    return false;
  } else {
    constexpr int32_t kShare = Units::kBlockShare;
    const int32_t perBlock = separableBlock(C, kShare, rx);
    if (perBlock < 1 || referenceKernelsForced()) return false;
    SourceRowSet set;
    if (!collectSourceRows(&set, y, oy, ry, lastRow, rowAt)) return false;
    const Reader reader0 = rowAt(0);
    constexpr int32_t kUnits = kSeparableSpan / C / kShare;
    alignas(32) uint32_t sums[kSeparableSpan + (kMaxPieces + 1) * C];
    // Interleaved blocks: the pixel pairs under kUnits + kMaxPieces units
    // and one more (a luma run may start on an odd column).
    alignas(32) uint32_t scratch[kShare == 1 ? 1 : 4 * (kSeparableSpan / 4 + kMaxPieces + 2)];
    const uint8_t* rows[kSeparableRows];
    const WeightedRowsFn kernel = weightedRowsKernel();
    const int32_t pieces = piecesPerValue(rx);
    int32_t s = first, c = c0;
    for (int32_t d = 0; d < count; d += perBlock) {
      const int32_t n = std::min(perBlock, count - d);
      uint32_t* out = acc + ptrdiff_t{d} * C;
      // Roads that add into their values start from cleared ones.
      auto clearBlock = [&] {
        if (overwrite) {
          for (int32_t i = 0; i < n * C; ++i) out[i] = 0;
        }
      };
      if (pieces <= kMaxPieces) {
        // Virtual units from s on, those past `last` read as `last`: as
        // many as the block's values reach (value d reads `pieces` units
        // from its first, which lies at or before value n's first).
        int32_t nextFirst, nextCoverage;
        PieceStart(c, rx).at(n, &nextFirst, &nextCoverage);
        const int32_t realStart = std::min(s, last);
        const int32_t held = std::min(kUnits + pieces, nextFirst + pieces);
        const int32_t real = std::min<int32_t>(held, last + 1 - realStart);
        if constexpr (C == 1 && kShare == 1) {
          if (plan != nullptr && plan->rx == rx && d + n <= plan->count) {
            addPlannedHalves(out, n, set, realStart, real, s > last ? 1 : real, held, *plan, d,
                             rows, overwrite);
            s += nextFirst;
            c = nextCoverage;
            continue;
          }
        }
        if constexpr (C == 2 && kShare == 1) {
          if (plan != nullptr && plan->rx == rx && d + n <= plan->count &&
              pieces <= kColumnPiecesMax && held + 8 <= kPairHalvesUnits) {
            addPlannedPairHalves(out, n, set, realStart, real, s > last ? 1 : real, held, *plan, d,
                                 rows, overwrite);
            s += nextFirst;
            c = nextCoverage;
            continue;
          }
        }
        clearBlock();
        Units::sum(sums, scratch, reader0, set.rows, set.weights, set.count, realStart, real,
                   kernel, rows);
        const int32_t valid = s > last ? 1 : real;
        for (int32_t u = valid; u < held; ++u) {
          for (int ch = 0; ch < C; ++ch) sums[u * C + ch] = sums[(valid - 1) * C + ch];
        }
        // Units of one byte or of a pair: the vector form, then the walk's
        // state after the block.  Interleaved 4:2:2 chroma, whose blocks
        // keep a scratch row already, keeps the piece walk: its stack stays
        // as deep as its luma's.
        if ((C == 1 || (C == 2 && kShare == 1)) && pieces <= kColumnPiecesMax) {
          const bool planned = plan != nullptr && plan->rx == rx && d + n <= plan->count;
          if constexpr (C == 1) {
            if (planned) {
              columnPiecesPlannedKernel()(out, n, sums, held, *plan, d);
            } else {
              columnPiecesKernel()(out, n, sums, held, c, rx);
            }
          } else if constexpr (C == 2) {
            if (planned) {
              columnPiecesPairsPlanned(out, n, sums, held, *plan, d);
            } else {
              columnPiecesPairs(out, n, sums, held, c, rx);
            }
          }
          s += nextFirst;
          c = nextCoverage;
        } else {
          walkPieces<C>(pieces, out, n, sums, s, c, rx);
        }
      } else {
        // Many pieces per value: the walk itself, which stops at `last`.
        clearBlock();
        const int32_t units = std::min<int32_t>(kUnits, last + 1 - s);
        Units::sum(sums, scratch, reader0, set.rows, set.weights, set.count, s, units, kernel,
                   rows);
        const ColumnSumRow<C> reader{sums, s};
        const int32_t nFree = std::clamp(free - d, 0, n);
        walkUnits<ColumnSumRow<C>, false>(out, nFree, reader, s, c, rx, last, 1u);
        walkUnits<ColumnSumRow<C>, true>(out + ptrdiff_t{nFree} * C, n - nFree, reader, s, c, rx,
                                         last, 1u);
      }
    }
    return true;
  }
}

}  // namespace qel::scale
