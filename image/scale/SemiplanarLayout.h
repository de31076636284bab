// Where the semiplanar workers put the values of one draw-frame row, and the
// codec's copies into the partner row or column of odd edges.
//
// Luma value i belongs to draw-frame column left + i; chroma pair k to the
// pair holding draw-frame column (left & ~1) + 2k.  4:2:0 placement (luma,
// then chroma row and pair):
//   0: (y, left + i)                  (y >> 1, (left >> 1) + k)
//   1: (H - 1 - left - s - i, y)      (((H - 1 - left) >> 1) - s - k, y >> 1)
//   2: (H - 1 - y, W - 1 - left - i)  ((H - 1 - y) >> 1, ((W - 1 - left) >> 1) - k)
//   3: (left - t + i, W - 1 - y)      ((left >> 1) + k, (W - 1 - y) >> 1)
// 4:2:2 places luma the same way without shifts; its chroma goes to row y
// (0) or H - 1 - y (2), and in the quarter turns into the two rows of the
// pair's two draw-frame columns (the second left out past the run's end).
// W and H are the mirror sizes of the copy (the codec's aligned sizes).
// Every store stays inside the destination's planes.
#pragma once

#include <climits>
#include <cstdint>

#include "image/scale/ScaleCommon.h"

namespace qel::scale {

struct SemiplanarGeometry {
  bool is420;
  int32_t orientation;
  int64_t mirrorW;
  int64_t mirrorH;
  int32_t left;
  int32_t shiftS;  // orientation 1: run starts one row nearer to row 0
  int32_t shiftT;  // orientation 3: luma run starts one row nearer to row 0
};

inline Run lumaRun(const Plane& out, const SemiplanarGeometry& g, int32_t y, int32_t count) {
  const int64_t W = g.mirrorW, H = g.mirrorH, left = g.left;
  switch (g.orientation) {
    case 0:
      return Run(out, y, left, 0, 1, count);
    case 1:
      return Run(out, H - 1 - left - g.shiftS, y, -1, 0, count);
    case 2:
      return Run(out, H - 1 - y, W - 1 - left, 0, -1, count);
    default:
      return Run(out, left - g.shiftT, W - 1 - y, 1, 0, count);
  }
}

// Orientation 0: the pairs of draw-frame row y lie side by side in one
// chroma row (4:2:0: row y >> 1), from the pair holding column left on.
inline Run uprightChromaRun(const Plane& out, const SemiplanarGeometry& g, int32_t y,
                            int32_t pairs) {
  return Run(out, g.is420 ? y >> 1 : y, g.left >> 1, 0, 1, pairs);
}

// The chroma run of draw-frame row y in orientation 2, stored right to left.
inline Run mirroredChromaRun(const Plane& out, const SemiplanarGeometry& g, int32_t y,
                             int32_t pairs) {
  const int64_t row = g.is420 ? (g.mirrorH - 1 - y) >> 1 : g.mirrorH - 1 - y;
  return Run(out, row, (g.mirrorW - 1 - g.left) >> 1, 0, -1, pairs);
}

// Stores chroma pairs: pairFn(k, pointer) writes pair k's two bytes.  L is
// the luma run length (for the second rows of 4:2:2 quarter turns).  Only
// the pairs with k in [k0, k1) are stored when a part of the run is given.
template <class PairFn>
inline Run storeChroma(const Plane& out, const SemiplanarGeometry& g, int32_t y, int32_t pairs,
                       int32_t lumaCount, PairFn&& pairFn, int32_t k0 = 0, int32_t k1 = INT32_MAX) {
  const int64_t W = g.mirrorW, H = g.mirrorH, left = g.left;
  const int32_t o = g.orientation;
  auto put = [&](const Run& run) {
    run.forEachIn(k0, k1, [&](uint8_t* p, int32_t k) { pairFn(k, p); });
    return run;
  };
  if (o == 0) return put(uprightChromaRun(out, g, y, pairs));
  if (g.is420) {
    switch (o) {
      case 1:
        return put(Run(out, ((H - 1 - left) >> 1) - g.shiftS, y >> 1, -1, 0, pairs));
      case 2:
        return put(Run(out, (H - 1 - y) >> 1, (W - 1 - left) >> 1, 0, -1, pairs));
      default:
        return put(Run(out, left >> 1, (W - 1 - y) >> 1, 1, 0, pairs));
    }
  }
  switch (o) {
    case 2:
      return put(Run(out, H - 1 - y, (W - 1 - left) >> 1, 0, -1, pairs));
    case 1: {
      const Run firstRows = put(Run(out, H - 1 - left, y >> 1, -2, 0, pairs));
      put(Run(out, H - 2 - left, y >> 1, -2, 0, lumaCount >> 1));
      return firstRows;
    }
    default: {
      const Run firstRows = put(Run(out, left, (W - 1 - y) >> 1, 2, 0, pairs));
      put(Run(out, left + 1, (W - 1 - y) >> 1, 2, 0, lumaCount >> 1));
      return firstRows;
    }
  }
}

// The destination chroma row (or, in the quarter turns, pair column) that
// draw-frame row y's chroma goes to.  Rows with the same one store the same
// pairs at the same bytes, so the later row's values are the ones that stay.
inline int64_t chromaLine(const SemiplanarGeometry& g, int32_t y) {
  const int64_t W = g.mirrorW, H = g.mirrorH;
  switch (g.orientation) {
    case 0:
      return g.is420 ? y >> 1 : y;
    case 1:
      return y >> 1;
    case 2:
      return g.is420 ? (H - 1 - y) >> 1 : H - 1 - y;
    default:
      return (W - 1 - y) >> 1;
  }
}

// True when draw-frame row y's chroma would be overwritten by row y + 1 of
// the same call (rows below `bottom`), so computing it is wasted work.
inline bool chromaOverwritten(const SemiplanarGeometry& g, int32_t y, int32_t bottom) {
  return y + 1 < bottom && chromaLine(g, y) == chromaLine(g, y + 1);
}

// Codec, quarter turns: the column step (1 or -1) from the output column of
// draw-frame row y to the other column of its pixel pairs when the run ends
// at an odd edge (the last row of an odd-sized destination, or the last row
// of an odd bottom); 0 when nothing is copied.
inline int32_t partnerColumnStep(const SemiplanarGeometry& g, int32_t y, int32_t bottom,
                                 int32_t dstW) {
  const bool oddBottom = (bottom & 1) != 0 && y == bottom - 1;
  const int64_t W = g.mirrorW;
  if (!((y == W - 2 && (dstW & 1) != 0) || (oddBottom && y < W - 1))) return 0;
  return g.orientation == 1 ? 1 : -1;
}

// Codec: after draw-frame row y, copies the luma run just stored into the
// other row (4:2:0, orientations 0 and 2) or column (orientations 1 and 3)
// of the destination's pixel pairs when the run ends at an odd edge: the
// last row of an odd-sized destination, or the last row of an odd bottom.
inline void copyLumaPartner(const Run& stored, const SemiplanarGeometry& g, int32_t y,
                            int32_t bottom, int32_t dstW, int32_t dstH, int32_t count) {
  const bool oddBottom = (bottom & 1) != 0 && y == bottom - 1;
  if (turnsQuarter(g.orientation)) {
    const int32_t step = partnerColumnStep(g, y, bottom, dstW);
    if (step != 0) copyRun(stored, stored.moved(0, step, count));
  } else if (g.is420) {
    const int64_t H = g.mirrorH;
    if (!((y == H - 2 && (dstH & 1) != 0) || (oddBottom && y < H - 1))) return;
    copyRun(stored, stored.moved(g.orientation == 0 ? 1 : -1, 0, count));
  }
}

// Codec 4:2:0 nearest chroma pass: after pass row y, copies the pairs just
// stored into the chroma row (orientations 0, 2) or pair column (1, 3) that
// the pass rows of an odd edge leave out.
inline bool chromaPartnerCopied(const SemiplanarGeometry& g, int32_t y, int32_t bottom,
                                int32_t dstW, int32_t dstH) {
  const bool oddBottom = (bottom & 1) != 0 && y == bottom - 2;
  if (turnsQuarter(g.orientation)) {
    const int64_t W = g.mirrorW;
    return (y == W - 3 && (dstW & 1) != 0) || (oddBottom && y < W - 2);
  }
  const int64_t H = g.mirrorH;
  return (y == H - 3 && (dstH & 1) != 0) || (oddBottom && y < H - 2);
}
inline void copyChromaPartner(const Run& stored, const SemiplanarGeometry& g, int32_t y,
                              int32_t bottom, int32_t dstW, int32_t dstH, int32_t count) {
  if (!chromaPartnerCopied(g, y, bottom, dstW, dstH)) return;
  if (turnsQuarter(g.orientation)) {
    copyRun(stored, stored.moved(0, g.orientation == 1 ? 1 : -1, count));
  } else {
    copyRun(stored, stored.moved(g.orientation == 0 ? 1 : -1, 0, count));
  }
}

}  // namespace qel::scale
