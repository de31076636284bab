// Semiplanar YUV reducer workers, 4:2:0 and 4:2:2, either chroma order.
//
// Luma is reduced like an image of one-byte pixels.  Chroma is reduced like
// an image of two-byte pairs with the luma's ratio, first coverage and row
// weights: the pair walk starts at the pair holding the luma's first column,
// and each source luma row is read in its own chroma row (4:2:0: row >> 1,
// so every chroma row enters once per luma row it serves).  The two bytes of
// a pair are summed apart and never exchanged.
//
// 4:2:0 runs are made of whole pixel pairs: an odd rectangle width computes
// one luma column more, stored where it lies inside the destination.  Rows
// drawn later overwrite the chroma they share with the row before; a row
// whose chroma the next row of the call overwrites computes none.
#include <cstdint>

#include "image/scale/AreaWalk.h"
#include "image/scale/ImageSizeReducer.h"
#include "image/scale/ReducerWorkers.h"
#include "image/scale/ScaleCommon.h"
#include "image/scale/SemiplanarLayout.h"
#include "image/scale/TopBytes.h"
#include "image/scale/YuvReduceRow.h"
#include "runtime/KernelChoice.h"

namespace qel::scale {

template <class ImageT>
QelResult reduceSemiplanar(bool is420, ImageT* dst, const ImageT* src, const ReduceArgs& a) {
  using Policy = ScalePolicy<ImageT>;
  if (dst == nullptr || src == nullptr || a.acc == nullptr) return QEL_OK;
  const RectInt32& r = a.rect;
  const int32_t n = r.right - r.left;
  if (n <= 0 || r.top >= r.bottom || !validOrientation(a.orientation)) return QEL_OK;
  if (!walkable(a.rx, a.ry, a.limitW, a.limitH)) return QEL_OK;

  const Plane inY = sourceLuma(*src);
  const Plane inC = sourceChroma(*src, is420);
  const Plane outY = Policy::luma(*dst);
  const Plane outC = Policy::chroma(*dst, is420);
  const int32_t lastCol = std::min(a.limitW, inY.cols) - 1;
  const int32_t lastRow = std::min(a.limitH, inY.rows) - 1;
  if (lastCol < 0 || lastRow < 0 || inC.rows < 1 || inC.cols < 1) return QEL_OK;
  const int32_t lastPair = std::min(lastCol >> 1, inC.cols - 1);
  const int32_t lastChromaRow = inC.rows - 1;

  const YuvRuns runs = yuvReducerRuns(is420, *dst, n, a.orientation);
  const YuvWalk walk = yuvWalk(a, runs, lastCol, lastPair, lastRow);

  SemiplanarGeometry g{
      is420, a.orientation, Policy::mirrorWidth(*dst), Policy::mirrorHeight(*dst), r.left, 0, 0};
  if (is420) {
    // Quarter-turned runs start on a chroma row boundary: the luma of values
    // 2k and 2k + 1 then lies in the two rows of pair k's chroma row.
    const int64_t fromTop = g.mirrorH - 1 - r.left;
    g.shiftS = ((fromTop & 1) == 0 && fromTop >= runs.luma) ? 1 : 0;
    g.shiftT = r.left & 1;
  }

  uint32_t* luma = a.acc;
  const uint32_t* chroma = a.acc + runs.luma;
  const bool reference = referenceKernelsForced();
  auto lumaAt = [&](int32_t row) { return LinearRow<ByteValue>{inY.at(row, 0)}; };
  auto chromaAt = [&](int32_t row) {
    const int32_t chromaRow = std::min(is420 ? row >> 1 : row, lastChromaRow);
    return LinearRow<PairValue>{inC.at(chromaRow, 0)};
  };
  // Upright box walks whose every value is computed store their means
  // straight from the source rows.
  const bool direct = a.orientation == 0 && walk.boxColumns > 0 && runs.lumaComputed == runs.luma &&
                      runs.pairsComputed == runs.pairs;
  // When every row of the call is such a box (the first and the last are:
  // the rows in between start on a source row as they do and lie between
  // them), the luma plane is swept first and the chroma plane after it, as
  // long sweeps of each plane.  Each chroma row is stored by one row only
  // (the last of the call that serves it) and the luma rows are apart, so
  // the stored bytes are those of the row-by-row order.
  auto isBox = [&](int32_t y) {
    const BoxRows b = boxRows(a, walk, y);
    return b.count > 0 && b.count <= kBoxVectorRows;
  };
  if (direct && isBox(r.top) && isBox(r.bottom - 1)) {
    for (int32_t y = r.top; y < r.bottom; ++y) {
      const Run stored = lumaRun(outY, g, y, runs.luma);
      storeBoxMeans(stored, lumaAt, boxRows(a, walk, y), walk.firstCol, walk.boxColumns);
      if constexpr (Policy::kCodec) {
        copyLumaPartner(stored, g, y, r.bottom, dst->width, dst->height, runs.luma);
      }
    }
    for (int32_t y = r.top; y < r.bottom; ++y) {
      if (chromaOverwritten(g, y, r.bottom)) continue;
      storeBoxMeans(uprightChromaRun(outC, g, y, runs.pairs), chromaAt, boxRows(a, walk, y),
                    walk.firstChroma, walk.boxColumns);
    }
    return QEL_OK;
  }
  // The column pieces of the weighted walks, the same on every row and for
  // luma and chroma alike, placed once for the call.
  ColumnPlan plan;
  if (!reference) buildColumnPlanSse2(&plan, runs.lumaComputed, walk.coverage, a.rx);
  for (int32_t y = r.top; y < r.bottom; ++y) {
    // A row whose chroma the next row overwrites stores only its luma; the
    // reference switch keeps the row-by-row form.
    const bool withChroma = reference || !chromaOverwritten(g, y, r.bottom);
    const BoxRows box = direct ? boxRows(a, walk, y) : BoxRows{0, 0};
    if (box.count > 0 && box.count <= kBoxVectorRows) {
      const Run stored = lumaRun(outY, g, y, runs.luma);
      storeBoxMeans(stored, lumaAt, box, walk.firstCol, walk.boxColumns);
      if (withChroma) {
        storeBoxMeans(uprightChromaRun(outC, g, y, runs.pairs), chromaAt, box, walk.firstChroma,
                      walk.boxColumns);
      }
      if constexpr (Policy::kCodec) {
        copyLumaPartner(stored, g, y, r.bottom, dst->width, dst->height, runs.luma);
      }
      continue;
    }
    sumYuvRow(a.acc, a, walk, y, lumaAt, chromaAt, withChroma, &plan);

    const Run stored = lumaRun(outY, g, y, runs.luma);
    if (stored.dRow == 0 && stored.dCol == 1) {
      storeTopBytes(stored.first(), luma + stored.range.lo, stored.range.hi - stored.range.lo);
    } else {
      stored.forEach([&](uint8_t* p, int32_t i) { *p = meanOf(luma[i]); });
    }
    if (withChroma && a.orientation == 0) {
      // Upright pairs lie side by side: their bytes are the sums' top bytes
      // in order.
      const Run pairs = uprightChromaRun(outC, g, y, runs.pairs);
      if (pairs.range.hi > pairs.range.lo) {
        storeTopBytes(pairs.first(), chroma + 2 * pairs.range.lo,
                      2 * (pairs.range.hi - pairs.range.lo));
      }
    } else if (withChroma) {
      storeChroma(outC, g, y, runs.pairs, runs.luma, [&](int32_t k, uint8_t* p) {
        p[0] = meanOf(chroma[2 * k]);
        p[1] = meanOf(chroma[2 * k + 1]);
      });
    }
    if constexpr (Policy::kCodec) {
      copyLumaPartner(stored, g, y, r.bottom, dst->width, dst->height, runs.luma);
    }
  }
  return QEL_OK;
}

template QelResult reduceSemiplanar<qel_kst_tak_Image>(bool, qel_kst_tak_Image*,
                                                       const qel_kst_tak_Image*, const ReduceArgs&);
template QelResult reduceSemiplanar<qel_Image>(bool, qel_Image*, const qel_Image*,
                                               const ReduceArgs&);

}  // namespace qel::scale

#define QEL_REDUCER_SEMIPLANAR(Prefix, ImageT, Name, Is420)                                    \
  QEL_API QelResult Prefix##ImageSizeReducer_##Name(                                           \
      ImageT* dst, const ImageT* src, const RectInt32* drawRect, int32_t rx, int32_t ry,       \
      int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth, \
      int32_t srcLimitHeight, int32_t, int32_t, int32_t, int32_t, int32_t) {                   \
    if (drawRect == nullptr) return QEL_OK;                                                    \
    const qel::scale::ReduceArgs a{                                                            \
        *drawRect, rx, ry, ox, oy, orientation, accBuffer, srcLimitWidth, srcLimitHeight};     \
    return qel::scale::reduceSemiplanar(Is420, dst, src, a);                                   \
  }

QEL_REDUCER_SEMIPLANAR(qel_kst_tak_, qel_kst_tak_Image, reduceYuv420Semiplanar, true)
QEL_REDUCER_SEMIPLANAR(qel_kst_tak_, qel_kst_tak_Image, reduceYuv422Semiplanar, false)
QEL_REDUCER_SEMIPLANAR(qel_, qel_Image, reduceYuv420Semiplanar, true)
QEL_REDUCER_SEMIPLANAR(qel_, qel_Image, reduceYuv422Semiplanar, false)

#undef QEL_REDUCER_SEMIPLANAR
