// Skin colour map: one classification per square cell from two or four
// samples, kept as an integral table of the flags.
//
// Every sample position is clamped into its plane: with small cells (1 or 2
// pixels) the taps one pixel or one chroma pair to the right and below, and
// the interleaved formats' four rows, would otherwise reach past the image's
// last column or row.
#include "face/detect/FaceFinderCmap.h"

#include <algorithm>

#include "image/ImageRgb.h"
#include "image/ImageYuv.h"
#include "runtime/HeapBlocks.h"

namespace qel {
namespace {

using Cmap = qel_kst_tak_FaceFinderCmap;
using Image = qel_kst_tak_Image;

// Channel values are plain ints, not bytes, because yuvToColour can leave 0..255: y = 0 with v = 0
// gives r = -180.
struct Colour {
  int32_t r;
  int32_t g;
  int32_t b;
};

// Full-range YUV to RGB without clamping (arithmetic shifts).
constexpr Colour yuvToColour(int32_t y, int32_t u, int32_t v) {
  // The factors are scaled by 32768, so 45941 stands for about 1.402, and the constants fold in
  // the chroma offset of 128. Neutral chroma gives back the luma in all three channels. Example: y
  // = 150, u = 110, v = 150 gives r = 180, g = 140, b = 118. Byte inputs keep every product and
  // sum well inside 32 bits.
  return Colour{(32768 * y + 45941 * v - 5880414) >> 15,
                (32768 * y - 23396 * v - 11272 * u + 4437574) >> 15,
                (32768 * y + 58065 * u - 7432307) >> 15};
}

// Skin can be nearly grey or have a red-dominated hue from -30 to 60
// degrees; where red is not the maximum only near white and near black pass.
constexpr bool skinCompatible(Colour c) {
  const int32_t mx = std::max({c.r, c.g, c.b});
  const int32_t mn = std::min({c.r, c.g, c.b});
  const int32_t d = mx - mn;
  // A tie counts as red being the maximum, so every exact grey takes this branch and passes with d
  // = 0.
  if (c.r == mx) {
    // 3277 / 32768 is about a tenth: a spread of up to 10 percent of the maximum counts as nearly
    // grey. For mx = 200 the limit is 20.
    if (d <= (mx * 3277) >> 15) return true;
    // This is the hue in degrees multiplied by d, and the bounds are multiplied by d too, which
    // avoids a division. Blue may therefore exceed green by at most half of d. Example: (200, 100,
    // 160) has d = 100 and hue = -3600, below -3000, and is rejected; (180, 140, 118) has d = 62
    // and hue = 1320 and passes.
    const int32_t hue = 60 * (c.g - c.b);
    return -30 * d <= hue && hue <= 60 * d;
  }
  return mn > 250 || mx < 10;
}

// A plane with clamped reads: column and row indices beyond the last are
// read at the last.
struct ClampedPlane {
  // The plane is borrowed from the image and has to outlive the classification pass.
  const uint8_t* data;
  ptrdiff_t pitch;
  int32_t lastColumn;  // in units of `bytes`
  int32_t lastRow;
  int32_t bytes;  // bytes per unit (pixel, pair)

  // Only the upper ends are clamped, so callers must pass indices of at least 0. In a plane of 5
  // columns lastColumn is 4, and a tap at column 5 reads column 4 again. The row is multiplied by
  // a ptrdiff_t pitch, so the byte offset is computed at pointer width.
  const uint8_t* at(int32_t column, int32_t row) const {
    return data + std::min(row, lastRow) * pitch +
           static_cast<ptrdiff_t>(std::min(column, lastColumn)) * bytes;
  }
};

ClampedPlane planeOf(const uint8_t* data, int32_t pitch, int32_t columns, int32_t rows,
                     int32_t bytes) {
  // A count below 1 is treated as 1, which keeps both last indices from going negative.
  return ClampedPlane{data, pitch, std::max(columns, 1) - 1, std::max(rows, 1) - 1, bytes};
}

// Runs the classification over every cell: colourOf(x, y) gives the
// averaged colour of the cell at image pixel (x, y).
template <class ColourOf>
void classify(Cmap* cmap, ColourOf colourOf) {
  // The stride is one more than the number of cell columns, since the table has an extra leading
  // row and column. Both loops stop one short for that reason, and a map with no cells writes
  // nothing.
  const int32_t stride = cmap->gridStride;
  for (int32_t j = 0; j + 1 < cmap->gridRows; ++j) {
    const uint32_t* above = cmap->table + ptrdiff_t{j} * stride;
    uint32_t* row = cmap->table + ptrdiff_t{j + 1} * stride;
    for (int32_t i = 0; i + 1 < stride; ++i) {
      const uint32_t flag = skinCompatible(colourOf(i * cmap->cellSize, j * cmap->cellSize));
      // Usual integral recurrence: entry (j + 1, i + 1) counts the compatible cells in rows 0..j
      // and columns 0..i. It depends on row 0 and column 0 being zero, which init writes and
      // nothing here renews, and on the rows being filled from top to bottom.
      row[i + 1] = flag + row[i] + above[i + 1] - above[i];
    }
  }
}

bool hasPixels(const Image* image) {
  return image != nullptr && image->plane0 != nullptr && image->width >= 1 && image->height >= 1;
}
// One plane is needed for packed formats, two for luma with interleaved chroma, three for fully
// planar images.
bool hasPlanes(const Image* image, int32_t planes) {
  return hasPixels(image) && (planes < 2 || image->plane1 != nullptr) &&
         (planes < 3 || image->plane2 != nullptr);
}
// The exported per-format functions can be called without going through
// qel_kst_tak_FaceFinderCmap_set, so the classifiers check the map and the image themselves. A map
// that was only initialised has cellSize -1 and is refused here.
bool readyToClassify(const Cmap* cmap, const Image* image, int32_t planes) {
  return cmap != nullptr && cmap->table != nullptr && cmap->cellSize >= 1 &&
         hasPlanes(image, planes);
}

// Rounds up so that an odd last column or row keeps its chroma sample: 5 pixels have 3 chroma
// columns.
int32_t halfUp(int32_t v) {
  return (v + 1) / 2;
}

QelResult classifyRgb565(Cmap* cmap, const Image* image) {
  if (!readyToClassify(cmap, image, 1)) return QEL_ERROR_PARAM;
  const ClampedPlane p = planeOf(image->plane0, image->pitch0, image->width, image->height, 2);
  classify(cmap, [&](int32_t x, int32_t y) {
    Colour sum{0, 0, 0};
    for (int32_t dy = 0; dy < 2; ++dy) {
      const uint8_t* px = p.at(x, y + dy);
      // The pixel is put together low byte first, independent of the host's byte order and of the
      // alignment of the row.
      const int32_t w = px[0] | px[1] << 8;
      // The masks and shifts move each field to the top of an 8-bit value, so full scale is 248
      // for red and blue and 252 for green. The two vertical samples are added here and halved
      // after the loop.
      sum.r += (w & 0xF800) >> 8;
      sum.g += (w & 0x07E0) >> 3;
      sum.b += (w & 0x001F) * 8;
    }
    return Colour{sum.r >> 1, sum.g >> 1, sum.b >> 1};
  });
  return QEL_OK;
}

// Averages the pixel at the cell's corner with the one below it. r, g and b are byte offsets
// inside a pixel of `bytes` bytes. There are no checks here; both callers have already run
// readyToClassify.
QelResult classifyRgbBytes(Cmap* cmap, const Image* image, int32_t bytes, int32_t r, int32_t g,
                           int32_t b) {
  const ClampedPlane p = planeOf(image->plane0, image->pitch0, image->width, image->height, bytes);
  classify(cmap, [&](int32_t x, int32_t y) {
    const uint8_t* p0 = p.at(x, y);
    const uint8_t* p1 = p.at(x, y + 1);
    return Colour{(p0[r] + p1[r]) >> 1, (p0[g] + p1[g]) >> 1, (p0[b] + p1[b]) >> 1};
  });
  return QEL_OK;
}

QelResult classifyRgb888(Cmap* cmap, const Image* image) {
  if (!readyToClassify(cmap, image, 1)) return QEL_ERROR_PARAM;
  int32_t r = 0, g = 0, b = 0;
  const QelResult code = qel_kst_tak_ImageRgb888_getRgbIndex(image, &r, &g, &b);
  // The byte order is settled before any cell is written, so a failure leaves the previous table
  // contents as they were.
  if (code != QEL_OK) return code;
  return classifyRgbBytes(cmap, image, 3, r, g, b);
}

QelResult classifyUint8888(Cmap* cmap, const Image* image) {
  if (!readyToClassify(cmap, image, 1)) return QEL_ERROR_PARAM;
  int32_t r = 0, g = 0, b = 0, a = 0;
  // The index function takes the channels in the order b, g, r, a. Alpha is looked up but plays no
  // part in the classification.
  const QelResult code = qel_kst_tak_ImageUint8888_getUint8888Index(&b, &g, &r, &a, image->format);
  if (code != QEL_OK) return code;
  return classifyRgbBytes(cmap, image, 4, r, g, b);
}

// Luma of (x, y) and (x + 1, y + 1), chroma of (x / 2, cy) and (x / 2 + 1, cy + 1)
// with cy = y / 2 for 4:2:0 and y for 4:2:2.  Chroma comes from an
// interleaved plane (first byte U or V) or from two planes.
struct ChromaLayout {
  bool interleaved;
  // Only consulted when interleaved is true; planar images always take U from plane1 and V from
  // plane2.
  bool vFirst;
  bool halfRows;
};

QelResult classifySubsampled(Cmap* cmap, const Image* image, ChromaLayout layout) {
  if (!readyToClassify(cmap, image, layout.interleaved ? 2 : 3)) return QEL_ERROR_PARAM;
  const int32_t w = image->width;
  const int32_t h = image->height;
  const int32_t chromaRows = layout.halfRows ? halfUp(h) : h;
  const ClampedPlane luma = planeOf(image->plane0, image->pitch0, w, h, 1);
  // An interleaved plane is addressed in units of U/V pairs (2 bytes), a planar one in single
  // samples. Either way it has halfUp(w) columns, so clamping can't split a pair.
  const ClampedPlane first = layout.interleaved
                                 ? planeOf(image->plane1, image->pitch1, halfUp(w), chromaRows, 2)
                                 : planeOf(image->plane1, image->pitch1, halfUp(w), chromaRows, 1);
  // Built for interleaved layouts too, where plane2 may be null; the chroma lambda then never
  // reads it.
  const ClampedPlane second = planeOf(image->plane2, image->pitch2, halfUp(w), chromaRows, 1);
  const auto chroma = [&](int32_t cx, int32_t cy, int32_t* u, int32_t* v) {
    if (layout.interleaved) {
      const uint8_t* pair = first.at(cx, cy);
      *u = pair[layout.vFirst ? 1 : 0];
      *v = pair[layout.vFirst ? 0 : 1];
    } else {
      *u = *first.at(cx, cy);
      *v = *second.at(cx, cy);
    }
  };
  classify(cmap, [&](int32_t x, int32_t y) {
    const int32_t yy = (*luma.at(x, y) + *luma.at(x + 1, y + 1)) >> 1;
    // With halved rows, y = 5 uses chroma rows 2 and 3; with full rows it uses 5 and 6. The second
    // tap may lie past the last row or column and is then clamped.
    const int32_t cy = layout.halfRows ? y / 2 : y;
    int32_t u0 = 0, v0 = 0, u1 = 0, v1 = 0;
    chroma(x / 2, cy, &u0, &v0);
    chroma(x / 2 + 1, cy + 1, &u1, &v1);
    return yuvToColour(yy, (u0 + u1) >> 1, (v0 + v1) >> 1);
  });
  return QEL_OK;
}

QelResult classifyYuv422Interleaved(Cmap* cmap, const Image* image) {
  if (!readyToClassify(cmap, image, 1)) return QEL_ERROR_PARAM;
  int32_t y0 = 0, y1 = 0, u = 0, v = 0;
  const QelResult code =
      qel_kst_tak_ImageYuv422Interleaved_getYuvIndex(&y0, &y1, &u, &v, image->format);
  if (code != QEL_OK) return code;
  // The unit is a group of 4 bytes that holds two lumas and one shared U and V, so a width of 5
  // gives 3 groups.
  const ClampedPlane p =
      planeOf(image->plane0, image->pitch0, halfUp(image->width), image->height, 4);
  classify(cmap, [&](int32_t x, int32_t y) {
    // An odd x rounds down to the pixel pair that contains it, so the taps start at that pair's
    // first luma.
    const int32_t pair = x >> 1;
    // One tap per row: (pair, first luma), (next pair, second luma),
    // (pair, second luma), (next pair, first luma); chroma of the same pairs.
    const uint8_t* r0 = p.at(pair, y);
    const uint8_t* r1 = p.at(pair + 1, y + 1);
    const uint8_t* r2 = p.at(pair, y + 2);
    const uint8_t* r3 = p.at(pair + 1, y + 3);
    // Four bytes add up to at most 1020, and the shift by 2 averages them with rounding down. Luma
    // and chroma use the same four taps.
    const int32_t yy = (r0[y0] + r1[y1] + r2[y1] + r3[y0]) >> 2;
    const int32_t uu = (r0[u] + r1[u] + r2[u] + r3[u]) >> 2;
    const int32_t vv = (r0[v] + r1[v] + r2[v] + r3[v]) >> 2;
    return yuvToColour(yy, uu, vv);
  });
  return QEL_OK;
}

QelResult classifyYuv444Interleaved(Cmap* cmap, const Image* image) {
  if (!readyToClassify(cmap, image, 1)) return QEL_ERROR_PARAM;
  int32_t yAt = 0, u = 0, v = 0;
  const QelResult code =
      qel_kst_tak_ImageYuv444Interleaved_getYuvIndex(&yAt, &u, &v, image->format);
  if (code != QEL_OK) return code;
  const ClampedPlane p = planeOf(image->plane0, image->pitch0, image->width, image->height, 3);
  classify(cmap, [&](int32_t x, int32_t y) {
    // The taps zigzag between columns x and x + 1 over four rows. For cells smaller than 4 pixels
    // they reach into the cells below.
    const uint8_t* taps[4] = {p.at(x, y), p.at(x + 1, y + 1), p.at(x, y + 2), p.at(x + 1, y + 3)};
    int32_t yy = 0, uu = 0, vv = 0;
    for (const uint8_t* t : taps) {
      yy += t[yAt];
      uu += t[u];
      vv += t[v];
    }
    return yuvToColour(yy >> 2, uu >> 2, vv >> 2);
  });
  return QEL_OK;
}

// Mid grey has d = 0 and passes skinCompatible, so every flag is 1 and each sum is simply the
// number of cells covered. Formats without colour thus never lose a window to the map. The table
// and cell size must already be set, as nothing is checked here.
QelResult markAllCompatible(Cmap* cmap) {
  classify(cmap, [](int32_t, int32_t) { return Colour{128, 128, 128}; });
  return QEL_OK;
}

// The values are interleaved, vFirst, halfRows, in that order. All six layouts share
// classifySubsampled and differ only in these flags.
constexpr ChromaLayout kYuv420Planar{false, false, true};
constexpr ChromaLayout kYuv422Planar{false, false, false};
constexpr ChromaLayout kYuv420Semiplanar{true, false, true};
constexpr ChromaLayout kYvu420Semiplanar{true, true, true};
constexpr ChromaLayout kYuv422Semiplanar{true, false, false};
constexpr ChromaLayout kYvu422Semiplanar{true, true, false};

// The classifier of a format, in the order set tests for them; NULL when none.
using Classifier = QelResult (*)(Cmap*, const Image*);

// Adapts markAllCompatible to the Classifier signature; the image contents are not read.
QelResult uint8Classifier(Cmap* cmap, const Image*) {
  return markAllCompatible(cmap);
}

// The three family tests come before the switch, which handles single format values. A null result
// makes set answer QEL_ERROR_UNSUPPORTED before it changes the map.
Classifier classifierOf(int32_t format) {
  if (qel_kst_tak_Image_isYuv422Interleaved(format)) {
    return qel_kst_tak_FaceFinderCmapFuncYuv422Interleaved_set;
  }
  if (qel_kst_tak_Image_isUint8888(format)) return qel_kst_tak_FaceFinderCmapFuncUint8888_set;
  if (qel_kst_tak_Image_isYuv444Interleaved(format)) {
    return qel_kst_tak_FaceFinderCmapFuncYuv444Interleaved_set;
  }
  switch (format) {
    case QEL_FORMAT_RGB565:
      return qel_kst_tak_FaceFinderCmapFuncRgb565_set;
    case QEL_FORMAT_RGB888:
      return qel_kst_tak_FaceFinderCmapFuncRgb888_set;
    case QEL_FORMAT_YUV422_PLANAR:
      return qel_kst_tak_FaceFinderCmapFuncYuv422Planar_set;
    case QEL_FORMAT_YUV422_SEMIPLANAR:
      return qel_kst_tak_FaceFinderCmapFuncYuv422Semiplanar_set;
    case QEL_FORMAT_YUV420_PLANAR:
      return qel_kst_tak_FaceFinderCmapFuncYuv420Planar_set;
    case QEL_FORMAT_YUV420_SEMIPLANAR:
      return qel_kst_tak_FaceFinderCmapFuncYuv420Semiplanar_set;
    case QEL_FORMAT_YVU422_SEMIPLANAR:
      return qel_kst_tak_FaceFinderCmapFuncYvu422Semiplanar_set;
    case QEL_FORMAT_YVU420_SEMIPLANAR:
      return qel_kst_tak_FaceFinderCmapFuncYvu420Semiplanar_set;
    case QEL_FORMAT_UINT8:
      return uint8Classifier;
    default:
      return nullptr;
  }
}

// Cell range of an image interval, clamped to the map.
struct CellRange {
  // lo and hi index table entries, not cells: the range covers cells lo..hi-1 and is empty when hi
  // <= lo.
  int32_t lo;
  int32_t hi;
};

// Both ends round down to a cell border, so a cell cut by the start counts and one cut by the end
// doesn't. With cell size 8, start 20 and length 30 give lo = 2 and hi = 6, the pixels 16..47;
// length 3 gives 2 and 2, an empty range. The arithmetic is 64-bit, so start + length can't
// overflow. `entries` must be at least 1 for the clamp to be valid.
CellRange cellRange(int32_t start, int32_t length, int32_t origin, int32_t cell, int32_t entries) {
  const auto clampIndex = [&](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, entries - 1));
  };
  const int64_t from = int64_t{start} - origin;
  return CellRange{clampIndex(from / cell), clampIndex((from + length) / cell)};
}

// cellSize doubles as the "classified" mark: init and clear set it to -1, and only a successful
// set leaves a positive value.
bool mapSet(const Cmap* cmap) {
  return cmap != nullptr && cmap->table != nullptr && cmap->cellSize >= 1;
}

// Counts the extra zero row and column at 4 bytes an entry: 10 x 8 cells take 11 x 9 x 4 = 396
// bytes.
int64_t tableBytes(int32_t columns, int32_t rows) {
  return (int64_t{columns} + 1) * (int64_t{rows} + 1) * 4;
}

// Rewrites the integral table so that the block of cells columns
// c.lo..c.hi-1, rows r.lo..r.hi-1 reads as 0.  Every entry right of and
// below the block's corner loses the compatible cells of the block it
// covers; those counts come from the original entries, which are read
// before their row is rewritten (row r.lo and column c.lo never change).
void clearBlock(Cmap* cmap, CellRange c, CellRange r, uint32_t* rowPrefix, uint32_t* rowTotals,
                uint32_t* lastPrefix) {
  const int32_t stride = cmap->gridStride;
  const int32_t width = c.hi - c.lo;
  // Row r.lo is the reference for all block counts. The loop starts one row below it, so it stays
  // unmodified throughout.
  const uint32_t* top = cmap->table + ptrdiff_t{r.lo} * stride;
  for (int32_t row = r.lo + 1; row < cmap->gridRows; ++row) {
    uint32_t* t = cmap->table + ptrdiff_t{row} * stride;
    const uint32_t* prefix = lastPrefix;
    if (row <= r.hi) {
      for (int32_t k = 0; k < width; ++k) {
        const int32_t col = c.lo + 1 + k;
        // The count of compatible cells in the block's columns c.lo..c.lo + k from row r.lo down
        // to the cell row above this entry. It must be taken before the subtraction below changes
        // the same row. In an all-compatible 3 x 3 map with the middle cell cleared, row 2 gives
        // (4 - 2) - (2 - 1) = 1.
        rowPrefix[k] = (t[col] - t[c.lo]) - (top[col] - top[c.lo]);
      }
      rowTotals[row - r.lo - 1] = rowPrefix[width - 1];
      // Entries below the block lose the counts of the whole block height, so the prefix of the
      // block's last row is kept for them. Row r.hi is always reached, because cellRange limits it
      // to gridRows - 1.
      if (row == r.hi) std::copy_n(rowPrefix, width, lastPrefix);
      prefix = rowPrefix;
    }
    for (int32_t k = 0; k < width; ++k) t[c.lo + 1 + k] -= prefix[k];
    const uint32_t total = row <= r.hi ? rowTotals[row - r.lo - 1] : lastPrefix[width - 1];
    // Entries to the right cover the block's full width and lose the row's total. In the 3 x 3
    // example the bottom right entry drops from 9 to 8.
    for (int32_t col = c.hi + 1; col < stride; ++col) t[col] -= total;
  }
}

}  // namespace
}  // namespace qel

using qel::Cmap;

// Leaves an empty map that only remembers its heap. The memory comes with init, and until then set
// answers QEL_ERROR_STATE.
QEL_API QelResult qel_kst_tak_construct_FaceFinderCmap(Cmap* cmap, qel_kst_tak_Heap* heap) {
  if (cmap == nullptr) return QEL_ERROR_PARAM;
  *cmap = Cmap{0, 0, 0, 0, 0, 0, nullptr, heap};
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_destruct_FaceFinderCmap(Cmap* cmap) {
  return qel_kst_tak_FaceFinderCmap_clear(cmap);
}

// The heap pointer is kept, so the map can be initialised again. A stride and row count of -1 can
// never equal a requested size plus one, which forces the next init past its early return.
QEL_API QelResult qel_kst_tak_FaceFinderCmap_clear(Cmap* cmap) {
  if (cmap == nullptr) return QEL_ERROR_PARAM;
  qel::heapArrayFree(cmap->heap, cmap->table);
  cmap->gridStride = -1;
  cmap->gridRows = -1;
  cmap->cellSize = -1;
  cmap->capacity = -1;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceFinderCmap_init(Cmap* cmap, int32_t cellColumns,
                                                  int32_t cellRows) {
  if (cmap == nullptr || cellColumns < 0 || cellRows < 0) return QEL_ERROR_PARAM;
  // With an unchanged size the table, its flags and the cell size all stay, so the map remains
  // readable from the last set.
  if (cellColumns + 1 == cmap->gridStride && cellRows + 1 == cmap->gridRows) return QEL_OK;
  const int64_t need = qel::tableBytes(cellColumns, cellRows);
  // The block only ever grows; a smaller map reuses it. The old block is freed before the new one
  // is allocated, so the heap needn't hold both, but a failed allocation also loses the old map.
  if (need > cmap->capacity || cmap->table == nullptr) {
    qel::heapArrayFree(cmap->heap, cmap->table);
    cmap->table = qel::heapArrayAlloc<uint32_t>(cmap->heap, need / 4);
    if (cmap->table == nullptr) {
      qel_kst_tak_FaceFinderCmap_clear(cmap);
      return QEL_ERROR_MALLOC;
    }
    cmap->capacity = static_cast<int32_t>(need);
  }
  cmap->gridStride = cellColumns + 1;
  cmap->gridRows = cellRows + 1;
  // The new size invalidates the old contents, so reads are refused until set has run.
  cmap->cellSize = -1;
  std::fill_n(cmap->table, cmap->gridStride, 0u);
  // Together with the fill of row 0 this writes the zero border that the recurrence in classify
  // starts from. The inner entries stay undefined until set.
  for (int32_t r = 1; r < cmap->gridRows; ++r) cmap->table[ptrdiff_t{r} * cmap->gridStride] = 0;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceFinderCmap_set(Cmap* cmap, const qel_kst_tak_Image* image,
                                                 int32_t originX, int32_t originY,
                                                 int32_t cellSize) {
  if (cmap == nullptr) return QEL_ERROR_PARAM;
  // init must come first. A missing table is reported as a state error, ahead of any complaint
  // about the arguments.
  if (cmap->table == nullptr) return QEL_ERROR_STATE;
  if (originX != 0 || originY != 0) return QEL_ERROR_UNSUPPORTED;
  if (cellSize < 1 || !qel::hasPixels(image)) return QEL_ERROR_PARAM;
  const qel::Classifier classifier = qel::classifierOf(image->format);
  if (classifier == nullptr) return QEL_ERROR_UNSUPPORTED;
  const int32_t previous = cmap->cellSize;
  // Has to be stored before the call, since the classifier checks it and scales the cell positions
  // by it.
  cmap->cellSize = cellSize;
  cmap->originX = 0;
  cmap->originY = 0;
  const QelResult code = classifier(cmap, image);
  // The classifiers fail only before their first write to the table. Putting the old cell size
  // back therefore keeps an earlier map usable, or leaves a fresh one marked as unset.
  if (code != QEL_OK) cmap->cellSize = previous;
  return code;
}

// Counts the compatible cells in an image rectangle, given in pixels and clamped to the map.
// Without a set map the value returned is the code QEL_ERROR_STATE, not a count.
QEL_API uint32_t qel_kst_tak_FaceFinderCmap_getSum(const Cmap* cmap, int32_t x, int32_t y,
                                                   int32_t w, int32_t h) {
  if (!qel::mapSet(cmap)) return QEL_ERROR_STATE;
  const qel::CellRange c = qel::cellRange(x, w, cmap->originX, cmap->cellSize, cmap->gridStride);
  const qel::CellRange r = qel::cellRange(y, h, cmap->originY, cmap->cellSize, cmap->gridRows);
  const auto at = [&](int32_t row, int32_t col) {
    return cmap->table[ptrdiff_t{row} * cmap->gridStride + col];
  };
  // Four-corner lookup. In an all-compatible map with cell size 8, x = 20, w = 30, y = 0, h = 16
  // covers columns 2..5 and rows 0..1: 0 - 0 + 12 - 4 = 8 cells.
  return at(r.lo, c.lo) - at(r.lo, c.hi) + at(r.hi, c.hi) - at(r.hi, c.lo);
}

// Marks the cells of a pixel rectangle as not compatible, with the same rounding as getSum, so a
// following getSum of that rectangle is 0. The change lasts until the next set, which rebuilds
// every flag.
QEL_API QelResult qel_kst_tak_FaceFinderCmap_clearRect(Cmap* cmap, int32_t x, int32_t y, int32_t w,
                                                       int32_t h) {
  if (cmap == nullptr) return QEL_ERROR_PARAM;
  if (!qel::mapSet(cmap)) return QEL_ERROR_STATE;
  const qel::CellRange c = qel::cellRange(x, w, cmap->originX, cmap->cellSize, cmap->gridStride);
  const qel::CellRange r = qel::cellRange(y, h, cmap->originY, cmap->cellSize, cmap->gridRows);
  // A rectangle that covers no cell is a success. clearBlock relies on this test, as it reads
  // element width - 1 of its buffers.
  if (c.hi <= c.lo || r.hi <= r.lo) return QEL_OK;
  uint32_t* rowPrefix = qel::heapArrayAlloc<uint32_t>(cmap->heap, c.hi - c.lo);
  uint32_t* rowTotals = qel::heapArrayAlloc<uint32_t>(cmap->heap, r.hi - r.lo);
  uint32_t* lastPrefix = qel::heapArrayAlloc<uint32_t>(cmap->heap, c.hi - c.lo);
  QelResult code = QEL_OK;
  // The table is touched only when all three buffers exist, so QEL_ERROR_MALLOC leaves the map
  // unchanged.
  if (rowPrefix != nullptr && rowTotals != nullptr && lastPrefix != nullptr) {
    qel::clearBlock(cmap, c, r, rowPrefix, rowTotals, lastPrefix);
  } else {
    code = QEL_ERROR_MALLOC;
  }
  qel::heapArrayFree(cmap->heap, lastPrefix);
  qel::heapArrayFree(cmap->heap, rowTotals);
  qel::heapArrayFree(cmap->heap, rowPrefix);
  return code;
}

// Heap need of one map: the table plus the three scratch buffers clearRect takes when its
// rectangle spans the whole map, two of one row's length and one of a column's. Negative sizes and
// a table beyond the largest heap block give -1.
QEL_API int32_t qel_kst_tak_FaceFinderCmap_getBufferSize(int32_t cellColumns, int32_t cellRows) {
  if (cellColumns < 0 || cellRows < 0) return -1;
  const int64_t table = qel::tableBytes(cellColumns, cellRows);
  if (table > qel::kHeapMaxBlockBytes) return -1;
  const int64_t scratch = 2 * qel::heapBlockBytes(4 * int64_t{cellColumns}) +
                          qel::heapBlockBytes(4 * int64_t{cellRows});
  return qel::clampBufferSize(qel::heapBlockBytes(table) + scratch);
}

// This and the following entry points only pick the classifier and its layout. When called
// directly they expect an initialised map whose cellSize is at least 1, and they don't compare the
// image's format with their own.
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncRgb565_set(Cmap* cmap,
                                                           const qel_kst_tak_Image* image) {
  return qel::classifyRgb565(cmap, image);
}
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncRgb888_set(Cmap* cmap,
                                                           const qel_kst_tak_Image* image) {
  return qel::classifyRgb888(cmap, image);
}
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncUint8888_set(Cmap* cmap,
                                                             const qel_kst_tak_Image* image) {
  return qel::classifyUint8888(cmap, image);
}
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncYuv420Planar_set(Cmap* cmap,
                                                                 const qel_kst_tak_Image* image) {
  return qel::classifySubsampled(cmap, image, qel::kYuv420Planar);
}
QEL_API QelResult
qel_kst_tak_FaceFinderCmapFuncYuv420Semiplanar_set(Cmap* cmap, const qel_kst_tak_Image* image) {
  return qel::classifySubsampled(cmap, image, qel::kYuv420Semiplanar);
}
// Differs from the Yuv420Semiplanar variant only in taking V from the first byte of each pair.
QEL_API QelResult
qel_kst_tak_FaceFinderCmapFuncYvu420Semiplanar_set(Cmap* cmap, const qel_kst_tak_Image* image) {
  return qel::classifySubsampled(cmap, image, qel::kYvu420Semiplanar);
}
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncYuv422Planar_set(Cmap* cmap,
                                                                 const qel_kst_tak_Image* image) {
  return qel::classifySubsampled(cmap, image, qel::kYuv422Planar);
}
QEL_API QelResult
qel_kst_tak_FaceFinderCmapFuncYuv422Semiplanar_set(Cmap* cmap, const qel_kst_tak_Image* image) {
  return qel::classifySubsampled(cmap, image, qel::kYuv422Semiplanar);
}
QEL_API QelResult
qel_kst_tak_FaceFinderCmapFuncYvu422Semiplanar_set(Cmap* cmap, const qel_kst_tak_Image* image) {
  return qel::classifySubsampled(cmap, image, qel::kYvu422Semiplanar);
}
// The format must still be one the index lookup accepts, because the byte positions of both lumas,
// U and V come from it.
QEL_API QelResult
qel_kst_tak_FaceFinderCmapFuncYuv422Interleaved_set(Cmap* cmap, const qel_kst_tak_Image* image) {
  return qel::classifyYuv422Interleaved(cmap, image);
}
QEL_API QelResult
qel_kst_tak_FaceFinderCmapFuncYuv444Interleaved_set(Cmap* cmap, const qel_kst_tak_Image* image) {
  return qel::classifyYuv444Interleaved(cmap, image);
}
