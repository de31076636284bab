// The exact area-average walk of the reducer, in Q12 (4096 = one destination
// pixel).  Source column c covers [c * rx + ox, (c + 1) * rx + ox) and
// destination column X covers [4096 X, 4096 (X + 1)); rows likewise.  Each
// destination value collects every source value under it, weighted by the
// product of its horizontal and vertical coverage, so the weights of one
// value add up to exactly 2^24 and the mean is the sum >> 24.
//
// Steps to a further source column or row stop at the last valid one, so a
// walk that reaches past the valid extent repeats it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "image/scale/ScaleCommon.h"

namespace qel::scale {

constexpr int32_t kQ12One = 4096;

// Q15 ratio or offset to Q12, rounded: (v + 4) >> 3.
constexpr int32_t q15ToQ12(int32_t v) {
  return static_cast<int32_t>((int64_t{v} + 4) >> 3);
}

constexpr int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Where a walk along one axis starts: the source index under destination
// index `first` and how much of it is left to cover.  The index is floor((4096
// first - offset) / ratio), so the coverage lies in 1..ratio; callers keep the
// index inside the valid extent.
struct WalkStart {
  int64_t index;
  int32_t coverage;
};
inline WalkStart walkStart(int64_t first, int32_t offset, int32_t ratio) {
  const int64_t pos = first * kQ12One;
  const int64_t index = floorDiv(pos - offset, ratio);
  return WalkStart{index, static_cast<int32_t>((index + 1) * ratio + offset - pos)};
}

// One-byte values (luma).
struct ByteValue {
  static constexpr int kChannels = 1;
  static constexpr int kBytes = 1;
  static void add(uint32_t* acc, const uint8_t* p, uint32_t w) { acc[0] += p[0] * w; }
};

// Two bytes of an interleaved chroma pair, summed apart.
struct PairValue {
  static constexpr int kChannels = 2;
  static constexpr int kBytes = 2;
  static void add(uint32_t* acc, const uint8_t* p, uint32_t w) {
    acc[0] += p[0] * w;
    acc[1] += p[1] * w;
  }
};

// A source row as the walk reads it: add(sums, s, w) adds unit s of the
// row, weighted by w, into Reader::kChannels sums.
template <class Value>
struct LinearRow {
  static constexpr int kChannels = Value::kChannels;
  const uint8_t* row;
  void add(uint32_t* sums, int32_t s, uint32_t w) const {
    Value::add(sums, row + s * Value::kBytes, w);
  }
};

// Adds one source row, weighted by wy, into `count` destination values of
// Reader::kChannels sums each, continuing the walk state: the current source
// unit s and what is left of its coverage c.  Further units cover rx each
// and stop at `last`; kStop false is for stretches that cannot reach it.
template <class Reader, bool kStop>
inline void walkUnits(uint32_t* acc, int32_t count, const Reader& row, int32_t& s, int32_t& c,
                      int32_t rx, int32_t last, uint32_t wy) {
  constexpr int kChannels = Reader::kChannels;
  auto next = [last](int32_t i) { return kStop ? std::min(i + 1, last) : i + 1; };
  for (int32_t d = 0; d < count; ++d, acc += kChannels) {
    // Sums in locals: the byte reads could alias the accumulator, which would
    // otherwise go through memory on every piece.
    uint32_t sums[kChannels];
    for (int k = 0; k < kChannels; ++k) sums[k] = acc[k];
    int32_t r = kQ12One;
    do {
      row.add(sums, s, wy * static_cast<uint32_t>(c));
      s = next(s);
      r -= c;
      c = rx;
    } while (rx < r);
    row.add(sums, s, wy * static_cast<uint32_t>(r));
    c = rx - r;
    if (c == 0) {
      c = rx;
      s = next(s);
    }
    for (int k = 0; k < kChannels; ++k) acc[k] = sums[k];
  }
}

// walkUnits over a row of Value units laid out one after the other.
template <class Value, bool kStop>
inline void walkRow(uint32_t* acc, int32_t count, const uint8_t* row, int32_t& s, int32_t& c,
                    int32_t rx, int32_t last, uint32_t wy) {
  walkUnits<LinearRow<Value>, kStop>(acc, count, LinearRow<Value>{row}, s, c, rx, last, wy);
}

// How many leading destination values of a walk from unit `first` with
// coverage c0 keep every unit they read or step to below `last`, so that
// their steps need no stop: the largest m with
// first + floor((4096 m - c0) / rx) + 2 <= last, at most count.
inline int32_t unstoppedCount(int32_t first, int32_t c0, int32_t rx, int32_t last, int32_t count) {
  const int64_t room = int64_t{last} - first - 2;
  if (room < -1) return 0;
  const int64_t m = ((room + 1) * rx + c0 - 1) / kQ12One;
  return static_cast<int32_t>(std::clamp<int64_t>(m, 0, count));
}

// Adds one source row into `count` destination values: the first `free`
// of them without stops, the rest stopping at `last`.
template <class Reader>
inline void addSourceUnits(uint32_t* acc, int32_t count, int32_t free, const Reader& row,
                           int32_t first, int32_t c0, int32_t rx, int32_t last, uint32_t wy) {
  int32_t s = first, c = c0;
  walkUnits<Reader, false>(acc, free, row, s, c, rx, last, wy);
  walkUnits<Reader, true>(acc + free * Reader::kChannels, count - free, row, s, c, rx, last, wy);
}
template <class Value>
inline void addSourceRow(uint32_t* acc, int32_t count, int32_t free, const uint8_t* row,
                         int32_t first, int32_t c0, int32_t rx, int32_t last, uint32_t wy) {
  addSourceUnits(acc, count, free, LinearRow<Value>{row}, first, c0, rx, last, wy);
}

// Box walks.  When a ratio divides one destination pixel evenly (4096 / k
// for whole k: reductions by 1, 2, 4, 8, ...) and a walk starts on a source
// boundary (its first coverage is the whole ratio), every source unit under
// a destination value has the same weight, wy x ratio, and the walk reads
// exactly k units per value: the units can be summed first and the sum
// weighted once, which gives the walk's wrapping sum to the bit.
inline int32_t boxUnits(int32_t ratio) {
  return ratio > 0 && kQ12One % ratio == 0 ? kQ12One / ratio : 0;
}

// Adds the k units of each of `count` destination values, unweighted, from
// unit `first` on.
template <class Reader>
inline void addBoxUnits(uint32_t* acc, int32_t count, const Reader& row, int32_t first, int32_t k) {
  constexpr int kChannels = Reader::kChannels;
  int32_t s = first;
  for (int32_t d = 0; d < count; ++d, acc += kChannels) {
    uint32_t sums[kChannels];
    for (int c = 0; c < kChannels; ++c) sums[c] = acc[c];
    for (int32_t j = 0; j < k; ++j, ++s) row.add(sums, s, 1u);
    for (int c = 0; c < kChannels; ++c) acc[c] = sums[c];
  }
}

// Calls rowFn(sourceRow, weight) for the source rows under destination row
// y, the first one kept inside 0..lastRow and each further one stopping at
// lastRow.  The weights add up to 4096.
template <class RowFn>
inline void forSourceRows(int32_t y, int32_t oy, int32_t ry, int32_t lastRow, RowFn&& rowFn) {
  const WalkStart start = walkStart(y, oy, ry);
  int32_t row = clampIndex(start.index, lastRow);
  int32_t coverage = start.coverage;
  int32_t remaining = kQ12One;
  while (remaining > 0) {
    const int32_t wy = std::min(coverage, remaining);
    rowFn(row, static_cast<uint32_t>(wy));
    remaining -= wy;
    row = std::min(row + 1, lastRow);
    coverage = ry;
  }
}

// Per-call start of the column walk of a draw rectangle.
struct ColumnStart {
  int32_t first;     // first source column, inside the valid extent
  int32_t coverage;  // its remaining coverage
};
inline ColumnStart columnStart(int32_t left, int32_t ox, int32_t rx, int32_t lastColumn) {
  const WalkStart s = walkStart(left, ox, rx);
  return ColumnStart{clampIndex(s.index, lastColumn), s.coverage};
}

// True when the Q12 arguments let the walk terminate: positive ratios.
constexpr bool walkable(int32_t rx, int32_t ry, int32_t limitW, int32_t limitH) {
  return rx > 0 && ry > 0 && limitW > 0 && limitH > 0;
}

}  // namespace qel::scale
