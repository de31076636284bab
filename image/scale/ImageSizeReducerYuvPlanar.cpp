// Planar YUV reducer workers, 4:2:0 and 4:2:2.
//
// Luma is reduced like an image of one-byte pixels.  The U and V planes are
// reduced in lockstep like one image of half the width (4:2:0: also half the
// height) that borrows the luma's ratio, first coverage and row weights: the
// chroma walk starts at the chroma column holding the luma's first column,
// and each source luma row is read in its own chroma row (4:2:0: row >> 1,
// so every chroma row enters once per luma row it serves).
//
// 4:2:0 runs are made of whole pixel pairs: an odd rectangle width computes
// one luma column more, stored where it lies inside the destination.  Rows
// drawn later overwrite the chroma they share with the row before.
#include <cstdint>
#include <utility>

#include "image/scale/AreaWalk.h"
#include "image/scale/ImageSizeReducer.h"
#include "image/scale/ReducerWorkers.h"
#include "image/scale/ScaleCommon.h"
#include "image/scale/SemiplanarLayout.h"
#include "image/scale/TopBytes.h"
#include "image/scale/YuvReduceRow.h"
#include "runtime/KernelChoice.h"

namespace qel::scale {
namespace {

// A chroma row of both planes as one row of (U, V) values.
struct PlanarChromaRow {
  static constexpr int kChannels = 2;
  const uint8_t* u;
  const uint8_t* v;
  void add(uint32_t* sums, int32_t s, uint32_t w) const {
    sums[0] += u[s] * w;
    sums[1] += v[s] * w;
  }
};

}  // namespace

template <class ImageT>
QelResult reducePlanar(bool is420, ImageT* dst, const ImageT* src, const ReduceArgs& a) {
  using Policy = ScalePolicy<ImageT>;
  if (dst == nullptr || src == nullptr || a.acc == nullptr) return QEL_OK;
  const RectInt32& r = a.rect;
  const int32_t n = r.right - r.left;
  if (n <= 0 || r.top >= r.bottom || !validOrientation(a.orientation)) return QEL_OK;
  if (!walkable(a.rx, a.ry, a.limitW, a.limitH)) return QEL_OK;
  if (!Policy::planarUsable(*dst) || !Policy::planarUsable(*src)) return QEL_OK;

  const Plane inY = sourceLuma(*src);
  const Plane inU = sourcePlanarChroma(*src, is420, 1);
  const Plane inV = sourcePlanarChroma(*src, is420, 2);
  const Plane outY = Policy::luma(*dst);
  const Plane outU = Policy::planarChroma(*dst, is420, 1);
  const Plane outV = Policy::planarChroma(*dst, is420, 2);
  const int32_t lastCol = std::min(a.limitW, inY.cols) - 1;
  const int32_t lastRow = std::min(a.limitH, inY.rows) - 1;
  if (lastCol < 0 || lastRow < 0 || inU.rows < 1 || inU.cols < 1) return QEL_OK;
  const int32_t lastChroma = std::min(lastCol >> 1, inU.cols - 1);
  const int32_t lastChromaRow = inU.rows - 1;

  const YuvRuns runs = yuvReducerRuns(is420, *dst, n, a.orientation);
  const YuvWalk walk = yuvWalk(a, runs, lastCol, lastChroma, lastRow);

  SemiplanarGeometry g{
      is420, a.orientation, Policy::mirrorWidth(*dst), Policy::mirrorHeight(*dst), r.left, 0, 0};
  if (is420) {
    // Quarter-turned runs start on a chroma row boundary: the luma of values
    // 2k and 2k + 1 then lies in the two rows of value k's chroma row.
    const int64_t fromTop = g.mirrorH - 1 - r.left;
    g.shiftS = ((fromTop & 1) == 0 && fromTop >= runs.luma) ? 1 : 0;
    g.shiftT = r.left & 1;
  }

  uint32_t* luma = a.acc;
  const uint32_t* chroma = a.acc + runs.luma;
  const bool reference = referenceKernelsForced();
  // Upright box walks whose every value is computed store their means
  // straight from the source rows, each chroma plane on its own.
  const bool direct = a.orientation == 0 && walk.boxColumns > 0 && runs.lumaComputed == runs.luma &&
                      runs.pairsComputed == runs.pairs;
  auto planeRows = [&](const Plane& plane, bool chromaPlane) {
    return [&plane, chromaPlane, is420, lastChromaRow](int32_t row) {
      const int32_t at = chromaPlane ? std::min(is420 ? row >> 1 : row, lastChromaRow) : row;
      return LinearRow<ByteValue>{plane.at(at, 0)};
    };
  };
  // When every row of the call is such a box, each plane is swept on its
  // own, as the semiplanar reducer does; the stored bytes are those of the
  // row-by-row order.
  auto isBox = [&](int32_t y) {
    const BoxRows b = boxRows(a, walk, y);
    return b.count > 0 && b.count <= kBoxVectorRows;
  };
  if (direct && isBox(r.top) && isBox(r.bottom - 1)) {
    for (int32_t y = r.top; y < r.bottom; ++y) {
      const Run stored = lumaRun(outY, g, y, runs.luma);
      storeBoxMeans(stored, planeRows(inY, false), boxRows(a, walk, y), walk.firstCol,
                    walk.boxColumns);
      if constexpr (Policy::kCodec) {
        copyLumaPartner(stored, g, y, r.bottom, dst->width, dst->height, runs.luma);
      }
    }
    for (const auto& [in, out] : {std::pair<const Plane&, const Plane&>{inU, outU}, {inV, outV}}) {
      for (int32_t y = r.top; y < r.bottom; ++y) {
        if (chromaOverwritten(g, y, r.bottom)) continue;
        storeBoxMeans(uprightChromaRun(out, g, y, runs.pairs), planeRows(in, true),
                      boxRows(a, walk, y), walk.firstChroma, walk.boxColumns);
      }
    }
    return QEL_OK;
  }
  for (int32_t y = r.top; y < r.bottom; ++y) {
    // A row whose chroma the next row overwrites stores only its luma; the
    // reference switch keeps the row-by-row form.
    const bool withChroma = reference || !chromaOverwritten(g, y, r.bottom);
    const BoxRows box = direct ? boxRows(a, walk, y) : BoxRows{0, 0};
    if (box.count > 0 && box.count <= kBoxVectorRows) {
      const Run stored = lumaRun(outY, g, y, runs.luma);
      storeBoxMeans(stored, planeRows(inY, false), box, walk.firstCol, walk.boxColumns);
      if (withChroma) {
        storeBoxMeans(uprightChromaRun(outU, g, y, runs.pairs), planeRows(inU, true), box,
                      walk.firstChroma, walk.boxColumns);
        storeBoxMeans(uprightChromaRun(outV, g, y, runs.pairs), planeRows(inV, true), box,
                      walk.firstChroma, walk.boxColumns);
      }
      if constexpr (Policy::kCodec) {
        copyLumaPartner(stored, g, y, r.bottom, dst->width, dst->height, runs.luma);
      }
      continue;
    }
    sumYuvRow(
        a.acc, a, walk, y, [&](int32_t row) { return LinearRow<ByteValue>{inY.at(row, 0)}; },
        [&](int32_t row) {
          const int32_t chromaRow = std::min(is420 ? row >> 1 : row, lastChromaRow);
          return PlanarChromaRow{inU.at(chromaRow, 0), inV.at(chromaRow, 0)};
        },
        withChroma);

    const Run stored = lumaRun(outY, g, y, runs.luma);
    if (stored.dRow == 0 && stored.dCol == 1) {
      storeTopBytes(stored.first(), luma + stored.range.lo, stored.range.hi - stored.range.lo);
    } else {
      stored.forEach([&](uint8_t* p, int32_t i) { *p = meanOf(luma[i]); });
    }
    if (withChroma) {
      storeChroma(outU, g, y, runs.pairs, runs.luma,
                  [&](int32_t k, uint8_t* p) { *p = meanOf(chroma[2 * k]); });
      storeChroma(outV, g, y, runs.pairs, runs.luma,
                  [&](int32_t k, uint8_t* p) { *p = meanOf(chroma[2 * k + 1]); });
    }
    if constexpr (Policy::kCodec) {
      copyLumaPartner(stored, g, y, r.bottom, dst->width, dst->height, runs.luma);
    }
  }
  return QEL_OK;
}

template QelResult reducePlanar<qel_kst_tak_Image>(bool, qel_kst_tak_Image*,
                                                   const qel_kst_tak_Image*, const ReduceArgs&);
template QelResult reducePlanar<qel_Image>(bool, qel_Image*, const qel_Image*, const ReduceArgs&);

}  // namespace qel::scale

#define QEL_REDUCER_PLANAR(Prefix, ImageT, Name, Is420)                                        \
  QEL_API QelResult Prefix##ImageSizeReducer_##Name(                                           \
      ImageT* dst, const ImageT* src, const RectInt32* drawRect, int32_t rx, int32_t ry,       \
      int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth, \
      int32_t srcLimitHeight, int32_t, int32_t, int32_t, int32_t, int32_t) {                   \
    if (drawRect == nullptr) return QEL_OK;                                                    \
    const qel::scale::ReduceArgs a{                                                            \
        *drawRect, rx, ry, ox, oy, orientation, accBuffer, srcLimitWidth, srcLimitHeight};     \
    return qel::scale::reducePlanar(Is420, dst, src, a);                                       \
  }

QEL_REDUCER_PLANAR(qel_kst_tak_, qel_kst_tak_Image, reduceYuv420Planar, true)
QEL_REDUCER_PLANAR(qel_kst_tak_, qel_kst_tak_Image, reduceYuv422Planar, false)
QEL_REDUCER_PLANAR(qel_, qel_Image, reduceYuv420Planar, true)
QEL_REDUCER_PLANAR(qel_, qel_Image, reduceYuv422Planar, false)

#undef QEL_REDUCER_PLANAR
