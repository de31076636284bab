// Pixel writers for the YUV outputs: luma goes to the Y plane unchanged and
// chroma is placed on the output's chroma grid, repeated where the output
// has more chroma resolution than the picture and picked (general writers)
// or averaged in pairs (Fast writers) where it has less.
//
// Each output layout is a small record that knows where a luma byte, a
// chroma pair and a single chroma byte of a row go; the general and the
// Fast walks are written once over those records.
#include <cstring>

#include "image/ImageYuv.h"
#include "jpeg/JpegDecImageFunc.h"
#include "jpeg/JpegDecImageFuncCore.h"
#include "runtime/KernelChoice.h"

namespace {

using qel::JpegBlockArea;
using qel::jpegBlockArea;
using qel::JpegMcuLayout;
using qel::jpegMcuLayout;
using qel::jpegRowOffset;
using qel::jpegWriteAll;

enum class Chroma { k420, k422, k444 };

size_t width(const qel_Image* image) {
  return static_cast<size_t>(image->alignedWidth);
}

// Planar 4:2:0 and 4:2:2: U and V planes of half the aligned width, one row
// per two luma rows (4:2:0) or per luma row (4:2:2).
// A hint to fetch the line at byte offset o of a plane; it never faults,
// so an offset past the plane's end does no harm (the address is formed as
// an integer for that reason).
inline void prefetch(const uint8_t* plane, size_t o) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(plane) + o), 1);
}

template <Chroma kKind>
struct PlanarLayout {
  static constexpr Chroma kChroma = kKind;
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  size_t yStride;
  size_t cStride;
  explicit PlanarLayout(const qel_Image* image)
      : y(image->plane0),
        u(image->plane1),
        v(image->plane2),
        yStride(width(image)),
        cStride(width(image) / 2) {}
  static int32_t chromaRow(int32_t row) { return kKind == Chroma::k420 ? row >> 1 : row; }
  void putY(int32_t x, int32_t row, uint8_t value) const {
    y[jpegRowOffset(row, yStride) + static_cast<size_t>(x)] = value;
  }
  void lumaRow(int32_t row, int32_t xs, int32_t n, const uint8_t* src) const {
    std::memcpy(y + jpegRowOffset(row, yStride) + static_cast<size_t>(xs), src,
                static_cast<size_t>(n));
  }
  void pairChroma(int32_t row, int32_t pair, uint8_t cb, uint8_t cr) const {
    const size_t o = jpegRowOffset(chromaRow(row), cStride) + static_cast<size_t>(pair);
    u[o] = cb;
    v[o] = cr;
  }
  size_t rowBytes() const { return yStride; }
  static constexpr bool kWhole444 = false;  // 4:4:4 MCUs take the block walk
  // Eight chroma pairs of chroma row cRow from (even) pixel x.
  void wholeChromaRow(int32_t cRow, int32_t x, const uint8_t* cb, const uint8_t* cr) const {
    const size_t o = jpegRowOffset(cRow, cStride) + static_cast<size_t>(x >> 1);
    std::memcpy(u + o, cb, 8);
    std::memcpy(v + o, cr, 8);
  }
  // The (4 vy) >> (shift - 1) chroma rows from cRow of a 2 x vy sampled
  // MCU at 1/2 or 1/4 (shift 1 or 2) at (even) pixel x: 4 >> (shift - 1)
  // pairs each, row j from the MCU's chroma row (2 / vy) j.
  void reducedChroma(int32_t shift, int32_t cRow, int32_t x, const uint8_t* cb, const uint8_t* cr,
                     int32_t vy) const {
    const int32_t rows = (4 * vy) >> shift;
    const auto n = static_cast<size_t>(8 >> shift);
    for (int32_t j = 0; j < rows; ++j) {
      const size_t o = jpegRowOffset(cRow + j, cStride) + static_cast<size_t>(x >> 1);
      std::memcpy(u + o, cb + 16 / vy * j, n);
      std::memcpy(v + o, cr + 16 / vy * j, n);
    }
  }
  // Asks for the lines ahead bytes past pixel x's chroma in chroma row cRow.
  void prefetchChroma(int32_t cRow, int32_t x, size_t ahead) const {
    const size_t o = jpegRowOffset(cRow, cStride) + static_cast<size_t>(x >> 1) + ahead / 2;
    prefetch(u, o);
    prefetch(v, o);
  }
  // The chroma byte of pixel x: an even pixel writes U, an odd one V.
  void byteChroma(int32_t row, int32_t x, uint8_t cb, uint8_t cr) const {
    const size_t o = jpegRowOffset(chromaRow(row), cStride) + static_cast<size_t>(x >> 1);
    if ((x & 1) == 0) {
      u[o] = cb;
    } else {
      v[o] = cr;
    }
  }
  void clear(const RectInt32& r) const {
    const auto n = static_cast<size_t>(r.right - r.left);
    for (int32_t row = r.top; row < r.bottom; ++row) {
      std::memset(y + jpegRowOffset(row, yStride) + static_cast<size_t>(r.left), 0, n);
      const size_t o = jpegRowOffset(chromaRow(row), cStride) + static_cast<size_t>(r.left / 2);
      std::memset(u + o, 128, n / 2);
      std::memset(v + o, 128, n / 2);
    }
  }
};

// Semi-planar 4:2:0 and 4:2:2: one interleaved chroma plane of the aligned
// width; byte 2k is U and 2k + 1 is V, or the other way round.
template <Chroma kKind>
struct SemiplanarLayout {
  static constexpr Chroma kChroma = kKind;
  uint8_t* y;
  uint8_t* c;
  size_t stride;
  bool uFirst;
  SemiplanarLayout(const qel_Image* image, bool uFirstByFormat)
      : y(image->plane0), c(image->plane1), stride(width(image)), uFirst(uFirstByFormat) {}
  static int32_t chromaRow(int32_t row) { return kKind == Chroma::k420 ? row >> 1 : row; }
  uint8_t* chromaAt(int32_t row, int32_t x) const {
    return c + jpegRowOffset(chromaRow(row), stride) + static_cast<size_t>(x);
  }
  void putY(int32_t x, int32_t row, uint8_t value) const {
    y[jpegRowOffset(row, stride) + static_cast<size_t>(x)] = value;
  }
  void lumaRow(int32_t row, int32_t xs, int32_t n, const uint8_t* src) const {
    std::memcpy(y + jpegRowOffset(row, stride) + static_cast<size_t>(xs), src,
                static_cast<size_t>(n));
  }
  void pairChroma(int32_t row, int32_t pair, uint8_t cb, uint8_t cr) const {
    uint8_t* p = chromaAt(row, 2 * pair);
    p[uFirst ? 0 : 1] = cb;
    p[uFirst ? 1 : 0] = cr;
  }
  size_t rowBytes() const { return stride; }
  // Eight chroma pairs of chroma row cRow from (even) pixel x.
  void wholeChromaRow(int32_t cRow, int32_t x, const uint8_t* cb, const uint8_t* cr) const {
    uint8_t* p = c + jpegRowOffset(cRow, stride) + static_cast<size_t>(x);
    qel::jpegInterleavePairsSse2(uFirst ? cb : cr, uFirst ? cr : cb, p);
  }
  // The (4 vy) >> (shift - 1) chroma rows from cRow of a 2 x vy sampled
  // MCU at 1/2 or 1/4 (shift 1 or 2) at (even) pixel x: 4 >> (shift - 1)
  // pairs each, row j from the MCU's chroma row (2 / vy) j.
  void reducedChroma(int32_t shift, int32_t cRow, int32_t x, const uint8_t* cb, const uint8_t* cr,
                     int32_t vy) const {
    uint8_t* p = c + jpegRowOffset(cRow, stride) + static_cast<size_t>(x);
    if (shift == 1) {
      qel::jpegHalfChromaRowsSse2(uFirst ? cb : cr, uFirst ? cr : cb, p, stride, vy);
    } else {
      qel::jpegQuarterChromaRowsSse2(uFirst ? cb : cr, uFirst ? cr : cb, p, stride, vy);
    }
  }
  void prefetchChroma(int32_t cRow, int32_t x, size_t ahead) const {
    prefetch(c, jpegRowOffset(cRow, stride) + static_cast<size_t>(x) + ahead);
  }
  // The four chroma rows from cRow of a 4:4:4 MCU at (even) pixel x, each
  // pair the mean of the two samples under it.
  static constexpr bool kWhole444 = true;
  void wholeChroma444(int32_t cRow, int32_t x, const uint8_t* cb, const uint8_t* cr) const {
    qel::jpegAverage444ChromaSse2(cb, cr, c + jpegRowOffset(cRow, stride) + static_cast<size_t>(x),
                                  stride, uFirst);
  }
  // Byte x of the chroma row takes the sample of its kind.
  void byteChroma(int32_t row, int32_t x, uint8_t cb, uint8_t cr) const {
    *chromaAt(row, x) = ((x & 1) == 0) == uFirst ? cb : cr;
  }
  void clear(const RectInt32& r) const {
    const auto n = static_cast<size_t>(r.right - r.left);
    for (int32_t row = r.top; row < r.bottom; ++row) {
      std::memset(y + jpegRowOffset(row, stride) + static_cast<size_t>(r.left), 0, n);
      if (kKind == Chroma::k420 && (row & 1) != 0) continue;
      std::memset(chromaAt(row, r.left & ~1), 128, n);
    }
  }
};

// Interleaved 4:2:2: four bytes per pixel pair, rows of twice the aligned
// width, the positions of Y0, Y1, U and V by format.
struct InterleavedLayout {
  static constexpr Chroma kChroma = Chroma::k422;
  uint8_t* base;
  size_t stride;
  int32_t y0, y1, u, v;
  explicit InterleavedLayout(const qel_Image* image)
      : base(image->plane0), stride(2 * width(image)), y0(0), y1(2), u(1), v(3) {
    qel_ImageYuv422Interleaved_getYuvIndex(&y0, &y1, &u, &v, image->format);
  }
  uint8_t* pairAt(int32_t row, int32_t pair) const {
    return base + jpegRowOffset(row, stride) + 4 * static_cast<size_t>(pair);
  }
  void putY(int32_t x, int32_t row, uint8_t value) const {
    pairAt(row, x >> 1)[(x & 1) == 0 ? y0 : y1] = value;
  }
  void lumaRow(int32_t row, int32_t xs, int32_t n, const uint8_t* src) const {
    for (int32_t i = 0; i < n; ++i) putY(xs + i, row, src[i]);
  }
  void pairChroma(int32_t row, int32_t pair, uint8_t cb, uint8_t cr) const {
    uint8_t* p = pairAt(row, pair);
    p[u] = cb;
    p[v] = cr;
  }
  // An even pixel writes U with its luma, an odd one V.
  void byteChroma(int32_t row, int32_t x, uint8_t cb, uint8_t cr) const {
    uint8_t* p = pairAt(row, x >> 1);
    if ((x & 1) == 0) {
      p[u] = cb;
    } else {
      p[v] = cr;
    }
  }
  void clear(const RectInt32& r) const {
    uint8_t pattern[4];
    pattern[y0] = pattern[y1] = 0;
    pattern[u] = pattern[v] = 128;
    const size_t first = static_cast<size_t>(r.left / 2);
    const auto bytes = 2 * static_cast<size_t>(r.right - r.left);
    for (int32_t row = r.top; row < r.bottom; ++row) {
      uint8_t* p = pairAt(row, 0) + 4 * first;
      for (size_t k = 0; k < bytes; ++k) p[k] = pattern[k & 3];
    }
  }
};

// Interleaved 4:4:4 in the order Y, U, V; rows of three bytes per pixel.
struct Yuv444Layout {
  static constexpr Chroma kChroma = Chroma::k444;
  uint8_t* base;
  size_t stride;
  explicit Yuv444Layout(const qel_Image* image)
      : base(image->plane0), stride(3 * static_cast<size_t>(image->width)) {}
  uint8_t* pixelAt(int32_t x, int32_t row) const {
    return base + jpegRowOffset(row, stride) + 3 * static_cast<size_t>(x);
  }
  void putY(int32_t x, int32_t row, uint8_t value) const { *pixelAt(x, row) = value; }
  void lumaRow(int32_t row, int32_t xs, int32_t n, const uint8_t* src) const {
    for (int32_t i = 0; i < n; ++i) putY(xs + i, row, src[i]);
  }
  void pixelChroma(int32_t row, int32_t x, uint8_t cb, uint8_t cr) const {
    uint8_t* p = pixelAt(x, row);
    p[1] = cb;
    p[2] = cr;
  }
  void clear(const RectInt32& r) const {
    for (int32_t row = r.top; row < r.bottom; ++row) {
      for (int32_t x = r.left; x < r.right; ++x) {
        uint8_t* p = pixelAt(x, row);
        p[0] = 0;
        p[1] = p[2] = 128;
      }
    }
  }
};

// ---- Fast writers ---------------------------------------------------------

struct FastMcu {
  uint8_t* const* y;
  const uint8_t* cb;
  const uint8_t* cr;
  int32_t hy, vy;
};

// Reduction 1/8: one output pixel per luma block.  Chroma goes to its pair:
// an even pixel carries the Cb into U, an odd one the Cr into V (4:2:0 on
// even rows only); 4:4:4 takes both at every pixel.
template <class L>
void writeEighth(const qel_Image* image, const L& out, const FastMcu& m, const RectInt32& rect) {
  const int32_t w = rect.right - rect.left < m.hy ? rect.right - rect.left : m.hy;
  const int32_t h = rect.bottom - rect.top < m.vy ? rect.bottom - rect.top : m.vy;
  for (int32_t j = 0; j < h; ++j) {
    for (int32_t i = 0; i < w; ++i) {
      const int64_t x64 = int64_t{rect.left} + i;
      const int64_t y64 = int64_t{rect.top} + j;
      if (x64 < 0 || y64 < 0 || x64 >= image->alignedWidth || y64 >= image->alignedHeight) continue;
      const auto x = static_cast<int32_t>(x64);
      const auto y = static_cast<int32_t>(y64);
      out.putY(x, y, m.y[j * m.hy + i][0]);
      if constexpr (L::kChroma == Chroma::k444) {
        out.pixelChroma(y, x, m.cb[0], m.cr[0]);
      } else {
        if (L::kChroma == Chroma::k420 && (y & 1) != 0) continue;
        out.byteChroma(y, x, m.cb[0], m.cr[0]);
      }
    }
  }
}

// One luma block.  Pairs path (hy 2, even width and height): the chroma
// sample under each pixel pair is taken as it is.  Pixel path: the pair's
// chroma is the mean of the samples under its two pixels (the same sample
// when hy is 2).  4:2:0 outputs write chroma once per two rows, from the
// chroma row under the upper one.
template <class L>
void writeFastBlock(const qel_Image* image, const L& out, const FastMcu& m, const RectInt32& rect,
                    const JpegBlockArea& a, const uint8_t* luma) {
  const int32_t n = a.xe - a.xs;
  const int32_t rows = a.ye - a.ys;
  const bool pairs = m.hy == 2 && n % 2 == 0 && rows % 2 == 0;
  for (int32_t y = a.ys; y < a.ye; ++y)
    out.lumaRow(y, a.xs, n, luma + 8 * (y - a.y0) + (a.xs - a.x0));
  if constexpr (L::kChroma == Chroma::k420) {
    // A lone last row of an odd-height picture is repeated into the extra
    // row of the aligned image, which shares its chroma row.
    if (!pairs && rows % 2 != 0 && (image->height & 1) != 0 && a.ye < image->alignedHeight) {
      out.lumaRow(a.ye, a.xs, n, luma + 8 * (a.ye - 1 - a.y0) + (a.xs - a.x0));
    }
  }
  const int32_t rowStep = L::kChroma == Chroma::k420 ? 2 : 1;
  for (int32_t y = a.ys; y < a.ye; y += rowStep) {
    const int32_t v = (y - rect.top) >> (m.vy - 1);
    const uint8_t* cbRow = m.cb + 8 * v;
    const uint8_t* crRow = m.cr + 8 * v;
    if constexpr (L::kChroma == Chroma::k444) {
      for (int32_t i = 0; i < n; ++i) {
        const int32_t x = a.xs + i;
        // The pairs path takes the sample under the pair's first pixel.
        const int32_t under = pairs ? a.xs + (i & ~1) : x;
        const int32_t s = (under - rect.left) >> (m.hy - 1);
        out.pixelChroma(y, x, cbRow[s], crRow[s]);
      }
    } else {
      for (int32_t k = 0; k < n / 2; ++k) {
        const int32_t x = a.xs + 2 * k;
        const int32_t s = (x - rect.left) >> (m.hy - 1);
        const int32_t next = m.hy == 1 ? s + 1 : s;
        const auto cb = static_cast<uint8_t>(pairs ? cbRow[s] : (cbRow[s] + cbRow[next]) >> 1);
        const auto cr = static_cast<uint8_t>(pairs ? crRow[s] : (crRow[s] + crRow[next]) >> 1);
        out.pairChroma(y, x >> 1, cb, cr);
      }
    }
  }
}

// A whole 16 x 16 MCU of a 2 x 2 sampled picture, or 16 x 8 of a 2 x 1
// sampled one, at full size (8 x 8 or 8 x 4 at 1/2, 4 x 4 or 4 x 2 at 1/4)
// into a 4:2:0 output,
// on even coordinates and inside the aligned image: the pairs path of
// writeFastBlock for all its blocks at once, with fixed-size row copies and
// the chroma rows written once each.  False when the MCU is not of that
// kind (the block walk handles it).
template <class L>
bool writeWhole420(const qel_Image* image, const L& out, const FastMcu& m, const RectInt32& r,
                   int32_t shift) {
  if constexpr (L::kChroma != Chroma::k420) {
    return false;
  } else {
    if (m.hy != 2 || (m.vy != 1 && m.vy != 2) || r.left < 0 || r.top < 0 ||
        ((r.left | r.top) & 1) != 0) {
      return false;
    }
    const int32_t columns = 16 >> shift;
    const int32_t rows = (8 * m.vy) >> shift;
    const int64_t right = int64_t{r.left} + columns;
    const int64_t bottom = int64_t{r.top} + rows;
    if (right > r.right || bottom > r.bottom || right > image->alignedWidth ||
        bottom > image->alignedHeight) {
      return false;
    }
    // MCUs go left to right along rows that lie far apart, which the
    // hardware's own prefetch does not follow well: every 64 pixels the
    // lines two ahead in each row are asked for.
    if ((r.left & 63) == 0) {
      for (int32_t j = 0; j < rows; ++j) {
        prefetch(out.y,
                 jpegRowOffset(r.top + j, out.rowBytes()) + static_cast<size_t>(r.left) + 128);
      }
      for (int32_t j = 0; j < rows / 2; ++j) out.prefetchChroma((r.top >> 1) + j, r.left, 128);
    }
    uint8_t* y = out.y + jpegRowOffset(r.top, out.rowBytes()) + static_cast<size_t>(r.left);
    if (shift == 0) {
      qel::jpegJoinLumaRowsSse2(m.y, y, out.rowBytes(), rows);
    } else if (shift == 1) {
      qel::jpegJoinHalfLumaRowsSse2(m.y, y, out.rowBytes(), rows);
    } else {
      qel::jpegJoinQuarterLumaRowsSse2(m.y, y, out.rowBytes(), rows);
    }
    // Each chroma row takes the JPEG chroma row under the upper of its two
    // luma rows: every row of a 2 x 2 MCU's chroma, every other one of a
    // 2 x 1 MCU's.
    if (shift != 0) {
      out.reducedChroma(shift, r.top >> 1, r.left, m.cb, m.cr, m.vy);
      return true;
    }
    for (int32_t j = 0; j < rows / 2; ++j) {
      const int32_t source = 8 * (2 / m.vy) * j;
      out.wholeChromaRow((r.top >> 1) + j, r.left, m.cb + source, m.cr + source);
    }
    return true;
  }
}

// A whole 8 x 8 MCU of a 1 x 1 sampled picture at full size into a 4:2:0
// semi-planar output, on even coordinates and inside the aligned image: the
// pixel path of writeFastBlock for its one block (luma row by row, each
// chroma pair the mean of the two samples under it, from the chroma row
// under the upper luma row of the pair) without its per-pixel indexing.
// False when the MCU is not of that kind (the block walk handles it).
template <class L>
bool writeWhole444(const qel_Image* image, const L& out, const FastMcu& m, const RectInt32& r) {
  if constexpr (L::kChroma != Chroma::k420) {
    return false;
  } else if constexpr (!L::kWhole444) {
    return false;
  } else {
    if (m.hy != 1 || m.vy != 1 || r.left < 0 || r.top < 0 || ((r.left | r.top) & 1) != 0) {
      return false;
    }
    const int64_t right = int64_t{r.left} + 8;
    const int64_t bottom = int64_t{r.top} + 8;
    if (right > r.right || bottom > r.bottom || right > image->alignedWidth ||
        bottom > image->alignedHeight) {
      return false;
    }
    // As for the larger MCUs: the lines two ahead in each row, every 64
    // pixels.
    if ((r.left & 63) == 0) {
      for (int32_t j = 0; j < 8; ++j) {
        prefetch(out.y,
                 jpegRowOffset(r.top + j, out.rowBytes()) + static_cast<size_t>(r.left) + 128);
      }
      for (int32_t j = 0; j < 4; ++j) out.prefetchChroma((r.top >> 1) + j, r.left, 128);
    }
    uint8_t* y = out.y + jpegRowOffset(r.top, out.rowBytes()) + static_cast<size_t>(r.left);
    for (int32_t j = 0; j < 8; ++j)
      std::memcpy(y + jpegRowOffset(j, out.rowBytes()), m.y[0] + 8 * j, 8);
    out.wholeChroma444(r.top >> 1, r.left, m.cb, m.cr);
    return true;
  }
}

template <class L>
QelResult writeFast(const qel_Image* image, const L& out, uint8_t* const* yBlocks,
                    uint8_t* const* cbBlocks, uint8_t* const* crBlocks, const RectInt32* rect,
                    int32_t hy, int32_t vy, int32_t shift) {
  const FastMcu m{yBlocks, cbBlocks[0], crBlocks[0], hy, vy};
  // With the reference kernels forced the block walk, the reference of the
  // whole-MCU road, does it all.
  if (shift <= 2 && !qel::referenceKernelsForced() &&
      (writeWhole420(image, out, m, *rect, shift) ||
       (shift == 0 && writeWhole444(image, out, m, *rect)))) {
    return QEL_OK;
  }
  if (shift == 3) {
    writeEighth(image, out, m, *rect);
    return QEL_OK;
  }
  const int32_t b = 8 >> shift;
  for (int32_t by = 0; by < vy; ++by) {
    for (int32_t bx = 0; bx < hy; ++bx) {
      const JpegBlockArea a = jpegBlockArea(*image, *rect, bx, by, b);
      if (!a.empty) writeFastBlock(image, out, m, *rect, a, yBlocks[by * hy + bx]);
    }
  }
  return QEL_OK;
}

// ---- General writers ------------------------------------------------------

template <class Emit>
QelResult writeAll(const qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks,
                   uint8_t* const* crBlocks, const RectInt32* rect, int32_t hy, int32_t vy,
                   int32_t hcb, int32_t vcb, int32_t hcr, int32_t vcr, int32_t shift, Emit&& emit) {
  const JpegMcuLayout l =
      jpegMcuLayout(yBlocks, cbBlocks, crBlocks, hy, vy, hcb, vcb, hcr, vcr, shift);
  jpegWriteAll(*image, l, *rect, emit);
  return QEL_OK;
}

// Semi-planar: every pixel writes its luma and the chroma byte of its
// column with its own sample of that byte's kind (4:2:0: every row, so the
// odd row's chroma is what stays).
template <class L>
auto semiplanarEmit(const L& out) {
  return [&out](int32_t y, int32_t xs, int32_t n, const uint8_t* ys, const uint8_t* cbs,
                const uint8_t* crs) {
    for (int32_t i = 0; i < n; ++i) {
      out.putY(xs + i, y, ys[i]);
      out.byteChroma(y, xs + i, cbs[i], crs[i]);
    }
  };
}

// Planar: luma per pixel; pair k from column xs / 2 takes the samples under
// pixel xs + 2k (4:2:0: on even rows only).  A run that starts on a pair
// and has an odd length also writes the pair of its last pixel: runs of a
// single pixel (each block at 1/8) would otherwise leave the chroma
// unwritten.
template <class L>
auto planarEmit(const L& out) {
  return [&out](int32_t y, int32_t xs, int32_t n, const uint8_t* ys, const uint8_t* cbs,
                const uint8_t* crs) {
    out.lumaRow(y, xs, n, ys);
    if (L::kChroma == Chroma::k420 && (y & 1) != 0) return;
    const int32_t pairs = (xs & 1) == 0 ? (n + 1) / 2 : n / 2;
    for (int32_t k = 0; k < pairs; ++k) out.pairChroma(y, xs / 2 + k, cbs[2 * k], crs[2 * k]);
  };
}

bool uFirst(int32_t format) {
  return format == QEL_FORMAT_YUV422_SEMIPLANAR || format == QEL_FORMAT_YUV420_SEMIPLANAR;
}

}  // namespace

#define QEL_FAST_WRITER(family, layout)                                                          \
  QEL_API QelResult qel_JpegDecImageFunc##family##_toImageFast(                                  \
      qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks,                       \
      uint8_t* const* crBlocks, const RectInt32* rect, int32_t hy, int32_t vy, int32_t, int32_t, \
      int32_t, int32_t, int32_t shift, const uint8_t*) {                                         \
    return writeFast(image, layout, yBlocks, cbBlocks, crBlocks, rect, hy, vy, shift);           \
  }                                                                                              \
  QEL_API QelResult qel_JpegDecImageFunc##family##_clearImage(qel_Image* image,                  \
                                                              const RectInt32* rect) {           \
    layout.clear(*rect);                                                                         \
    return QEL_OK;                                                                               \
  }

#define QEL_ALL_WRITER(family, layout, emit)                                                     \
  QEL_API QelResult qel_JpegDecImageFunc##family##_toImageAll(                                   \
      qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks,                       \
      uint8_t* const* crBlocks, const RectInt32* rect, int32_t hy, int32_t vy, int32_t hcb,      \
      int32_t vcb, int32_t hcr, int32_t vcr, int32_t shift, const uint8_t*) {                    \
    const auto out = layout;                                                                     \
    return writeAll(image, yBlocks, cbBlocks, crBlocks, rect, hy, vy, hcb, vcb, hcr, vcr, shift, \
                    emit(out));                                                                  \
  }

// ---- 4:2:0 planar and semi-planar -------------------------------------------

QEL_FAST_WRITER(Yuv420Planar, PlanarLayout<Chroma::k420>(image))
QEL_ALL_WRITER(Yuv420Planar, PlanarLayout<Chroma::k420>(image), planarEmit)
QEL_FAST_WRITER(Yuv420Semiplanar, SemiplanarLayout<Chroma::k420>(image, uFirst(image->format)))
QEL_ALL_WRITER(Yuv420Semiplanar, SemiplanarLayout<Chroma::k420>(image, uFirst(image->format)),
               semiplanarEmit)

// ---- 4:2:2 planar, semi-planar and interleaved ------------------------------

QEL_FAST_WRITER(Yuv422Planar, PlanarLayout<Chroma::k422>(image))
QEL_ALL_WRITER(Yuv422Planar, PlanarLayout<Chroma::k422>(image), planarEmit)
QEL_FAST_WRITER(Yuv422Semiplanar, SemiplanarLayout<Chroma::k422>(image, uFirst(image->format)))
QEL_ALL_WRITER(Yuv422Semiplanar, SemiplanarLayout<Chroma::k422>(image, uFirst(image->format)),
               semiplanarEmit)
QEL_FAST_WRITER(Yuv422Interleaved, InterleavedLayout(image))

// Interleaved 4:2:2: each pixel's luma goes to its place in the pair; the
// pair's U and V are the samples under its first written pixel.
QEL_API QelResult qel_JpegDecImageFuncYuv422Interleaved_toImageAll(
    qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks, uint8_t* const* crBlocks,
    const RectInt32* rect, int32_t hy, int32_t vy, int32_t hcb, int32_t vcb, int32_t hcr,
    int32_t vcr, int32_t shift, const uint8_t*) {
  const InterleavedLayout out(image);
  return writeAll(image, yBlocks, cbBlocks, crBlocks, rect, hy, vy, hcb, vcb, hcr, vcr, shift,
                  [&out](int32_t y, int32_t xs, int32_t n, const uint8_t* ys, const uint8_t* cbs,
                         const uint8_t* crs) {
                    for (int32_t i = 0; i < n; ++i) {
                      const int32_t x = xs + i;
                      out.putY(x, y, ys[i]);
                      if ((x & 1) == 0 || i == 0) out.pairChroma(y, x >> 1, cbs[i], crs[i]);
                    }
                  });
}

// ---- 4:4:4 ------------------------------------------------------------------

QEL_FAST_WRITER(Yuv444Yuv, Yuv444Layout(image))

QEL_API QelResult qel_JpegDecImageFuncYuv444Yuv_toImageAll(
    qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks, uint8_t* const* crBlocks,
    const RectInt32* rect, int32_t hy, int32_t vy, int32_t hcb, int32_t vcb, int32_t hcr,
    int32_t vcr, int32_t shift, const uint8_t*) {
  const Yuv444Layout out(image);
  return writeAll(image, yBlocks, cbBlocks, crBlocks, rect, hy, vy, hcb, vcb, hcr, vcr, shift,
                  [&out](int32_t y, int32_t xs, int32_t n, const uint8_t* ys, const uint8_t* cbs,
                         const uint8_t* crs) {
                    for (int32_t i = 0; i < n; ++i) {
                      out.putY(xs + i, y, ys[i]);
                      out.pixelChroma(y, xs + i, cbs[i], crs[i]);
                    }
                  });
}

#undef QEL_FAST_WRITER
#undef QEL_ALL_WRITER
