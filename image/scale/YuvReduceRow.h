// The row sums of the YUV reducer workers whose chroma is walked as an image
// of (U, V) pairs beside the luma: L luma sums followed by P pairs of chroma
// sums, one draw-frame row at a time.  The chroma walk borrows the luma's
// ratio, row weights and first coverage and starts at the chroma column (or
// pair) that holds the luma's first source column.
#pragma once

#include <cstdint>
#include <type_traits>

#include "image/scale/AreaWalk.h"
#include "image/scale/BoxSum.h"
#include "image/scale/ReducerWorkers.h"
#include "image/scale/ScaleCommon.h"
#include "image/scale/SeparableWalk.h"
#include "runtime/KernelChoice.h"

namespace qel::scale {

// Luma values and chroma pairs of one row, and how many of each the walk
// computes: the codec repeats the last one of each for odd destination
// sizes, except where a run holds only one.
struct YuvRuns {
  int32_t luma;
  int32_t pairs;
  int32_t lumaComputed;
  int32_t pairsComputed;

  int32_t words() const { return luma + 2 * pairs; }
};

// Runs of n draw-frame columns.  4:2:0 runs are made of whole pixel pairs;
// 4:2:2 runs hold n luma values, in the codec rounded up to whole pairs for
// orientations 0 and 2.  Either way L + 2P <= 2n + 2 words.
template <class ImageT>
YuvRuns yuvReducerRuns(bool is420, const ImageT& dst, int32_t n, int32_t orientation) {
  constexpr bool kCodec = ScalePolicy<ImageT>::kCodec;
  YuvRuns r{};
  r.luma = (is420 || (kCodec && !turnsQuarter(orientation))) ? (n + 1) & ~1 : n;
  r.pairs = (n + 1) >> 1;
  const bool oddDst = kCodec && ((dst.width | dst.height) & 1) != 0;
  r.lumaComputed = (oddDst && r.luma > 1) ? r.luma - 1 : r.luma;
  r.pairsComputed = (oddDst && r.pairs > 1) ? r.pairs - 1 : r.pairs;
  return r;
}

// The column walks of one call, with the last valid source row, column and
// chroma column, and how many leading values of each walk need no stop.
struct YuvWalk {
  YuvRuns runs;
  int32_t lastRow;
  int32_t firstCol, lastCol, lumaFree;
  int32_t firstChroma, lastChroma, chromaFree;
  int32_t coverage;
  // Units per destination value of both column walks when they are box
  // walks that stay inside the valid extent (AreaWalk.h), else 0.
  int32_t boxColumns;
};

inline YuvWalk yuvWalk(const ReduceArgs& a, const YuvRuns& runs, int32_t lastCol,
                       int32_t lastChroma, int32_t lastRow) {
  const ColumnStart cs = columnStart(a.rect.left, a.ox, a.rx, lastCol);
  YuvWalk w{};
  w.runs = runs;
  w.lastRow = lastRow;
  w.firstCol = cs.first;
  w.lastCol = lastCol;
  w.firstChroma = cs.first >> 1;
  w.lastChroma = lastChroma;
  w.coverage = cs.coverage;
  w.lumaFree = unstoppedCount(w.firstCol, w.coverage, a.rx, lastCol, runs.lumaComputed);
  w.chromaFree = unstoppedCount(w.firstChroma, w.coverage, a.rx, lastChroma, runs.pairsComputed);
  const int32_t k = boxUnits(a.rx);
  const bool box = k > 0 && w.coverage == a.rx &&
                   w.firstCol + int64_t{runs.lumaComputed} * k - 1 <= lastCol &&
                   w.firstChroma + int64_t{runs.pairsComputed} * k - 1 <= lastChroma;
  // The reference switch keeps the weighted walk everywhere.
  w.boxColumns = box && !referenceKernelsForced() ? k : 0;
  return w;
}

// The source rows of destination row y as a box walk inside 0..lastRow:
// first row and row count, or count 0 when the rows are not one.
struct BoxRows {
  int32_t first;
  int32_t count;
};
inline BoxRows boxRows(const ReduceArgs& a, const YuvWalk& w, int32_t y) {
  const int32_t k = boxUnits(a.ry);
  if (k == 0 || w.boxColumns == 0) return BoxRows{0, 0};
  const WalkStart start = walkStart(y, a.oy, a.ry);
  if (start.coverage != a.ry || start.index < 0 || start.index + k - 1 > w.lastRow) {
    return BoxRows{0, 0};
  }
  return BoxRows{static_cast<int32_t>(start.index), k};
}

// The rows of a box as the vector kernels read them, from unit `first` on.
// Rows met twice in a row (4:2:0 chroma serving two luma rows) are kept
// once, and `doubled` says that their sums count twice.
struct BoxRowSet {
  const uint8_t* rows[kBoxVectorRows];
  int32_t count;
  bool doubled;
};
template <class RowAt>
inline BoxRowSet gatherBoxRows(RowAt&& rowAt, const BoxRows& box, int32_t first) {
  using Reader = std::decay_t<decltype(rowAt(0))>;
  BoxRowSet set{};
  set.count = box.count;
  for (int32_t r = 0; r < box.count; ++r) {
    set.rows[r] = rowAt(box.first + r).row + ptrdiff_t{first} * Reader::kChannels;
  }
  set.doubled = set.count % 2 == 0;
  for (int32_t r = 0; set.doubled && r < set.count; r += 2) {
    set.doubled = set.rows[r] == set.rows[r + 1];
  }
  if (set.doubled) {
    for (int32_t r = 0; r < set.count / 2; ++r) set.rows[r] = set.rows[2 * r];
    set.count /= 2;
  }
  return set;
}

// Box walks stored upright: the means of the units of `run` (side by side
// in one destination row) straight from the source rows, with no sums in
// between.  The k x box.count units of a value weigh alike and their
// weights add up to 2^24, so the stored byte, (sum << log2 w) >> 24, is
// sum >> log2(k x box.count), the same byte; doubled rows shift one less.
// Plain rows of bytes or pairs of at most kBoxVectorRows rows only.
template <class RowAt>
inline void storeBoxMeans(const Run& run, RowAt&& rowAt, const BoxRows& box, int32_t first,
                          int32_t k) {
  using Reader = std::decay_t<decltype(rowAt(0))>;
  constexpr int32_t kChannels = Reader::kChannels;
  if (run.range.hi <= run.range.lo) return;
  const BoxRowSet set = gatherBoxRows(rowAt, box, first + run.range.lo * k);
  const int32_t downShift = log2Of(static_cast<uint32_t>(k * box.count)) - (set.doubled ? 1 : 0);
  boxMeansKernel()(run.first(), run.range.hi - run.range.lo, set.rows, set.count, k, kChannels,
                   downShift);
}

// The box sums of `count` values over the rows of `box` into acc,
// weighted: plain rows of bytes or pairs through the vector kernel (which
// writes every word), other readers unit by unit into cleared sums.
template <class RowAt>
inline void sumBoxRows(uint32_t* acc, int32_t count, RowAt&& rowAt, const BoxRows& box,
                       int32_t first, int32_t k, uint32_t weight) {
  using Reader = std::decay_t<decltype(rowAt(0))>;
  constexpr bool kPlain =
      std::is_same_v<Reader, LinearRow<ByteValue>> || std::is_same_v<Reader, LinearRow<PairValue>>;
  if constexpr (kPlain) {
    if (box.count <= kBoxVectorRows) {
      const BoxRowSet set = gatherBoxRows(rowAt, box, first);
      // Doubled rows: 2 x sum << shift = sum << (shift + 1), the same words.
      boxSumKernel()(acc, count, set.rows, set.count, k, Reader::kChannels,
                     log2Of(weight) + (set.doubled ? 1 : 0));
      return;
    }
  }
  for (int32_t i = 0; i < count * Reader::kChannels; ++i) acc[i] = 0;
  for (int32_t r = box.first; r < box.first + box.count; ++r) {
    addBoxUnits(acc, count, rowAt(r), first, k);
  }
  for (int32_t i = 0; i < count * Reader::kChannels; ++i) acc[i] *= weight;
}

// Sums draw-frame row y into acc (runs.words() words).  lumaAt(row) and
// chromaAt(row) give the readers of source row `row` (chromaAt reads the
// chroma row that serves it); each source row is walked once for the luma
// and once for the chroma, with the same weight.  Without withChroma the
// chroma sums are left out (the caller stores no chroma for this row).
// `plan`, when given, holds the pieces of the call's column walks (both
// start with w.coverage and step by a.rx).
template <class LumaAt, class ChromaAt>
inline void sumYuvRow(uint32_t* acc, const ReduceArgs& a, const YuvWalk& w, int32_t y,
                      LumaAt&& lumaAt, ChromaAt&& chromaAt, bool withChroma = true,
                      const ColumnPlan* plan = nullptr) {
  const YuvRuns& n = w.runs;
  uint32_t* chroma = acc + n.luma;
  const BoxRows box = boxRows(a, w, y);
  // Box sums of readers the vector kernel cannot read (interleaved 4:2:2)
  // would add unit by unit: the two-pass walk below is faster.
  using LumaReader = std::decay_t<decltype(lumaAt(0))>;
  constexpr bool kVectorBox = std::is_same_v<LumaReader, LinearRow<ByteValue>>;
  if (box.count > 0 && (kVectorBox || SeparableUnits<LumaReader>::kChannels == 0)) {
    // Every unit weighs rx x ry: sum the units, then weight the sums.
    const uint32_t weight = static_cast<uint32_t>(a.rx) * static_cast<uint32_t>(a.ry);
    sumBoxRows(acc, n.lumaComputed, lumaAt, box, w.firstCol, w.boxColumns, weight);
    if (n.lumaComputed < n.luma) acc[n.luma - 1] = acc[n.luma - 2];
    if (!withChroma) return;
    sumBoxRows(chroma, n.pairsComputed, chromaAt, box, w.firstChroma, w.boxColumns, weight);
  } else {
    // Rows first, then one column walk over their sums, where that applies;
    // it writes every value it computes, so only the row-by-row walk needs
    // cleared sums.  (The counts are read once: the accumulator could alias
    // the walk for all the compiler knows, which would reload them after
    // every store.)
    const int32_t lumaWords = n.lumaComputed;
    if (!addSeparableRows(acc, n.lumaComputed, w.lumaFree, lumaAt, y, a.oy, a.ry, w.lastRow,
                          w.firstCol, w.coverage, a.rx, w.lastCol, plan, true)) {
      for (int32_t i = 0; i < lumaWords; ++i) acc[i] = 0;
      forSourceRows(y, a.oy, a.ry, w.lastRow, [&](int32_t row, uint32_t wy) {
        addSourceUnits(acc, n.lumaComputed, w.lumaFree, lumaAt(row), w.firstCol, w.coverage, a.rx,
                       w.lastCol, wy);
      });
    }
    if (n.lumaComputed < n.luma) acc[n.luma - 1] = acc[n.luma - 2];
    if (!withChroma) return;
    const int32_t chromaWords = 2 * n.pairsComputed;
    if (!addSeparableRows(chroma, n.pairsComputed, w.chromaFree, chromaAt, y, a.oy, a.ry, w.lastRow,
                          w.firstChroma, w.coverage, a.rx, w.lastChroma, plan, true)) {
      for (int32_t i = 0; i < chromaWords; ++i) chroma[i] = 0;
      forSourceRows(y, a.oy, a.ry, w.lastRow, [&](int32_t row, uint32_t wy) {
        addSourceUnits(chroma, n.pairsComputed, w.chromaFree, chromaAt(row), w.firstChroma,
                       w.coverage, a.rx, w.lastChroma, wy);
      });
    }
  }
  if (n.pairsComputed < n.pairs) {
    chroma[2 * n.pairs - 2] = chroma[2 * n.pairs - 4];
    chroma[2 * n.pairs - 1] = chroma[2 * n.pairs - 3];
  }
}

constexpr uint8_t meanOf(uint32_t sum) {
  return static_cast<uint8_t>(sum >> 24);
}

}  // namespace qel::scale
