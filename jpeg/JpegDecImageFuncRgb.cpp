// Pixel writers for the RGB outputs: RGB565, RGB888 and the twelve
// four-byte orders.  The Fast writers take the common layouts (luma factors
// at most 2, chroma 1 x 1) with a cheaper chroma walk and give the general
// writer's values; the four-byte Fast writer also converts whole blocks of
// block-aligned images with the block converters.
#include <cstring>

#include "image/ImageRgb.h"
#include "jpeg/JpegDecImageFunc.h"
#include "jpeg/JpegDecImageFuncCore.h"
#include "jpeg/JpegDecImageFuncRgbMcu.h"
#include "runtime/KernelChoice.h"

qel::JpegRgbMcu420 qel::jpegRgbMcu420() {
  static const JpegRgbMcu420 fastest = cpuHasAvx2ForRgb() ? jpegRgbMcu420Avx2
                                       : cpuHasSsse3()    ? jpegRgbMcu420Ssse3
                                                          : jpegRgbMcu420Sse2;
  return referenceKernelsForced() ? nullptr : fastest;
}

qel::JpegRgbMcu444 qel::jpegRgbMcu444() {
  static const JpegRgbMcu444 fastest = cpuHasAvx2ForRgb() ? jpegRgbMcu444Avx2
                                       : cpuHasSsse3()    ? jpegRgbMcu444Ssse3
                                                          : jpegRgbMcu444Sse2;
  return referenceKernelsForced() ? nullptr : fastest;
}

namespace {

using qel::JpegBlockArea;
using qel::jpegBlockArea;
using qel::JpegMcuLayout;
using qel::jpegMcuLayout;
using qel::jpegRowOffset;
using qel::jpegWriteAll;

struct Rgb {
  uint8_t r, g, b;
};

// The chroma terms of one Cb, Cr pair.  32768 Y is a multiple of 2^15, so
// (32768 Y + t) >> 15 = Y + (t >> 15) with an arithmetic shift: each
// channel is Y plus a term that depends on the chroma alone.
struct ChromaTerms {
  int32_t r, g, b;
};

inline ChromaTerms chromaTerms(int32_t cb, int32_t cr) {
  const int32_t u = cb - 128;
  const int32_t v = cr - 128;
  return {(45941 * v) >> 15, (-11272 * u - 23396 * v) >> 15, (58065 * u) >> 15};
}

inline Rgb toRgb(int32_t y, ChromaTerms t, const uint8_t* s) {
  return {s[y + t.r], s[y + t.g], s[y + t.b]};
}

// Full-range YCbCr to RGB in Q15 without a rounding term, clamped by S:
//   R = S[(32768 Y + 45941 (Cr - 128)) >> 15], and so on.
inline Rgb toRgb(int32_t y, int32_t cb, int32_t cr, const uint8_t* s) {
  return toRgb(y, chromaTerms(cb, cr), s);
}

// Stores of one pixel; rows lie bytes x aligned width apart.
struct Rgb565Store {
  static constexpr int32_t kBytes = 2;
  static void clearPixel(uint8_t* p) { p[0] = p[1] = 0; }
  void put(uint8_t* p, Rgb c) const {
    const uint32_t v = ((uint32_t{c.r} & 0xF8) << 8) | ((uint32_t{c.g} & 0xFC) << 3) | (c.b >> 3);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
};

struct Rgb888Store {
  static constexpr int32_t kBytes = 3;
  int32_t ri, gi, bi;
  static void clearPixel(uint8_t* p) { p[0] = p[1] = p[2] = 0; }
  void put(uint8_t* p, Rgb c) const {
    p[ri] = c.r;
    p[gi] = c.g;
    p[bi] = c.b;
  }
};

struct Uint8888Store {
  static constexpr int32_t kBytes = 4;
  int32_t bi, gi, ri, ai;
  void clearPixel(uint8_t* p) const {
    p[bi] = p[gi] = p[ri] = 0;
    p[ai] = 255;
  }
  void put(uint8_t* p, Rgb c) const {
    p[bi] = c.b;
    p[gi] = c.g;
    p[ri] = c.r;
    p[ai] = 255;
  }
};

Rgb888Store rgb888Store(const qel_Image* image) {
  Rgb888Store s{0, 1, 2};
  if (qel_ImageRgb888_getRgbIndex(image, &s.ri, &s.gi, &s.bi) != QEL_OK) s = {0, 1, 2};
  return s;
}

Uint8888Store uint8888Store(const qel_Image* image) {
  Uint8888Store s{0, 1, 2, 3};
  qel_ImageUint8888_getUint8888Index(&s.bi, &s.gi, &s.ri, &s.ai, image->format);
  return s;
}

template <class Store>
uint8_t* pixelAt(const qel_Image* image, int32_t x, int32_t y) {
  const size_t stride =
      static_cast<size_t>(Store::kBytes) * static_cast<size_t>(image->alignedWidth);
  return image->plane0 + jpegRowOffset(y, stride) + static_cast<size_t>(x) * Store::kBytes;
}

template <class Store>
QelResult clearRect(qel_Image* image, const RectInt32* rect, const Store& store) {
  for (int32_t y = rect->top; y < rect->bottom; ++y) {
    uint8_t* p = pixelAt<Store>(image, rect->left, y);
    for (int32_t x = rect->left; x < rect->right; ++x, p += Store::kBytes) store.clearPixel(p);
  }
  return QEL_OK;
}

template <class Store>
void writeAll(qel_Image* image, const JpegMcuLayout& l, const RectInt32& rect, const Store& store,
              const uint8_t* s) {
  jpegWriteAll(*image, l, rect,
               [&](int32_t y, int32_t xs, int32_t n, const uint8_t* ys, const uint8_t* cbs,
                   const uint8_t* crs) {
                 uint8_t* p = pixelAt<Store>(image, xs, y);
                 for (int32_t i = 0; i < n; ++i, p += Store::kBytes) {
                   store.put(p, toRgb(ys[i], cbs[i], crs[i], s));
                 }
               });
}

// The samples of an MCU with 1 x 1 chroma and luma factors hy, vy <= 2.
struct FastMcu {
  uint8_t* const* y;
  const uint8_t* cb;
  const uint8_t* cr;
  int32_t hy, vy;
};

// Reduction 1/8: one output pixel per luma block and one chroma sample.
template <class Store>
void writeEighth(qel_Image* image, const FastMcu& m, const RectInt32& rect, const Store& store,
                 const uint8_t* s) {
  const int32_t w = rect.right - rect.left < m.hy ? rect.right - rect.left : m.hy;
  const int32_t h = rect.bottom - rect.top < m.vy ? rect.bottom - rect.top : m.vy;
  for (int32_t j = 0; j < h; ++j) {
    for (int32_t i = 0; i < w; ++i) {
      const int64_t x = int64_t{rect.left} + i;
      const int64_t y = int64_t{rect.top} + j;
      if (x < 0 || y < 0 || x >= image->alignedWidth || y >= image->alignedHeight) continue;
      store.put(pixelAt<Store>(image, static_cast<int32_t>(x), static_cast<int32_t>(y)),
                toRgb(m.y[j * m.hy + i][0], m.cb[0], m.cr[0], s));
    }
  }
}

// One luma block's written pixels; each chroma sample covers hy x vy
// pixels: pixel (x, y) takes chroma ((x - left) >> (hy - 1), (y - top) >>
// (vy - 1)).
template <class Store>
void writeFastBlock(qel_Image* image, const FastMcu& m, const RectInt32& rect,
                    const JpegBlockArea& a, const uint8_t* luma, const Store& store,
                    const uint8_t* s) {
  const int32_t n = a.xe - a.xs;
  const int32_t first = a.xs - rect.left;
  const int32_t hs = m.hy - 1;
  const int32_t u0 = first >> hs;
  const int32_t u1 = (first + n - 1) >> hs;
  for (int32_t y = a.ys; y < a.ye; ++y) {
    const uint8_t* ySrc = luma + 8 * (y - a.y0) + (a.xs - a.x0);
    const int32_t v = (y - rect.top) >> (m.vy - 1);
    const uint8_t* cbRow = m.cb + 8 * v;
    const uint8_t* crRow = m.cr + 8 * v;
    ChromaTerms terms[8];
    for (int32_t u = u0; u <= u1; ++u) terms[u] = chromaTerms(cbRow[u], crRow[u]);
    uint8_t* p = pixelAt<Store>(image, a.xs, y);
    // Local copies: the byte stores below may alias anything the compiler
    // cannot see is local, which would reload the positions every pixel.
    const Store st = store;
    const uint8_t* const clamp = s;
    for (int32_t i = 0; i < n; ++i, p += Store::kBytes) {
      st.put(p, toRgb(ySrc[i], terms[(first + i) >> hs], clamp));
    }
  }
}

// The four-byte whole-block path: reduction 0, an image whose aligned size
// is a multiple of 8, and a block wholly inside what is written.
bool wholeBlock(const qel_Image* image, const RectInt32& rect, const JpegBlockArea& a) {
  return image->alignedWidth % 8 == 0 && image->alignedHeight % 8 == 0 && a.x0 >= 0 && a.y0 >= 0 &&
         a.xs == a.x0 && a.ys == a.y0 && a.xe == a.x0 + 8 && a.ye == a.y0 + 8 &&
         a.xe <= rect.right && a.ye <= rect.bottom;
}

bool convertWholeBlock(qel_Image* image, const FastMcu& m, const JpegBlockArea& a, int32_t bx,
                       int32_t by, const Uint8888Store& st) {
  const uint8_t* luma = m.y[by * m.hy + bx];
  if (m.hy == 1 && m.vy == 1) {
    qel_JpegDecImageFuncUint8888_Yuv444ToBgra_Mcu(image, luma, m.cb, m.cr, a.x0, a.y0, st.ri, st.gi,
                                                  st.bi, st.ai);
  } else if (m.hy == 2 && m.vy == 1) {
    qel_JpegDecImageFuncUint8888_Yuv422ToBgra_Mcu(image, luma, m.cb + 4 * bx, m.cr + 4 * bx, a.x0,
                                                  a.y0, st.ri, st.gi, st.bi, st.ai);
  } else if (m.hy == 2 && m.vy == 2) {
    const int32_t offset = 4 * bx + 32 * by;
    qel_JpegDecImageFuncUint8888_Yuv420ToBgra_Mcu(image, luma, m.cb + offset, m.cr + offset, a.x0,
                                                  a.y0, st.ri, st.gi, st.bi, st.ai);
  } else {
    return false;
  }
  return true;
}

// A 2 x 2 or 2 x 1 sampled MCU at full size whose 16 x 16 or 16 x 8
// pixels all lie inside the rectangle and the aligned image: the whole-MCU
// conversion takes it.
bool wholeMcuH2(const qel_Image* image, const RectInt32& rect, int32_t hy, int32_t vy) {
  if (hy != 2 || (vy != 1 && vy != 2) || rect.left < 0 || rect.top < 0) return false;
  const int64_t right = int64_t{rect.left} + 16;
  const int64_t bottom = int64_t{rect.top} + 8 * vy;
  return right <= rect.right && bottom <= rect.bottom && right <= image->alignedWidth &&
         bottom <= image->alignedHeight;
}

// A 1 x 1 sampled MCU at full size whose 8 x 8 pixels all lie inside the
// rectangle and the aligned image.
bool wholeMcu444(const qel_Image* image, const RectInt32& rect, int32_t hy, int32_t vy) {
  if (hy != 1 || vy != 1 || rect.left < 0 || rect.top < 0) return false;
  const int64_t right = int64_t{rect.left} + 8;
  const int64_t bottom = int64_t{rect.top} + 8;
  return right <= rect.right && bottom <= rect.bottom && right <= image->alignedWidth &&
         bottom <= image->alignedHeight;
}

template <class Store>
void writeFast(qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks,
               uint8_t* const* crBlocks, const RectInt32& rect, int32_t hy, int32_t vy,
               int32_t shift, const Store& store, const uint8_t* s, bool blockConverters) {
  const FastMcu m{yBlocks, cbBlocks[0], crBlocks[0], hy, vy};
  if (shift == 3) {
    writeEighth(image, m, rect, store, s);
    return;
  }
  if constexpr (Store::kBytes == 2) {
    if (shift == 0 && wholeMcuH2(image, rect, hy, vy) && !qel::referenceKernelsForced()) {
      qel::jpegRgb565Mcu420Sse2(pixelAt<Store>(image, rect.left, rect.top),
                                2 * static_cast<size_t>(image->alignedWidth), yBlocks, m.cb, m.cr,
                                vy);
      return;
    }
  }
  if constexpr (Store::kBytes == 3) {
    if (shift == 0 && wholeMcu444(image, rect, hy, vy)) {
      if (const qel::JpegRgbMcu444 kernel = qel::jpegRgbMcu444()) {
        kernel(pixelAt<Store>(image, rect.left, rect.top),
               3 * static_cast<size_t>(image->alignedWidth), store.ri, store.gi, store.bi,
               yBlocks[0], m.cb, m.cr);
        return;
      }
    }
    if (shift == 0 && wholeMcuH2(image, rect, hy, vy)) {
      if (const qel::JpegRgbMcu420 kernel = qel::jpegRgbMcu420()) {
        kernel(pixelAt<Store>(image, rect.left, rect.top),
               3 * static_cast<size_t>(image->alignedWidth), 3, store.ri, store.gi, store.bi,
               yBlocks, m.cb, m.cr, vy);
        return;
      }
    }
  }
  if constexpr (Store::kBytes == 4) {
    // Block-aligned sizes go through the block converters below.
    const bool blockAligned = image->alignedWidth % 8 == 0 && image->alignedHeight % 8 == 0;
    if (shift == 0 && !(blockConverters && blockAligned) && wholeMcuH2(image, rect, hy, vy) &&
        !qel::referenceKernelsForced()) {
      qel::jpegUint8888McuH2Sse2(pixelAt<Store>(image, rect.left, rect.top),
                                 4 * static_cast<size_t>(image->alignedWidth), store.ri, store.gi,
                                 store.bi, store.ai, yBlocks, m.cb, m.cr, vy);
      return;
    }
  }
  const int32_t b = 8 >> shift;
  for (int32_t by = 0; by < vy; ++by) {
    for (int32_t bx = 0; bx < hy; ++bx) {
      const JpegBlockArea a = jpegBlockArea(*image, rect, bx, by, b);
      if (a.empty) continue;
      if constexpr (Store::kBytes == 4) {
        if (blockConverters && shift == 0 && wholeBlock(image, rect, a) &&
            convertWholeBlock(image, m, a, bx, by, store)) {
          continue;
        }
      }
      writeFastBlock(image, m, rect, a, yBlocks[by * hy + bx], store, s);
    }
  }
}

}  // namespace

// ---- RGB565 ---------------------------------------------------------------

QEL_API QelResult qel_JpegDecImageFuncRgb565_clearImage(qel_Image* image, const RectInt32* rect) {
  return clearRect(image, rect, Rgb565Store{});
}

QEL_API QelResult qel_JpegDecImageFuncRgb565_toImageAll(
    qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks, uint8_t* const* crBlocks,
    const RectInt32* rect, int32_t hy, int32_t vy, int32_t hcb, int32_t vcb, int32_t hcr,
    int32_t vcr, int32_t shift, const uint8_t* rangeLimit) {
  const JpegMcuLayout l =
      jpegMcuLayout(yBlocks, cbBlocks, crBlocks, hy, vy, hcb, vcb, hcr, vcr, shift);
  writeAll(image, l, *rect, Rgb565Store{}, rangeLimit);
  return QEL_OK;
}

QEL_API QelResult qel_JpegDecImageFuncRgb565_toImageFast(
    qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks, uint8_t* const* crBlocks,
    const RectInt32* rect, int32_t hy, int32_t vy, int32_t /*hcb*/, int32_t /*vcb*/,
    int32_t /*hcr*/, int32_t /*vcr*/, int32_t shift, const uint8_t* rangeLimit) {
  writeFast(image, yBlocks, cbBlocks, crBlocks, *rect, hy, vy, shift, Rgb565Store{}, rangeLimit,
            false);
  return QEL_OK;
}

// ---- RGB888 ---------------------------------------------------------------

QEL_API QelResult qel_JpegDecImageFuncRgb888_clearImage(qel_Image* image, const RectInt32* rect) {
  return clearRect(image, rect, Rgb888Store{0, 1, 2});
}

QEL_API QelResult qel_JpegDecImageFuncRgb888_toImageAll(
    qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks, uint8_t* const* crBlocks,
    const RectInt32* rect, int32_t hy, int32_t vy, int32_t hcb, int32_t vcb, int32_t hcr,
    int32_t vcr, int32_t shift, const uint8_t* rangeLimit) {
  const JpegMcuLayout l =
      jpegMcuLayout(yBlocks, cbBlocks, crBlocks, hy, vy, hcb, vcb, hcr, vcr, shift);
  writeAll(image, l, *rect, rgb888Store(image), rangeLimit);
  return QEL_OK;
}

QEL_API QelResult qel_JpegDecImageFuncRgb888_toImageFast(
    qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks, uint8_t* const* crBlocks,
    const RectInt32* rect, int32_t hy, int32_t vy, int32_t /*hcb*/, int32_t /*vcb*/,
    int32_t /*hcr*/, int32_t /*vcr*/, int32_t shift, const uint8_t* rangeLimit) {
  writeFast(image, yBlocks, cbBlocks, crBlocks, *rect, hy, vy, shift, rgb888Store(image),
            rangeLimit, false);
  return QEL_OK;
}

// ---- Four-byte orders -----------------------------------------------------

QEL_API QelResult qel_JpegDecImageFuncUint8888_clearImage(qel_Image* image, const RectInt32* rect) {
  return clearRect(image, rect, uint8888Store(image));
}

QEL_API QelResult qel_JpegDecImageFuncUint8888_toImageAll(
    qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks, uint8_t* const* crBlocks,
    const RectInt32* rect, int32_t hy, int32_t vy, int32_t hcb, int32_t vcb, int32_t hcr,
    int32_t vcr, int32_t shift, const uint8_t* rangeLimit) {
  const JpegMcuLayout l =
      jpegMcuLayout(yBlocks, cbBlocks, crBlocks, hy, vy, hcb, vcb, hcr, vcr, shift);
  writeAll(image, l, *rect, uint8888Store(image), rangeLimit);
  return QEL_OK;
}

QEL_API QelResult qel_JpegDecImageFuncUint8888_toImageFast(
    qel_Image* image, uint8_t* const* yBlocks, uint8_t* const* cbBlocks, uint8_t* const* crBlocks,
    const RectInt32* rect, int32_t hy, int32_t vy, int32_t /*hcb*/, int32_t /*vcb*/,
    int32_t /*hcr*/, int32_t /*vcr*/, int32_t shift, const uint8_t* rangeLimit) {
  writeFast(image, yBlocks, cbBlocks, crBlocks, *rect, hy, vy, shift, uint8888Store(image),
            rangeLimit, true);
  return QEL_OK;
}
