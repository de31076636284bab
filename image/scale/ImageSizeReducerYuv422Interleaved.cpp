// Interleaved 4:2:2 reducer worker, every byte order (ids 15..22).
//
// Luma is reduced at full resolution over the luma bytes of the pairs.
// Chroma is reduced like an image of (U, V) pairs of half the width with
// the luma's ratio, first coverage and row weights: the pair walk starts at
// the pair holding the luma's first source column.  The byte positions come
// from the source's format, and the destination is written with the same.
//
// Orientations 0 and 2 place a run as if its left edge were even: the luma
// of the first draw-frame column goes to the even column of its pair.  In the
// quarter turns a pair's chroma goes into the two rows of its two draw-frame
// columns, and the row drawn later leaves its values in a destination pair.
#include <cstdint>

#include "image/YuvPixels.h"
#include "image/scale/AreaWalk.h"
#include "image/scale/ImageSizeReducer.h"
#include "image/scale/ReducerWorkers.h"
#include "image/scale/ScaleCommon.h"
#include "image/scale/SemiplanarLayout.h"
#include "image/scale/Yuv422InterleavedLayout.h"
#include "image/scale/YuvReduceRow.h"
#include "runtime/KernelChoice.h"

namespace qel::scale {

template <class ImageT>
QelResult reduceYuv422Interleaved(ImageT* dst, const ImageT* src, const ReduceArgs& a) {
  using Policy = ScalePolicy<ImageT>;
  if (dst == nullptr || src == nullptr || a.acc == nullptr) return QEL_OK;
  const RectInt32& r = a.rect;
  const int32_t n = r.right - r.left;
  if (n <= 0 || r.top >= r.bottom || !validOrientation(a.orientation)) return QEL_OK;
  if (!walkable(a.rx, a.ry, a.limitW, a.limitH)) return QEL_OK;
  Yuv422Positions at{};
  if (!yuv422Positions(src->format, &at)) return QEL_OK;
  if (!Policy::yuv422Usable(*dst) || !Policy::yuv422Usable(*src)) return QEL_OK;

  const Yuv422Plane in = sourceYuv422(*src, at);
  const Yuv422Plane out = destinationYuv422(*dst, at);
  const int32_t lastCol = std::min(a.limitW, in.lumaCols) - 1;
  const int32_t lastRow = std::min(a.limitH, in.pairs.rows) - 1;
  if (lastCol < 0 || lastRow < 0) return QEL_OK;
  const int32_t lastPair = std::min(lastCol >> 1, in.pairs.cols - 1);

  const YuvRuns runs = yuvReducerRuns(false, *dst, n, a.orientation);
  const YuvWalk walk = yuvWalk(a, runs, lastCol, lastPair, lastRow);
  const bool turned = turnsQuarter(a.orientation);
  const SemiplanarGeometry g{false,
                             a.orientation,
                             Policy::mirrorWidth(*dst),
                             Policy::mirrorHeight(*dst),
                             turned ? r.left : r.left & ~1,
                             0,
                             0};

  const uint32_t* luma = a.acc;
  const uint32_t* chroma = a.acc + runs.luma;
  const bool reference = referenceKernelsForced();
  for (int32_t y = r.top; y < r.bottom; ++y) {
    // A row whose chroma the next row overwrites stores only its luma; the
    // reference switch keeps the row-by-row form.
    const bool withChroma = reference || !chromaOverwritten(g, y, r.bottom);
    sumYuvRow(
        a.acc, a, walk, y,
        [&](int32_t row) {
          return Yuv422LumaRow{in.pairs.at(row, 0), at};
        },
        [&](int32_t row) {
          return Yuv422ChromaRow{in.pairs.at(row, 0), at};
        },
        withChroma);

    const Run stored = lumaRun(out.lumaColumns(), g, y, runs.luma);
    forEachLuma(out, stored, [&](uint8_t* p, int32_t i) { *p = meanOf(luma[i]); });
    if (withChroma) {
      storeChroma(out.pairs, g, y, runs.pairs, runs.luma, [&](int32_t k, uint8_t* p) {
        p[at.u] = meanOf(chroma[2 * k]);
        p[at.v] = meanOf(chroma[2 * k + 1]);
      });
    }
    if constexpr (Policy::kCodec) copyYuv422Partner(out, stored, g, y, r.bottom, dst->width);
  }
  return QEL_OK;
}

template QelResult reduceYuv422Interleaved<qel_kst_tak_Image>(qel_kst_tak_Image*,
                                                              const qel_kst_tak_Image*,
                                                              const ReduceArgs&);
template QelResult reduceYuv422Interleaved<qel_Image>(qel_Image*, const qel_Image*,
                                                      const ReduceArgs&);

}  // namespace qel::scale

#define QEL_REDUCER_YUV422_INTERLEAVED(Prefix, ImageT)                                         \
  QEL_API QelResult Prefix##ImageSizeReducer_reduceYuv422Interleaved(                          \
      ImageT* dst, const ImageT* src, const RectInt32* drawRect, int32_t rx, int32_t ry,       \
      int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth, \
      int32_t srcLimitHeight, int32_t, int32_t, int32_t, int32_t, int32_t) {                   \
    if (drawRect == nullptr) return QEL_OK;                                                    \
    const qel::scale::ReduceArgs a{                                                            \
        *drawRect, rx, ry, ox, oy, orientation, accBuffer, srcLimitWidth, srcLimitHeight};     \
    return qel::scale::reduceYuv422Interleaved(dst, src, a);                                   \
  }

QEL_REDUCER_YUV422_INTERLEAVED(qel_kst_tak_, qel_kst_tak_Image)
QEL_REDUCER_YUV422_INTERLEAVED(qel_, qel_Image)

#undef QEL_REDUCER_YUV422_INTERLEAVED
