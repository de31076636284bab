// Interleaved 4:2:2 expander workers, nearest and bilinear, every byte order
// (ids 15..22).
//
// Luma is sampled at full resolution over the luma bytes of the pairs, at
// the exact draw-frame column.  Chroma is sampled like an image of (U, V)
// pairs of half the width with the luma's start position and step: the pair
// walk starts from the luma's first position at the pair holding its column
// and takes one step per destination pair.  Bilinear blends source rows
// r - 1 and r (both row 0 for r <= 0) with weights that add up to exactly
// 2^22, rounded; its chroma blends pairs p and p + 1.
//
// One pass over the rows; in the quarter turns a pair's chroma goes into
// the two rows of its two draw-frame columns, and the row drawn later leaves
// its values in a destination pair.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "image/YuvPixels.h"
#include "image/scale/BilinearDouble.h"
#include "image/scale/BilinearTable.h"
#include "image/scale/ExpanderWorkers.h"
#include "image/scale/ImageSizeExpander.h"
#include "image/scale/NearestDouble.h"
#include "image/scale/PairSplit.h"
#include "image/scale/SampleWalk.h"
#include "image/scale/ScaleCommon.h"
#include "image/scale/SemiplanarLayout.h"
#include "image/scale/Yuv422InterleavedLayout.h"
#include "runtime/KernelChoice.h"

namespace qel::scale {
namespace {

// The planes, limits and positions of one call.
struct InterleavedCall {
  Yuv422Plane in, out;
  int32_t luma;   // luma values per row
  int32_t pairs;  // chroma pairs per row
  int32_t lastRow;
  int32_t lastCol, lastPair;  // the last column and pair the taps may read
  SemiplanarGeometry g;
  SampleStart start;
  bool copying;   // nearest at 1:1 with the vector forms allowed
  bool doubling;  // 2x with the vector forms allowed
  bool tabled;    // bilinear at other enlargements with the vector forms allowed

  Positions lumaPositions() const { return Positions{start.sx0, start.step}; }
  // Pair k lies in the pair holding the first column plus
  // (frac0 + k * step) >> 15.
  Positions pairPositions() const { return Positions{start.frac0, start.step}; }
  int64_t firstPair() const { return start.x0 >> 1; }
  uint8_t* lumaAt(const Run& run, int32_t i) const {
    return out.luma(run.row0 + int64_t{i} * run.dRow, run.col0 + int64_t{i} * run.dCol);
  }
};

// Nearest at 1:1, upright, from an even source column into an even
// destination column: luma value i is source column x0 + i and chroma pair
// k source pair (x0 >> 1) + k, in the same bytes of the same layout, so the
// row is a copy of whole pairs; an odd run's last pair takes its Y0, U and
// V and keeps its Y1.  False, having stored nothing, where the run does not
// lie wholly inside both images.
bool copyRow(const InterleavedCall& c, const Run& stored, int32_t y, const uint8_t* line) {
  if (!c.copying || stored.dRow != 0 || stored.dCol != 1) return false;
  const int64_t x0 = c.start.x0;
  if ((stored.col0 & 1) != 0 || (x0 & 1) != 0 || x0 < 0) return false;
  const Run pairs = uprightChromaRun(c.out.pairs, c.g, y, c.pairs);
  if (stored.range.lo != 0 || stored.range.hi != c.luma || pairs.range.lo != 0 ||
      pairs.range.hi != c.pairs) {
    return false;
  }
  if (x0 + c.luma - 1 > c.lastCol || (x0 >> 1) + c.pairs - 1 > c.lastPair) return false;
  const Yuv422Positions& at = c.in.at;
  const int32_t whole = c.luma >> 1;
  const uint8_t* from = line + 4 * static_cast<ptrdiff_t>(x0 >> 1);
  uint8_t* to = pairs.first();
  std::memcpy(to, from, 4 * static_cast<size_t>(whole));
  if (whole < c.pairs) {
    const uint8_t* f = from + 4 * static_cast<ptrdiff_t>(whole);
    uint8_t* t = to + 4 * static_cast<ptrdiff_t>(whole);
    t[at.y0] = f[at.y0];
    t[at.u] = f[at.u];
    t[at.v] = f[at.v];
  }
  return true;
}

// Puts m destination pairs back together from a luma line of values
// values and their chroma line; an odd run's last pair takes its Y0 and
// chroma and keeps its Y1.
void joinLines(uint8_t* to, const uint8_t* luma, const uint8_t* chroma, int32_t values, int32_t m,
               const Yuv422Positions& at) {
  const int32_t whole = values >> 1;
  joinPairsKernel()(to, luma, chroma, whole, at);
  if (whole < m) {
    uint8_t* last = to + 4 * ptrdiff_t{whole};
    last[at.y0] = luma[2 * whole];
    last[at.u] = chroma[2 * whole];
    last[at.v] = chroma[2 * whole + 1];
  }
}

// Nearest and bilinear at 2x, upright from an even destination column with
// the whole run inside the destination: each stretch of destination pairs
// takes the source pairs it reads apart into a luma line and a chroma line
// (columns and pairs limited to the valid extent as the walks limit them),
// runs the doubling kernels of the semiplanar layouts over those lines and
// puts the destination pairs back together.  Line b is read by bilinear
// only.  False, having stored nothing, where the row does not qualify.
bool doubleRow(const InterleavedCall& c, const Run& stored, int32_t y, const uint8_t* a,
               const uint8_t* b, int32_t fy, bool bilinear) {
  if (!c.doubling || stored.dRow != 0 || stored.dCol != 1 || (stored.col0 & 1) != 0) return false;
  const Run pairsRun = uprightChromaRun(c.out.pairs, c.g, y, c.pairs);
  if (stored.range.lo != 0 || stored.range.hi != c.luma || pairsRun.range.lo != 0 ||
      pairsRun.range.hi != c.pairs || c.luma < 1) {
    return false;
  }
  constexpr int32_t kStretch = 256;              // destination pairs per stretch
  constexpr int32_t kSource = kStretch / 2 + 8;  // the source pairs a stretch reads, at most
  const Positions lumaPos = c.lumaPositions(), pairPos = c.pairPositions();
  // The source pairs [first, first + span) that destination pairs s ..
  // s + m - 1 read: their luma columns and their chroma pairs.
  struct Span {
    int64_t first;
    int32_t span;
  };
  auto spanOf = [&](int32_t s, int32_t m) {
    const int32_t i0 = 2 * s, i1 = std::min(2 * (s + m), c.luma);
    const int64_t columns0 = lumaPos.at(i0) >> 15, columns1 = (lumaPos.at(i1 - 1) >> 15) + 1;
    const int64_t pairs0 = c.firstPair() + (pairPos.at(s) >> 15);
    const int64_t pairs1 = c.firstPair() + (pairPos.at(s + m - 1) >> 15) + 1;
    const int64_t first = std::min(columns0 >> 1, pairs0);
    return Span{first, static_cast<int32_t>(std::max(columns1 >> 1, pairs1) - first + 1)};
  };
  for (int32_t s = 0; s < c.pairs; s += kStretch) {
    if (spanOf(s, std::min(kStretch, c.pairs - s)).span > kSource) return false;
  }
  const Yuv422Positions& at = c.in.at;
  // Luma and chroma lines of a source row over pairs [first, first + span).
  auto gather = [&](const uint8_t* line, const Span& sp, uint8_t* luma, uint8_t* chroma) {
    uint8_t pairs[4 * kSource];
    const int64_t lo = std::clamp<int64_t>(sp.first, 0, c.lastPair);
    const int64_t hi = std::clamp<int64_t>(sp.first + sp.span - 1, 0, c.lastPair);
    int32_t j = 0;
    for (; j < sp.span && sp.first + j < lo; ++j) std::memcpy(pairs + 4 * j, line + 4 * lo, 4);
    const int32_t inside = static_cast<int32_t>(std::max<int64_t>(0, hi - (sp.first + j) + 1));
    if (inside > 0) {
      std::memcpy(pairs + 4 * j, line + 4 * (sp.first + j), 4 * size_t(inside));
      j += inside;
    }
    for (; j < sp.span; ++j) std::memcpy(pairs + 4 * j, line + 4 * hi, 4);
    splitPairsKernel()(luma, chroma, pairs, sp.span, at);
    // Columns outside [0, lastCol] read as the walk's limited column.
    const int64_t column0 = 2 * sp.first;
    for (int64_t col = column0; col < 0 && col < column0 + 2 * sp.span; ++col) {
      luma[col - column0] = lumaOf(line, 0, at);
    }
    for (int64_t col = std::max<int64_t>(column0, c.lastCol + 1); col < column0 + 2 * sp.span;
         ++col) {
      luma[col - column0] = lumaOf(line, c.lastCol, at);
    }
  };
  uint8_t lumaA[2 * kSource], chromaA[2 * kSource], lumaB[2 * kSource], chromaB[2 * kSource];
  uint8_t lumaOut[2 * kStretch], chromaOut[2 * kStretch];
  uint8_t* out = pairsRun.first();
  for (int32_t s = 0; s < c.pairs; s += kStretch) {
    const int32_t m = std::min(kStretch, c.pairs - s);
    const int32_t values = std::min(2 * (s + m), c.luma) - 2 * s;
    const Span sp = spanOf(s, m);
    const int64_t lumaBase = lumaPos.at(2 * s) - sp.first * 2 * kQ15One;
    const int64_t pairBase = pairPos.at(s) + (c.firstPair() - sp.first) * kQ15One;
    gather(a, sp, lumaA, chromaA);
    if (bilinear) {
      gather(b, sp, lumaB, chromaB);
      bilinearDoubleKernel()(lumaOut, lumaA, lumaB, lumaBase, values, fy);
      bilinearDoublePairsSse2(chromaOut, chromaA, chromaB, 0, 1, pairBase, m, fy);
    } else {
      nearestDoubleSse2(lumaOut, lumaA, lumaBase, values);
      nearestDoublePairsSse2(chromaOut, chromaA, pairBase, m);
    }
    joinLines(out + 4 * ptrdiff_t{s}, lumaOut, chromaOut, values, m, at);
  }
  return true;
}

// Whether row y's luma and chroma runs are upright, start at an even
// destination column and lie wholly inside the destination.
bool uprightWhole(const InterleavedCall& c, const Run& stored, int32_t y) {
  if (stored.dRow != 0 || stored.dCol != 1 || (stored.col0 & 1) != 0 || c.luma < 1) return false;
  const Run pairsRun = uprightChromaRun(c.out.pairs, c.g, y, c.pairs);
  return stored.range.lo == 0 && stored.range.hi == c.luma && pairsRun.range.lo == 0 &&
         pairsRun.range.hi == c.pairs;
}

// The two source rows a destination row blends and its fraction.
struct BlendLines {
  const uint8_t* a;
  const uint8_t* b;
  int32_t fy;
};
BlendLines blendLines(const InterleavedCall& c, const SampleRow& row) {
  const int64_t rowA = row.r <= 0 ? 0 : row.r - 1;
  const int64_t rowB = row.r <= 0 ? 0 : row.r;
  return BlendLines{c.in.pairs.at(clampIndex(rowA, c.lastRow), 0),
                    c.in.pairs.at(clampIndex(rowB, c.lastRow), 0), row.fy};
}

// Luma value i and the U and V of chroma pair k as the walk blends them.
uint8_t blendLuma(const InterleavedCall& c, const BlendLines& l, int32_t i) {
  const int64_t p = c.lumaPositions().at(i);
  const int32_t cl = clampIndex(p >> 15, c.lastCol), cr = clampIndex((p >> 15) + 1, c.lastCol);
  const Yuv422Positions& at = c.in.at;
  return blendRounded(exactBilinearWeights(l.fy, Positions::u(p)), lumaOf(l.a, cl, at),
                      lumaOf(l.a, cr, at), lumaOf(l.b, cl, at), lumaOf(l.b, cr, at));
}
void blendChroma(const InterleavedCall& c, const BlendLines& l, int32_t k, uint8_t* u, uint8_t* v) {
  const int64_t position = c.pairPositions().at(k);
  const int64_t pair = c.firstPair() + (position >> 15);
  const ptrdiff_t pl = 4 * static_cast<ptrdiff_t>(clampIndex(pair, c.lastPair));
  const ptrdiff_t pr = 4 * static_cast<ptrdiff_t>(clampIndex(pair + 1, c.lastPair));
  const Weights w = exactBilinearWeights(l.fy, Positions::u(position));
  const Yuv422Positions& at = c.in.at;
  *u = blendRounded(w, l.a[pl + at.u], l.a[pr + at.u], l.b[pl + at.u], l.b[pr + at.u]);
  *v = blendRounded(w, l.a[pl + at.v], l.a[pr + at.v], l.b[pl + at.v], l.b[pr + at.v]);
}

// Stores luma values [v0, v1) and chroma pairs [s, s + m) of draw-frame row
// y from a window's lines, wherever the orientation puts them (the parts of
// the run outside the destination left out, as the walk leaves them).
void storeWindow(const InterleavedCall& c, const Run& stored, int32_t y, int32_t v0, int32_t v1,
                 int32_t s, int32_t m, const uint8_t* luma, const uint8_t* chroma) {
  const Yuv422Positions& at = c.in.at;
  if (c.g.orientation == 2 && ((c.g.mirrorW - 1 - c.g.left) & 1) != 0 && v1 - v0 == 2 * m) {
    // Mirrored from the odd column of a pair: value 2j + 1 and value 2j lie
    // in the two columns of the destination pair that chroma pair j goes
    // to, so whole pairs are stored right to left.
    const Run pairsRun = mirroredChromaRun(c.out.pairs, c.g, y, c.pairs);
    if (stored.range.lo <= v0 && stored.range.hi >= v1 && pairsRun.range.lo <= s &&
        pairsRun.range.hi >= s + m) {
      uint8_t* p = pairsRun.plane.at(pairsRun.row0, pairsRun.col0 - s);
      const ptrdiff_t unit = pairsRun.plane.unitBytes;
      for (int32_t j = 0; j < m; ++j, p -= unit) {
        p[at.y0] = luma[2 * j + 1];
        p[at.y1] = luma[2 * j];
        p[at.u] = chroma[2 * j];
        p[at.v] = chroma[2 * j + 1];
      }
      return;
    }
  }
  // `stored` places the luma columns; lumaAt finds their bytes in the pairs.
  const int32_t lo = std::max(stored.range.lo, v0), hi = std::min(stored.range.hi, v1);
  for (int32_t i = lo; i < hi; ++i) *c.lumaAt(stored, i) = luma[i - v0];
  storeChroma(
      c.out.pairs, c.g, y, c.pairs, c.luma,
      [&](int32_t k, uint8_t* p) {
        p[at.u] = chroma[2 * (k - s)];
        p[at.v] = chroma[2 * (k - s) + 1];
      },
      s, s + m);
}

// Bilinear at ratios other than 2 along the rows, for the rows whose runs
// are upright and whole, and for every row of mirrored and quarter-turned
// outputs: in windows of destination pairs, each window's
// luma and chroma column tables built once and used by every such row.
// Per row and window the source pairs the tables read are taken apart into
// a luma line and a chroma line, the tables blend them as the semiplanar
// layouts' kernels do, the values whose taps need limiting (and those a
// whole block does not cover) are blended by the walk, and the pairs are
// put back together; an odd run's last pair takes its Y0, U and V and
// keeps its Y1 (upright rows), or the values are stored one by one where
// the orientation puts them.  Answers whether it drew the rows; the other
// rows are left to the walk.
bool tableRows(const InterleavedCall& c, const RectInt32& r, const ExpandArgs& a) {
  if (!c.tabled) return false;
  constexpr int32_t kWindow = 512;              // destination pairs
  constexpr int32_t kBlocks = 2 * kWindow / 8;  // blocks per table
  constexpr int32_t kSource = kWindow + 32;     // source pairs a window may read
  const Positions lumaPos = c.lumaPositions();
  const Positions pairWindow{c.pairPositions().base + c.firstPair() * kQ15One, c.start.step};
  int32_t lf, le, pf, pe;
  lumaPos.unlimited(0, c.luma, 1, c.lastCol, &lf, &le);
  pairWindow.unlimited(0, c.pairs, 1, c.lastPair, &pf, &pe);
  const Yuv422Positions& at = c.in.at;
  BilinearBlock lumaBlocks[kBlocks], chromaBlocks[kBlocks];
  uint8_t lumaA[2 * kSource], chromaA[2 * kSource], lumaB[2 * kSource], chromaB[2 * kSource];
  uint8_t lumaOut[2 * kWindow], chromaOut[2 * kWindow];
  const BilinearTableFn kernel = bilinearTableKernel();
  for (int32_t s = 0; s < c.pairs; s += kWindow) {
    const int32_t m = std::min(kWindow, c.pairs - s);
    const int32_t v0 = 2 * s, v1 = std::min(2 * (s + m), c.luma);
    // The table values: the window's values inside the fast range.
    const int32_t l0 = std::max(v0, lf), p0 = std::max(s, pf);
    int32_t nl = 0, np = 0;
    if (std::min(v1, le) > l0) {
      nl = buildBilinearTable(lumaBlocks, lumaPos.at(l0), lumaPos.step, std::min(v1, le) - l0, 1, 1,
                              int64_t{c.lastCol} + 1);
    }
    if (std::min(s + m, pe) > p0) {
      np = buildBilinearTable(chromaBlocks, pairWindow.at(p0), pairWindow.step,
                              std::min(s + m, pe) - p0, 2, 1, int64_t{c.lastPair} + 1);
    }
    // The source pairs [q0, q1) the blocks read.
    int64_t q0 = INT64_MAX, q1 = INT64_MIN;
    if (nl > 0) {
      q0 = lumaBlocks[0].from >> 1;
      q1 = ((int64_t{lumaBlocks[nl - 1].from} + 15) >> 1) + 1;
    }
    if (np > 0) {
      q0 = std::min<int64_t>(q0, chromaBlocks[0].from >> 1);
      q1 = std::max<int64_t>(q1, (int64_t{chromaBlocks[np - 1].from} + 16) >> 1);
    }
    if ((nl > 0 || np > 0) && q1 - q0 > kSource) nl = np = 0;
    const int32_t span = nl > 0 || np > 0 ? static_cast<int32_t>(q1 - q0) : 0;
    for (int32_t y = r.top; y < r.bottom; ++y) {
      const Run stored = lumaRun(c.out.lumaColumns(), c.g, y, c.luma);
      const bool upright = a.orientation == 0;
      if (upright && !uprightWhole(c, stored, y)) continue;
      const BlendLines l = blendLines(c, sampleRow(y, a.offY, a.rsy));
      if (span > 0) {
        splitPairsKernel()(lumaA, chromaA, l.a + 4 * q0, span, at);
        splitPairsKernel()(lumaB, chromaB, l.b + 4 * q0, span, at);
      }
      const ptrdiff_t origin = span > 0 ? static_cast<ptrdiff_t>(2 * q0) : 0;
      if (nl > 0) kernel(lumaOut + (l0 - v0), lumaA, lumaB, lumaBlocks, nl, l.fy, origin);
      // The values no block covers: those before the first and after the last.
      const int32_t lumaEnd = nl > 0 ? l0 + 8 * nl : std::min(l0, v1);
      for (int32_t i = v0; i < std::min(l0, v1); ++i) lumaOut[i - v0] = blendLuma(c, l, i);
      for (int32_t i = std::max(lumaEnd, v0); i < v1; ++i) lumaOut[i - v0] = blendLuma(c, l, i);
      if (np > 0)
        kernel(chromaOut + 2 * (p0 - s), chromaA, chromaB, chromaBlocks, np, l.fy, origin);
      const int32_t pairEnd = np > 0 ? p0 + 4 * np : std::min(p0, s + m);
      auto chromaAt = [&](int32_t k) {
        blendChroma(c, l, k, &chromaOut[2 * (k - s)], &chromaOut[2 * (k - s) + 1]);
      };
      for (int32_t k = s; k < std::min(p0, s + m); ++k) chromaAt(k);
      for (int32_t k = std::max(pairEnd, s); k < s + m; ++k) chromaAt(k);
      if (upright) {
        joinLines(uprightChromaRun(c.out.pairs, c.g, y, c.pairs).first() + 4 * ptrdiff_t{s},
                  lumaOut, chromaOut, v1 - v0, m, at);
      } else {
        storeWindow(c, stored, y, v0, v1, s, m, lumaOut, chromaOut);
      }
    }
  }
  return true;
}

// Nearest at 1:1, mirrored from the odd column of a pair, with the whole
// run (of whole pairs) inside the source: luma value i is source column
// x0 + i and chroma pair k source pair (x0 >> 1) + k, so each window of
// pairs is the source's pairs taken apart into a luma and a chroma line and
// stored as whole pairs right to left.  (Quarter turns store value by
// value either way; the walk does that as fast.)  False, having stored
// nothing, where the row does not qualify.
bool copyMirroredRow(const InterleavedCall& c, const Run& stored, int32_t y, const uint8_t* line) {
  if (!c.copying || c.g.orientation != 2 || ((c.g.mirrorW - 1 - c.g.left) & 1) == 0 ||
      c.luma != 2 * c.pairs) {
    return false;
  }
  const int64_t x0 = c.start.x0;
  if (x0 < 0 || x0 + c.luma - 1 > c.lastCol || (x0 >> 1) + c.pairs - 1 > c.lastPair) return false;
  constexpr int32_t kWindow = 512;  // destination pairs
  uint8_t luma[2 * kWindow + 2], chroma[2 * kWindow + 2];
  const int32_t shift = static_cast<int32_t>(x0 & 1);
  const uint8_t* first = line + 4 * static_cast<ptrdiff_t>(x0 >> 1);
  for (int32_t s = 0; s < c.pairs; s += kWindow) {
    const int32_t m = std::min(kWindow, c.pairs - s);
    const int32_t v0 = 2 * s, v1 = std::min(2 * (s + m), c.luma);
    // The source pairs the window's luma reads (one more from an odd
    // column), none past the last valid one.
    const int64_t lastNeeded = (x0 + v1 - 1) >> 1;
    const int32_t count =
        static_cast<int32_t>(std::max<int64_t>(lastNeeded - ((x0 >> 1) + s) + 1, m));
    splitPairsKernel()(luma, chroma, first + 4 * ptrdiff_t{s}, count, c.in.at);
    storeWindow(c, stored, y, v0, v1, s, m, luma + shift, chroma);
  }
  return true;
}

void nearestRow(const InterleavedCall& c, const Run& stored, int32_t y, const SampleRow& row) {
  const Yuv422Positions& at = c.in.at;
  const uint8_t* line = c.in.pairs.at(clampIndex(row.r, c.lastRow), 0);
  if (copyRow(c, stored, y, line)) return;
  if (copyMirroredRow(c, stored, y, line)) return;
  if (doubleRow(c, stored, y, line, line, 0, false)) return;
  nearestUnits(stored.range.lo, stored.range.hi, c.lumaPositions(), c.lastCol,
               [&](int32_t i, int32_t col) { *c.lumaAt(stored, i) = lumaOf(line, col, at); });
  const Positions pairs = c.pairPositions();
  storeChroma(c.out.pairs, c.g, y, c.pairs, c.luma, [&](int32_t k, uint8_t* p) {
    const int32_t pair = clampIndex(c.firstPair() + (pairs.at(k) >> 15), c.lastPair);
    const uint8_t* q = line + 4 * static_cast<ptrdiff_t>(pair);
    p[at.u] = q[at.u];
    p[at.v] = q[at.v];
  });
}

void bilinearRow(const InterleavedCall& c, const Run& stored, int32_t y, const SampleRow& row) {
  const Yuv422Positions& at = c.in.at;
  const int64_t rowA = row.r <= 0 ? 0 : row.r - 1;
  const int64_t rowB = row.r <= 0 ? 0 : row.r;
  const uint8_t* a0 = c.in.pairs.at(clampIndex(rowA, c.lastRow), 0);
  const uint8_t* b0 = c.in.pairs.at(clampIndex(rowB, c.lastRow), 0);
  if (doubleRow(c, stored, y, a0, b0, row.fy, true)) return;
  bilinearUnits(stored.range.lo, stored.range.hi, c.lumaPositions(), 1, c.lastCol,
                [&](int32_t i, int32_t cl, int32_t cr, int32_t u) {
                  *c.lumaAt(stored, i) =
                      blendRounded(exactBilinearWeights(row.fy, u), lumaOf(a0, cl, at),
                                   lumaOf(a0, cr, at), lumaOf(b0, cl, at), lumaOf(b0, cr, at));
                });
  const Positions pairs = c.pairPositions();
  storeChroma(c.out.pairs, c.g, y, c.pairs, c.luma, [&](int32_t k, uint8_t* p) {
    const int64_t position = pairs.at(k);
    const int64_t pair = c.firstPair() + (position >> 15);
    const ptrdiff_t pl = 4 * static_cast<ptrdiff_t>(clampIndex(pair, c.lastPair));
    const ptrdiff_t pr = 4 * static_cast<ptrdiff_t>(clampIndex(pair + 1, c.lastPair));
    const Weights w = exactBilinearWeights(row.fy, Positions::u(position));
    for (const int32_t b : {at.u, at.v}) {
      p[b] = blendRounded(w, a0[pl + b], a0[pr + b], b0[pl + b], b0[pr + b]);
    }
  });
}

}  // namespace

template <class ImageT>
QelResult expandYuv422Interleaved(bool useBilinear, ImageT* dst, const ImageT* src,
                                  const ExpandArgs& a) {
  using Policy = ScalePolicy<ImageT>;
  if (dst == nullptr || src == nullptr) return QEL_OK;
  const RectInt32& r = a.rect;
  if (r.left >= r.right || r.top >= r.bottom || !validOrientation(a.orientation)) return QEL_OK;
  if (a.rsx < 1 || a.rsy < 1 || (useBilinear && a.limitW < 1)) return QEL_OK;
  Yuv422Positions at{};
  if (!yuv422Positions(src->format, &at)) return QEL_OK;
  if (!Policy::yuv422Usable(*dst) || !Policy::yuv422Usable(*src)) return QEL_OK;

  InterleavedCall c{};
  c.in = sourceYuv422(*src, at);
  c.out = destinationYuv422(*dst, at);
  const int32_t n = r.right - r.left;
  // The codec makes runs that are not quarter-turned of whole pairs.
  c.luma = (Policy::kCodec && !turnsQuarter(a.orientation)) ? (n + 1) & ~1 : n;
  c.pairs = (n + 1) >> 1;
  c.lastRow = c.in.pairs.rows - 1;
  // The bilinear taps stop at the last valid column; nearest reads only stay
  // inside the source.
  c.lastCol = useBilinear ? std::min(a.limitW, c.in.lumaCols) - 1 : c.in.lumaCols - 1;
  c.lastPair = std::min(c.lastCol >> 1, c.in.pairs.cols - 1);
  if (c.lastRow < 0 || c.lastCol < 0 || c.lastPair < 0) return QEL_OK;
  c.g = SemiplanarGeometry{
      false, a.orientation, Policy::mirrorWidth(*dst), Policy::mirrorHeight(*dst), r.left, 0, 0};
  c.start = sampleStart(r.left, a.offX, a.rsx);
  c.copying = !useBilinear && c.start.step == kQ15One && !referenceKernelsForced();
  c.doubling = c.start.step == kQ15One / 2 && !referenceKernelsForced();
  c.tabled = useBilinear && !c.doubling && c.start.step < kQ15One && !referenceKernelsForced();
  const bool tabledRows = tableRows(c, r, a);

  for (int32_t y = r.top; y < r.bottom; ++y) {
    const SampleRow row = sampleRow(y, a.offY, a.rsy);
    const Run stored = lumaRun(c.out.lumaColumns(), c.g, y, c.luma);
    if (tabledRows && (a.orientation != 0 || uprightWhole(c, stored, y))) {
      // Drawn through the tables.  The codec's partner copies come after a
      // call's last row only, so they see the same bytes here.
      if constexpr (Policy::kCodec) copyYuv422Partner(c.out, stored, c.g, y, r.bottom, dst->width);
      continue;
    }
    if (useBilinear) {
      bilinearRow(c, stored, y, row);
    } else {
      nearestRow(c, stored, y, row);
    }
    if constexpr (Policy::kCodec) copyYuv422Partner(c.out, stored, c.g, y, r.bottom, dst->width);
  }
  return QEL_OK;
}

template QelResult expandYuv422Interleaved<qel_kst_tak_Image>(bool, qel_kst_tak_Image*,
                                                              const qel_kst_tak_Image*,
                                                              const ExpandArgs&);
template QelResult expandYuv422Interleaved<qel_Image>(bool, qel_Image*, const qel_Image*,
                                                      const ExpandArgs&);

}  // namespace qel::scale

#define QEL_ENGINE_EXPANDER_YUV422_INTERLEAVED(Name, Bilinear)                         \
  QEL_API QelResult qel_kst_tak_ImageSizeExpander_##Name(                              \
      qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, \
      int32_t rsx, int32_t rsy, int32_t srcLimitWidth, int32_t srcLimitHeight,         \
      int32_t orientation, int64_t offX, int64_t offY, int32_t) {                      \
    if (drawRect == nullptr) return QEL_OK;                                            \
    const qel::scale::ExpandArgs a{*drawRect,      rsx,         rsy,  srcLimitWidth,   \
                                   srcLimitHeight, orientation, offX, offY};           \
    return qel::scale::expandYuv422Interleaved(Bilinear, dst, src, a);                 \
  }
#define QEL_CODEC_EXPANDER_YUV422_INTERLEAVED(Name, Bilinear)                                    \
  QEL_API QelResult qel_ImageSizeExpander_##Name(                                                \
      qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rsx, int32_t rsy, \
      int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t, int32_t, int32_t, int32_t,         \
      int32_t orientation, int64_t offX, int64_t offY, int32_t) {                                \
    if (drawRect == nullptr) return QEL_OK;                                                      \
    const qel::scale::ExpandArgs a{*drawRect,      rsx,         rsy,  srcLimitWidth,             \
                                   srcLimitHeight, orientation, offX, offY};                     \
    return qel::scale::expandYuv422Interleaved(Bilinear, dst, src, a);                           \
  }

QEL_ENGINE_EXPANDER_YUV422_INTERLEAVED(expandYuv422Interleaved, false)
QEL_ENGINE_EXPANDER_YUV422_INTERLEAVED(expandYuv422Interleaved_Bilinear, true)
QEL_CODEC_EXPANDER_YUV422_INTERLEAVED(expandYuv422Interleaved, false)
QEL_CODEC_EXPANDER_YUV422_INTERLEAVED(expandYuv422Interleaved_Bilinear, true)

#undef QEL_ENGINE_EXPANDER_YUV422_INTERLEAVED
#undef QEL_CODEC_EXPANDER_YUV422_INTERLEAVED
