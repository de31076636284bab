// Interleaved 4:2:2 pixel pairs as the scaler workers read and write them.
// Each horizontal pair of pixels takes four bytes: the luma of its even and
// odd pixel (Y0, Y1) and one U and one V for both, at the byte positions of
// the image's format.  Column x lies in pair x >> 1 of its row.
//
// Luma runs are placed on the pixel columns like the luma of the planar
// layouts (lumaRun) and chroma runs on the pairs like 4:2:2 semiplanar
// chroma (storeChroma); only the byte addressing differs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "image/YuvPixels.h"
#include "image/scale/ScaleCommon.h"
#include "image/scale/SemiplanarLayout.h"

namespace qel::scale {

struct Yuv422Plane {
  Plane pairs;         // whole four-byte pairs, at the image's row stride
  int32_t lumaCols;    // pixel columns the pairs hold
  Yuv422Positions at;  // byte positions inside a pair

  uint8_t* luma(int64_t row, int64_t col) const {
    return pairs.at(row, col >> 1) + ((col & 1) != 0 ? at.y1 : at.y0);
  }
  // The pixel columns as a plane of one-unit columns: the frame that luma
  // runs are placed and clipped on.  Never addressed through.
  Plane lumaColumns() const { return Plane{nullptr, 0, lumaCols, pairs.rows, 1}; }
};

// The destination's planes as the workers write them (the codec's over its
// aligned width).
template <class ImageT>
Yuv422Plane destinationYuv422(const ImageT& dst, const Yuv422Positions& at) {
  const Plane pairs = ScalePolicy<ImageT>::yuv422Pairs(dst);
  return Yuv422Plane{pairs, std::min(ScalePolicy<ImageT>::yuv422LumaCols(dst), 2 * pairs.cols), at};
}
// The source's own pixels.
template <class ImageT>
Yuv422Plane sourceYuv422(const ImageT& src, const Yuv422Positions& at) {
  const Plane pairs = sourceYuv422Pairs(src);
  return Yuv422Plane{pairs, std::min(src.width, 2 * pairs.cols), at};
}

// The luma byte of column c of a source row.
inline uint8_t lumaOf(const uint8_t* row, int32_t c, const Yuv422Positions& at) {
  return row[4 * static_cast<ptrdiff_t>(c >> 1) + ((c & 1) != 0 ? at.y1 : at.y0)];
}

// Calls fn(lumaPointer, i) for the values of a luma run placed on
// lumaColumns() that lie inside the plane.
template <class Fn>
inline void forEachLuma(const Yuv422Plane& p, const Run& run, Fn&& fn) {
  for (int32_t i = run.range.lo; i < run.range.hi; ++i) {
    fn(p.luma(run.row0 + int64_t{i} * run.dRow, run.col0 + int64_t{i} * run.dCol), i);
  }
}

// Source rows as the reducer's walks read them: the luma of column s, and
// the U and V of pair s.
struct Yuv422LumaRow {
  static constexpr int kChannels = 1;
  const uint8_t* row;
  Yuv422Positions at;
  void add(uint32_t* sums, int32_t s, uint32_t w) const { sums[0] += lumaOf(row, s, at) * w; }
};
struct Yuv422ChromaRow {
  static constexpr int kChannels = 2;
  const uint8_t* row;
  Yuv422Positions at;
  void add(uint32_t* sums, int32_t s, uint32_t w) const {
    const uint8_t* pair = row + 4 * static_cast<ptrdiff_t>(s);
    sums[0] += pair[at.u] * w;
    sums[1] += pair[at.v] * w;
  }
};

// Codec, quarter turns: after draw-frame row y, copies the luma of the
// output column just stored into the other column of its pixel pairs when
// the run ends at an odd edge.  Both columns lie in the same pairs, so their
// chroma is shared already.
inline void copyYuv422Partner(const Yuv422Plane& p, const Run& stored, const SemiplanarGeometry& g,
                              int32_t y, int32_t bottom, int32_t dstW) {
  if (!turnsQuarter(g.orientation)) return;
  const int32_t step = partnerColumnStep(g, y, bottom, dstW);
  const int64_t partner = stored.col0 + step;
  if (step == 0 || partner < 0 || partner >= p.lumaCols) return;
  forEachLuma(p, stored, [&](const uint8_t* from, int32_t i) {
    *p.luma(stored.row0 + int64_t{i} * stored.dRow, partner) = *from;
  });
}

}  // namespace qel::scale
