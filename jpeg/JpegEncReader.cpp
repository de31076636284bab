#include "jpeg/JpegEncReader.h"

#include <cstring>

#include "image/ImageRgb.h"
#include "image/ImageYuv.h"
#include "runtime/KernelChoice.h"
#include "runtime/Memory.h"

namespace {

// The part of one luma block that lies inside the image and the area to
// read: image columns c0 .. c0 + n - 1 and rows r0 .. r1 - 1 go to block
// columns 0 .. n - 1 and rows 0 .. r1 - r0 - 1.
struct BlockSpan {
  uint8_t* luma;
  int32_t bx, by;  // block position inside the MCU
  int32_t c0, n;
  int32_t r0, r1;
  int32_t rows() const { return r1 - r0; }
};

// Where the chroma of a pixel goes: the MCU's chroma grid halves a
// direction in which the MCU is two blocks long.
struct ChromaGrid {
  uint8_t* cb;
  uint8_t* cr;
  int32_t shiftH, shiftV;  // blocksH - 1, blocksV - 1

  int32_t column(const BlockSpan& s, int32_t i) const { return (8 * s.bx + i) >> shiftH; }
  int32_t row(const BlockSpan& s, int32_t j) const { return (8 * s.by + j) >> shiftV; }
  void put(int32_t row, int32_t column, int32_t u, int32_t v) const {
    cb[8 * row + column] = static_cast<uint8_t>(u);
    cr[8 * row + column] = static_cast<uint8_t>(v);
  }
  // Whether pixels share chroma positions.  An 8 x 8 MCU has a chroma
  // position for every pixel: averaging 2 x 2 groups there would write
  // 4:2:0 chroma into a file that declares full chroma resolution, so each
  // pixel keeps its own.
  bool groupsPixels() const { return shiftH != 0 || shiftV != 0; }
  // The chroma position of block pixel (i, j).
  void putPixel(const BlockSpan& s, int32_t i, int32_t j, int32_t u, int32_t v) const {
    put(row(s, j), column(s, i), u, v);
  }
};

// Calls body(span) for every block of the MCU that has pixels to read.
template <class Body>
void forEachBlock(uint8_t* const* lumaBlocks, const qel_Image* image, int32_t limitX,
                  int32_t limitY, int32_t x, int32_t y, int32_t blocksH, int32_t blocksV,
                  Body body) {
  for (int32_t by = 0; by < blocksV; ++by) {
    const int32_t top = y + 8 * by;
    const int32_t r0 = top > 0 ? top : 0;
    const int32_t r1 = top + 8 < limitY ? top + 8 : limitY;
    if (r0 >= image->height || r1 <= r0) continue;
    for (int32_t bx = 0; bx < blocksH; ++bx) {
      const int32_t left = x + 8 * bx;
      const int32_t c0 = left > 0 ? left : 0;
      if (c0 >= image->width) continue;
      const int32_t right = left + 8 < limitX ? left + 8 : limitX;
      const int32_t n = right - c0;
      if (n <= 0) continue;
      body(BlockSpan{lumaBlocks[2 * by + bx], bx, by, c0, n, r0, r1});
    }
  }
}

// ---- RGB readers ----------------------------------------------------------

struct Rgb {
  int32_t r, g, b;
};

inline int32_t lumaOf(const Rgb& p) {
  return (9798 * p.r + 19235 * p.g + 3735 * p.b) >> 15;
}
inline int32_t cbOf(const Rgb& p) {
  return ((-5538 * p.r - 10846 * p.g + 16384 * p.b) >> 15) + 128;
}
inline int32_t crOf(const Rgb& p) {
  return ((16384 * p.r - 13730 * p.g - 2654 * p.b) >> 15) + 128;
}

// Pixels of the packed RGB formats, addressed with the image width as the
// row stride.
struct Rgb565Source {
  const uint8_t* base;
  intptr_t stride;
  Rgb at(int32_t c, int32_t r) const {
    const uint8_t* p = base + r * stride + 2 * static_cast<intptr_t>(c);
    const int32_t v = p[0] | (p[1] << 8);
    return {((v & 0xF800) >> 8) + 4, ((v & 0x07E0) >> 3) + 2, ((v << 3) & 0xFF) + 4};
  }
};

struct Rgb3Source {
  const uint8_t* base;
  intptr_t stride;
  Rgb at(int32_t c, int32_t r) const {
    const uint8_t* p = base + r * stride + 3 * static_cast<intptr_t>(c);
    return {p[0], p[1], p[2]};
  }
};

struct Rgb4Source {
  const uint8_t* base;
  intptr_t stride;
  int32_t ri, gi, bi;
  Rgb at(int32_t c, int32_t r) const {
    const uint8_t* p = base + r * stride + 4 * static_cast<intptr_t>(c);
    return {p[ri], p[gi], p[bi]};
  }
};

// Both n and the row count even, in an MCU of more than one block: 2 x 2
// groups, each pixel its own Y, one chroma per group from the rounded
// averages, written wherever the group's pixels land on the chroma grid.
// Otherwise every pixel brings its own chroma, and of pixels sharing a
// chroma position the last one stays.
template <class Source>
void readRgbBlock(const Source& src, const BlockSpan& s, const ChromaGrid& grid) {
  if (grid.groupsPixels() && (s.n & 1) == 0 && (s.rows() & 1) == 0) {
    for (int32_t j = 0; j < s.rows(); j += 2) {
      for (int32_t i = 0; i < s.n; i += 2) {
        Rgb sum{0, 0, 0};
        for (int32_t dj = 0; dj < 2; ++dj) {
          for (int32_t di = 0; di < 2; ++di) {
            const Rgb p = src.at(s.c0 + i + di, s.r0 + j + dj);
            s.luma[8 * (j + dj) + i + di] = static_cast<uint8_t>(lumaOf(p));
            sum.r += p.r;
            sum.g += p.g;
            sum.b += p.b;
          }
        }
        const Rgb mean{(sum.r + 2) >> 2, (sum.g + 2) >> 2, (sum.b + 2) >> 2};
        const int32_t u = cbOf(mean), v = crOf(mean);
        for (int32_t dj = 0; dj < 2; ++dj)
          for (int32_t di = 0; di < 2; ++di) grid.putPixel(s, i + di, j + dj, u, v);
      }
    }
    return;
  }
  for (int32_t j = 0; j < s.rows(); ++j) {
    for (int32_t i = 0; i < s.n; ++i) {
      const Rgb p = src.at(s.c0 + i, s.r0 + j);
      s.luma[8 * j + i] = static_cast<uint8_t>(lumaOf(p));
      grid.putPixel(s, i, j, cbOf(p), crOf(p));
    }
  }
}

template <class Source>
void readRgb(const Source& src, uint8_t* const* lumaBlocks, uint8_t* cbBlock, uint8_t* crBlock,
             const qel_Image* image, int32_t limitX, int32_t limitY, int32_t x, int32_t y,
             int32_t blocksH, int32_t blocksV) {
  const ChromaGrid grid{cbBlock, crBlock, blocksH - 1, blocksV - 1};
  forEachBlock(lumaBlocks, image, limitX, limitY, x, y, blocksH, blocksV,
               [&](const BlockSpan& s) { readRgbBlock(src, s, grid); });
}

// ---- YUV 4:4:4 reader -------------------------------------------------------

// Y copied; chroma as the RGB readers place it, the pairs path (MCUs of
// more than one block) taking the truncated means of U and V.
void readYuv444Block(const uint8_t* base, intptr_t stride, const BlockSpan& s,
                     const ChromaGrid& grid) {
  auto pixel = [&](int32_t i, int32_t j) {
    return base + (s.r0 + j) * stride + 3 * static_cast<intptr_t>(s.c0 + i);
  };
  if (grid.groupsPixels() && (s.n & 1) == 0 && (s.rows() & 1) == 0) {
    for (int32_t j = 0; j < s.rows(); j += 2) {
      for (int32_t i = 0; i < s.n; i += 2) {
        int32_t u = 0, v = 0;
        for (int32_t dj = 0; dj < 2; ++dj) {
          for (int32_t di = 0; di < 2; ++di) {
            const uint8_t* p = pixel(i + di, j + dj);
            s.luma[8 * (j + dj) + i + di] = p[0];
            u += p[1];
            v += p[2];
          }
        }
        for (int32_t dj = 0; dj < 2; ++dj)
          for (int32_t di = 0; di < 2; ++di) grid.putPixel(s, i + di, j + dj, u >> 2, v >> 2);
      }
    }
    return;
  }
  for (int32_t j = 0; j < s.rows(); ++j) {
    for (int32_t i = 0; i < s.n; ++i) {
      const uint8_t* p = pixel(i, j);
      s.luma[8 * j + i] = p[0];
      grid.putPixel(s, i, j, p[1], p[2]);
    }
  }
}

// ---- YUV 4:2:x readers ------------------------------------------------------

// Layout of a 4:2:2 or 4:2:0 source.  Luma rows either as a plane with the
// aligned width as stride or inside interleaved pixel pairs; chroma as two
// planes of half width, one plane of U/V pairs, or inside the pixel pairs.
struct Yuv42xSource {
  enum Kind { Planar, Semiplanar, Interleaved };
  Kind kind;
  bool halfHeightChroma;  // 4:2:0
  bool secondChromaRow;   // reads the chroma row of the pair's second row
  const qel_Image* image;
  int32_t y0i, y1i, ui, vi;  // byte positions inside a pixel pair (interleaved)
  int32_t uFirst;            // semiplanar: 1 when U precedes V

  const uint8_t* interleavedRow(int32_t r) const {
    return image->plane0 + qel::codecYuv422RowOffset(*image, r);
  }

  // Copies the luma of row r, columns c0 .. c0 + n - 1, into dst.  The
  // semiplanar and interleaved layouts move whole pixel pairs, so an odd n
  // takes one sample more where the row holds it.
  void copyLuma(uint8_t* dst, int32_t r, int32_t c0, int32_t n) const {
    if (kind == Planar) {
      qel_custom_memcpy(dst, image->plane0 + static_cast<intptr_t>(r) * image->alignedWidth + c0,
                        static_cast<uint32_t>(n));
      return;
    }
    int32_t count = (n + 1) & ~1;
    if (count > 8 || c0 + count > image->alignedWidth) count = n;
    if (kind == Semiplanar) {
      const uint8_t* row = image->plane0 + static_cast<intptr_t>(r) * image->alignedWidth;
      for (int32_t i = 0; i < count; ++i) dst[i] = row[c0 + i];
      return;
    }
    const uint8_t* row = interleavedRow(r);
    for (int32_t i = 0; i < count; ++i) {
      const int32_t c = c0 + i;
      dst[i] = row[4 * (c >> 1) + ((c & 1) != 0 ? y1i : y0i)];
    }
  }

  // U and V of source chroma column g on the chroma row that belongs to
  // image row r.
  void chroma(int32_t r, int32_t g, int32_t* u, int32_t* v) const {
    const int32_t row = halfHeightChroma ? r / 2 : r;
    switch (kind) {
      case Planar: {
        const intptr_t at = static_cast<intptr_t>(row) * (image->alignedWidth / 2) + g;
        *u = image->plane1[at];
        *v = image->plane2[at];
        return;
      }
      case Semiplanar: {
        const uint8_t* pair =
            image->plane1 + static_cast<intptr_t>(row) * image->alignedWidth + 2 * g;
        *u = pair[uFirst ? 0 : 1];
        *v = pair[uFirst ? 1 : 0];
        return;
      }
      case Interleaved: {
        const uint8_t* pair = interleavedRow(row) + 4 * static_cast<intptr_t>(g);
        *u = pair[ui];
        *v = pair[vi];
        return;
      }
    }
  }
};

// Writes the m chroma samples of image row r to chroma block row cRow: each
// sample takes one chroma column when the MCU is two blocks wide, two
// adjacent columns when it is one block wide.
void putChromaRow(const Yuv42xSource& src, const BlockSpan& s, const ChromaGrid& grid, int32_t r,
                  int32_t cRow) {
  const int32_t m = (s.n + 1) / 2;
  for (int32_t k = 0; k < m; ++k) {
    int32_t u = 0, v = 0;
    src.chroma(r, s.c0 / 2 + k, &u, &v);
    if (grid.shiftH == 1) {
      grid.put(cRow, 4 * s.bx + k, u, v);
    } else {
      grid.put(cRow, 2 * k, u, v);
      grid.put(cRow, 2 * k + 1, u, v);
    }
  }
}

// Rows in pairs (r, r'), r' = r + 1 or the last row again when r is the last
// one: both rows' luma go to two block rows; the first row's chroma to the
// pair's chroma row, the second's to the next chroma row when the MCU is one
// block high and over the first when it is two blocks high (the lower row
// wins).
void readYuv42xBlock(const Yuv42xSource& src, const BlockSpan& s, const ChromaGrid& grid) {
  for (int32_t r = s.r0; r < s.r1; r += 2) {
    const int32_t second = r + 1 < s.r1 ? r + 1 : s.r1 - 1;
    const int32_t j = r - s.r0;
    src.copyLuma(s.luma + 8 * j, r, s.c0, s.n);
    src.copyLuma(s.luma + 8 * (j + 1), second, s.c0, s.n);
    const int32_t cRow = grid.row(s, j);
    putChromaRow(src, s, grid, r, cRow);
    const int32_t secondSource = src.secondChromaRow ? second : r;
    putChromaRow(src, s, grid, secondSource, grid.shiftV == 1 ? cRow : cRow + 1);
  }
}

QelResult readYuv42x(const Yuv42xSource& src, uint8_t* const* lumaBlocks, uint8_t* cbBlock,
                     uint8_t* crBlock, const qel_Image* image, int32_t limitX, int32_t limitY,
                     int32_t x, int32_t y, int32_t blocksH, int32_t blocksV) {
  const ChromaGrid grid{cbBlock, crBlock, blocksH - 1, blocksV - 1};
  forEachBlock(lumaBlocks, image, limitX, limitY, x, y, blocksH, blocksV,
               [&](const BlockSpan& s) { readYuv42xBlock(src, s, grid); });
  return QEL_OK;
}

// A whole 16 x 16 MCU at even coordinates inside the picture and the
// limits: what readYuv42x gives for it (luma rows as they are, each chroma
// pair row split into the Cb and Cr rows), with fixed-size copies and one
// pass over the chroma.  False for any other MCU.
bool readWholeSemiplanar420(uint8_t* const* lumaBlocks, uint8_t* cbBlock, uint8_t* crBlock,
                            const qel_Image* image, int32_t limitX, int32_t limitY, int32_t x,
                            int32_t y, int32_t blocksH, int32_t blocksV, int32_t uFirst) {
  if (blocksH != 2 || blocksV != 2 || x < 0 || y < 0 || ((x | y) & 1) != 0) return false;
  const int64_t right = int64_t{x} + 16;
  const int64_t bottom = int64_t{y} + 16;
  if (right > limitX || bottom > limitY || right > image->width || bottom > image->height) {
    return false;
  }
  const auto stride = static_cast<intptr_t>(image->alignedWidth);
  const uint8_t* pairs = image->plane1 + (y / 2) * stride + x;
  // MCUs come left to right along 16 rows of a large picture, which the
  // hardware's own prefetch does not follow well: every 64 bytes the lines
  // two ahead in each row are asked for (a hint only; nothing is read past
  // the rows' ends).
  if ((x & 63) == 0 && right + 128 <= image->width) {
    for (int32_t j = 0; j < 16; ++j) __builtin_prefetch(image->plane0 + (y + j) * stride + x + 128);
    for (int32_t j = 0; j < 8; ++j) __builtin_prefetch(pairs + j * stride + 128);
  }
  for (int32_t by = 0; by < 2; ++by) {
    for (int32_t j = 0; j < 8; ++j) {
      const uint8_t* row = image->plane0 + (y + 8 * by + j) * stride + x;
      std::memcpy(lumaBlocks[2 * by] + 8 * j, row, 8);
      std::memcpy(lumaBlocks[2 * by + 1] + 8 * j, row + 8, 8);
    }
  }
  uint8_t* first = uFirst != 0 ? cbBlock : crBlock;
  uint8_t* second = uFirst != 0 ? crBlock : cbBlock;
  if (qel::referenceKernelsForced()) {
    qel::jpegSplitPairs8x8(pairs, stride, first, second);
  } else {
    qel::jpegSplitPairs8x8Sse2(pairs, stride, first, second);
  }
  return true;
}

intptr_t packedStride(const qel_Image* image, int32_t bytesPerPixel) {
  return static_cast<intptr_t>(image->width) * bytesPerPixel;
}

}  // namespace

void qel::jpegSplitPairs8x8(const uint8_t* pairs, intptr_t stride, uint8_t* first,
                            uint8_t* second) {
  for (int32_t j = 0; j < 8; ++j) {
    const uint8_t* row = pairs + j * stride;
    for (int32_t i = 0; i < 8; ++i) {
      first[8 * j + i] = row[2 * i];
      second[8 * j + i] = row[2 * i + 1];
    }
  }
}

#define QEL_JPEG_ENC_READER_DEFINITION(name)                                                \
  QEL_API QelResult name(uint8_t* const* lumaBlocks, uint8_t* cbBlock, uint8_t* crBlock,    \
                         const qel_Image* image, int32_t limitX, int32_t limitY, int32_t x, \
                         int32_t y, int32_t blocksH, int32_t blocksV)

QEL_JPEG_ENC_READER_DEFINITION(qel_JpegEncFunc_fromImageRgb565) {
  const Rgb565Source src{image->plane0, packedStride(image, 2)};
  readRgb(src, lumaBlocks, cbBlock, crBlock, image, limitX, limitY, x, y, blocksH, blocksV);
  return QEL_OK;
}

QEL_JPEG_ENC_READER_DEFINITION(qel_JpegEncFunc_fromImageRgb888) {
  const Rgb3Source src{image->plane0, packedStride(image, 3)};
  readRgb(src, lumaBlocks, cbBlock, crBlock, image, limitX, limitY, x, y, blocksH, blocksV);
  return QEL_OK;
}

QEL_JPEG_ENC_READER_DEFINITION(qel_JpegEncFunc_fromImageUint8888) {
  int32_t b = 0, g = 0, r = 0, a = 0;
  if (qel_ImageUint8888_getUint8888Index(&b, &g, &r, &a, image->format) == 0)
    return QEL_ERROR_UNSUPPORTED;
  const Rgb4Source src{image->plane0, packedStride(image, 4), r, g, b};
  readRgb(src, lumaBlocks, cbBlock, crBlock, image, limitX, limitY, x, y, blocksH, blocksV);
  return QEL_OK;
}

QEL_JPEG_ENC_READER_DEFINITION(qel_JpegEncFunc_fromImageYuv444Yuv) {
  const ChromaGrid grid{cbBlock, crBlock, blocksH - 1, blocksV - 1};
  const intptr_t stride = packedStride(image, 3);
  forEachBlock(lumaBlocks, image, limitX, limitY, x, y, blocksH, blocksV,
               [&](const BlockSpan& s) { readYuv444Block(image->plane0, stride, s, grid); });
  return QEL_OK;
}

QEL_JPEG_ENC_READER_DEFINITION(qel_JpegEncFunc_fromImageYuv420Planar) {
  const Yuv42xSource src{Yuv42xSource::Planar, true, false, image, 0, 0, 0, 0, 1};
  return readYuv42x(src, lumaBlocks, cbBlock, crBlock, image, limitX, limitY, x, y, blocksH,
                    blocksV);
}

QEL_JPEG_ENC_READER_DEFINITION(qel_JpegEncFunc_fromImageYuv420Semiplanar) {
  const int32_t uFirst = image->format == QEL_FORMAT_YVU420_SEMIPLANAR ? 0 : 1;
  if (readWholeSemiplanar420(lumaBlocks, cbBlock, crBlock, image, limitX, limitY, x, y, blocksH,
                             blocksV, uFirst)) {
    return QEL_OK;
  }
  const Yuv42xSource src{Yuv42xSource::Semiplanar, true, true, image, 0, 0, 0, 0, uFirst};
  return readYuv42x(src, lumaBlocks, cbBlock, crBlock, image, limitX, limitY, x, y, blocksH,
                    blocksV);
}

QEL_JPEG_ENC_READER_DEFINITION(qel_JpegEncFunc_fromImageYuv422Planar) {
  const Yuv42xSource src{Yuv42xSource::Planar, false, true, image, 0, 0, 0, 0, 1};
  return readYuv42x(src, lumaBlocks, cbBlock, crBlock, image, limitX, limitY, x, y, blocksH,
                    blocksV);
}

QEL_JPEG_ENC_READER_DEFINITION(qel_JpegEncFunc_fromImageYuv422Semiplanar) {
  const int32_t uFirst = image->format == QEL_FORMAT_YVU422_SEMIPLANAR ? 0 : 1;
  const Yuv42xSource src{Yuv42xSource::Semiplanar, false, true, image, 0, 0, 0, 0, uFirst};
  return readYuv42x(src, lumaBlocks, cbBlock, crBlock, image, limitX, limitY, x, y, blocksH,
                    blocksV);
}

QEL_JPEG_ENC_READER_DEFINITION(qel_JpegEncFunc_fromImageYuv422Interleaved) {
  int32_t y0 = 0, y1 = 0, u = 0, v = 0;
  if (qel_ImageYuv422Interleaved_getYuvIndex(&y0, &y1, &u, &v, image->format) == 0)
    return QEL_ERROR_UNSUPPORTED;
  const Yuv42xSource src{Yuv42xSource::Interleaved, false, true, image, y0, y1, u, v, 1};
  return readYuv42x(src, lumaBlocks, cbBlock, crBlock, image, limitX, limitY, x, y, blocksH,
                    blocksV);
}

#undef QEL_JPEG_ENC_READER_DEFINITION

namespace {

qel_JpegEncReaderFunc portableReaderFor(ImageFormat format) {
  switch (format) {
    case QEL_FORMAT_RGB565:
      return qel_JpegEncFunc_fromImageRgb565;
    case QEL_FORMAT_RGB888:
      return qel_JpegEncFunc_fromImageRgb888;
    case QEL_FORMAT_YUV422_PLANAR:
      return qel_JpegEncFunc_fromImageYuv422Planar;
    case QEL_FORMAT_YUV422_SEMIPLANAR:
    case QEL_FORMAT_YVU422_SEMIPLANAR:
      return qel_JpegEncFunc_fromImageYuv422Semiplanar;
    case QEL_FORMAT_YUV420_PLANAR:
      return qel_JpegEncFunc_fromImageYuv420Planar;
    case QEL_FORMAT_YUV420_SEMIPLANAR:
    case QEL_FORMAT_YVU420_SEMIPLANAR:
      return qel_JpegEncFunc_fromImageYuv420Semiplanar;
    case QEL_FORMAT_YUV444_YUV:
      return qel_JpegEncFunc_fromImageYuv444Yuv;
    default:
      break;
  }
  if (format >= QEL_FORMAT_BGRA8888 && format <= QEL_FORMAT_ARGB8888)
    return qel_JpegEncFunc_fromImageUint8888;
  if (format >= QEL_FORMAT_YUV422_YUYV && format <= QEL_FORMAT_YUV422_UVYY)
    return qel_JpegEncFunc_fromImageYuv422Interleaved;
  return nullptr;
}

bool detectSsse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}

bool hasSsse3() {
  static const bool has = detectSsse3();
  return has;
}

}  // namespace

qel::JpegEncReaderForms qel::jpegEncReaderForms(ImageFormat format) {
  const qel_JpegEncReaderFunc portable = portableReaderFor(format);
  JpegEncReaderForms forms{portable, portable, portable};
  auto set = [&](qel_JpegEncReaderFunc sse2, qel_JpegEncReaderFunc ssse3) {
    forms.sse2 = sse2;
    forms.ssse3 = ssse3;
  };
  if (portable == qel_JpegEncFunc_fromImageRgb888) {
    set(jpegEncReadRgb888Sse2, jpegEncReadRgb888Ssse3);
  } else if (portable == qel_JpegEncFunc_fromImageUint8888) {
    set(jpegEncReadUint8888Sse2, jpegEncReadUint8888Ssse3);
  } else if (portable == qel_JpegEncFunc_fromImageYuv444Yuv) {
    set(jpegEncReadYuv444YuvSse2, jpegEncReadYuv444YuvSsse3);
  } else if (portable == qel_JpegEncFunc_fromImageRgb565) {
    set(jpegEncReadRgb565Sse2, jpegEncReadRgb565Sse2);
  } else if (portable == qel_JpegEncFunc_fromImageYuv422Interleaved) {
    set(jpegEncReadYuv422InterleavedSse2, jpegEncReadYuv422InterleavedSsse3);
  } else if (portable == qel_JpegEncFunc_fromImageYuv420Planar) {
    set(jpegEncReadYuv420PlanarSse2, jpegEncReadYuv420PlanarSse2);
  } else if (portable == qel_JpegEncFunc_fromImageYuv422Planar) {
    set(jpegEncReadYuv422PlanarSse2, jpegEncReadYuv422PlanarSse2);
  } else if (portable == qel_JpegEncFunc_fromImageYuv420Semiplanar) {
    set(jpegEncReadYuv420SemiplanarSse2, jpegEncReadYuv420SemiplanarSse2);
  } else if (portable == qel_JpegEncFunc_fromImageYuv422Semiplanar) {
    set(jpegEncReadYuv422SemiplanarSse2, jpegEncReadYuv422SemiplanarSse2);
  }
  return forms;
}

qel_JpegEncReaderFunc qel::jpegEncReaderFor(ImageFormat format) {
  if (referenceKernelsForced()) return portableReaderFor(format);
  const JpegEncReaderForms forms = jpegEncReaderForms(format);
  return hasSsse3() ? forms.ssse3 : forms.sse2;
}
