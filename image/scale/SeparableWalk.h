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
#include "image/scale/WeightedRows.h"
#include "runtime/KernelChoice.h"

namespace qel::scale {

inline constexpr int32_t kSeparableRows = 64;
inline constexpr int32_t kSeparableSpan = 2048;  // column sums per block

// Channels of a reader whose units are kChannels plain bytes side by side,
// else 0.
template <class Reader>
struct PlainUnits {
  static constexpr int kChannels = 0;
};
template <class Value>
struct PlainUnits<LinearRow<Value>> {
  static constexpr int kChannels = Value::kBytes == Value::kChannels ? Value::kChannels : 0;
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
constexpr int32_t separableBlock(int32_t channels, int32_t rx) {
  const int64_t units = kSeparableSpan / channels;
  return static_cast<int32_t>(std::min<int64_t>((units - 3) * rx / kQ12One, INT32_MAX));
}

// Adds destination row y of the walk into `count` values (the first `free`
// without stops), reading rowAt(row) for the source rows; false, having
// added nothing, where the two-pass form does not apply.
template <class RowAt>
bool addSeparableRows(uint32_t* acc, int32_t count, int32_t free, RowAt&& rowAt, int32_t y,
                      int32_t oy, int32_t ry, int32_t lastRow, int32_t first, int32_t c0,
                      int32_t rx, int32_t last) {
  using Reader = std::decay_t<decltype(rowAt(0))>;
  constexpr int C = PlainUnits<Reader>::kChannels;
  if constexpr (C == 0) {
    return false;
  } else {
    const int32_t perBlock = separableBlock(C, rx);
    if (perBlock < 1 || referenceKernelsForced()) return false;
    SourceRowSet set;
    if (!collectSourceRows(&set, y, oy, ry, lastRow, rowAt)) return false;
    alignas(32) uint32_t sums[kSeparableSpan];
    const uint8_t* rows[kSeparableRows];
    const WeightedRowsFn kernel = weightedRowsKernel();
    int32_t s = first, c = c0;
    for (int32_t d = 0; d < count; d += perBlock) {
      const int32_t n = std::min(perBlock, count - d);
      // s never passes `last`: the free values stay below it, the rest stop.
      const int32_t units = std::min<int32_t>(kSeparableSpan / C, last + 1 - s);
      for (int32_t r = 0; r < set.count; ++r) rows[r] = set.rows[r] + ptrdiff_t{s} * C;
      kernel(sums, units * C, rows, set.weights, set.count);
      const ColumnSumRow<C> reader{sums, s};
      const int32_t nFree = std::clamp(free - d, 0, n);
      uint32_t* out = acc + ptrdiff_t{d} * C;
      walkUnits<ColumnSumRow<C>, false>(out, nFree, reader, s, c, rx, last, 1u);
      walkUnits<ColumnSumRow<C>, true>(out + ptrdiff_t{nFree} * C, n - nFree, reader, s, c, rx,
                                       last, 1u);
    }
    return true;
  }
}

}  // namespace qel::scale
