/*
 * Finds corner points in a grey image and keeps the strongest in a bounded array. Control runs
 * from calcFeatPntList: it plans a grid from the image size and n, computes a response image,
 * appends the best response per cell, sorts and cuts the list, then splits cells while points are
 * missing. Cells and points are in image pixels while the response image is indexed in grid units,
 * so the step that built the image must also be given to addFeatPnt and div. The list's heap also
 * supplies the sort buffers.
 */
#include "align/FeatPntList.h"

#include <algorithm>
#include <limits>

#include "align/AlignMath.h"
#include "runtime/Memory.h"

namespace qel {
namespace {

using List = qel_kst_tak_FeatPntList;
using Image = qel_kst_tak_Image;

constexpr int32_t kMinImageSide = 24;
// With a gain of 32768 the strength is the fourth root of the response, so 6 asks for a response
// of at least 6^4 = 1296.
constexpr int32_t kMinStrength = 6;  // weakest point kept when thresholding
constexpr int kStrengthLevels = 256;

// The pitch counts bytes, so the row offset is added to the byte pointer before the cast to int32.
const int32_t* int32Row(const Image& image, int32_t y) {
  return reinterpret_cast<const int32_t*>(image.plane0 + intptr_t{y} * image.pitch0);
}
int32_t* int32Row(Image& image, int32_t y) {
  return reinterpret_cast<int32_t*>(image.plane0 + intptr_t{y} * image.pitch0);
}

bool isFeatureImage(const Image* image) {
  return image != nullptr && image->format == QEL_FORMAT_INT32;
}

// Fills the visible width of each row; bytes between width and pitch stay as they were.
void clearInt32(Image& image) {
  for (int32_t y = 0; y < image.height; ++y) std::fill_n(int32Row(image, y), image.width, 0);
}

// Harris measure with k = 1/16 from the gradients at the 4 x 4 points around
// (px, py); the pixels read are px - 2 .. px + 3 by py - 2 .. py + 3.  The
// products are taken in 64 bits (strong, normalised corners exceed 32 bits)
// and the response is clamped to the int32 range.
int32_t cornerResponse(const Image& image, int32_t px, int32_t py) {
  const uint8_t* base = image.plane0;
  const intptr_t pitch = image.pitch0;
  auto at = [&](int32_t u, int32_t v) { return int32_t{base[intptr_t{v} * pitch + u]}; };
  // 32 bits are enough here: a gradient is at most 255 in size, so 16 squares add up to at most
  // 1,040,400.
  int32_t sxx = 0, syy = 0, sxy = 0;
  for (int32_t v = py - 1; v <= py + 2; ++v) {
    for (int32_t u = px - 1; u <= px + 2; ++u) {
      const int32_t gx = at(u + 1, v) - at(u - 1, v);
      const int32_t gy = at(u, v + 1) - at(u, v - 1);
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
    }
  }
  const int64_t a = sxx >> 2, b = syy >> 2, c = sxy >> 2;
  const int64_t trace = a + b;
  // A straight vertical edge has b = c = 0, which leaves -(a * a >> 4) and is reported as 0. A
  // corner with a = b = 1000 and c = 0 gives 1,000,000 - 250,000 = 750,000.
  const int64_t r = a * b - c * c - ((trace * trace) >> 4);
  return r <= 0 ? 0 : clampToInt32(r);
}

// Largest response of the grid cell [gx0, gx1) x [gy0, gy1); the last maximum
// in scan order wins.
struct GridMax {
  // Starts below the lowest response calcFeatImage writes, so the first visited sample replaces
  // it.
  int32_t value = -1;
  int32_t gx = 0;
  int32_t gy = 0;
};
GridMax gridMaximum(const Image& f, int32_t gx0, int32_t gy0, int32_t gx1, int32_t gy1) {
  GridMax best;
  for (int32_t gy = gy0; gy < gy1; ++gy) {
    const int32_t* row = int32Row(f, gy);
    for (int32_t gx = gx0; gx < gx1; ++gx) {
      if (row[gx] >= best.value) best = GridMax{row[gx], gx, gy};
    }
  }
  return best;
}

// Key of the counting sort: strongest first.  Strengths outside 0..255 (only
// possible for records added by hand) sort with the nearest valid strength.
int strengthKey(int32_t strength) {
  // Strength 255 maps to key 0 and strength 0 to key 255. The clamp also keeps the key a valid
  // index into the counters.
  return kStrengthLevels - 1 - std::clamp(strength, 0, kStrengthLevels - 1);
}

void releaseImage(Image& image) {
  qel_kst_tak_Image_init(&image, 0, 0, nullptr, QEL_FORMAT_NONE);
}

}  // namespace

// Chooses the cell side as the square root of the area per point, so that about n cells cover the
// image. For 640 x 480 and n = 100 the area per point is 3072, the cell is 55 and the step is 55
// >> 2 = 13, capped at 8; that makes 12 x 9 = 108 cells.
FeatGridPlan featGridPlan(int32_t width, int32_t height, int32_t n) {
  const int64_t area = int64_t{width} * height / std::max(n, 1);
  int32_t cell = qel_kst_tak_isqrt(clampToInt32(area));
  if (cell < 4) cell = 4;
  const int32_t step = cell < 9 ? 2 : std::min(std::max(cell >> 2, 2), 8);
  return FeatGridPlan{cell, step};
}

}  // namespace qel

using qel::List;
using Image = qel_kst_tak_Image;

QEL_API QelResult qel_kst_tak_construct_FeatPntList(qel_kst_tak_FeatPntList* list, int32_t capacity,
                                                    qel_kst_tak_Heap* heap) {
  if (list == nullptr || capacity < 0) return QEL_ERROR_PARAM;
  *list = List{nullptr, 0, 0, heap};
  // Capacity 0 is a valid list without an array; add then answers with QEL_ERROR_STATE.
  if (capacity == 0) return QEL_OK;
  void* block = qel::heapAlloc(heap, uint64_t{sizeof(qel_kst_tak_FeatPnt)} * uint32_t(capacity));
  if (block == nullptr) return QEL_ERROR_MALLOC;
  list->points = static_cast<qel_kst_tak_FeatPnt*>(block);
  list->capacity = capacity;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_destruct_FeatPntList(qel_kst_tak_FeatPntList* list) {
  if (list == nullptr) return QEL_ERROR_PARAM;
  qel::heapFree(list->heap, list->points);
  // Clearing the pointer and both numbers means a repeated call frees nothing and a later add is
  // refused.
  list->points = nullptr;
  list->count = 0;
  list->capacity = 0;
  return QEL_OK;
}

// Forgets the points but keeps the array and its capacity for reuse.
QEL_API QelResult qel_kst_tak_FeatPntList_init(qel_kst_tak_FeatPntList* list) {
  if (list == nullptr) return QEL_ERROR_PARAM;
  list->count = 0;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FeatPntList_add(qel_kst_tak_FeatPntList* list,
                                              const qel_kst_tak_FeatPnt* point) {
  if (list == nullptr || point == nullptr) return QEL_ERROR_PARAM;
  if (list->points == nullptr || list->count >= list->capacity) return QEL_ERROR_STATE;
  list->points[list->count++] = *point;
  return QelResult(list->count);
}

QEL_API QelResult qel_kst_tak_FeatPntList_addFeatPnt(qel_kst_tak_FeatPntList* list,
                                                     const RectInt32* cell,
                                                     const qel_kst_tak_Image* featureImage,
                                                     int32_t step, int32_t thresholdFlag,
                                                     int32_t gain) {
  if (list == nullptr || cell == nullptr || !qel::isFeatureImage(featureImage) || step < 1) {
    return QEL_ERROR_PARAM;
  }
  // Both edges are divided the same way, so neighbouring cells share no sample. With step 8, cells
  // 0..55 and 55..110 take grid columns 0..5 and 6..12. Column 6 is pixel 48, so a point may lie
  // up to step - 1 pixels before its cell.
  const int32_t gx0 = cell->left / step, gy0 = cell->top / step;
  const int32_t gx1 = cell->right / step, gy1 = cell->bottom / step;
  // A thin remainder cell can hold no sample: 50..55 with step 8 gives 6..6.
  if (gx1 <= gx0 || gy1 <= gy0) return QEL_ERROR_PARAM;
  if (gx0 < 0 || gy0 < 0 || gx1 > featureImage->width || gy1 > featureImage->height) {
    return QEL_ERROR_PARAM;
  }
  const qel::GridMax best = qel::gridMaximum(*featureImage, gx0, gy0, gx1, gy1);
  // Two square roots undo the fourth power of the gradients in the response, and gain scales the
  // root with 15 fraction bits. A response of 750,000 gives 866, then 29; gain 32768 keeps 29 and
  // 65536 makes it 58.
  const int32_t root = qel_kst_tak_isqrt(qel_kst_tak_isqrt(std::max(best.value, 0)));
  const int64_t strength = (int64_t{gain} * root) >> 15;
  // A cell without any positive response is refused even when thresholding is off.
  if (best.value <= 0) return QEL_ERROR_STATE;
  if (thresholdFlag != 0 && strength < qel::kMinStrength) return QEL_ERROR_STATE;
  const qel_kst_tak_FeatPnt point{cell->left,
                                  cell->top,
                                  cell->right,
                                  cell->bottom,
                                  step * best.gx,
                                  step * best.gy,
                                  0,
                                  0,
                                  qel::clampToInt32(std::min<int64_t>(strength, 255)),
                                  0,
                                  0};
  return qel_kst_tak_FeatPntList_add(list, &point);
}

QEL_API QelResult qel_kst_tak_FeatPntList_strip(qel_kst_tak_FeatPntList* list, int32_t n) {
  if (list == nullptr || n < 1) return QEL_ERROR_PARAM;
  // An empty list must leave here, because heapAlloc answers a zero size with null and that would
  // be reported as an allocation failure.
  if (list->count <= 0) return QEL_OK;
  const int32_t count = list->count;
  auto* counters =
      static_cast<int32_t*>(qel::heapAlloc(list->heap, sizeof(int32_t) * qel::kStrengthLevels));
  auto* copy = static_cast<qel_kst_tak_FeatPnt*>(
      qel::heapAlloc(list->heap, uint64_t{sizeof(qel_kst_tak_FeatPnt)} * uint32_t(count)));
  // One of the two may have succeeded; heapFree skips the null one.
  if (counters == nullptr || copy == nullptr) {
    qel::heapFree(list->heap, counters);
    qel::heapFree(list->heap, copy);
    return QEL_ERROR_MALLOC;
  }
  std::fill_n(counters, qel::kStrengthLevels, 0);
  for (int32_t i = 0; i < count; ++i) {
    copy[i] = list->points[i];
    ++counters[qel::strengthKey(copy[i].strength)];
  }
  // Counts become start offsets; scattering in list order keeps the sort stable.
  int32_t start = 0;
  // With two points at key 0 and one at key 3, the offsets become 0 for key 0, 2 for keys 1 to 3,
  // and 3 from key 4 on.
  for (int k = 0; k < qel::kStrengthLevels; ++k) {
    const int32_t n_k = counters[k];
    counters[k] = start;
    start += n_k;
  }
  for (int32_t i = 0; i < count; ++i) {
    list->points[counters[qel::strengthKey(copy[i].strength)]++] = copy[i];
  }
  // Records past the new count remain in the array but no longer belong to the list.
  list->count = std::min(count, n);
  qel::heapFree(list->heap, copy);
  qel::heapFree(list->heap, counters);
  return QEL_OK;
}

// Appends the quadrant points first and removes the parent last, so up to four free records are
// needed during the call. List order is lost, and strip restores it.
QEL_API QelResult qel_kst_tak_FeatPntList_div(qel_kst_tak_FeatPntList* list, int32_t i,
                                              const qel_kst_tak_Image* featureImage, int32_t step,
                                              int32_t gain) {
  if (list == nullptr || !qel::isFeatureImage(featureImage) || i < 0 || i >= list->count ||
      step < 1) {
    return QEL_ERROR_PARAM;
  }
  const qel_kst_tak_FeatPnt p = list->points[i];
  // A side shorter than two steps could leave a quadrant without a grid sample.
  if (p.x1 - p.x0 < 2 * step || p.y1 - p.y0 < 2 * step) return QEL_ERROR_STATE;
  const int32_t mx = (p.x0 + p.x1) >> 1;
  const int32_t my = (p.y0 + p.y1) >> 1;
  const RectInt32 quadrants[4] = {
      {p.x0, p.y0, mx, my}, {mx, p.y0, p.x1, my}, {p.x0, my, mx, p.y1}, {mx, my, p.x1, p.y1}};
  for (const RectInt32& q : quadrants) {
    qel_kst_tak_FeatPntList_addFeatPnt(list, &q, featureImage, step, 1, gain);  // refusals skipped
  }
  // The last record fills the gap. If no quadrant gave a point, the list ends one shorter.
  list->points[i] = list->points[list->count - 1];
  --list->count;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_calcFeatImage(qel_kst_tak_Image* featureImage,
                                            const qel_kst_tak_Image* image, int32_t step,
                                            int32_t blockSize, int32_t window) {
  if (window != 4 || featureImage == nullptr || image == nullptr ||
      image->format != QEL_FORMAT_UINT8 || step < 1 || blockSize < 2) {
    return QEL_ERROR_PARAM;
  }
  const int32_t w = image->width, h = image->height;
  // One grid sample per multiple of step inside the image: width 640 and step 8 give 80 columns.
  const QelResult rc = qel_kst_tak_Image_init(featureImage, (w - 1) / step + 1, (h - 1) / step + 1,
                                              nullptr, QEL_FORMAT_INT32);
  if (rc != QEL_OK) return rc;
  // Border samples are skipped below, and addFeatPnt reads their 0 as no corner.
  qel::clearInt32(*featureImage);
  // The margin keeps a matching block centred on any grid point inside the
  // image; the response itself reads two pixels left/up and three right/down
  // of the point, which small blocks with step 1 would otherwise leave.
  const int32_t half = blockSize >> 1;
  // The first index used is g0 + 1, the smallest whose pixel is at least half. With blockSize 16,
  // step 8 and width 640, gx runs from 1 to 78, which is pixels 8 to 624.
  const int32_t g0 = (half - 1) / step;
  const int32_t gxEnd = (w - half) / step;
  const int32_t gyEnd = (h - half) / step;
  for (int32_t gy = g0 + 1; gy < gyEnd; ++gy) {
    const int32_t py = step * gy;
    if (py < 2 || py + 3 >= h) continue;
    int32_t* out = qel::int32Row(*featureImage, gy);
    for (int32_t gx = g0 + 1; gx < gxEnd; ++gx) {
      const int32_t px = step * gx;
      if (px < 2 || px + 3 >= w) continue;
      out[gx] = qel::cornerResponse(*image, px, py);
    }
  }
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_calcFeatPntList(qel_kst_tak_FeatPntList* list,
                                              const qel_kst_tak_Image* image, int32_t n,
                                              int32_t blockSize, int32_t thresholdFlag,
                                              int32_t gain, int32_t window) {
  if (list == nullptr || image == nullptr || n < 0) return QEL_ERROR_PARAM;
  // Cleared before the early returns, so a small image or n = 0 yields an empty list with QEL_OK.
  list->count = 0;
  const int32_t w = image->width, h = image->height;
  if (n == 0 || w < qel::kMinImageSide || h < qel::kMinImageSide) return QEL_OK;

  const qel::FeatGridPlan plan = qel::featGridPlan(w, h, n);
  Image feature;
  qel_kst_tak_construct_Image(&feature, list->heap);
  QelResult rc = qel_kst_tak_calcFeatImage(&feature, image, plan.step, blockSize, window);
  if (rc != QEL_OK) {
    qel::releaseImage(feature);
    return rc;
  }
  // One point per cell; cells of the last column and row end at the border.
  for (int32_t y0 = 0; y0 < h; y0 += plan.cell) {
    for (int32_t x0 = 0; x0 < w; x0 += plan.cell) {
      const RectInt32 cell{x0, y0, std::min(x0 + plan.cell, w), std::min(y0 + plan.cell, h)};
      // Refusals are expected for flat cells and are ignored. There can be more cells than n, so
      // the capacity must exceed n if all cells are to compete; once the list is full, later cells
      // are dropped.
      qel_kst_tak_FeatPntList_addFeatPnt(list, &cell, &feature, plan.step, thresholdFlag, gain);
    }
  }
  rc = qel_kst_tak_FeatPntList_strip(list, n);
  // Too few strong cells: split the cells that gave points to find more.
  while (rc == QEL_OK && thresholdFlag != 0 && list->count < n) {
    const int32_t before = list->count;
    // Bounding the pass by the old count keeps most new quadrants for the next pass. When points
    // vanish, i can reach the current count, and div rejects that index.
    for (int32_t i = 0; list->count < n && i < before; ++i) {
      qel_kst_tak_FeatPntList_div(list, i, &feature, plan.step, gain);
    }
    rc = qel_kst_tak_FeatPntList_strip(list, n);
    // An unchanged count ends the search, as when the remaining cells are too small to split.
    if (list->count == before) break;
  }
  qel::releaseImage(feature);
  return rc;
}
