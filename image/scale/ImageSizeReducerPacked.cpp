// Packed-pixel reducer workers: RGB565, three-byte and four-byte pixels.  The
// bytes of a three- or four-byte pixel are independent channels in storage
// order, so one worker serves every byte order of its size.
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "image/scale/AreaWalk.h"
#include "image/scale/BoxSum.h"
#include "image/scale/ColumnPieces.h"
#include "image/scale/ImageSizeReducer.h"
#include "image/scale/ReducerWorkers.h"
#include "image/scale/ScaleCommon.h"
#include "image/scale/SeparableWalk.h"
#include "image/scale/WeightedRows.h"
#include "runtime/KernelChoice.h"

namespace qel::scale {
namespace {

// RGB565, 16-bit little-endian: red, green and blue fields summed apart.
struct Rgb565Value {
  static constexpr int kChannels = 3;
  static constexpr int kBytes = 2;
  static void add(uint32_t* acc, const uint8_t* p, uint32_t w) {
    const uint32_t v = p[0] | (uint32_t{p[1]} << 8);
    acc[0] += (v >> 11) * w;
    acc[1] += ((v >> 5) & 63) * w;
    acc[2] += (v & 31) * w;
  }
  static void store(uint8_t* p, const uint32_t* acc) {
    const uint32_t v = ((acc[0] >> 24) << 11) | ((acc[1] >> 24) << 5) | (acc[2] >> 24);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
};

template <int N>
struct BytesValue {
  static constexpr int kChannels = N;
  static constexpr int kBytes = N;
  static void add(uint32_t* acc, const uint8_t* p, uint32_t w) {
    for (int i = 0; i < N; ++i) acc[i] += p[i] * w;
  }
  static void store(uint8_t* p, const uint32_t* acc) {
    for (int i = 0; i < N; ++i) p[i] = static_cast<uint8_t>(acc[i] >> 24);
  }
};

// RGB565 in the two-pass walk: the weighted column sums of the three
// fields in three arrays of their own, each walked by the one-channel
// column-piece kernel, then laid into the pixel's three sums.  The products
// are those of the row-by-row walk, so the sums are its sums.  False,
// having added nothing, where the walk's shape does not fit (more rows than
// a set holds, or more pieces per value than the kernel takes).
template <class RowAt>
bool addRgb565Rows(uint32_t* acc, int32_t count, RowAt&& rowAt, int32_t y, int32_t oy, int32_t ry,
                   int32_t lastRow, int32_t first, int32_t c0, int32_t rx, int32_t last) {
  constexpr int32_t kSpan = 512;  // column sums per field and block
  const int32_t pieces = piecesPerValue(rx);
  const int32_t perBlock = static_cast<int32_t>((int64_t{kSpan} - 3) * rx / kQ12One);
  if (pieces > kColumnPiecesMax || perBlock < 1 || referenceKernelsForced()) return false;
  SourceRowSet set;
  if (!collectSourceRows(&set, y, oy, ry, lastRow, rowAt)) return false;
  alignas(16) uint32_t sums[3][kSpan + kColumnPiecesMax + 8];
  alignas(16) uint32_t values[3][kSpan];
  const uint8_t* rows[kSeparableRows];
  int32_t s = first, c = c0;
  for (int32_t d = 0; d < count; d += perBlock) {
    const int32_t n = std::min(perBlock, count - d);
    int32_t nextFirst, nextCoverage;
    PieceStart(c, rx).at(n, &nextFirst, &nextCoverage);
    // Virtual units from s on, those past `last` read as `last`.
    const int32_t realStart = std::min(s, last);
    const int32_t held = std::min(kSpan + pieces, nextFirst + pieces);
    const int32_t real = std::min<int32_t>(held, last + 1 - realStart);
    for (int32_t r = 0; r < set.count; ++r) rows[r] = set.rows[r] + 2 * ptrdiff_t{realStart};
    rgb565WeightedRowsSse2(sums[0], sums[1], sums[2], real, rows, set.weights, set.count);
    const int32_t valid = s > last ? 1 : real;
    for (auto& field : sums) {
      for (int32_t u = valid; u < held; ++u) field[u] = field[valid - 1];
    }
    for (int32_t f = 0; f < 3; ++f) {
      for (int32_t i = 0; i < n; ++i) values[f][i] = 0;
      columnPiecesKernel()(values[f], n, sums[f], held, c, rx);
    }
    uint32_t* out = acc + ptrdiff_t{d} * 3;
    for (int32_t i = 0; i < n; ++i) {
      out[3 * i] += values[0][i];
      out[3 * i + 1] += values[1][i];
      out[3 * i + 2] += values[2][i];
    }
    s += nextFirst;
    c = nextCoverage;
  }
  return true;
}

// The box-mean kernel of each pixel kind.
template <class Value>
PackedBoxMeansFn packedBoxMeans() {
  if constexpr (std::is_same_v<Value, Rgb565Value>) {
    return rgb565BoxMeansSse2;
  } else if constexpr (Value::kBytes == 3) {
    return pixel3BoxMeansKernel();
  } else {
    return pixel4BoxMeansSse2;
  }
}

// Reductions by whole fractions: the source pixels
// under a destination pixel are k x kr whole pixels of weight rx x ry each,
// adding up to 2^24, so each stored channel, (sum << log2(rx ry)) >> 24, is
// sum >> log2(k kr), straight from the source rows.  False, having stored
// nothing, where the walk is no such box inside the valid extent.
bool storePackedBox(PackedBoxMeansFn means, const Plane& out, const Plane& in,
                    const PackedPlacement& place, const ReduceArgs& a, const ColumnStart& cs,
                    int32_t lastCol, int32_t lastRow, int32_t y, int32_t n) {
  if (referenceKernelsForced()) return false;
  const int32_t k = boxUnits(a.rx), kr = boxUnits(a.ry);
  if (k == 0 || kr == 0 || kr > kBoxVectorRows || cs.coverage != a.rx) return false;
  if (cs.first + int64_t{n} * k - 1 > lastCol) return false;
  const WalkStart start = walkStart(y, a.oy, a.ry);
  if (start.coverage != a.ry || start.index < 0 || start.index + kr - 1 > lastRow) return false;
  const Run run = place.run(out, a.rect.left, y, n);
  if (run.range.hi <= run.range.lo) return true;
  const uint8_t* rows[kBoxVectorRows];
  for (int32_t r = 0; r < kr; ++r) {
    rows[r] = in.at(start.index + r, cs.first + int64_t{run.range.lo} * k);
  }
  const int32_t shift = log2Of(static_cast<uint32_t>(k * kr));
  const int32_t count = run.range.hi - run.range.lo;
  if (run.dRow == 0 && run.dCol == 1) {
    means(run.first(), count, rows, kr, k, shift);
    return true;
  }
  // Turned and mirrored runs: the means of a stretch of pixels, then each
  // pixel put in its place.
  constexpr int32_t kStretch = 256;
  uint8_t stretch[kStretch * 4];
  const int32_t bytes = in.unitBytes;
  const ptrdiff_t stride = run.stride();
  uint8_t* p = run.first();
  for (int32_t i = 0; i < count; i += kStretch) {
    const int32_t m = std::min(kStretch, count - i);
    const uint8_t* at[kBoxVectorRows];
    for (int32_t r = 0; r < kr; ++r) at[r] = rows[r] + ptrdiff_t{i} * k * bytes;
    means(stretch, m, at, kr, k, shift);
    for (int32_t j = 0; j < m; ++j, p += stride) {
      for (int32_t b = 0; b < bytes; ++b) p[b] = stretch[j * bytes + b];
    }
  }
  return true;
}

template <class Value, class ImageT>
QelResult reduceWith(ImageT* dst, const ImageT* src, const ReduceArgs& a, int32_t dstWidth,
                     int32_t dstHeight, int32_t stepMode, int32_t stepX, int32_t stepY) {
  const RectInt32& r = a.rect;
  const int32_t n = r.right - r.left;
  if (n <= 0 || r.top >= r.bottom || !validOrientation(a.orientation)) return QEL_OK;
  if (!walkable(a.rx, a.ry, a.limitW, a.limitH)) return QEL_OK;
  using Policy = ScalePolicy<ImageT>;
  const Plane in = Policy::packed(*src, Value::kBytes);
  const Plane out = Policy::packed(*dst, Value::kBytes);
  // The limits never reach past the source's own pixels.
  const int32_t lastCol = std::min(a.limitW, in.cols) - 1;
  const int32_t lastRow = std::min(a.limitH, in.rows) - 1;
  if (lastCol < 0 || lastRow < 0) return QEL_OK;
  const ColumnStart cs = columnStart(r.left, a.ox, a.rx, lastCol);
  const PackedPlacement place(dstWidth, dstHeight, a.orientation, stepMode, stepX, stepY);
  const int32_t free = unstoppedCount(cs.first, cs.coverage, a.rx, lastCol, n);
  uint32_t* acc = a.acc;
  const int32_t words = n * Value::kChannels;
  for (int32_t y = r.top; y < r.bottom; ++y) {
    if (storePackedBox(packedBoxMeans<Value>(), out, in, place, a, cs, lastCol, lastRow, y, n)) {
      continue;
    }
    for (int32_t i = 0; i < words; ++i) acc[i] = 0;
    const auto rowAt = [&](int32_t row) { return LinearRow<Value>{in.at(row, 0)}; };
    bool added;
    if constexpr (std::is_same_v<Value, Rgb565Value>) {
      added = addRgb565Rows(acc, n, rowAt, y, a.oy, a.ry, lastRow, cs.first, cs.coverage, a.rx,
                            lastCol);
    } else {
      added = addSeparableRows(acc, n, free, rowAt, y, a.oy, a.ry, lastRow, cs.first, cs.coverage,
                               a.rx, lastCol);
    }
    if (!added) {
      forSourceRows(y, a.oy, a.ry, lastRow, [&](int32_t row, uint32_t wy) {
        addSourceRow<Value>(acc, n, free, in.at(row, 0), cs.first, cs.coverage, a.rx, lastCol, wy);
      });
    }
    place.run(out, r.left, y, n).forEach([&](uint8_t* p, int32_t i) {
      Value::store(p, acc + i * Value::kChannels);
    });
  }
  return QEL_OK;
}

}  // namespace

template <class ImageT>
QelResult reducePacked(PackedKind kind, ImageT* dst, const ImageT* src, const ReduceArgs& a,
                       int32_t dstWidth, int32_t dstHeight, int32_t stepMode, int32_t stepX,
                       int32_t stepY) {
  if (dst == nullptr || src == nullptr || a.acc == nullptr) return QEL_OK;
  switch (kind) {
    case PackedKind::kRgb565:
      return reduceWith<Rgb565Value>(dst, src, a, dstWidth, dstHeight, stepMode, stepX, stepY);
    case PackedKind::kThreeBytes:
      return reduceWith<BytesValue<3>>(dst, src, a, dstWidth, dstHeight, stepMode, stepX, stepY);
    case PackedKind::kFourBytes:
      return reduceWith<BytesValue<4>>(dst, src, a, dstWidth, dstHeight, stepMode, stepX, stepY);
  }
  return QEL_OK;
}

template QelResult reducePacked<qel_kst_tak_Image>(PackedKind, qel_kst_tak_Image*,
                                                   const qel_kst_tak_Image*, const ReduceArgs&,
                                                   int32_t, int32_t, int32_t, int32_t, int32_t);
template QelResult reducePacked<qel_Image>(PackedKind, qel_Image*, const qel_Image*,
                                           const ReduceArgs&, int32_t, int32_t, int32_t, int32_t,
                                           int32_t);

}  // namespace qel::scale

using qel::scale::PackedKind;
using qel::scale::ReduceArgs;

// The workers hand the destination's size and steps 1 to their generic
// routines; RGB565 passes the caller's stepMode on, the others 0.
#define QEL_REDUCER_PACKED(Prefix, ImageT, Name, Kind, PassStepMode)                               \
  QEL_API QelResult Prefix##ImageSizeReducer_##Name##_sub(                                         \
      ImageT* dst, const ImageT* src, const RectInt32* drawRect, int32_t rx, int32_t ry,           \
      int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,     \
      int32_t srcLimitHeight, int32_t dstWidth, int32_t dstHeight, int32_t stepMode,               \
      int32_t pixelStepX, int32_t pixelStepY) {                                                    \
    if (drawRect == nullptr) return QEL_OK;                                                        \
    const ReduceArgs a{*drawRect,     rx, ry, ox, oy, orientation, accBuffer, srcLimitWidth,       \
                       srcLimitHeight};                                                            \
    return qel::scale::reducePacked(Kind, dst, src, a, dstWidth, dstHeight, stepMode, pixelStepX,  \
                                    pixelStepY);                                                   \
  }                                                                                                \
  QEL_API QelResult Prefix##ImageSizeReducer_##Name(                                               \
      ImageT* dst, const ImageT* src, const RectInt32* drawRect, int32_t rx, int32_t ry,           \
      int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,     \
      int32_t srcLimitHeight, int32_t, int32_t, int32_t, int32_t, int32_t stepMode) {              \
    if (dst == nullptr) return QEL_OK;                                                             \
    return Prefix##ImageSizeReducer_##Name##_sub(                                                  \
        dst, src, drawRect, rx, ry, orientation, ox, oy, accBuffer, srcLimitWidth, srcLimitHeight, \
        dst->width, dst->height, (PassStepMode) ? stepMode : 0, 1, 1);                             \
  }

QEL_REDUCER_PACKED(qel_kst_tak_, qel_kst_tak_Image, reduceRgb565, PackedKind::kRgb565, true)
QEL_REDUCER_PACKED(qel_kst_tak_, qel_kst_tak_Image, reduceUint888, PackedKind::kThreeBytes, false)
QEL_REDUCER_PACKED(qel_kst_tak_, qel_kst_tak_Image, reduceUint8888, PackedKind::kFourBytes, false)
QEL_REDUCER_PACKED(qel_, qel_Image, reduceRgb565, PackedKind::kRgb565, true)
QEL_REDUCER_PACKED(qel_, qel_Image, reduceUint888, PackedKind::kThreeBytes, false)
QEL_REDUCER_PACKED(qel_, qel_Image, reduceUint8888, PackedKind::kFourBytes, false)

#undef QEL_REDUCER_PACKED
