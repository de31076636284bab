// Planar YUV expander workers, nearest and bilinear, 4:2:0 and 4:2:2.
//
// Luma is sampled like an image of one-byte pixels.  The U and V planes are
// sampled in lockstep like one image of half the width (4:2:0: also half the
// height) with the luma's start position and step: the chroma walk starts
// from the luma's first position at the chroma column holding its column and
// takes one step per chroma value.
//
// Both make one pass over the rows, every row storing its chroma, so a row
// drawn later overwrites the chroma it shares with the row before.  Bilinear
// blends source rows r - 1 and r (both row 0 for r <= 0) with weights that
// add up to exactly 2^22, rounded.  4:2:0 runs, and 4:2:2 runs that are not
// quarter-turned, are made of whole pixel pairs.
#include <cstdint>

#include "image/scale/BilinearDouble.h"
#include "image/scale/BilinearTable.h"
#include "image/scale/ExpanderWorkers.h"
#include "image/scale/ImageSizeExpander.h"
#include "image/scale/NearestDouble.h"
#include "image/scale/NearestTable.h"
#include "image/scale/ReverseUnits.h"
#include "image/scale/SampleWalk.h"
#include "image/scale/ScaleCommon.h"
#include "image/scale/SemiplanarLayout.h"
#include "image/scale/TurnedStore.h"
#include "runtime/KernelChoice.h"

namespace qel::scale {
namespace {

// The planes, limits and positions of one call.
template <class ImageT>
struct PlanarCall {
  using Policy = ScalePolicy<ImageT>;

  bool is420;
  bool bilinear;
  int32_t n;      // draw rectangle width
  int32_t luma;   // luma values per row
  int32_t pairs;  // chroma values per row
  Plane inY, inU, inV, outY, outU, outV;
  int32_t lastRow, lastChromaRow;
  int32_t lastCol, lastChroma;  // the last column each walk may read
  SemiplanarGeometry g;
  SampleStart start;
  // Doubling along the rows: stretches inside the source go through the
  // vector kernels (the reference switch keeps the walk).
  bool doubling;
  // At 1:1 (the codec's drawer decoding at the picture's own size) the
  // nearest stretch is a copy; other enlargements take the nearest and the
  // bilinear stretches through a column table (bilinear chroma at 2x too).
  bool copying;
  bool tabled;

  PlanarCall(bool is420Format, bool useBilinear, const ImageT& dst, const ImageT& src,
             const ExpandArgs& a)
      : is420(is420Format), bilinear(useBilinear), n(a.rect.right - a.rect.left) {
    luma = (is420 || !turnsQuarter(a.orientation)) ? (n + 1) & ~1 : n;
    pairs = (n + 1) >> 1;
    inY = sourceLuma(src);
    inU = sourcePlanarChroma(src, is420, 1);
    inV = sourcePlanarChroma(src, is420, 2);
    outY = Policy::luma(dst);
    outU = Policy::planarChroma(dst, is420, 1);
    outV = Policy::planarChroma(dst, is420, 2);
    lastRow = inY.rows - 1;
    lastChromaRow = inU.rows - 1;
    // The bilinear taps stop at the last valid column; nearest reads only
    // stay inside the source.
    lastCol = bilinear ? std::min(a.limitW - 1, inY.cols - 1) : inY.cols - 1;
    lastChroma = bilinear ? std::min(lastCol >> 1, inU.cols - 1) : inU.cols - 1;
    g = SemiplanarGeometry{
        is420, a.orientation, Policy::mirrorWidth(dst), Policy::mirrorHeight(dst), a.rect.left, 0,
        0};
    start = sampleStart(a.rect.left, a.offX, a.rsx);
    doubling = start.step == kQ15One / 2 && !referenceKernelsForced();
    copying = start.step == kQ15One && !referenceKernelsForced();
    tabled = !doubling && start.step < kQ15One && !referenceKernelsForced();
  }
  bool readable() const {
    return lastRow >= 0 && lastChromaRow >= 0 && lastCol >= 0 && lastChroma >= 0;
  }
  int32_t chromaRowOf(int64_t lumaRow) const {
    return clampIndex(is420 ? lumaRow >> 1 : lumaRow, lastChromaRow);
  }
  // Luma value i lies at start.sx0 + i * step; chroma value k in the chroma
  // column holding the first column plus (frac0 + k * step) >> 15.
  Positions lumaPositions() const { return Positions{start.sx0, start.step}; }
  Positions chromaPositions() const { return Positions{start.frac0, start.step}; }
  // fn(source plane, destination plane) for U, then V.
  template <class Fn>
  void forEachChromaPlane(Fn&& fn) const {
    fn(inU, outU);
    fn(inV, outV);
  }
};

// Lets sample(lo, hi, store) produce the values of the run's units that lie
// inside its plane, in order; store(value) writes each into the next unit.
template <class Sample>
inline void fillRun(const Run& run, Sample&& sample) {
  if (run.range.lo >= run.range.hi) return;
  uint8_t* out = run.first();
  const ptrdiff_t stride = run.stride();
  sample(run.range.lo, run.range.hi, [&](uint8_t v) {
    *out = v;
    out += stride;
  });
}

// The values lo..hi-1 of a run stored left to right at `out` (value lo
// first): those whose reads need no limit through kernel(out, first, end),
// the others through one(i, pointer).
template <class Kernel, class One>
inline void doubledStretch(uint8_t* out, int32_t lo, int32_t hi, const Positions& pos,
                           int32_t extra, int32_t last, Kernel&& kernel, One&& one) {
  int32_t first, end;
  pos.unlimited(lo, hi, extra, last, &first, &end);
  for (int32_t i = lo; i < first; ++i) one(i, out + (i - lo));
  kernel(out + (first - lo), first, end);
  for (int32_t i = end; i < hi; ++i) one(i, out + (i - lo));
}

// A one-byte run stored left to right, or right to left (mirrored outputs:
// computed left to right into a buffer and stored reversed), through
// stretch(out, lo, hi), which computes values lo..hi-1 left to right from
// out; false, having stored nothing, for any other run.
template <class Stretch>
inline bool rowwiseStretch(const Run& run, Stretch&& stretch) {
  if (run.dRow != 0 || run.range.lo >= run.range.hi) return false;
  if (run.dCol == 1) {
    stretch(run.first(), run.range.lo, run.range.hi);
    return true;
  }
  if (run.dCol == -1) {
    storeMirrored(run.first(), run.range.lo, run.range.hi, 1, stretch);
    return true;
  }
  return false;
}

// The chroma run of row y that the vector paths may take: upright, or
// mirrored in orientation 2; quarter turns go through storeChroma.
inline Run rowwiseChromaRun(const Plane& out, const SemiplanarGeometry& g, int32_t y,
                            int32_t count) {
  return g.orientation == 2 ? mirroredChromaRun(out, g, y, count)
                            : uprightChromaRun(out, g, y, count);
}

// The column tables of a call's luma and chroma stretches.
struct PlanarTables {
  NearestTableCache luma, chroma;
};

// Which parts of a row the row functions draw.
struct RowParts {
  bool luma = true, chroma = true;
};

template <class ImageT>
void nearestRow(const PlanarCall<ImageT>& c, PlanarTables& tables, const Run& stored, int32_t y,
                const SampleRow& row, RowParts parts = {}) {
  const uint8_t* line = c.inY.at(clampIndex(row.r, c.lastRow), 0);
  const Positions pos = c.lumaPositions();
  const bool vector = c.doubling || c.copying || c.tabled;
  if (!parts.luma) {
    // Drawn with its block.
  } else if (!(vector && rowwiseStretch(stored, [&](uint8_t* to, int32_t lo, int32_t hi) {
                 doubledStretch(
                     to, lo, hi, pos, 0, c.lastCol,
                     [&](uint8_t* out, int32_t first, int32_t end) {
                       if (c.doubling) {
                         nearestDoubleSse2(out, line, pos.at(first), end - first);
                       } else if (c.copying) {
                         nearestCopy(out, line, pos.at(first), end - first, 1);
                       } else {
                         nearestStretch(&tables.luma, out, line, pos.base, pos.step, first,
                                        end - first, 1, int64_t{c.lastCol} + 1);
                       }
                     },
                     [&](int32_t i, uint8_t* out) {
                       *out = line[clampIndex(pos.at(i) >> 15, c.lastCol)];
                     });
               }))) {
    fillRun(stored, [&](int32_t lo, int32_t hi, auto&& store) {
      nearestUnits(lo, hi, pos, c.lastCol, [&](int32_t, int32_t col) { store(line[col]); });
    });
  }

  if (!parts.chroma) return;
  const int32_t chromaRow = c.chromaRowOf(row.r);
  const int64_t first = c.start.x0 >> 1;
  const Positions chroma = c.chromaPositions();
  // The chroma positions counted in chroma columns from column 0.
  const Positions window{chroma.base + first * kQ15One, chroma.step};
  auto column = [&](int32_t k) { return clampIndex(first + (chroma.at(k) >> 15), c.lastChroma); };
  c.forEachChromaPlane([&](const Plane& in, const Plane& out) {
    const uint8_t* chromaLine = in.at(chromaRow, 0);
    const Run run = rowwiseChromaRun(out, c.g, y, c.pairs);
    const bool rowwise = vector && (c.g.orientation == 0 || c.g.orientation == 2);
    if (!(rowwise && rowwiseStretch(run, [&](uint8_t* dest, int32_t lo, int32_t hi) {
            doubledStretch(
                dest, lo, hi, window, 0, c.lastChroma,
                [&](uint8_t* to, int32_t from, int32_t end) {
                  if (c.doubling) {
                    nearestDoubleSse2(to, chromaLine, window.at(from), end - from);
                  } else if (c.copying) {
                    nearestCopy(to, chromaLine, window.at(from), end - from, 1);
                  } else {
                    nearestStretch(&tables.chroma, to, chromaLine, window.base, window.step, from,
                                   end - from, 1, int64_t{c.lastChroma} + 1);
                  }
                },
                [&](int32_t k, uint8_t* p) { *p = chromaLine[column(k)]; });
          }))) {
      storeChroma(out, c.g, y, c.pairs, c.luma,
                  [&](int32_t k, uint8_t* p) { *p = chromaLine[column(k)]; });
    }
  });
}

// The column tables of a call's bilinear luma and chroma stretches (both
// chroma planes read the same columns).
struct PlanarBilinearTables {
  BilinearTableCache luma, chroma;
};

template <class ImageT>
void bilinearRow(const PlanarCall<ImageT>& c, PlanarBilinearTables& tables, const Run& stored,
                 int32_t y, const SampleRow& row, RowParts parts = {}) {
  const int64_t rowA = row.r <= 0 ? 0 : row.r - 1;
  const int64_t rowB = row.r <= 0 ? 0 : row.r;
  const uint8_t* a0 = c.inY.at(clampIndex(rowA, c.lastRow), 0);
  const uint8_t* b0 = c.inY.at(clampIndex(rowB, c.lastRow), 0);
  const Positions pos = c.lumaPositions();
  const bool vector = c.doubling || c.tabled;
  if (!parts.luma) {
    // Drawn with its block.
  } else if (!(vector && rowwiseStretch(stored, [&](uint8_t* to, int32_t lo, int32_t hi) {
                 doubledStretch(
                     to, lo, hi, pos, 1, c.lastCol,
                     [&](uint8_t* out, int32_t first, int32_t end) {
                       if (c.doubling) {
                         bilinearDoubleKernel()(out, a0, b0, pos.at(first), end - first, row.fy);
                       } else {
                         bilinearStretch(&tables.luma, out, a0, b0, pos.base, pos.step, first,
                                         end - first, 1, 1, int64_t{c.lastCol} + 1, row.fy);
                       }
                     },
                     [&](int32_t i, uint8_t* out) {
                       const int64_t p = pos.at(i);
                       const int32_t cl = clampIndex(p >> 15, c.lastCol);
                       const int32_t cr = clampIndex((p >> 15) + 1, c.lastCol);
                       *out = blendRounded(exactBilinearWeights(row.fy, Positions::u(p)), a0[cl],
                                           a0[cr], b0[cl], b0[cr]);
                     });
               }))) {
    fillRun(stored, [&](int32_t lo, int32_t hi, auto&& store) {
      bilinearUnits(lo, hi, pos, 1, c.lastCol, [&](int32_t, int32_t cl, int32_t cr, int32_t u) {
        store(blendRounded(exactBilinearWeights(row.fy, u), a0[cl], a0[cr], b0[cl], b0[cr]));
      });
    });
  }

  if (!parts.chroma) return;
  // The left taps start in the chroma column holding the first column, the
  // right ones in that holding the column after it (the same for an even
  // first column).
  const int64_t leftChroma = c.start.x0 >> 1;
  const int64_t rightChroma = (c.start.x0 + 1) >> 1;
  const int32_t chromaA = c.chromaRowOf(rowA), chromaB = c.chromaRowOf(rowB);
  const Positions chroma = c.chromaPositions();
  // The left taps' positions counted in chroma columns from column 0, and
  // how far the right tap lies from the left one.
  const Positions window{chroma.base + leftChroma * kQ15One, chroma.step};
  const int32_t delta = static_cast<int32_t>(rightChroma - leftChroma);
  c.forEachChromaPlane([&](const Plane& in, const Plane& out) {
    const uint8_t* ta = in.at(chromaA, 0);
    const uint8_t* tb = in.at(chromaB, 0);
    auto blendAt = [&](int32_t k, uint8_t* p) {
      const int64_t position = chroma.at(k);
      const int64_t advance = position >> 15;
      const int32_t cl = clampIndex(leftChroma + advance, c.lastChroma);
      const int32_t cr = clampIndex(rightChroma + advance, c.lastChroma);
      const Weights w = exactBilinearWeights(row.fy, Positions::u(position));
      *p = blendRounded(w, ta[cl], ta[cr], tb[cl], tb[cr]);
    };
    const Run run = rowwiseChromaRun(out, c.g, y, c.pairs);
    const bool rowwise = vector && (c.g.orientation == 0 || c.g.orientation == 2);
    // Stored left to right (straight into the row) or right to left: the
    // values inside the source through the column table.
    if (!(rowwise && rowwiseStretch(run, [&](uint8_t* dest, int32_t lo, int32_t hi) {
            doubledStretch(
                dest, lo, hi, window, delta, c.lastChroma,
                [&](uint8_t* to, int32_t from, int32_t end) {
                  bilinearStretch(&tables.chroma, to, ta, tb, window.base, window.step, from,
                                  end - from, 1, delta, int64_t{c.lastChroma} + 1, row.fy);
                },
                blendAt);
          }))) {
      storeChroma(out, c.g, y, c.pairs, c.luma, blendAt);
    }
  });
}

}  // namespace

template <class ImageT>
QelResult expandPlanar(bool is420, bool useBilinear, ImageT* dst, const ImageT* src,
                       const ExpandArgs& a) {
  using Policy = ScalePolicy<ImageT>;
  if (dst == nullptr || src == nullptr) return QEL_OK;
  const RectInt32& r = a.rect;
  if (r.left >= r.right || r.top >= r.bottom || !validOrientation(a.orientation)) return QEL_OK;
  if (a.rsx < 1 || a.rsy < 1 || (useBilinear && a.limitW < 1)) return QEL_OK;
  if (!Policy::planarUsable(*dst) || !Policy::planarUsable(*src)) return QEL_OK;
  const PlanarCall<ImageT> c(is420, useBilinear, *dst, *src, a);
  if (!c.readable()) return QEL_OK;
  // The codec's 4:2:0 bilinear worker copies the rectangle's own columns
  // into an odd edge's partner line, the others their whole run.
  const int32_t partnerCount = (is420 && useBilinear) ? c.n : c.luma;
  const bool vector = useBilinear ? c.doubling || c.tabled : c.doubling || c.copying || c.tabled;
  auto rows = [&](auto&& drawRow) {
    for (int32_t y0 = r.top; y0 < r.bottom;) {
      // Quarter turns: the luma of blocks of draw-frame rows whose runs are
      // neighbouring destination columns, each row's values drawn into a
      // buffer through a run laid over it and stored transposed (the
      // codec's rows that copy into a partner column go one by one); the
      // chroma of every row as before, in order.
      bool block = vector && turnsQuarter(a.orientation) && y0 + kTurnedRows <= r.bottom;
      if constexpr (Policy::kCodec) {
        for (int32_t j = 0; block && j < kTurnedRows; ++j) {
          block = partnerColumnStep(c.g, y0 + j, r.bottom, dst->width) == 0;
        }
      }
      block = block &&
              storeTurnedBlock(
                  y0, 1, 1, [&](int32_t yy) { return lumaRun(c.outY, c.g, yy, c.luma); },
                  [&](int32_t j, uint8_t* out, int32_t lo, int32_t hi) -> const uint8_t* {
                    Plane over;
                    over.data = out;
                    over.pitch = hi - lo;
                    over.cols = hi - lo;
                    over.rows = 1;
                    const Run into(over, 0, -int64_t{lo}, 0, 1, hi);
                    drawRow(into, y0 + j, sampleRow(y0 + j, a.offY, a.rsy), RowParts{true, false});
                    return out;
                  });
      const int32_t blockRows = block ? kTurnedRows : 1;
      for (int32_t y = y0; y < y0 + blockRows; ++y) {
        const SampleRow row = sampleRow(y, a.offY, a.rsy);
        const Run stored = lumaRun(c.outY, c.g, y, c.luma);
        drawRow(stored, y, row, RowParts{!block, true});
        if constexpr (Policy::kCodec) {
          copyLumaPartner(stored, c.g, y, r.bottom, dst->width, dst->height, partnerCount);
        }
      }
      y0 += blockRows;
    }
  };
  if (useBilinear) {
    PlanarBilinearTables tables;
    rows([&](const Run& stored, int32_t y, const SampleRow& row, RowParts parts) {
      bilinearRow(c, tables, stored, y, row, parts);
    });
  } else {
    PlanarTables tables;
    rows([&](const Run& stored, int32_t y, const SampleRow& row, RowParts parts) {
      nearestRow(c, tables, stored, y, row, parts);
    });
  }
  return QEL_OK;
}

template QelResult expandPlanar<qel_kst_tak_Image>(bool, bool, qel_kst_tak_Image*,
                                                   const qel_kst_tak_Image*, const ExpandArgs&);
template QelResult expandPlanar<qel_Image>(bool, bool, qel_Image*, const qel_Image*,
                                           const ExpandArgs&);

}  // namespace qel::scale

#define QEL_ENGINE_EXPANDER_PLANAR(Name, Is420, Bilinear)                              \
  QEL_API QelResult qel_kst_tak_ImageSizeExpander_##Name(                              \
      qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, \
      int32_t rsx, int32_t rsy, int32_t srcLimitWidth, int32_t srcLimitHeight,         \
      int32_t orientation, int64_t offX, int64_t offY, int32_t) {                      \
    if (drawRect == nullptr) return QEL_OK;                                            \
    const qel::scale::ExpandArgs a{*drawRect,      rsx,         rsy,  srcLimitWidth,   \
                                   srcLimitHeight, orientation, offX, offY};           \
    return qel::scale::expandPlanar(Is420, Bilinear, dst, src, a);                     \
  }
#define QEL_CODEC_EXPANDER_PLANAR(Name, Is420, Bilinear)                                         \
  QEL_API QelResult qel_ImageSizeExpander_##Name(                                                \
      qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rsx, int32_t rsy, \
      int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t, int32_t, int32_t, int32_t,         \
      int32_t orientation, int64_t offX, int64_t offY, int32_t) {                                \
    if (drawRect == nullptr) return QEL_OK;                                                      \
    const qel::scale::ExpandArgs a{*drawRect,      rsx,         rsy,  srcLimitWidth,             \
                                   srcLimitHeight, orientation, offX, offY};                     \
    return qel::scale::expandPlanar(Is420, Bilinear, dst, src, a);                               \
  }

QEL_ENGINE_EXPANDER_PLANAR(expandYuv420Planar, true, false)
QEL_ENGINE_EXPANDER_PLANAR(expandYuv420Planar_Bilinear, true, true)
QEL_ENGINE_EXPANDER_PLANAR(expandYuv422Planar, false, false)
QEL_ENGINE_EXPANDER_PLANAR(expandYuv422Planar_Bilinear, false, true)
QEL_CODEC_EXPANDER_PLANAR(expandYuv420Planar, true, false)
QEL_CODEC_EXPANDER_PLANAR(expandYuv420Planar_Bilinear, true, true)
QEL_CODEC_EXPANDER_PLANAR(expandYuv422Planar, false, false)
QEL_CODEC_EXPANDER_PLANAR(expandYuv422Planar_Bilinear, false, true)

#undef QEL_ENGINE_EXPANDER_PLANAR
#undef QEL_CODEC_EXPANDER_PLANAR
