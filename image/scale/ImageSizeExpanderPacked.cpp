// Packed-pixel expander workers, nearest and bilinear: RGB565, three-byte and
// four-byte pixels.  The bytes of a three- or four-byte pixel are
// independent channels in storage order.
//
// Nearest copies source row max(r, 0) and the walk's column.  Bilinear
// blends rows r - 1 and r (both row 0 for r <= 0), each limited to
// srcLimitHeight - 1, and columns c and c + 1, each limited to
// srcLimitWidth - 1.  RGB565 rounds its blend, three- and four-byte pixels
// truncate, and the fourth byte of a four-byte pixel is copied from the
// top-left tap.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/scale/BilinearTable.h"
#include "image/scale/ExpanderWorkers.h"
#include "image/scale/ImageSizeExpander.h"
#include "image/scale/NearestDouble.h"
#include "image/scale/NearestTable.h"
#include "image/scale/PackedDouble.h"
#include "image/scale/SampleWalk.h"
#include "image/scale/ScaleCommon.h"
#include "runtime/KernelChoice.h"

namespace qel::scale {
namespace {

// Fills a draw rectangle with enlarged or otherwise rescaled packed pixels, one draw-frame row at
// a time. The exported functions at the end pack their arguments into ExpandArgs and call
// expandPacked, which refuses unusable calls and picks a pixel type; expandWith then checks the
// images and limits and runs nearest or bilinear. The pixel types supply size, copy, blend and 2x
// kernel, so the row loops are written once. For each row the sampling gives the source lines and
// PackedPlacement gives the run, meaning where its values go and in which direction. Values whose
// columns need no limiting may take a faster kernel, and the rest are drawn singly. Refused calls
// also return QEL_OK, with nothing drawn.
struct Rgb565Pixel {
  static constexpr int kBytes = 2;
  static constexpr bool kLimitsNearestColumns = true;
  static void doubled(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base, int32_t count,
                      int32_t fy) {
    bilinearDoubleRgb565Sse2(out, a, b, base, count, fy);
  }
  static void copy(uint8_t* d, const uint8_t* s) {
    d[0] = s[0];
    d[1] = s[1];
  }
  // Joins the two bytes low byte first, so bytes 0x1F, 0xF8 give 0xF81F. blend stores its result
  // in the same order, and the two must stay matched.
  static uint32_t word(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
  static void blend(uint8_t* d, const uint8_t* tl, const uint8_t* tr, const uint8_t* bl,
                    const uint8_t* br, const Weights& w) {
    const uint32_t a = word(tl), b = word(tr), c = word(bl), e = word(br);
    // Each colour field is cut out and blended by itself, so no carry can run from one field into
    // its neighbour. The weights are on a scale of 2^22, and adding 2^21 before the shift rounds
    // to nearest: with four weights of 2^20 and field values 10, 11, 10, 11 the sum is 42 * 2^20,
    // the half makes it 44 * 2^20, and the result is 11.
    auto field = [&](int shift, uint32_t mask) {
      const uint32_t s = w.tl * ((a >> shift) & mask) + w.tr * ((b >> shift) & mask) +
                         w.bl * ((c >> shift) & mask) + w.br * ((e >> shift) & mask);
      return (s + (1u << 21)) >> 22;
    };
    const uint32_t v = (field(11, 31) << 11) | (field(5, 63) << 5) | field(0, 31);
    d[0] = static_cast<uint8_t>(v);
    d[1] = static_cast<uint8_t>(v >> 8);
  }
};

template <int N>
struct BytesPixel {
  static constexpr int kBytes = N;
  // With false, nearest keeps the column inside the source image only: the caller's limitW has no
  // effect on these pixels there, and expandWith accepts a limitW below 1 for nearest.
  static constexpr bool kLimitsNearestColumns = false;
  static void doubled(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base, int32_t count,
                      int32_t fy) {
    bilinearDoublePixelsSse2(out, a, b, base, count, fy, N);
  }
  static void copy(uint8_t* d, const uint8_t* s) {
    for (int i = 0; i < N; ++i) d[i] = s[i];
  }
  static void blend(uint8_t* d, const uint8_t* tl, const uint8_t* tr, const uint8_t* bl,
                    const uint8_t* br, const Weights& w) {
    // Three channels are blended whatever N is. Nothing is added before the shift, so four weights
    // of 2^20 over 10, 11, 10, 11 give 42 >> 2 = 10, where the RGB565 blend gives 11.
    for (int i = 0; i < 3; ++i) {
      d[i] =
          static_cast<uint8_t>((w.tl * tl[i] + w.tr * tr[i] + w.bl * bl[i] + w.br * br[i]) >> 22);
    }
    // The test must be made on N: in a three-byte pixel, index 3 is already the first byte of the
    // next pixel.
    if constexpr (N == 4) d[3] = tl[3];
  }
};

// Draws one source line per row, limited to the last row of the image; a.limitH is not consulted.
// The body has two halves: three- and four-byte pixels finish each row inside the constexpr
// branch, and what follows it serves RGB565, whose column limit can make a value depend on the
// advances before it.
template <class Pixel, class ImageT>
void nearest(ImageT* dst, const ImageT* src, const ExpandArgs& a, const PackedPlacement& place) {
  using Policy = ScalePolicy<ImageT>;
  const RectInt32& r = a.rect;
  const int32_t n = r.right - r.left;
  const Plane in = Policy::packed(*src, Pixel::kBytes);
  const Plane out = Policy::packed(*dst, Pixel::kBytes);
  // Neither index is negative, since expandWith has already refused a source without columns or
  // rows. It also refuses RGB565 with limitW below 1, which keeps limitCol at 0 or more where it
  // is used.
  const int32_t lastCol = in.cols - 1, lastRow = in.rows - 1;
  // RGB565 stops its column at the limit each time it advances; its first
  // column, like every column of the others, only stays inside the source.
  const int64_t limitCol = std::min(a.limitW, in.cols) - 1;
  const SampleStart s = sampleStart(r.left, a.offX, a.rsx);
  // 1:1 (the codec's drawer decoding at a picture's own size) and 2x take
  // whole stretches, other enlargements go through a column table built
  // once per call; the reference switch keeps the walk.
  enum class Stretch { kWalk, kCopy, kDouble, kTable };
  // The order of the tests matters. The step is source columns per value in units of 1/32768, so
  // 32768 copies and 16384 doubles; the kDouble test must come before the general one for steps
  // below 32768, which would otherwise take 2x as well. A step of 24576 goes to the table, and a
  // reduction such as 65536 is walked.
  const Stretch stretch = referenceKernelsForced() ? Stretch::kWalk
                          : s.step == kQ15One      ? Stretch::kCopy
                          : s.step == kQ15One / 2  ? Stretch::kDouble
                          : s.step < kQ15One       ? Stretch::kTable
                                                   : Stretch::kWalk;
  // Lives outside the row loop because the base and step of the columns are the same in each row;
  // declared inside, it would start afresh for each of them.
  NearestTableCache table;
  for (int32_t y = r.top; y < r.bottom; ++y) {
    const SampleRow row = sampleRow(y, a.offY, a.rsy);
    const uint8_t* line = in.at(clampIndex(row.r, lastRow), 0);
    const Run run = place.run(out, r.left, y, n);
    if (run.range.lo >= run.range.hi) continue;
    // Value indices count from r.left, but p addresses value run.range.lo, the first one stored.
    // Each address below therefore subtracts run.range.lo from the index.
    uint8_t* p = run.first();
    const ptrdiff_t stride = run.stride();
    if constexpr (!Pixel::kLimitsNearestColumns) {
      const Positions pos{s.sx0, s.step};
      int32_t fastFirst, fastEnd;
      // Narrows the run to the values whose column already lies in [0, lastCol]. The 0 is the
      // number of extra columns read to the right; bilinear passes 1 because it also reads column
      // c + 1, so with lastCol 9 a value at column 9 is inside here but not there.
      pos.unlimited(run.range.lo, run.range.hi, 0, lastCol, &fastFirst, &fastEnd);
      if (stretch != Stretch::kWalk && stride == Pixel::kBytes && fastFirst < fastEnd) {
        // Left to right: the part inside the source as one copy, one
        // doubling or through the table, the ends as the walk.
        auto one = [&](int32_t i) {
          Pixel::copy(p + ptrdiff_t{i - run.range.lo} * Pixel::kBytes,
                      line + ptrdiff_t{clampIndex(pos.at(i) >> 15, lastCol)} * Pixel::kBytes);
        };
        for (int32_t i = run.range.lo; i < fastFirst; ++i) one(i);
        uint8_t* q = p + ptrdiff_t{fastFirst - run.range.lo} * Pixel::kBytes;
        // No limiting is needed, because fastFirst lies inside the source. At 1:1 the fraction
        // stays the same along the row, so the columns follow one another and one memcpy from here
        // covers the whole part.
        const uint8_t* from = line + (pos.at(fastFirst) >> 15) * Pixel::kBytes;
        const int32_t count = fastEnd - fastFirst;
        if (stretch == Stretch::kCopy) {
          std::memcpy(q, from, size_t(count) * Pixel::kBytes);
        } else if (stretch == Stretch::kDouble && Pixel::kBytes == 4) {
          // The doubling kernels get the start of the line and the full position rather than the
          // address in from, because the fraction tells whether the first value is the first or
          // the second of the two that share a column.
          nearestDoubleQuadsSse2(q, line, pos.at(fastFirst), count);
        } else if (stretch == Stretch::kDouble && Pixel::kBytes == 3) {
          nearestDoubleTriplesKernel()(q, line, pos.at(fastFirst), count);
        } else if (stretch == Stretch::kDouble) {
          // Values 2j and 2j + 1 take one column, after a start on the
          // second half of a column.
          int32_t i = 0;
          if ((pos.at(fastFirst) & 32767) >= 16384) {
            Pixel::copy(q, from);
            from += Pixel::kBytes;
            i = 1;
          }
          for (; i + 2 <= count; i += 2, from += Pixel::kBytes) {
            Pixel::copy(q + ptrdiff_t{i} * Pixel::kBytes, from);
            Pixel::copy(q + ptrdiff_t{i + 1} * Pixel::kBytes, from);
          }
          if (i < count) Pixel::copy(q + ptrdiff_t{i} * Pixel::kBytes, from);
        } else {
          nearestStretch(&table, q, line, pos.base, pos.step, fastFirst, count, Pixel::kBytes,
                         int64_t{lastCol} + 1);
        }
        for (int32_t i = fastEnd; i < run.range.hi; ++i) one(i);
        continue;
      }
      // The position is carried along by adding the step, which gives the same number as
      // pos.at(i). Limiting is skipped inside the fast range and applied outside it; a position of
      // -1 shifts to column -1 and reads column 0.
      int64_t at = pos.at(run.range.lo);
      for (int32_t i = run.range.lo; i < run.range.hi; ++i, p += stride, at += s.step) {
        const bool fast = i >= fastFirst && i < fastEnd;
        const int64_t col = fast ? at >> 15 : clampIndex(at >> 15, lastCol);
        Pixel::copy(p, line + static_cast<ptrdiff_t>(col) * Pixel::kBytes);
      }
      continue;
    }
    // RGB565 follows the walk literally, stopping its column at the limit
    // each time it advances.  Along an upright run with vector forms the
    // values whose column lies in [0, limit] take it unstopped (no advance
    // has reached the limit before them) through a copy, a doubling or the
    // table; those before them read column 0 and those after them the
    // limit, as the walk does.
    if (stretch != Stretch::kWalk && stride == Pixel::kBytes) {
      const Positions pos{s.sx0, s.step};
      int32_t fastFirst, fastEnd;
      pos.unlimited(run.range.lo, run.range.hi, 0, limitCol, &fastFirst, &fastEnd);
      // An empty range has to fall through to the literal walk and not be filled from the limit.
      // If the first column is 12, limitCol 9 and lastCol 19, the walk reads column 12 until its
      // first advance and column 9 from then on, which the two fills cannot reproduce.
      if (fastFirst < fastEnd) {
        auto fill = [&](int32_t from, int32_t to, int64_t column) {
          const uint8_t* v = line + static_cast<ptrdiff_t>(clampIndex(column, lastCol)) * 2;
          for (int32_t i = from; i < to; ++i) Pixel::copy(p + ptrdiff_t{i - run.range.lo} * 2, v);
        };
        fill(run.range.lo, fastFirst, 0);
        uint8_t* q = p + ptrdiff_t{fastFirst - run.range.lo} * 2;
        const int32_t count = fastEnd - fastFirst;
        if (stretch == Stretch::kCopy) {
          nearestCopy(q, line, pos.at(fastFirst), count, 2);
        } else if (stretch == Stretch::kDouble) {
          nearestDoublePairsSse2(q, line, pos.at(fastFirst), count);
        } else {
          nearestStretch(&table, q, line, pos.base, pos.step, fastFirst, count, 2, limitCol + 1);
        }
        fill(fastEnd, run.range.hi, limitCol);
        continue;
      }
    }
    int64_t col = s.x0;
    int32_t u = s.u0;
    // Starts at 0 even when the run's first stored value is later, because the limit is applied at
    // each advance and col therefore depends on the skipped values. Storing begins at
    // run.range.lo, and p moves only for stored values.
    for (int32_t i = 0; i < run.range.hi; ++i) {
      if (i >= run.range.lo) {
        Pixel::copy(p, line + static_cast<ptrdiff_t>(clampIndex(col, lastCol)) * Pixel::kBytes);
        p += stride;
      }
      u -= s.step;
      // u is what remains of the current column and is brought back to between 1 and 32768. At u =
      // 0, t is 1 and u becomes 32768; at u = -32768, t is 2, so a reduction skips a column. The
      // min applies to the advanced column only, which leaves the first column unstopped.
      if (u <= 0) {
        const int32_t t = (kQ15One - u) >> 15;
        col = std::min(col + t, limitCol);
        u += t * kQ15One;
      }
    }
  }
}

// Bilinear enlargement at ratios other than 2 along the rows: the values
// whose taps need limiting by the walk, row by row; the rest in windows of
// columns, each window's column table built once and used by every row
// (the columns and fractions are the same in every row).
template <class Pixel>
void bilinearTabled(const Plane& in, const Plane& out, const ExpandArgs& a,
                    const PackedPlacement& place, int32_t lastCol, int32_t lastRow,
                    const SampleStart& s) {
  // The window size keeps output bytes within eight per table block. For three- and four-byte
  // pixels it is also rounded down to a multiple of eight values: 64 blocks would give 512 / 3 =
  // 170, cut to 168.
  constexpr int32_t kBytes = Pixel::kBytes;
  // Values per window: as many whole blocks of the table as it holds.
  constexpr int32_t kWindow =
      kBytes == 2 ? kBilinearTableBlocks * 8 : (kBilinearTableBlocks * 8 / kBytes) & ~7;
  const RectInt32& r = a.rect;
  const int32_t n = r.right - r.left;
  const Positions pos{s.sx0, s.step};
  int32_t fastFirst, fastEnd;
  // Asked for the whole row [0, n), not for one run, since the windows made from this range are
  // shared by rows whose runs may be cut differently.
  pos.unlimited(0, n, 1, lastCol, &fastFirst, &fastEnd);
  struct Lines {
    const uint8_t* a;
    const uint8_t* b;
    int32_t fy;
  };
  auto linesOf = [&](int32_t y) {
    const SampleRow row = sampleRow(y, a.offY, a.rsy);
    const int32_t rowA = row.r <= 0 ? 0 : clampIndex(row.r - 1, lastRow);
    const int32_t rowB = row.r <= 0 ? 0 : clampIndex(row.r, lastRow);
    return Lines{in.at(rowA, 0), in.at(rowB, 0), row.fy};
  };
  auto walk = [&](const Run& run, const Lines& l, int32_t from, int32_t to) {
    // The callers may pass crossed bounds: a run stored from value 10 with fastFirst at 4 asks for
    // [10, 4), which must draw nothing.
    if (from >= to) return;
    int64_t at = pos.at(from);
    const ptrdiff_t stride = run.stride();
    uint8_t* p = run.first() + ptrdiff_t{from - run.range.lo} * stride;
    for (int32_t i = from; i < to; ++i, p += stride, at += s.step) {
      const ptrdiff_t left = ptrdiff_t{clampIndex(at >> 15, lastCol)} * kBytes;
      const ptrdiff_t right = ptrdiff_t{clampIndex((at >> 15) + 1, lastCol)} * kBytes;
      Pixel::blend(p, l.a + left, l.a + right, l.b + left, l.b + right,
                   bilinearWeights(l.fy, Positions::u(at)));
    }
  };
  for (int32_t y = r.top; y < r.bottom; ++y) {
    const Run run = place.run(out, r.left, y, n);
    if (run.range.lo >= run.range.hi) continue;
    const Lines l = linesOf(y);
    walk(run, l, run.range.lo, std::min(run.range.hi, fastFirst));
    walk(run, l, std::max(run.range.lo, fastEnd), run.range.hi);
  }
  BilinearTableCache table;
  uint8_t stretch[kWindow * kBytes];
  // Windows are the outer loop and rows the inner one, so successive rows ask for the same start
  // and count and can share a table. Swapping the loops would change the window at each call.
  for (int32_t w0 = fastFirst; w0 < fastEnd; w0 += kWindow) {
    const int32_t w1 = std::min(fastEnd, w0 + kWindow);
    for (int32_t y = r.top; y < r.bottom; ++y) {
      const Run run = place.run(out, r.left, y, n);
      const int32_t lo = std::max(run.range.lo, w0), hi = std::min(run.range.hi, w1);
      if (lo >= hi) continue;
      const Lines l = linesOf(y);
      // The table belongs to the exact start and length of the window, so a partly stored window
      // is walked. A short last window still qualifies, because w1 has already been cut to
      // fastEnd.
      if (lo != w0 || hi != w1) {
        walk(run, l, lo, hi);  // a run the destination cuts inside the window
        continue;
      }
      const ptrdiff_t stride = run.stride();
      uint8_t* p = run.first() + ptrdiff_t{w0 - run.range.lo} * stride;
      // The kernel writes pixels side by side. Where the run's stride differs, as in a mirrored or
      // turned output, the window is drawn into the local buffer and then copied out pixel by
      // pixel.
      uint8_t* to = stride == kBytes ? p : stretch;
      bilinearPackedStretch(&table, to, l.a, l.b, pos.base, pos.step, w0, w1 - w0, kBytes,
                            int64_t{lastCol} + 1, l.fy);
      if (to == stretch) {
        for (int32_t j = 0; j < w1 - w0; ++j, p += stride) {
          Pixel::copy(p, stretch + ptrdiff_t{j} * kBytes);
        }
      }
    }
  }
}

// Chooses among three ways of drawing: the tables for enlargements other than 2x, the doubling
// kernel for 2x, and the plain walk for 1:1, for reductions and whenever the reference kernels are
// forced. Unlike nearest, it applies both limits to each pixel type, and expandWith has made sure
// that both are at least 1.
template <class Pixel, class ImageT>
void bilinear(ImageT* dst, const ImageT* src, const ExpandArgs& a, const PackedPlacement& place) {
  using Policy = ScalePolicy<ImageT>;
  const RectInt32& r = a.rect;
  const int32_t n = r.right - r.left;
  const Plane in = Policy::packed(*src, Pixel::kBytes);
  const Plane out = Policy::packed(*dst, Pixel::kBytes);
  const int32_t lastCol = std::min(a.limitW, in.cols) - 1;
  const int32_t lastRow = std::min(a.limitH, in.rows) - 1;
  const SampleStart s = sampleStart(r.left, a.offX, a.rsx);
  const bool doubling = s.step == kQ15One / 2 && !referenceKernelsForced();
  if (!doubling && s.step < kQ15One && !referenceKernelsForced()) {
    bilinearTabled<Pixel>(in, out, a, place, lastCol, lastRow, s);
    return;
  }
  for (int32_t y = r.top; y < r.bottom; ++y) {
    const SampleRow row = sampleRow(y, a.offY, a.rsy);
    const int32_t rowA = row.r <= 0 ? 0 : clampIndex(row.r - 1, lastRow);
    const int32_t rowB = row.r <= 0 ? 0 : clampIndex(row.r, lastRow);
    const uint8_t* lineA = in.at(rowA, 0);
    const uint8_t* lineB = in.at(rowB, 0);
    const Run run = place.run(out, r.left, y, n);
    if (run.range.lo >= run.range.hi) continue;
    const Positions pos{s.sx0, s.step};
    uint8_t* const p0 = run.first();
    const ptrdiff_t stride = run.stride();
    auto walk = [&](int32_t from, int32_t to) {
      int64_t at = pos.at(from);
      uint8_t* p = p0 + ptrdiff_t{from - run.range.lo} * stride;
      for (int32_t i = from; i < to; ++i, p += stride, at += s.step) {
        // Both taps are limited separately. With lastCol 9, column 9 reads 9 and 9, and column -1
        // reads 0 and 0, so at an edge the blend is between the two rows alone.
        const ptrdiff_t left = ptrdiff_t{clampIndex(at >> 15, lastCol)} * Pixel::kBytes;
        const ptrdiff_t right = ptrdiff_t{clampIndex((at >> 15) + 1, lastCol)} * Pixel::kBytes;
        Pixel::blend(p, lineA + left, lineA + right, lineB + left, lineB + right,
                     bilinearWeights(row.fy, Positions::u(at)));
      }
    };
    if (!doubling) {
      walk(run.range.lo, run.range.hi);
      continue;
    }
    // At 2x the values whose two columns lie inside the valid extent go
    // through the doubling kernel: straight into an upright run, through a
    // stretch of pixels into a mirrored or turned one.
    int32_t fastFirst, fastEnd;
    pos.unlimited(run.range.lo, run.range.hi, 1, lastCol, &fastFirst, &fastEnd);
    walk(run.range.lo, fastFirst);
    if (stride == Pixel::kBytes) {
      Pixel::doubled(p0 + ptrdiff_t{fastFirst - run.range.lo} * Pixel::kBytes, lineA, lineB,
                     pos.at(fastFirst), fastEnd - fastFirst, row.fy);
    } else {
      // A full stretch advances the position by 256 * 16384, exactly 128 columns, so each stretch
      // starts with the same fraction as the first. A fast range of 600 values is drawn as 256,
      // 256 and 88.
      constexpr int32_t kStretch = 256;
      uint8_t stretch[kStretch * Pixel::kBytes];
      for (int32_t i = fastFirst; i < fastEnd; i += kStretch) {
        const int32_t m = std::min(kStretch, fastEnd - i);
        Pixel::doubled(stretch, lineA, lineB, pos.at(i), m, row.fy);
        uint8_t* p = p0 + ptrdiff_t{i - run.range.lo} * stride;
        for (int32_t j = 0; j < m; ++j, p += stride) Pixel::copy(p, stretch + j * Pixel::kBytes);
      }
    }
    walk(fastEnd, run.range.hi);
  }
}

// The last checks before drawing, made here because the column count depends on the pixel size. A
// limit below 1 would make the last readable column or row -1, so bilinear refuses either one;
// nearest refuses only the width, and only for RGB565.
template <class Pixel, class ImageT>
QelResult expandWith(bool useBilinear, ImageT* dst, const ImageT* src, const ExpandArgs& a,
                     const PackedPlacement& place) {
  const Plane in = ScalePolicy<ImageT>::packed(*src, Pixel::kBytes);
  if (in.cols < 1 || in.rows < 1 || in.data == nullptr || dst->plane0 == nullptr) return QEL_OK;
  if (useBilinear) {
    if (a.limitW < 1 || a.limitH < 1) return QEL_OK;
    bilinear<Pixel>(dst, src, a, place);
  } else {
    if (Pixel::kLimitsNearestColumns && a.limitW < 1) return QEL_OK;
    nearest<Pixel>(dst, src, a, place);
  }
  return QEL_OK;
}

}  // namespace

template <class ImageT>
QelResult expandPacked(PackedPixel pixel, bool useBilinear, ImageT* dst, const ImageT* src,
                       const ExpandArgs& a, int32_t dstWidth, int32_t dstHeight, int32_t stepMode,
                       int32_t stepX, int32_t stepY) {
  // Must precede the other checks' callees, which dereference both images. The rectangle,
  // orientation and ratios are checked next, before the placement and the sampling positions are
  // derived from them.
  if (dst == nullptr || src == nullptr) return QEL_OK;
  const RectInt32& r = a.rect;
  if (r.left >= r.right || r.top >= r.bottom || !validOrientation(a.orientation)) return QEL_OK;
  if (a.rsx < 1 || a.rsy < 1) return QEL_OK;
  const PackedPlacement place(dstWidth, dstHeight, a.orientation, stepMode, stepX, stepY);
  switch (pixel) {
    case PackedPixel::kRgb565:
      return expandWith<Rgb565Pixel>(useBilinear, dst, src, a, place);
    case PackedPixel::kThreeBytes:
      return expandWith<BytesPixel<3>>(useBilinear, dst, src, a, place);
    case PackedPixel::kFourBytes:
      return expandWith<BytesPixel<4>>(useBilinear, dst, src, a, place);
  }
  return QEL_OK;
}

// The template is defined in this source file, so other translation units can link only against
// the image types instantiated here. A further image type needs its own instantiation.
template QelResult expandPacked<qel_kst_tak_Image>(PackedPixel, bool, qel_kst_tak_Image*,
                                                   const qel_kst_tak_Image*, const ExpandArgs&,
                                                   int32_t, int32_t, int32_t, int32_t, int32_t);
template QelResult expandPacked<qel_Image>(PackedPixel, bool, qel_Image*, const qel_Image*,
                                           const ExpandArgs&, int32_t, int32_t, int32_t, int32_t,
                                           int32_t);

}  // namespace qel::scale

using qel::scale::ExpandArgs;
using qel::scale::PackedPixel;

// Defines two functions per use. The _sub form takes the destination size and pixel steps from the
// caller; the plain form reads the size from dst, which is why it tests dst for null itself, and
// passes steps of 1. drawRect is tested in the _sub form, before it is copied into ExpandArgs.
#define QEL_ENGINE_EXPANDER_PACKED(Name, Pixel, Bilinear)                                          \
  QEL_API QelResult qel_kst_tak_ImageSizeExpander_##Name##_sub(                                    \
      qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect,             \
      int32_t rsx, int32_t rsy, int32_t srcLimitWidth, int32_t srcLimitHeight,                     \
      int32_t orientation, int64_t offX, int64_t offY, int32_t dstWidth, int32_t dstHeight,        \
      int32_t stepMode, int32_t pixelStepX, int32_t pixelStepY) {                                  \
    if (drawRect == nullptr) return QEL_OK;                                                        \
    const ExpandArgs a{                                                                            \
        *drawRect, rsx, rsy, srcLimitWidth, srcLimitHeight, orientation, offX, offY};              \
    return qel::scale::expandPacked(Pixel, Bilinear, dst, src, a, dstWidth, dstHeight, stepMode,   \
                                    pixelStepX, pixelStepY);                                       \
  }                                                                                                \
  QEL_API QelResult qel_kst_tak_ImageSizeExpander_##Name(                                          \
      qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect,             \
      int32_t rsx, int32_t rsy, int32_t srcLimitWidth, int32_t srcLimitHeight,                     \
      int32_t orientation, int64_t offX, int64_t offY, int32_t stepMode) {                         \
    if (dst == nullptr) return QEL_OK;                                                             \
    return qel_kst_tak_ImageSizeExpander_##Name##_sub(dst, src, drawRect, rsx, rsy, srcLimitWidth, \
                                                      srcLimitHeight, orientation, offX, offY,     \
                                                      dst->width, dst->height, stepMode, 1, 1);    \
  }

// Same pair for qel_Image, with four more integers between the limits and the orientation. The
// plain form hands them on and the _sub form leaves them unnamed, so they do not affect the
// drawing.
#define QEL_CODEC_EXPANDER_PACKED(Name, Pixel, Bilinear)                                         \
  QEL_API QelResult qel_ImageSizeExpander_##Name##_sub(                                          \
      qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rsx, int32_t rsy, \
      int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t, int32_t, int32_t, int32_t,         \
      int32_t orientation, int64_t offX, int64_t offY, int32_t dstWidth, int32_t dstHeight,      \
      int32_t stepMode, int32_t pixelStepX, int32_t pixelStepY) {                                \
    if (drawRect == nullptr) return QEL_OK;                                                      \
    const ExpandArgs a{                                                                          \
        *drawRect, rsx, rsy, srcLimitWidth, srcLimitHeight, orientation, offX, offY};            \
    return qel::scale::expandPacked(Pixel, Bilinear, dst, src, a, dstWidth, dstHeight, stepMode, \
                                    pixelStepX, pixelStepY);                                     \
  }                                                                                              \
  QEL_API QelResult qel_ImageSizeExpander_##Name(                                                \
      qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rsx, int32_t rsy, \
      int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2,         \
      int32_t w3, int32_t orientation, int64_t offX, int64_t offY, int32_t stepMode) {           \
    if (dst == nullptr) return QEL_OK;                                                           \
    return qel_ImageSizeExpander_##Name##_sub(dst, src, drawRect, rsx, rsy, srcLimitWidth,       \
                                              srcLimitHeight, w0, w1, w2, w3, orientation, offX, \
                                              offY, dst->width, dst->height, stepMode, 1, 1);    \
  }

// The filter comes from the third argument, not from the name, so the _Bilinear suffix and true
// have to be kept in step by hand.
QEL_ENGINE_EXPANDER_PACKED(expandRgb565, PackedPixel::kRgb565, false)
QEL_ENGINE_EXPANDER_PACKED(expandRgb565_Bilinear, PackedPixel::kRgb565, true)
QEL_ENGINE_EXPANDER_PACKED(expandUint888, PackedPixel::kThreeBytes, false)
QEL_ENGINE_EXPANDER_PACKED(expandUint888_Bilinear, PackedPixel::kThreeBytes, true)
QEL_ENGINE_EXPANDER_PACKED(expandUint8888, PackedPixel::kFourBytes, false)
QEL_ENGINE_EXPANDER_PACKED(expandUint8888_Bilinear, PackedPixel::kFourBytes, true)
QEL_CODEC_EXPANDER_PACKED(expandRgb565, PackedPixel::kRgb565, false)
QEL_CODEC_EXPANDER_PACKED(expandRgb565_Bilinear, PackedPixel::kRgb565, true)
QEL_CODEC_EXPANDER_PACKED(expandUint888, PackedPixel::kThreeBytes, false)
QEL_CODEC_EXPANDER_PACKED(expandUint888_Bilinear, PackedPixel::kThreeBytes, true)
QEL_CODEC_EXPANDER_PACKED(expandUint8888, PackedPixel::kFourBytes, false)
QEL_CODEC_EXPANDER_PACKED(expandUint8888_Bilinear, PackedPixel::kFourBytes, true)

#undef QEL_ENGINE_EXPANDER_PACKED
#undef QEL_CODEC_EXPANDER_PACKED
