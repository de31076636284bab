// Integral images of luminance over a sampled grid, with one filler per
// family of pixel formats.  Every filler walks the grid once in row order,
// keeping the running row sums in locals; rows are addressed by each plane's
// pitch (equal to width x bytes per pixel for the finder's packed images).
#include "face/detect/FaceFinderImage32.h"

#include <algorithm>

#include "face/detect/FaceFinderIntegralRow.h"
#include "image/ImageRgb.h"
#include "image/ImageYuv.h"
#include "runtime/HeapBlocks.h"
#include "runtime/KernelChoice.h"

namespace qel {
namespace {

using Image32 = qel_kst_tak_FaceFinderImage32;
using Image = qel_kst_tak_Image;

// Puts the record in its empty state but leaves heap alone, so clear and a failed init can call it
// and a later init still knows where to allocate. It frees nothing: a buffer still held has to be
// freed first. The step of -1 is what ready and filled later reject.
void resetRecord(Image32* t) {
  t->gridStride = -1;
  t->gridRows = -1;
  t->sum = nullptr;
  t->sumSq = nullptr;
  t->originX = -1;
  t->originY = -1;
  t->step = -1;
  t->buffer = nullptr;
  t->bufferSize = 0;
}

// Bytes for both tables together: 4 for a sum entry and 4 for a squares entry, with one extra row
// and column for the zero border. A 3 x 2 grid needs 4 x 8 x 3 = 96 bytes, that is 12 entries per
// table.
int64_t tableBytes(int32_t gridWidth, int32_t gridHeight) {
  return (int64_t{gridWidth} + 1) * 8 * (int64_t{gridHeight} + 1);
}

// Runs the grid in row order: sample(i, j, x, y) gives the luminance of grid
// point (i, j) at image pixel (x, y).
template <class Sample>
void fillTables(Image32* t, Sample sample) {
  const int32_t stride = t->gridStride;
  const int32_t gridWidth = t->gridStride - 1;
  const int32_t gridHeight = t->gridRows - 1;
  for (int32_t j = 0; j < gridHeight; ++j) {
    const int32_t y = t->originY + j * t->step;
    // The + 1 skips the border column, so index i here is table column i + 1. Row 0 and column 0
    // are read but not written, and they must hold the zeros that init put there.
    const uint32_t* sumAbove = t->sum + static_cast<ptrdiff_t>(j) * stride + 1;
    const uint32_t* sqAbove = t->sumSq + static_cast<ptrdiff_t>(j) * stride + 1;
    uint32_t* sumRow = t->sum + static_cast<ptrdiff_t>(j + 1) * stride + 1;
    uint32_t* sqRow = t->sumSq + static_cast<ptrdiff_t>(j + 1) * stride + 1;
    uint32_t s = 0;
    uint32_t q = 0;
    for (int32_t i = 0; i < gridWidth; ++i) {
      const uint32_t v = sample(i, j, t->originX + i * t->step, y);
      s += v;
      // Squares are halved before summing, so a sample adds at most 65025 >> 1 = 32512 and the
      // 32-bit table holds twice as many samples before it wraps. Whoever reads sumSq has to allow
      // for the factor of two and for the half lost on odd values.
      q += (v * v) >> 1;
      // Adding the row's running sum to the entry above gives the sum of everything above and to
      // the left. Samples 10 20 over 30 40 give 10 30 in the first row, then 10 + 30 = 40 and 30 +
      // 70 = 100 in the second.
      sumRow[i] = sumAbove[i] + s;
      sqRow[i] = sqAbove[i] + q;
    }
  }
}

// Byte at (x, y) of a one-byte-per-pixel plane.
struct BytePlane {
  const uint8_t* data;
  ptrdiff_t pitch;
  // No bounds check here: the callers rely on regionInside and keep their taps within the cell.
  // The ptrdiff_t pitch also makes the row offset a ptrdiff_t product.
  uint32_t operator()(int32_t x, int32_t y) const { return data[y * pitch + x]; }
};

// Fixed-point luminance with 15 fraction bits. The weights add up to exactly 32768, so a grey
// pixel keeps its value and 255, 255, 255 gives 255; 16384 is the half that rounds to nearest.
constexpr uint32_t lumaOfRgb(uint32_t r, uint32_t g, uint32_t b) {
  return (9798 * r + 19235 * g + 3735 * b + 16384) >> 15;
}

// The sampled region must lie inside the image, so no filler reads outside
// it (the 4:4:4 filler's lower taps are clamped to the last row on their own).
bool regionInside(const Image32& t, const Image& image, int32_t originX, int32_t originY,
                  int32_t step) {
  if (originX < 0 || originY < 0) return false;
  // Right and bottom are exclusive ends, worked out in 64 bits so that a large step cannot wrap
  // past the test. With 160 columns at step 4 on an image 640 wide, origin 0 ends at 640 and
  // passes, while origin 1 ends at 641 and is refused.
  const int64_t right = int64_t{originX} + int64_t{t.gridStride - 1} * step;
  const int64_t bottom = int64_t{originY} + int64_t{t.gridRows - 1} * step;
  return right <= image.width && bottom <= image.height;
}

enum class Filler { kNone, kYPacked, kYuv422Interleaved, kRgb565, kRgb888, kUint8888, kYuv444 };

// Planar, semiplanar and one-byte formats share a filler because only plane 0 is read, so the
// chroma layout makes no difference. A format matched by neither the switch nor the three
// predicates yields kNone, which set reports as unsupported.
Filler fillerOf(int32_t format) {
  switch (format) {
    case QEL_FORMAT_YUV422_PLANAR:
    case QEL_FORMAT_YUV420_PLANAR:
    case QEL_FORMAT_YUV444_PLANAR:
    case QEL_FORMAT_YUV422_SEMIPLANAR:
    case QEL_FORMAT_YUV420_SEMIPLANAR:
    case QEL_FORMAT_YVU422_SEMIPLANAR:
    case QEL_FORMAT_YVU420_SEMIPLANAR:
    case QEL_FORMAT_UINT8:
      return Filler::kYPacked;
    case QEL_FORMAT_RGB565:
      return Filler::kRgb565;
    case QEL_FORMAT_RGB888:
      return Filler::kRgb888;
    default:
      break;
  }
  if (qel_kst_tak_Image_isYuv422Interleaved(format)) return Filler::kYuv422Interleaved;
  if (qel_kst_tak_Image_isUint8888(format)) return Filler::kUint8888;
  if (qel_kst_tak_Image_isYuv444Interleaved(format)) return Filler::kYuv444;
  return Filler::kNone;
}

// A filler runs only on a filled-in record whose sampled region lies in the image.
bool ready(const Image32* t, const Image* image) {
  // Repeats the checks of set because the per-format fillers are exported and can be called
  // directly. Origin and step are taken from the record, so they must be stored before a filler
  // runs. The format is not examined here.
  return t != nullptr && t->buffer != nullptr && image != nullptr && image->plane0 != nullptr &&
         t->step >= 1 && regionInside(*t, *image, t->originX, t->originY, t->step);
}

#if defined(__i386__) || defined(__x86_64__)
// fillTables for a one-byte plane at step 1, 2 or 4 (sample(i, j, x, y) the
// same formula), with the row passes in SSE2: the samples of a stretch of
// the row, then their running sums; what the vector passes leave at a
// stretch's end is done as fillTables does it.
template <class Sample>
void fillTablesByRows(Image32* t, const Image* image, Sample sample) {
  constexpr int32_t kStretch = 256;
  // A fixed stack buffer of 256 samples serves grids of any width: a row of 600 is done in
  // stretches of 256, 256 and 88.
  uint32_t samples[kStretch];
  const int32_t stride = t->gridStride;
  const int32_t gridWidth = t->gridStride - 1;
  const int32_t gridHeight = t->gridRows - 1;
  const ptrdiff_t pitch = image->pitch0;
  for (int32_t j = 0; j < gridHeight; ++j) {
    const int32_t y = t->originY + j * t->step;
    const uint32_t* sumAbove = t->sum + static_cast<ptrdiff_t>(j) * stride + 1;
    const uint32_t* sqAbove = t->sumSq + static_cast<ptrdiff_t>(j) * stride + 1;
    uint32_t* sumRow = t->sum + static_cast<ptrdiff_t>(j + 1) * stride + 1;
    uint32_t* sqRow = t->sumSq + static_cast<ptrdiff_t>(j + 1) * stride + 1;
    // The running sums live outside the stretch loop, since each stretch continues the row where
    // the last one stopped. Resetting them per stretch would break the table from column 256 on.
    uint32_t s = 0;
    uint32_t q = 0;
    for (int32_t i0 = 0; i0 < gridWidth; i0 += kStretch) {
      const int32_t n = std::min(kStretch, gridWidth - i0);
      const int32_t x0 = t->originX + i0 * t->step;
      // Both vector passes return how many entries they finished, and the scalar loop after each
      // takes over from that index. The samples must be complete for all n before the summing pass
      // starts.
      int32_t i = lumaSamplesSse2(image->plane0 + y * pitch + x0, pitch, t->step, n, samples);
      for (; i < n; ++i) samples[i] = sample(i0 + i, j, x0 + i * t->step, y);
      // Takes s and q by address, so the scalar tail below goes on from the sums of the entries
      // already done.
      i = integralRowSse2(samples, n, sumAbove + i0, sqAbove + i0, sumRow + i0, sqRow + i0, &s, &q);
      for (; i < n; ++i) {
        const uint32_t v = samples[i];
        s += v;
        q += (v * v) >> 1;
        sumRow[i0 + i] = sumAbove[i0 + i] + s;
        sqRow[i0 + i] = sqAbove[i0 + i] + q;
      }
    }
  }
}
#endif

// The step-1, 2 and 4 fillers row by row in SSE2 unless the reference forms
// are forced.
template <class Sample>
void fillLuma(Image32* t, const Image* image, Sample sample) {
#if defined(__i386__) || defined(__x86_64__)
  if (!referenceKernelsForced()) {
    fillTablesByRows(t, image, sample);
    return;
  }
#endif
  (void)image;
  fillTables(t, sample);
}

// Averages up to four taps per cell, depending on the step. The taps stay inside the step x step
// cell, so a region that passed ready is not left.
QelResult fillYPacked(Image32* t, const Image* image) {
  if (!ready(t, image)) return QEL_ERROR_PARAM;
  const BytePlane p{image->plane0, image->pitch0};
  const int32_t s = t->step;
  switch (s) {
    case 1:
      fillLuma(t, image, [&](int32_t, int32_t, int32_t x, int32_t y) { return p(x, y); });
      break;
    case 2:
      // Truncated mean of the 2 x 2 cell: 10, 11, 12 and 14 add up to 47 and give 11.
      fillLuma(t, image, [&](int32_t, int32_t, int32_t x, int32_t y) {
        return (p(x, y) + p(x + 1, y) + p(x, y + 1) + p(x + 1, y + 1)) >> 2;
      });
      break;
    case 4:
      // Four taps stand for sixteen pixels, one in each row and each column of the cell: columns
      // 1, 3, 0 and 2 of rows 0 to 3. The formula must match the step-4 vector pass, as both can
      // fill parts of one row.
      fillLuma(t, image, [&](int32_t, int32_t, int32_t x, int32_t y) {
        return (p(x + 1, y) + p(x + 3, y + 1) + p(x, y + 2) + p(x + 2, y + 3)) >> 2;
      });
      break;
    default: {
      // Other steps go to the scalar fillTables directly, since the row passes cover only steps 1,
      // 2 and 4. At step 8 the taps are columns 0 and 2 of row 0 and columns 4 and 6 of row 4. At
      // step 3, q is 0 and h is 1, so two pixels are each read twice.
      const int32_t q = s / 4;
      const int32_t h = s / 2;
      fillTables(t, [&](int32_t, int32_t, int32_t x, int32_t y) {
        return (p(x, y) + p(x + q, y) + p(x + h, y + h) + p(x + h + q, y + h)) >> 2;
      });
      break;
    }
  }
  return QEL_OK;
}

QelResult fillYuv422Interleaved(Image32* t, const Image* image) {
  if (!ready(t, image)) return QEL_ERROR_PARAM;
  int32_t y0 = 0, y1 = 0, u = 0, v = 0;
  const QelResult code =
      qel_kst_tak_ImageYuv422Interleaved_getYuvIndex(&y0, &y1, &u, &v, image->format);
  if (code != QEL_OK) return code;
  const uint8_t* data = image->plane0;
  const ptrdiff_t pitch = image->pitch0;
  const int32_t lumaAt[2] = {y0, y1};
  const auto luma = [&](int32_t x, int32_t y) -> uint32_t {
    // Two neighbouring pixels share four bytes: x >> 1 picks the group and x & 1 the luminance
    // byte in it. In YUYV, where luminance sits at bytes 0 and 2, x = 5 reads byte 4 x 2 + 2 = 10
    // of the row.
    return data[y * pitch + 4 * (x >> 1) + lumaAt[x & 1]];
  };
  const int32_t s = t->step;
  if (s == 1) {
    fillTables(t, [&](int32_t, int32_t, int32_t x, int32_t y) { return luma(x, y); });
  } else if (image->format == QEL_FORMAT_YUV422_YUYV || image->format == QEL_FORMAT_YUV422_YVYU) {
    const int32_t h = s / 2;
    const int32_t q = s / 4;
    // The taps alternate between two columns while moving down the cell: at step 4 they are (0,
    // 0), (2, 1), (0, 2) and (2, 3). The lowest, 3s / 4, is still less than s, so it stays in the
    // cell.
    const int32_t q3 = 3 * s / 4;
    fillTables(t, [&](int32_t, int32_t, int32_t x, int32_t y) {
      return (luma(x, y) + luma(x + h, y + q) + luma(x, y + h) + luma(x + h, y + q3)) >> 2;
    });
  } else {
    fillTables(t, [&](int32_t i, int32_t, int32_t x, int32_t y) -> uint32_t {
      return data[y * pitch + 4 * (x >> 1) + lumaAt[i & 1]];
    });
  }
  return QEL_OK;
}

// Takes one pixel per cell whatever the step, without averaging.
QelResult fillRgb565(Image32* t, const Image* image) {
  if (!ready(t, image)) return QEL_ERROR_PARAM;
  const uint8_t* data = image->plane0;
  const ptrdiff_t pitch = image->pitch0;
  // Columns are counted from the origin with its lowest bit cleared.
  const int32_t shift = t->originX & 1;
  fillTables(t, [&](int32_t, int32_t, int32_t x, int32_t y) {
    const uint8_t* px = data + y * pitch + 2 * static_cast<ptrdiff_t>(x - shift);
    // Assembled byte by byte, low byte first, so the result depends neither on the host's byte
    // order nor on the alignment of the row.
    const uint32_t p = uint32_t{px[0]} | uint32_t{px[1]} << 8;
    // Each channel is moved to the top of an 8-bit range with its low bits left at 0, so full
    // white becomes 248, 252, 248 and a luminance of 250 instead of 255.
    return lumaOfRgb((p & 0xF800) >> 8, (p & 0x07E0) >> 3, (p & 0x001F) * 8);
  });
  return QEL_OK;
}

// Shared by the 3-byte and 4-byte formats; r, g and b are byte offsets within a pixel. Only the
// cell's top left pixel is read, at any step.
template <int32_t kBytes>
void fillRgbBytes(Image32* t, const Image* image, int32_t r, int32_t g, int32_t b) {
  const uint8_t* data = image->plane0;
  const ptrdiff_t pitch = image->pitch0;
  fillTables(t, [&](int32_t, int32_t, int32_t x, int32_t y) {
    const uint8_t* px = data + y * pitch + kBytes * static_cast<ptrdiff_t>(x);
    return std::min<uint32_t>(lumaOfRgb(px[r], px[g], px[b]), 255);
  });
}

QelResult fillRgb888(Image32* t, const Image* image) {
  if (!ready(t, image)) return QEL_ERROR_PARAM;
  int32_t r = 0, g = 0, b = 0;
  const QelResult code = qel_kst_tak_ImageRgb888_getRgbIndex(image, &r, &g, &b);
  if (code != QEL_OK) return code;
  fillRgbBytes<3>(t, image, r, g, b);
  return QEL_OK;
}

QelResult fillUint8888(Image32* t, const Image* image) {
  if (!ready(t, image)) return QEL_ERROR_PARAM;
  // Alpha is fetched because the lookup delivers four offsets; it plays no part in the luminance.
  int32_t r = 0, g = 0, b = 0, a = 0;
  const QelResult code = qel_kst_tak_ImageUint8888_getUint8888Index(&b, &g, &r, &a, image->format);
  if (code != QEL_OK) return code;
  fillRgbBytes<4>(t, image, r, g, b);
  return QEL_OK;
}

QelResult fillYuv444(Image32* t, const Image* image) {
  if (!ready(t, image)) return QEL_ERROR_PARAM;
  int32_t yAt = 0, u = 0, v = 0;
  const QelResult code =
      qel_kst_tak_ImageYuv444Interleaved_getYuvIndex(&yAt, &u, &v, image->format);
  if (code != QEL_OK) return code;
  const uint8_t* data = image->plane0;
  const ptrdiff_t pitch = image->pitch0;
  // Only rows need this limit: the rightmost tap, x + s / 2, stays within the cell. With step 4
  // and a cell starting at row 8 of a 12-row image, the taps are on rows 11 and 13, and the second
  // is read from row 11.
  const int32_t lastRow = image->height - 1;
  const auto luma = [&](int32_t x, int32_t y) -> uint32_t {
    return data[std::min(y, lastRow) * pitch + 3 * static_cast<ptrdiff_t>(x) + yAt];
  };
  const int32_t s = t->step;
  if (s == 1) {
    fillTables(t, [&](int32_t, int32_t, int32_t x, int32_t y) { return luma(x, y); });
  } else {
    // The taps start at the cell's last row and reach half a step below it;
    // on the grid's last row that lies below the image, so they stop at its
    // last row.
    const int32_t h = s / 2;
    fillTables(t, [&](int32_t, int32_t, int32_t x, int32_t y) {
      const int32_t yl = y + s - 1;
      return (luma(x, yl) + luma(x + h, yl) + luma(x, yl + h) + luma(x + h, yl + h)) >> 2;
    });
  }
  return QEL_OK;
}

}  // namespace
}  // namespace qel

using qel::Image32;

// Must come before any other call on the record. It overwrites the fields without freeing, so
// running it on a record that holds a buffer loses that buffer. The heap is only remembered, not
// owned.
QEL_API QelResult qel_kst_tak_construct_FaceFinderImage32(Image32* image32,
                                                          qel_kst_tak_Heap* heap) {
  if (image32 == nullptr) return QEL_ERROR_PARAM;
  qel::resetRecord(image32);
  image32->heap = heap;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_destruct_FaceFinderImage32(Image32* image32) {
  return qel_kst_tak_FaceFinderImage32_clear(image32);
}

// Frees the tables and returns the record to its constructed state; the heap pointer stays, so
// init can be called again. Destruct is the same operation.
QEL_API QelResult qel_kst_tak_FaceFinderImage32_clear(Image32* image32) {
  if (image32 == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_Heap_free(image32->heap, image32->buffer);
  qel::resetRecord(image32);
  return QEL_OK;
}

// Sizes the two tables and zeroes their border. The remaining entries keep whatever the buffer
// held, so set has to follow before any sum is read.
QEL_API QelResult qel_kst_tak_FaceFinderImage32_init(Image32* image32, int32_t gridWidth,
                                                     int32_t gridHeight) {
  if (image32 == nullptr || gridWidth < 0 || gridHeight < 0) return QEL_ERROR_PARAM;
  const int64_t need = qel::tableBytes(gridWidth, gridHeight);
  // A buffer that is already large enough is kept, so going back to a smaller grid allocates
  // nothing; bufferSize stays at the size allocated, not the size in use.
  if (need > image32->bufferSize || image32->buffer == nullptr) {
    // The old block goes first, so the two are not held at once. The price is that a failed
    // allocation loses the earlier tables too.
    qel_kst_tak_Heap_free(image32->heap, image32->buffer);
    image32->buffer = qel::heapArrayAlloc<uint8_t>(image32->heap, need);
    if (image32->buffer == nullptr) {
      // No buffer and no size, so a later init allocates afresh.
      qel::resetRecord(image32);
      return QEL_ERROR_MALLOC;
    }
    image32->bufferSize = static_cast<int32_t>(need);
  }
  image32->gridStride = gridWidth + 1;
  image32->gridRows = gridHeight + 1;
  const ptrdiff_t entries = ptrdiff_t{gridWidth + 1} * (gridHeight + 1);
  image32->sum = static_cast<uint32_t*>(image32->buffer);
  // Both tables share one block, the squares directly behind the sums, so there is a single
  // pointer to free. Their place depends on the grid size, which is why it is set again even when
  // the buffer is reused.
  image32->sumSq = image32->sum + entries;
  for (uint32_t* table : {image32->sum, image32->sumSq}) {
    // Only row 0 and column 0 need zeros: the fillers write everything else and build on these.
    std::fill_n(table, gridWidth + 1, 0u);
    for (int32_t r = 1; r <= gridHeight; ++r) table[ptrdiff_t{r} * (gridWidth + 1)] = 0;
  }
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceFinderImage32_set(Image32* image32,
                                                    const qel_kst_tak_Image* image, int32_t originX,
                                                    int32_t originY, int32_t step) {
  if (image32 == nullptr) return QEL_ERROR_PARAM;
  if (image32->buffer == nullptr) return QEL_ERROR_STATE;
  if (image == nullptr || image->plane0 == nullptr || step < 1) return QEL_ERROR_PARAM;
  const qel::Filler filler = qel::fillerOf(image->format);
  if (filler == qel::Filler::kNone) return QEL_ERROR_UNSUPPORTED;
  if (!qel::regionInside(*image32, *image, originX, originY, step)) return QEL_ERROR_PARAM;
  // Stored before the dispatch because the fillers read origin and step from the record. Arguments
  // refused above leave the record as it was.
  image32->originX = originX;
  image32->originY = originY;
  image32->step = step;
  switch (filler) {
    case qel::Filler::kYPacked:
      return qel_kst_tak_FaceFinderImageFuncYPacked_set(image32, image);
    case qel::Filler::kYuv422Interleaved:
      return qel_kst_tak_FaceFinderImageFuncYuv422Interleaved_set(image32, image);
    case qel::Filler::kRgb565:
      return qel_kst_tak_FaceFinderImageFuncRgb565_set(image32, image);
    case qel::Filler::kRgb888:
      return qel_kst_tak_FaceFinderImageFuncRgb888_set(image32, image);
    case qel::Filler::kUint8888:
      return qel_kst_tak_FaceFinderImageFuncUint8888_set(image32, image);
    case qel::Filler::kYuv444:
      return qel_kst_tak_FaceFinderImageFuncYuv444Interleaved_set(image32, image);
    // Already returned as unsupported above; listed so that the switch names every enumerator.
    case qel::Filler::kNone:
      break;
  }
  return QEL_ERROR_UNSUPPORTED;
}

namespace {

// Grid range of an image interval, clamped to the table.
struct GridRange {
  int32_t lo;
  int32_t hi;
};

// Turns start and length into table indices lo and hi, where hi is exclusive in cells. With origin
// 2 and step 4, start 10 and length 9 give 8 / 4 = 2 and 17 / 4 = 4, so cells 2 and 3 count and
// pixel 18 is dropped. The 64-bit arithmetic keeps extreme coordinates from overflowing before the
// clamp.
GridRange gridRange(int32_t start, int32_t length, int32_t origin, int32_t step, int32_t entries) {
  const auto clampIndex = [&](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, entries - 1));
  };
  const int64_t from = int64_t{start} - origin;
  return GridRange{clampIndex(from / step), clampIndex((from + length) / step)};
}

// The buffer comes from init and a step of at least 1 from set, so a record that was only sized
// reads as empty and gridRange does not divide by the reset value.
bool filled(const Image32* t) {
  return t != nullptr && t->buffer != nullptr && t->step >= 1;
}

}  // namespace

QEL_API uint32_t qel_kst_tak_FaceFinderImage32_getSum(const Image32* image32, int32_t x, int32_t y,
                                                      int32_t w, int32_t h) {
  if (!filled(image32)) return 0;
  const GridRange c = gridRange(x, w, image32->originX, image32->step, image32->gridStride);
  const GridRange r = gridRange(y, h, image32->originY, image32->step, image32->gridRows);
  const auto at = [&](int32_t row, int32_t col) {
    return image32->sum[ptrdiff_t{row} * image32->gridStride + col];
  };
  // Four corners give the window's sum. Unsigned arithmetic keeps it right even if table entries
  // wrapped, as long as the window's own sum fits in 32 bits.
  return at(r.lo, c.lo) - at(r.lo, c.hi) + at(r.hi, c.hi) - at(r.hi, c.lo);
}

QEL_API uint32_t qel_kst_tak_FaceFinderImage32_getAvg(const Image32* image32, int32_t x, int32_t y,
                                                      int32_t w, int32_t h) {
  if (!filled(image32)) return 0;
  const GridRange c = gridRange(x, w, image32->originX, image32->step, image32->gridStride);
  const GridRange r = gridRange(y, h, image32->originY, image32->step, image32->gridRows);
  // Counts the cells left after clamping, so a window hanging over the edge is averaged over its
  // part inside the grid. An empty window returns 0 instead of dividing by zero.
  const int64_t count = int64_t{c.hi - c.lo} * (r.hi - r.lo);
  if (count <= 0) return 0;
  return static_cast<uint32_t>(qel_kst_tak_FaceFinderImage32_getSum(image32, x, y, w, h) / count);
}

// Uses the same tableBytes as init, so the figure follows what init requests. Negative counts and
// tables above the heap's block limit give -1.
QEL_API int32_t qel_kst_tak_FaceFinderImage32_getBufferSize(int32_t gridWidth, int32_t gridHeight) {
  if (gridWidth < 0 || gridHeight < 0) return -1;
  const int64_t bytes = qel::tableBytes(gridWidth, gridHeight);
  if (bytes > qel::kHeapMaxBlockBytes) return -1;
  return qel::clampBufferSize(qel::heapBlockBytes(bytes));
}

// The exported fillers expect a record that init has sized and whose origin and step are set;
// otherwise they return QEL_ERROR_PARAM.
QEL_API QelResult qel_kst_tak_FaceFinderImageFuncYPacked_set(Image32* image32,
                                                             const qel_kst_tak_Image* image) {
  return qel::fillYPacked(image32, image);
}
QEL_API QelResult qel_kst_tak_FaceFinderImageFuncYuv422Interleaved_set(
    Image32* image32, const qel_kst_tak_Image* image) {
  return qel::fillYuv422Interleaved(image32, image);
}
// Like the YPacked filler, this one does not look at the format, so a direct caller must pass an
// image with two bytes per pixel. The other four look up byte offsets first and pass on the
// lookup's error.
QEL_API QelResult qel_kst_tak_FaceFinderImageFuncRgb565_set(Image32* image32,
                                                            const qel_kst_tak_Image* image) {
  return qel::fillRgb565(image32, image);
}
QEL_API QelResult qel_kst_tak_FaceFinderImageFuncRgb888_set(Image32* image32,
                                                            const qel_kst_tak_Image* image) {
  return qel::fillRgb888(image32, image);
}
QEL_API QelResult qel_kst_tak_FaceFinderImageFuncUint8888_set(Image32* image32,
                                                              const qel_kst_tak_Image* image) {
  return qel::fillUint8888(image32, image);
}
QEL_API QelResult qel_kst_tak_FaceFinderImageFuncYuv444Interleaved_set(
    Image32* image32, const qel_kst_tak_Image* image) {
  return qel::fillYuv444(image32, image);
}
