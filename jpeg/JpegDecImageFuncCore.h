// What every pixel writer shares: the clipped area of one luma block of an
// MCU, and the general sampling rule that finds each component's sample for
// an output pixel whatever the factors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"

namespace qel {

// The output rows ys..ye-1 and columns xs..xe-1 of the luma block (bx, by)
// of an MCU at rect, cut to the rectangle and the image's aligned size; the
// block's top-left output pixel is (x0, y0).  empty when nothing is written.
struct JpegBlockArea {
  int32_t x0, y0;
  int32_t xs, xe, ys, ye;
  bool empty;
};

inline JpegBlockArea jpegBlockArea(const qel_Image& image, const RectInt32& rect, int32_t bx,
                                   int32_t by, int32_t b) {
  const int64_t right = rect.right < image.alignedWidth ? rect.right : image.alignedWidth;
  const int64_t bottom = rect.bottom < image.alignedHeight ? rect.bottom : image.alignedHeight;
  const int64_t x0 = int64_t{rect.left} + int64_t{b} * bx;
  const int64_t y0 = int64_t{rect.top} + int64_t{b} * by;
  const int64_t xs = x0 > 0 ? x0 : 0;
  const int64_t ys = y0 > 0 ? y0 : 0;
  const int64_t xe = x0 + b < right ? x0 + b : right;
  const int64_t ye = y0 + b < bottom ? y0 + b : bottom;
  JpegBlockArea a{};
  a.empty = ys >= image.alignedHeight || xs >= image.alignedWidth || ys >= ye || xs >= xe;
  if (a.empty) return a;
  // Non-empty areas lie inside the image, so every value fits 32 bits.
  a.x0 = static_cast<int32_t>(x0);
  a.y0 = static_cast<int32_t>(y0);
  a.xs = static_cast<int32_t>(xs);
  a.xe = static_cast<int32_t>(xe);
  a.ys = static_cast<int32_t>(ys);
  a.ye = static_cast<int32_t>(ye);
  return a;
}

// log2 of a sampling factor, with 0 (a missing component) counted as 1.
constexpr int32_t jpegFactorLog(int32_t f) {
  return f >= 4 ? 2 : f >= 2 ? 1 : 0;
}

// One component of an MCU as the general rule samples it.
struct JpegMcuComponent {
  uint8_t* const* blocks;
  int32_t h;   // horizontal factor (0 for a missing component)
  int32_t hs;  // log2 of the output pixels per sample across
  int32_t vs;  // and down
};

struct JpegMcuLayout {
  JpegMcuComponent c[3];
  int32_t hMax, vMax;
  int32_t b;     // block size in output pixels
  int32_t bLog;  // log2 of b
};

inline JpegMcuLayout jpegMcuLayout(uint8_t* const* yBlocks, uint8_t* const* cbBlocks,
                                   uint8_t* const* crBlocks, int32_t hy, int32_t vy, int32_t hcb,
                                   int32_t vcb, int32_t hcr, int32_t vcr, int32_t shift) {
  JpegMcuLayout l{};
  const int32_t h[3] = {hy, hcb, hcr};
  const int32_t v[3] = {vy, vcb, vcr};
  uint8_t* const* blocks[3] = {yBlocks, cbBlocks, crBlocks};
  l.hMax = hy > hcb ? hy : hcb;
  l.hMax = l.hMax > hcr ? l.hMax : hcr;
  l.vMax = vy > vcb ? vy : vcb;
  l.vMax = l.vMax > vcr ? l.vMax : vcr;
  for (int32_t i = 0; i < 3; ++i) {
    l.c[i] = {blocks[i], h[i], jpegFactorLog(l.hMax) - jpegFactorLog(h[i]),
              jpegFactorLog(l.vMax) - jpegFactorLog(v[i])};
  }
  l.bLog = 3 - shift;
  l.b = 1 << l.bLog;
  return l;
}

// The samples of component c for the n output pixels xs.. of row y: pixel
// x takes the sample at (u, v) = ((x - left) >> hs, (y - top) >> vs) of the
// component's MCU area, which lies in block (v / b) H + u / b at
// (u % b, v % b).  (Counting u up after every 2^hs written pixels gives the
// same samples only when the row starts on a sample boundary; a row clipped
// at an odd offset would take its neighbour's chroma.)
inline void jpegSampleRow(const JpegMcuLayout& l, const JpegMcuComponent& c, const RectInt32& rect,
                          int32_t y, int32_t xs, int32_t n, uint8_t* out) {
  const int32_t v = (y - rect.top) >> c.vs;
  const int32_t blockRow = v >> l.bLog;
  const int32_t rowOffset = 8 * (v & (l.b - 1));
  const int32_t first = xs - rect.left;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t u = (first + i) >> c.hs;
    out[i] = c.blocks[blockRow * c.h + (u >> l.bLog)][rowOffset + (u & (l.b - 1))];
  }
}

// Runs the general rule over every written pixel of the MCU: emit(y, xs, n,
// Y, Cb, Cr) receives each written run of a block row with its samples.
template <class Emit>
void jpegWriteAll(const qel_Image& image, const JpegMcuLayout& l, const RectInt32& rect,
                  Emit&& emit) {
  for (int32_t by = 0; by < l.vMax; ++by) {
    for (int32_t bx = 0; bx < l.hMax; ++bx) {
      const JpegBlockArea a = jpegBlockArea(image, rect, bx, by, l.b);
      if (a.empty) continue;
      const int32_t n = a.xe - a.xs;
      for (int32_t y = a.ys; y < a.ye; ++y) {
        uint8_t ys[8], cbs[8], crs[8];
        jpegSampleRow(l, l.c[0], rect, y, a.xs, n, ys);
        jpegSampleRow(l, l.c[1], rect, y, a.xs, n, cbs);
        jpegSampleRow(l, l.c[2], rect, y, a.xs, n, crs);
        emit(y, a.xs, n, ys, cbs, crs);
      }
    }
  }
}

inline size_t jpegRowOffset(int32_t y, size_t stride) {
  return static_cast<size_t>(y) * stride;
}

// Sixteen bytes: first[i] at 2 i, second[i] at 2 i + 1 (SSE2; the whole-MCU
// road of the semi-planar writers, whose reference is the block walk).
void jpegInterleavePairsSse2(const uint8_t* first, const uint8_t* second, uint8_t* out);
// The first rows (16 or 8) luma rows of a 2 x 2 or 2 x 1 sampled MCU
// (blocks 0 and 1 side by side above blocks 2 and 3) into 16-byte output
// rows stride bytes apart (SSE2; the same road, the same reference).
void jpegJoinLumaRowsSse2(uint8_t* const* yBlocks, uint8_t* out, size_t stride, int32_t rows);
// The same at 1/2: the rows (8, or 4 for a 2 x 1 MCU) luma rows of such an
// MCU from the four valid samples of each block row into 8-byte output
// rows.
void jpegJoinHalfLumaRowsSse2(uint8_t* const* yBlocks, uint8_t* out, size_t stride, int32_t rows);
// The semi-planar chroma rows of such an MCU at 1/2, 2 vy rows stride bytes
// apart: row j holds first[i] at 2 i and second[i] at 2 i + 1 for i < 4,
// from the MCU's chroma row (2 / vy) j (8 bytes each).
void jpegHalfChromaRowsSse2(const uint8_t* first, const uint8_t* second, uint8_t* out,
                            size_t stride, int32_t vy);
// The same at 1/4: rows (4, or 2 for a 2 x 1 MCU) luma rows of 4 bytes
// from the two valid samples of each block row, and the vy semi-planar
// chroma rows of 4 bytes (first[i] at 2 i, second[i] at 2 i + 1 for i < 2,
// row j from the MCU's chroma row (2 / vy) j).
void jpegJoinQuarterLumaRowsSse2(uint8_t* const* yBlocks, uint8_t* out, size_t stride,
                                 int32_t rows);
void jpegQuarterChromaRowsSse2(const uint8_t* first, const uint8_t* second, uint8_t* out,
                               size_t stride, int32_t vy);
// The four semi-planar chroma rows (8 bytes each, stride bytes apart) of a
// 1 x 1 sampled 8 x 8 MCU: row j from the MCU's chroma row 2 j, each pair
// the truncated mean of the two samples under it, U first when uFirst
// (SSE2; the same road, whose reference is the block walk's pixel path).
void jpegAverage444ChromaSse2(const uint8_t* cb, const uint8_t* cr, uint8_t* out, size_t stride,
                              bool uFirst);

}  // namespace qel
