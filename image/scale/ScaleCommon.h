// Pieces shared by the reducer and the expander of both copies: the policy
// that says how each image record is addressed and mirrored, bounded planes
// and runs that never write outside them, the draw frame and the
// minimum-size rule.
//
// The only behavioural differences between the copies live in ScalePolicy:
// the codec addresses its planes through the aligned width, mirrors about the
// aligned sizes and pads odd edges (kCodec); the engine follows its pitches
// and mirrors about the real sizes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "image/Image.h"
#include "image/ImageCore.h"
#include "image/RectInt32.h"

namespace qel::scale {

// A plane in whole units (bytes for luma and packed pixels, two-byte pairs
// for interleaved chroma): start, bytes per row, units per row, rows.
struct Plane {
  uint8_t* data = nullptr;
  ptrdiff_t pitch = 0;
  int32_t cols = 0;
  int32_t rows = 0;
  int32_t unitBytes = 1;

  uint8_t* at(int64_t row, int64_t col) const {
    return data + static_cast<ptrdiff_t>(row) * pitch + static_cast<ptrdiff_t>(col) * unitBytes;
  }
  bool contains(int64_t row, int64_t col) const {
    return row >= 0 && row < rows && col >= 0 && col < cols;
  }
};

// Index range [lo, hi) of the i in [0, count) for which base + i * step lies
// in [0, limit).
struct IndexRange {
  int32_t lo;
  int32_t hi;
};
inline IndexRange clipLine(int64_t base, int32_t step, int64_t limit, int32_t count) {
  int64_t lo = 0, hi = count;
  if (step == 1 || step == -1) {
    // Unit steps, the runs of every row: the bounds without a division.
    if (step == 1) {
      lo = std::max<int64_t>(0, -base);
      hi = std::min<int64_t>(hi, std::max<int64_t>(0, limit - base));
    } else {
      hi = std::min<int64_t>(hi, std::max<int64_t>(0, base + 1));
      lo = std::max<int64_t>(0, base - limit + 1);
    }
  } else if (step == 0) {
    if (base < 0 || base >= limit) hi = 0;
  } else if (step > 0) {
    // i >= ceil(-base / step), i < ceil((limit - base) / step)
    if (base < 0) lo = std::max<int64_t>(lo, (-base + step - 1) / step);
    const int64_t span = limit - base;
    hi = std::min<int64_t>(hi, span <= 0 ? 0 : (span + step - 1) / step);
  } else {
    const int64_t s = -static_cast<int64_t>(step);
    // base - i * s in [0, limit): i <= base / s and i > (base - limit) / s
    hi = std::min<int64_t>(hi, base < 0 ? 0 : base / s + 1);
    if (base >= limit) lo = std::max<int64_t>(lo, (base - limit) / s + 1);
  }
  if (hi < lo) hi = lo;
  return IndexRange{static_cast<int32_t>(lo), static_cast<int32_t>(hi)};
}

// A straight run of count units through a plane: unit i at row0 + i * dRow,
// column col0 + i * dCol.  Only the units inside the plane are visited.
struct Run {
  Plane plane;
  int64_t row0;
  int64_t col0;
  int32_t dRow;
  int32_t dCol;
  IndexRange range;

  Run(const Plane& p, int64_t row, int64_t col, int32_t dr, int32_t dc, int32_t count)
      : plane(p), row0(row), col0(col), dRow(dr), dCol(dc) {
    const IndexRange byRow = clipLine(row, dr, p.rows, count);
    const IndexRange byCol = clipLine(col, dc, p.cols, count);
    range = IndexRange{std::max(byRow.lo, byCol.lo), std::min(byRow.hi, byCol.hi)};
    if (range.hi < range.lo) range.hi = range.lo;
  }
  ptrdiff_t stride() const {
    return static_cast<ptrdiff_t>(dRow) * plane.pitch +
           static_cast<ptrdiff_t>(dCol) * plane.unitBytes;
  }
  uint8_t* first() const {
    return plane.at(row0 + int64_t{range.lo} * dRow, col0 + int64_t{range.lo} * dCol);
  }
  // Calls fn(unitPointer, i) for every unit inside the plane.
  template <class Fn>
  void forEach(Fn&& fn) const {
    if (range.lo >= range.hi) return;
    uint8_t* p = first();
    const ptrdiff_t s = stride();
    for (int32_t i = range.lo; i < range.hi; ++i, p += s) fn(p, i);
  }
  // The same for the units with indices in [lo, hi) only.
  template <class Fn>
  void forEachIn(int32_t lo, int32_t hi, Fn&& fn) const {
    const int32_t from = std::max(lo, range.lo), to = std::min(hi, range.hi);
    if (from >= to) return;
    uint8_t* p = plane.at(row0 + int64_t{from} * dRow, col0 + int64_t{from} * dCol);
    const ptrdiff_t s = stride();
    for (int32_t i = from; i < to; ++i, p += s) fn(p, i);
  }
  // The same run moved by (dr, dc): the partner row or column of a pixel pair.
  Run moved(int64_t dr, int64_t dc, int32_t count) const {
    return Run(plane, row0 + dr, col0 + dc, dRow, dCol, count);
  }
};

// Copies the units that run `from` stored into the same indices of run `to`,
// where both lie inside their plane.
inline void copyRun(const Run& from, const Run& to) {
  const int32_t lo = std::max(from.range.lo, to.range.lo);
  const int32_t hi = std::min(from.range.hi, to.range.hi);
  const int32_t unit = from.plane.unitBytes;
  for (int32_t i = lo; i < hi; ++i) {
    const uint8_t* s =
        from.plane.at(from.row0 + int64_t{i} * from.dRow, from.col0 + int64_t{i} * from.dCol);
    uint8_t* d = to.plane.at(to.row0 + int64_t{i} * to.dRow, to.col0 + int64_t{i} * to.dCol);
    for (int32_t b = 0; b < unit; ++b) d[b] = s[b];
  }
}

// How each copy's image record is addressed.
template <class ImageT>
struct ScalePolicy;

template <>
struct ScalePolicy<qel_kst_tak_Image> {
  using Heap = qel_kst_tak_Heap;
  static constexpr bool kCodec = false;

  // Packed pixels: rows of width x bytesPerPixel, whatever the pitch says.
  static Plane packed(const qel_kst_tak_Image& im, int32_t bytesPerPixel) {
    return Plane{im.plane0, static_cast<ptrdiff_t>(im.width) * bytesPerPixel, im.width, im.height,
                 bytesPerPixel};
  }
  static bool packedUsable(const qel_kst_tak_Image& im, int32_t bytesPerPixel) {
    // The buffer behind a pitch narrower than the packed rows is too small.
    return im.plane0 != nullptr && int64_t{im.pitch0} >= int64_t{im.width} * bytesPerPixel;
  }
  static Plane luma(const qel_kst_tak_Image& im) {
    return Plane{im.plane0, im.pitch0, im.width, im.height, 1};
  }
  static Plane chroma(const qel_kst_tak_Image& im, bool is420) {
    return Plane{im.plane1, im.pitch1, (im.width + 1) / 2, is420 ? (im.height + 1) / 2 : im.height,
                 2};
  }
  static bool semiplanarUsable(const qel_kst_tak_Image& im) {
    return im.plane0 != nullptr && im.plane1 != nullptr && im.pitch0 >= im.width &&
           int64_t{im.pitch1} >= 2 * ((int64_t{im.width} + 1) / 2);
  }
  // Planar chroma: plane 1 (U) or plane 2 (V), one byte per sample.
  static Plane planarChroma(const qel_kst_tak_Image& im, bool is420, int plane) {
    return Plane{plane == 1 ? im.plane1 : im.plane2, plane == 1 ? im.pitch1 : im.pitch2,
                 (im.width + 1) / 2, is420 ? (im.height + 1) / 2 : im.height, 1};
  }
  static bool planarUsable(const qel_kst_tak_Image& im) {
    const int64_t chromaCols = (int64_t{im.width} + 1) / 2;
    return im.plane0 != nullptr && im.plane1 != nullptr && im.plane2 != nullptr &&
           im.pitch0 >= im.width && im.pitch1 >= chromaCols && im.pitch2 >= chromaCols;
  }
  // Interleaved 4:2:2: the four-byte pixel pairs of plane 0, and the luma
  // columns they hold.
  static Plane yuv422Pairs(const qel_kst_tak_Image& im) {
    return Plane{im.plane0, im.pitch0, (im.width + 1) / 2, im.height, 4};
  }
  static int32_t yuv422LumaCols(const qel_kst_tak_Image& im) { return im.width; }
  static bool yuv422Usable(const qel_kst_tak_Image& im) {
    return im.plane0 != nullptr && int64_t{im.pitch0} >= 4 * ((int64_t{im.width} + 1) / 2);
  }
  // Sizes the placement tables mirror about.
  static int32_t mirrorWidth(const qel_kst_tak_Image& im) { return im.width; }
  static int32_t mirrorHeight(const qel_kst_tak_Image& im) { return im.height; }
};

template <>
struct ScalePolicy<qel_Image> {
  using Heap = qel_Heap;
  static constexpr bool kCodec = true;

  static Plane packed(const qel_Image& im, int32_t bytesPerPixel) {
    return Plane{im.plane0, static_cast<ptrdiff_t>(im.width) * bytesPerPixel, im.width, im.height,
                 bytesPerPixel};
  }
  static bool packedUsable(const qel_Image& im, int32_t /*bytesPerPixel*/) {
    return im.plane0 != nullptr;
  }
  // Both planes have rows alignedWidth bytes apart; the luma plane has
  // alignedHeight rows.
  static Plane luma(const qel_Image& im) {
    return Plane{im.plane0, im.alignedWidth, im.alignedWidth, im.alignedHeight, 1};
  }
  static Plane chroma(const qel_Image& im, bool is420) {
    return Plane{im.plane1, im.alignedWidth, im.alignedWidth / 2,
                 is420 ? im.alignedHeight / 2 : im.alignedHeight, 2};
  }
  static bool semiplanarUsable(const qel_Image& im) {
    return im.plane0 != nullptr && im.plane1 != nullptr && im.alignedWidth >= im.width &&
           im.alignedHeight >= im.height;
  }
  // Planar chroma rows are alignedWidth / 2 bytes apart.
  static Plane planarChroma(const qel_Image& im, bool is420, int plane) {
    return Plane{plane == 1 ? im.plane1 : im.plane2, im.alignedWidth / 2, im.alignedWidth / 2,
                 is420 ? im.alignedHeight / 2 : im.alignedHeight, 1};
  }
  static bool planarUsable(const qel_Image& im) {
    return im.plane0 != nullptr && im.plane1 != nullptr && im.plane2 != nullptr &&
           im.alignedWidth >= im.width && im.alignedHeight >= im.height;
  }
  // Interleaved 4:2:2 rows hold alignedWidth pixels in 2 x alignedWidth
  // bytes; an odd aligned width would split a pair between two rows.
  static Plane yuv422Pairs(const qel_Image& im) {
    return Plane{im.plane0, 2 * static_cast<ptrdiff_t>(im.alignedWidth), im.alignedWidth / 2,
                 im.alignedHeight, 4};
  }
  static int32_t yuv422LumaCols(const qel_Image& im) { return im.alignedWidth; }
  static bool yuv422Usable(const qel_Image& im) {
    return im.plane0 != nullptr && (im.alignedWidth & 1) == 0 && im.alignedWidth >= im.width &&
           im.alignedHeight >= im.height;
  }
  static int32_t mirrorWidth(const qel_Image& im) { return im.alignedWidth; }
  static int32_t mirrorHeight(const qel_Image& im) { return im.alignedHeight; }
};

// Source planes as the workers read them: only the image's own pixels.
template <class ImageT>
Plane sourceLuma(const ImageT& src) {
  Plane p = ScalePolicy<ImageT>::luma(src);
  p.cols = std::min(p.cols, src.width);
  p.rows = std::min(p.rows, src.height);
  return p;
}
template <class ImageT>
Plane sourceChroma(const ImageT& src, bool is420) {
  Plane p = ScalePolicy<ImageT>::chroma(src, is420);
  p.cols = std::min(p.cols, (src.width + 1) / 2);
  p.rows = std::min(p.rows, is420 ? (src.height + 1) / 2 : src.height);
  return p;
}

template <class ImageT>
Plane sourcePlanarChroma(const ImageT& src, bool is420, int plane) {
  Plane p = ScalePolicy<ImageT>::planarChroma(src, is420, plane);
  p.cols = std::min(p.cols, (src.width + 1) / 2);
  p.rows = std::min(p.rows, is420 ? (src.height + 1) / 2 : src.height);
  return p;
}
template <class ImageT>
Plane sourceYuv422Pairs(const ImageT& src) {
  Plane p = ScalePolicy<ImageT>::yuv422Pairs(src);
  p.cols = std::min(p.cols, (src.width + 1) / 2);
  p.rows = std::min(p.rows, src.height);
  return p;
}

constexpr int32_t clampIndex(int64_t v, int32_t last) {
  return v < 0 ? 0 : v > last ? last : static_cast<int32_t>(v);
}

constexpr bool validOrientation(int32_t orientation) {
  return orientation >= 0 && orientation <= 3;
}
constexpr bool turnsQuarter(int32_t orientation) {
  return orientation == 1 || orientation == 3;
}

// The draw frame: the destination in the source's orientation.
struct Frame {
  int32_t width;
  int32_t height;
};
template <class ImageT>
Frame drawFrame(const ImageT& dst, int32_t orientation) {
  return turnsQuarter(orientation) ? Frame{dst.height, dst.width} : Frame{dst.width, dst.height};
}

// The minimum-size rule: alignMode 1 and 3 ask for two destination columns,
// 2 and 4 for two destination rows; right and bottom grow up to the frame.
inline void adjustDrawRect(RectInt32* r, Frame frame, int32_t orientation, int32_t alignMode) {
  int32_t minW = 1, minH = 1;
  const bool columns = alignMode == 1 || alignMode == 3;
  const bool rows = alignMode == 2 || alignMode == 4;
  if (columns || rows) {
    // Destination columns run along the draw frame's x unless it is turned.
    const bool alongX = columns != turnsQuarter(orientation);
    (alongX ? minW : minH) = 2;
  }
  if (int64_t{r->right} - r->left < minW) {
    r->right = static_cast<int32_t>(std::min<int64_t>(int64_t{r->left} + minW, frame.width));
  }
  if (int64_t{r->bottom} - r->top < minH) {
    r->bottom = static_cast<int32_t>(std::min<int64_t>(int64_t{r->top} + minH, frame.height));
  }
}

// The public adjustDrawRect of both scalers: the minimum-size rule applied in
// the destination's draw frame.
template <class ImageT>
QelResult adjustDrawRectFor(RectInt32* drawRect, const ImageT* dst, int32_t orientation,
                            int32_t alignMode) {
  if (drawRect == nullptr || dst == nullptr) return QEL_ERROR_PARAM;
  adjustDrawRect(drawRect, drawFrame(*dst, orientation), orientation, alignMode);
  return QEL_OK;
}

constexpr bool rectEmpty(const RectInt32& r) {
  return r.left >= r.right || r.top >= r.bottom;
}

// Clips the caller's rectangle to the frame and to the footprint bounds
// [footLeft, footRight) x [footTop, footBottom), then applies the
// minimum-size rule.  False when there is nothing to draw: a rectangle that
// clipping emptied, or one whose start lies outside the footprint; only a
// degenerate rectangle that starts inside the footprint is widened.
inline bool clipDrawRect(const RectInt32& rect, Frame frame, int64_t footLeft, int64_t footTop,
                         int64_t footRight, int64_t footBottom, int32_t orientation,
                         int32_t alignMode, RectInt32* out) {
  const int64_t left = std::max<int64_t>({rect.left, 0, footLeft});
  const int64_t top = std::max<int64_t>({rect.top, 0, footTop});
  const int64_t rightBound = std::min<int64_t>(frame.width, footRight);
  const int64_t bottomBound = std::min<int64_t>(frame.height, footBottom);
  const int64_t right = std::min<int64_t>(rect.right, rightBound);
  const int64_t bottom = std::min<int64_t>(rect.bottom, bottomBound);
  if (left >= rightBound || top >= bottomBound) return false;
  if ((left >= right || top >= bottom) && !rectEmpty(rect)) return false;
  // Every bound now lies within 32 bits: left and top below the frame size.
  *out = RectInt32{static_cast<int32_t>(left), static_cast<int32_t>(top),
                   static_cast<int32_t>(std::max(right, int64_t{INT32_MIN})),
                   static_cast<int32_t>(std::max(bottom, int64_t{INT32_MIN}))};
  adjustDrawRect(out, frame, orientation, alignMode);
  return !rectEmpty(*out);
}

// Destination positions of the packed-pixel workers, with the pixel steps
// and shifts of stepMode.
struct PackedPlacement {
  int64_t width;
  int64_t height;
  int32_t orientation;
  int64_t stepX = 1, stepY = 1, shiftX = 0, shiftY = 0;

  PackedPlacement(int32_t w, int32_t h, int32_t o, int32_t stepMode, int32_t sx, int32_t sy)
      : width(w), height(h), orientation(o) {
    if (stepMode == 0) return;
    stepX = sx;
    stepY = sy;
    if (stepMode == 2) {
      if (sx > 1) {
        shiftX = 1;
      } else if (sy > 1) {
        shiftY = 1;
      }
    }
  }
  // Destination column and row of draw-frame pixel (x, y).
  void at(int64_t x, int64_t y, int64_t* col, int64_t* row) const {
    switch (orientation) {
      case 0:
        *col = shiftX + stepX * x;
        *row = shiftY + stepY * y;
        break;
      case 1:
        *col = shiftX + stepX * y;
        *row = shiftY + height - stepY - stepY * x;
        break;
      case 2:
        *col = shiftX + width - stepX - stepX * x;
        *row = shiftY + height - stepY - stepY * y;
        break;
      default:
        *col = shiftX + width - stepX - stepX * y;
        *row = shiftY + stepY * x;
        break;
    }
  }
  // The run of draw-frame row y from column left, count pixels long.
  Run run(const Plane& plane, int32_t left, int32_t y, int32_t count) const {
    int64_t col, row, col1, row1;
    at(left, y, &col, &row);
    at(int64_t{left} + 1, y, &col1, &row1);
    return Run(plane, row, col, static_cast<int32_t>(row1 - row), static_cast<int32_t>(col1 - col),
               count);
  }
};

}  // namespace qel::scale
