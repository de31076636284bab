/*
 * Scores how well small templates fit windows of an 8-bit crop and fills search grids with those
 * scores. Each score takes the window's sum and square sum from the integral images, turns them
 * into a mean and a deviation, then walks the pixels once against the template scaled to that
 * contrast. Residuals, where lower is better, go either straight into a match record or into a
 * grid that must be constructed, initialised and computed before it is read. The plain grid keeps
 * one residual per candidate centre; the margin grid spreads each candidate over its neighbours,
 * so one lookup gives the best match nearby. Grids own their buffers, while templates only borrow
 * their values and tables.
 */
#include "face/register/FaceRegPGTemplate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/HeapBlocks.h"
#include "runtime/Memory.h"

namespace {

// At 64 x 64 the reciprocal 16384 / area is still 4; an area above 16384 would make it 0. It also
// keeps the square sum of an 8-bit window in 32 bits: 4096 * 32512 = 133169152.
constexpr int32_t kMaxTemplateSide = 64;
constexpr int32_t kMaxAreaSpan = 4096;
// With the largest span and margins a margin grid measures 4096 + 2 * 64 = 4224 cells a side.
constexpr int32_t kMaxMargin = 64;

// Window sums from the integral record: S the samples, Q twice the sum of
// (sample * sample) >> 1.
struct WindowStats {
  int64_t S;
  int64_t Q;
};

bool windowInside(const qel_kst_tak_FaceRegPG_Template* t, const qel_kst_tak_Image* image,
                  const qel_kst_tak_FaceFinderImage32* integral, int32_t x, int32_t y) {
  if (t == nullptr || image == nullptr || integral == nullptr) return false;
  if (t->values == nullptr || t->width < 1 || t->height < 1) return false;
  if (integral->sum == nullptr || integral->sumSq == nullptr) return false;
  if (image->plane0 == nullptr) return false;
  if (x < 0 || y < 0) return false;
  const int64_t right = int64_t{x} + t->width, bottom = int64_t{y} + t->height;
  // The integral images are read at column x + width and row y + height, one past the window, so
  // the grid needs that extra column and row. A window flush with the right edge of a 30 pixel
  // crop reads column 30 and needs a stride of at least 31.
  return right <= image->width && bottom <= image->height && right < integral->gridStride &&
         bottom < integral->gridRows;
}

// Takes each sum from four corners of the integral images. The caller must have passed
// windowInside first, since nothing is checked here.
WindowStats windowStats(const qel_kst_tak_FaceFinderImage32* integral, int32_t x, int32_t y,
                        int32_t w, int32_t h) {
  const int64_t stride = integral->gridStride;
  const int64_t i00 = y * stride + x, i01 = y * stride + x + w;
  const int64_t i10 = (y + h) * stride + x, i11 = (y + h) * stride + x + w;
  // Unsigned sums wrap; their differences are exact.
  const uint32_t s =
      integral->sum[i11] - integral->sum[i01] - integral->sum[i10] + integral->sum[i00];
  const uint32_t q =
      integral->sumSq[i11] - integral->sumSq[i01] - integral->sumSq[i10] + integral->sumSq[i00];
  return {int64_t{s}, 2 * int64_t{q}};
}

// Window mean in Q14 and 128 x its standard deviation.  false when the
// variance is beyond 31 bits (the caller's fixed answer applies).
bool meanAndDeviation(const qel_kst_tak_FaceRegPG_Template* t, const WindowStats& st, int32_t cap,
                      int64_t* mean, int64_t* sd) {
  // inverseArea is 16384 / area, so M is the mean in Q14: an 8 x 8 window averaging 100 has S =
  // 6400 and M = 6400 * 256 = 100 * 16384. Shifted down by 7 it is Q7, and its square is Q14
  // again, the same scale as inverseArea * Q.
  const int64_t M = st.S * t->inverseArea;
  const int64_t m7 = M >> 7;
  int64_t V = int64_t{t->inverseArea} * st.Q - m7 * m7;
  // Q drops the low bit of every odd square. A flat 8 x 8 window of 255 gives 256 * 4161536 -
  // 32640 * 32640 = -16384, which becomes 0 here and then takes table entry 0.
  if (V < 0) V = 0;  // cannot happen for a true window, kept safe for any record
  *mean = M;
  // The table is indexed by the whole part of the variance: 4.9 uses entry 4, which is 256, or 128
  // * 2. The cap applies only to the computed root below.
  if ((V >> 14) < QEL_PG_SQRT_TABLE_SIZE) {
    *sd = t->sqrtTable[V >> 14];
    return true;
  }
  // The mean has already been written at this point, and calcCorrelation relies on it when it
  // carries on with a fixed deviation.
  if (V > 0x7FFFFFFF) return false;
  int64_t r = qel_kst_tak_isqrt(static_cast<int32_t>(V));
  if (r > cap) r = cap;
  *sd = r;
  return true;
}

// The pitch counts bytes, and the product is formed at pointer width so that it cannot overflow 32
// bits.
const uint8_t* row(const qel_kst_tak_Image* image, int32_t y) {
  return static_cast<const uint8_t*>(image->plane0) + static_cast<intptr_t>(y) * image->pitch0;
}

// Float to unsigned 32 with truncation; values beyond the range saturate.
uint32_t floatToUint32(float v) {
  // Written as a negated comparison so that NaN also gives 0; converting NaN or an out-of-range
  // float to an integer is undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

int32_t floatToInt32(float v) {
  if (v != v) return 0;
  // 2147483647 has no exact float, so the test is against 2^31, the first value that no longer
  // fits.
  if (v >= 2147483648.0f) return 0x7FFFFFFF;
  if (v < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

// Entry i is 128 times the square root of a variance of i. Entry 0 holds 128 instead of 0 because
// the deviation is a divisor in both scores; a flat window is therefore treated as having a
// deviation of 1.
void qel_kst_tak_FaceRegPG_fillSqrtTable(int32_t* table) {
  if (table == nullptr) return;
  table[0] = 128;
  for (int32_t i = 1; i < QEL_PG_SQRT_TABLE_SIZE; ++i) table[i] = qel_kst_tak_isqrt(i << 14);
}

// ---- Template ---------------------------------------------------------------

QelResult qel_kst_tak_construct_FaceRegPG_Template(qel_kst_tak_FaceRegPG_Template* tmpl,
                                                   qel_kst_tak_Heap* heap) {
  if (tmpl == nullptr) return QEL_ERROR_PARAM;
  // Negative sides and null values make windowInside refuse the template until set has been
  // called.
  tmpl->width = -1;
  tmpl->height = -1;
  tmpl->inverseArea = 0;
  tmpl->values = nullptr;
  tmpl->sqrtTable = nullptr;
  tmpl->secondTable = nullptr;
  tmpl->heap = heap;
  return QEL_OK;
}

QelResult qel_kst_tak_destruct_FaceRegPG_Template(qel_kst_tak_FaceRegPG_Template* tmpl) {
  return qel_kst_tak_FaceRegPG_Template_clear(tmpl);
}

// Leaves the fields as they are, so a cleared template still points to its lent arrays and can
// still score.
QelResult qel_kst_tak_FaceRegPG_Template_clear(qel_kst_tak_FaceRegPG_Template* /*tmpl*/) {
  return QEL_OK;  // the values and tables are lent
}

// Keeps the pointer, so width * height values, stored row by row, must outlive the template. The
// tables are untouched, so set and setSqrtTable may be called in either order.
QelResult qel_kst_tak_FaceRegPG_Template_set(qel_kst_tak_FaceRegPG_Template* tmpl, int32_t width,
                                             int32_t height, const int32_t* values) {
  if (tmpl == nullptr || values == nullptr) return QEL_ERROR_PARAM;
  if (width < 1 || height < 1 || width > kMaxTemplateSide || height > kMaxTemplateSide)
    return QEL_ERROR_PARAM;
  tmpl->width = width;
  tmpl->height = height;
  // The reciprocal is truncated: 8 x 8 gives exactly 256, 5 x 5 gives 655 instead of 655.36.
  tmpl->inverseArea = 16384 / (width * height);
  tmpl->values = values;
  return QEL_OK;
}

// Both tables are lent. Without sqrtTable, calcResidual answers QEL_PG_RESIDUAL_NONE and
// calcCorrelation answers 0.
QelResult qel_kst_tak_FaceRegPG_Template_setSqrtTable(qel_kst_tak_FaceRegPG_Template* tmpl,
                                                      const int32_t* sqrtTable,
                                                      const int32_t* secondTable) {
  if (tmpl == nullptr) return QEL_ERROR_PARAM;
  tmpl->sqrtTable = sqrtTable;
  tmpl->secondTable = secondTable;
  return QEL_OK;
}

// Predicts each pixel as mean + deviation * template value and sums the squared differences,
// divided by the variance at the end so that brightness and contrast cancel out. x and y are the
// window's top-left corner, not its centre.
uint32_t qel_kst_tak_FaceRegPG_Template_calcResidual(const qel_kst_tak_FaceRegPG_Template* tmpl,
                                                     const qel_kst_tak_Image* image,
                                                     const qel_kst_tak_FaceFinderImage32* integral,
                                                     int32_t x, int32_t y) {
  if (!windowInside(tmpl, image, integral, x, y) || tmpl->sqrtTable == nullptr)
    return QEL_PG_RESIDUAL_NONE;
  const int32_t tw = tmpl->width, th = tmpl->height;
  const WindowStats st = windowStats(integral, x, y, tw, th);
  // A sample of 1 adds 1 to S but nothing to Q, so a window of all ones ends here. A window of all
  // zeros has Q equal to S and goes on with the deviation from table entry 0.
  if (st.Q < st.S) return 131072;  // far too dark to normalise
  int64_t M = 0, sd = 0;
  if (!meanAndDeviation(tmpl, st, 65535, &M, &sd)) return 32768;
  // 64-bit terms: sd x template value leaves 32 bits for strong templates on
  // high-contrast windows, and so do the squares of the differences.
  const int64_t mean21 = M << 7;
  uint64_t acc = 0;
  const int32_t* tv = tmpl->values;
  for (int32_t j = 0; j < th; ++j) {
    const uint8_t* p = row(image, y + j) + x;
    for (int32_t i = 0; i < tw; ++i) {
      // All three terms are Q21: the pixel shifted by 21, the Q14 mean shifted by 7, and the Q7
      // deviation times a Q14 template value. The shift leaves the difference in Q5, its square in
      // Q10, and acc in Q6.
      const int64_t t = ((int64_t{p[i]} << 21) - mean21 - sd * tv[i]) >> 16;
      acc += static_cast<uint64_t>(t * t) >> 4;
    }
    tv += tw;
  }
  const float sdf = static_cast<float>(sd);
  // The result is 32768 times the summed squared difference over the variance. One pixel off by 2
  // grey levels at a deviation of 10 gives t = 64 and acc = 256, then 256 * 8388608 / (1280 *
  // 1280) = 1310, which is 32768 * 4 / 100 truncated.
  const float q = static_cast<float>(acc) * 8388608.0f / (sdf * sdf);
  return floatToUint32(q);
}

// Sums the mean-free pixels times the template values and divides by the deviation, so higher is
// better, unlike the residual. A window that cannot be scored answers 0, the same as no
// correlation.
int32_t qel_kst_tak_FaceRegPG_Template_calcCorrelation(
    const qel_kst_tak_FaceRegPG_Template* tmpl, const qel_kst_tak_Image* image,
    const qel_kst_tak_FaceFinderImage32* integral, int32_t x, int32_t y, int32_t mirrored) {
  if (!windowInside(tmpl, image, integral, x, y) || tmpl->sqrtTable == nullptr) return 0;
  const int32_t tw = tmpl->width, th = tmpl->height;
  const WindowStats st = windowStats(integral, x, y, tw, th);
  if (st.S > st.Q) return 0;
  int64_t M = 0, sd = 0;
  if (!meanAndDeviation(tmpl, st, 65536, &M, &sd)) sd = 65536;
  const int64_t mean4 = M >> 10;
  int64_t acc = 0;
  const int32_t* tv = tmpl->values;
  for (int32_t j = 0; j < th; ++j) {
    const uint8_t* p = row(image, y + j) + x;
    for (int32_t i = 0; i < tw; ++i) {
      // Only the pixel order within a row is reversed. The window stays the same, so its mean and
      // deviation hold for both directions.
      const int64_t v = mirrored ? p[tw - 1 - i] : p[i];
      acc += ((16 * v - mean4) * tv[i]) >> 6;
    }
    tv += tw;
  }
  // The products are Q4 times Q14, reduced to Q12 by the shift. Times 512 and divided by the Q7
  // deviation, the result is Q14.
  const float r = static_cast<float>(acc) * 512.0f / static_cast<float>(sd);
  return floatToInt32(r);
}

// Scores every candidate centre in x0..x1 by y0..y1, ends excluded, and offers the score to all
// cells within rx and ry of it. Each cell ends up with the lowest residual in its reach and the
// centre that gave it. The grid must have been initialised.
QelResult qel_kst_tak_FaceRegPG_Template_calcResidualArea2(
    const qel_kst_tak_FaceRegPG_Template* tmpl, const qel_kst_tak_Image* image,
    const qel_kst_tak_FaceFinderImage32* integral,
    qel_kst_tak_FaceRegPG_MatchingResultArea2* area2) {
  if (tmpl == nullptr || image == nullptr || integral == nullptr || area2 == nullptr)
    return QEL_ERROR_PARAM;
  if (area2->cells == nullptr) return QEL_ERROR_STATE;
  const int32_t w = area2->width;
  for (int32_t j = 0; j < area2->height; ++j) {
    // Each cell starts with its own position and no residual, and keeps both if no scorable
    // candidate reaches it.
    for (int32_t i = 0; i < w; ++i) {
      qel_kst_tak_FaceRegPG_MatchingCell& c = area2->cells[int64_t{j} * w + i];
      c.residual = QEL_PG_RESIDUAL_NONE;
      c.x = area2->originX + i;
      c.y = area2->originY + j;
    }
  }
  for (int32_t cy = area2->y0; cy < area2->y1; ++cy) {
    for (int32_t cx = area2->x0; cx < area2->x1; ++cx) {
      const int32_t left = cx - tmpl->width / 2, top = cy - tmpl->height / 2;
      // A candidate whose window leaves the crop has no residual: its cells
      // keep what the others give them.
      if (!windowInside(tmpl, image, integral, left, top)) continue;
      const uint32_t r =
          qel_kst_tak_FaceRegPG_Template_calcResidual(tmpl, image, integral, left, top);
      // No bounds check is needed because init widened the grid by the margins. With x0 = 10, x1 =
      // 13 and rx = 2 the cells cover 8..14, and the last candidate, 12, writes 10..14.
      for (int32_t y = cy - area2->ry; y <= cy + area2->ry; ++y) {
        for (int32_t x = cx - area2->rx; x <= cx + area2->rx; ++x) {
          qel_kst_tak_FaceRegPG_MatchingCell& c =
              area2->cells[int64_t{y - area2->originY} * w + (x - area2->originX)];
          // The strict comparison leaves ties with the candidate scanned first, row by row from
          // the top left.
          if (c.residual > r) c = {r, cx, cy};
        }
      }
    }
  }
  area2->computed = 1;
  return QEL_OK;
}

// Stores one residual per candidate centre with no spreading; getMin does the neighbourhood search
// at read time instead.
QelResult qel_kst_tak_FaceRegPG_Template_calcResidualArea(
    const qel_kst_tak_FaceRegPG_Template* tmpl, const qel_kst_tak_Image* image,
    const qel_kst_tak_FaceFinderImage32* integral, qel_kst_tak_FaceRegPG_MatchingResultArea* area) {
  if (tmpl == nullptr || image == nullptr || integral == nullptr || area == nullptr)
    return QEL_ERROR_PARAM;
  if (area->buffer == nullptr) return QEL_ERROR_STATE;
  // These limits stop one position before the window that touches the right or bottom edge.
  // Centres beyond them get QEL_PG_RESIDUAL_NONE.
  const int32_t maxLeft = image->width - tmpl->width - 1, maxTop = image->height - tmpl->height - 1;
  for (int32_t cy = area->y0; cy < area->y1; ++cy) {
    for (int32_t cx = area->x0; cx < area->x1; ++cx) {
      const int32_t left = cx - tmpl->width / 2, top = cy - tmpl->height / 2;
      uint32_t r = QEL_PG_RESIDUAL_NONE;
      if (left >= 0 && top >= 0 && left <= maxLeft && top <= maxTop)
        r = qel_kst_tak_FaceRegPG_Template_calcResidual(tmpl, image, integral, left, top);
      area->buffer[int64_t{cy - area->y0} * area->width + (cx - area->x0)] = r;
    }
  }
  area->computed = 1;
  return QEL_OK;
}

// Searches directly on the crop without a grid. The matched position and residual stay -1 when no
// window is tried, and the call still returns QEL_OK.
QelResult qel_kst_tak_FaceRegPG_Template_match(const qel_kst_tak_FaceRegPG_Template* tmpl,
                                               const qel_kst_tak_Image* image,
                                               const qel_kst_tak_FaceFinderImage32* integral,
                                               int32_t x, int32_t y, int32_t rx, int32_t ry,
                                               qel_kst_tak_FaceRegPG_MatchRecord* record) {
  if (tmpl == nullptr || image == nullptr || integral == nullptr || record == nullptr)
    return QEL_ERROR_PARAM;
  *record = {x, y, -1, -1, -1};
  if (tmpl->width < 1 || tmpl->height < 1) return QEL_OK;
  const int64_t maxLeft = int64_t{image->width} - tmpl->width - 1;
  const int64_t maxTop = int64_t{image->height} - tmpl->height - 1;
  auto clamp = [](int64_t v, int64_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
  // Both ends are clamped and the upper one is excluded. With a 30 pixel crop, a template 5 wide,
  // x = 28 and rx = 3, the range 23..29 becomes 23..24 and only column 23 is tried. A radius of 0
  // tries nothing.
  const int64_t xa = clamp(int64_t{x} - rx - tmpl->width / 2, maxLeft);
  const int64_t xb = clamp(int64_t{x} + rx - tmpl->width / 2, maxLeft);
  const int64_t ya = clamp(int64_t{y} - ry - tmpl->height / 2, maxTop);
  const int64_t yb = clamp(int64_t{y} + ry - tmpl->height / 2, maxTop);
  uint32_t best = 0xFFFFFFFFu;
  int64_t bestDistance = INT64_MAX;
  bool found = false;
  for (int64_t ty = ya; ty < yb; ++ty) {
    for (int64_t tx = xa; tx < xb; ++tx) {
      const uint32_t r = qel_kst_tak_FaceRegPG_Template_calcResidual(
          tmpl, image, integral, static_cast<int32_t>(tx), static_cast<int32_t>(ty));
      const int64_t distance = (tx > x ? tx - x : x - tx) + (ty > y ? ty - y : y - ty);
      // The first window is taken whatever its residual, so the record is filled as soon as one
      // window has been tried.
      if (!found || r < best || (r == best && distance < bestDistance)) {
        found = true;
        best = r;
        bestDistance = distance;
        // The search runs over top-left corners; adding half the size turns the hit back into a
        // centre.
        record->matchedX = static_cast<int32_t>(tx + tmpl->width / 2);
        record->matchedY = static_cast<int32_t>(ty + tmpl->height / 2);
        record->residual = static_cast<int32_t>(r);
      }
    }
  }
  return QEL_OK;
}

// ---- Margin grid ------------------------------------------------------------

QelResult qel_kst_tak_construct_FaceRegPG_MatchingResultArea2(
    qel_kst_tak_FaceRegPG_MatchingResultArea2* area2, qel_kst_tak_Heap* heap) {
  if (area2 == nullptr) return QEL_ERROR_PARAM;
  // Zeroing leaves no cells and the computed flag unset, so clear and init can be called on a
  // freshly constructed grid.
  std::memset(area2, 0, sizeof(*area2));
  area2->x0 = area2->x1 = area2->y0 = area2->y1 = -1;
  area2->heap = heap;
  return QEL_OK;
}

QelResult qel_kst_tak_destruct_FaceRegPG_MatchingResultArea2(
    qel_kst_tak_FaceRegPG_MatchingResultArea2* area2) {
  return qel_kst_tak_FaceRegPG_MatchingResultArea2_clear(area2);
}

QelResult qel_kst_tak_FaceRegPG_MatchingResultArea2_clear(
    qel_kst_tak_FaceRegPG_MatchingResultArea2* area2) {
  if (area2 == nullptr) return QEL_ERROR_PARAM;
  const QelResult code = qel::heapArrayFree(area2->heap, area2->cells);
  area2->computed = 0;
  return code;
}

// Drops the old cells before checking the new bounds, so a refused call also loses the previous
// grid. The new grid is not yet computed; calcResidualArea2 has to fill it. Result codes are
// combined with OR, which keeps a failed release visible.
QelResult qel_kst_tak_FaceRegPG_MatchingResultArea2_init(
    qel_kst_tak_FaceRegPG_MatchingResultArea2* area2, int32_t x0, int32_t y0, int32_t x1,
    int32_t y1, int32_t rx, int32_t ry) {
  if (area2 == nullptr) return QEL_ERROR_PARAM;
  QelResult code = qel_kst_tak_FaceRegPG_MatchingResultArea2_clear(area2);
  const int64_t spanX = int64_t{x1} - x0, spanY = int64_t{y1} - y0;
  // An empty or reversed range stores its span as the size: x0 = 10 and x1 = 8 leave a width of
  // -2. The loops over the grid then do nothing.
  if (spanX < 1 || spanY < 1) {
    area2->width = static_cast<int32_t>(spanX < INT32_MIN ? INT32_MIN : spanX);
    area2->height = static_cast<int32_t>(spanY < INT32_MIN ? INT32_MIN : spanY);
    return code | QEL_ERROR_PARAM;
  }
  // The limit of 2^24 on coordinates keeps the origin and margin arithmetic below within 32 bits.
  if (spanX > kMaxAreaSpan || spanY > kMaxAreaSpan || rx < 0 || ry < 0 || rx > kMaxMargin ||
      ry > kMaxMargin || x0 < -(1 << 24) || y0 < -(1 << 24) || x1 > (1 << 24) || y1 > (1 << 24))
    return code | QEL_ERROR_PARAM;
  area2->x0 = x0;
  area2->x1 = x1;
  area2->y0 = y0;
  area2->y1 = y1;
  area2->rx = rx;
  area2->ry = ry;
  area2->originX = x0 - rx;
  area2->originY = y0 - ry;
  area2->width = static_cast<int32_t>(spanX) + 2 * rx;
  area2->height = static_cast<int32_t>(spanY) + 2 * ry;
  area2->cells = qel::heapArrayAlloc<qel_kst_tak_FaceRegPG_MatchingCell>(
      area2->heap, int64_t{area2->width} * area2->height);
  if (area2->cells == nullptr) return code | QEL_ERROR_MALLOC;
  return code;
}

// Takes crop coordinates, margins included, and returns a pointer into the grid's own cells, valid
// until the next clear or init. The computed flag is not consulted, so the caller must have filled
// the grid first.
const qel_kst_tak_FaceRegPG_MatchingCell* qel_kst_tak_FaceRegPG_MatchingResultArea2_cell(
    const qel_kst_tak_FaceRegPG_MatchingResultArea2* area2, int32_t x, int32_t y) {
  if (area2 == nullptr || area2->cells == nullptr) return nullptr;
  const int64_t i = int64_t{x} - area2->originX, j = int64_t{y} - area2->originY;
  if (i < 0 || j < 0 || i >= area2->width || j >= area2->height) return nullptr;
  return area2->cells + j * area2->width + i;
}

QelResult qel_kst_tak_construct_FaceRegPG_MatchingResultArea(
    qel_kst_tak_FaceRegPG_MatchingResultArea* area, qel_kst_tak_Heap* heap) {
  if (area == nullptr) return QEL_ERROR_PARAM;
  std::memset(area, 0, sizeof(*area));
  area->x0 = area->x1 = area->y0 = area->y1 = -1;
  area->heap = heap;
  return QEL_OK;
}

QelResult qel_kst_tak_destruct_FaceRegPG_MatchingResultArea(
    qel_kst_tak_FaceRegPG_MatchingResultArea* area) {
  return qel_kst_tak_FaceRegPG_MatchingResultArea_clear(area);
}

QelResult qel_kst_tak_FaceRegPG_MatchingResultArea_clear(
    qel_kst_tak_FaceRegPG_MatchingResultArea* area) {
  if (area == nullptr) return QEL_ERROR_PARAM;
  const QelResult code = qel::heapArrayFree(area->heap, area->buffer);
  area->computed = 0;
  return code;
}

// Works like the margin grid's init but without margins, so the buffer holds exactly the candidate
// centres. x1 and y1 are excluded.
QelResult qel_kst_tak_FaceRegPG_MatchingResultArea_init(
    qel_kst_tak_FaceRegPG_MatchingResultArea* area, int32_t x0, int32_t y0, int32_t x1,
    int32_t y1) {
  if (area == nullptr) return QEL_ERROR_PARAM;
  QelResult code = qel_kst_tak_FaceRegPG_MatchingResultArea_clear(area);
  const int64_t spanX = int64_t{x1} - x0, spanY = int64_t{y1} - y0;
  if (spanX < 1 || spanY < 1 || spanX > kMaxAreaSpan || spanY > kMaxAreaSpan)
    return code | QEL_ERROR_PARAM;
  area->x0 = x0;
  area->x1 = x1;
  area->y0 = y0;
  area->y1 = y1;
  area->width = static_cast<int32_t>(spanX);
  area->height = static_cast<int32_t>(spanY);
  area->buffer = qel::heapArrayAlloc<uint32_t>(area->heap, spanX * spanY);
  if (area->buffer == nullptr) return code | QEL_ERROR_MALLOC;
  return code;
}

// Until calcResidualArea has run, the answer is QEL_ERROR_STATE. On any error the value is left
// unwritten.
QelResult qel_kst_tak_FaceRegPG_MatchingResultArea_get(
    const qel_kst_tak_FaceRegPG_MatchingResultArea* area, int32_t x, int32_t y, uint32_t* value) {
  if (area == nullptr || value == nullptr) return QEL_ERROR_PARAM;
  if (area->buffer == nullptr || !area->computed) return QEL_ERROR_STATE;
  if (x < area->x0 || x >= area->x1 || y < area->y0 || y >= area->y1) return QEL_ERROR_PARAM;
  *value = area->buffer[int64_t{y - area->y0} * area->width + (x - area->x0)];
  return QEL_OK;
}

// Finds the lowest residual within rx and ry of a centre, both ends included, after clipping to
// the grid: with x1 = 20, x = 19 and rx = 3 it reads columns 16..19. Ties go to the first cell in
// row order.
QelResult qel_kst_tak_FaceRegPG_MatchingResultArea_getMin(
    const qel_kst_tak_FaceRegPG_MatchingResultArea* area, int32_t x, int32_t y, int32_t rx,
    int32_t ry, qel_kst_tak_FaceRegPG_MatchRecord* record) {
  if (area == nullptr || record == nullptr) return QEL_ERROR_PARAM;
  if (area->buffer == nullptr || !area->computed) return QEL_ERROR_STATE;
  uint32_t best = 0xFFFFFFFFu;
  bool found = false;
  // If the clipped range is empty, the record keeps the matched position it came with and its
  // residual becomes -1. The caller must therefore set that position beforehand.
  int32_t bx = record->matchedX, by = record->matchedY;
  if (ry >= 0 && rx >= 0) {
    const int64_t ya = std::max<int64_t>(int64_t{y} - ry, area->y0);
    const int64_t yb = std::min<int64_t>(int64_t{y} + ry, int64_t{area->y1} - 1);
    const int64_t xa = std::max<int64_t>(int64_t{x} - rx, area->x0);
    const int64_t xb = std::min<int64_t>(int64_t{x} + rx, int64_t{area->x1} - 1);
    for (int64_t j = ya; j <= yb; ++j) {
      for (int64_t i = xa; i <= xb; ++i) {
        const uint32_t r = area->buffer[(j - area->y0) * area->width + (i - area->x0)];
        if (!found || r < best) {
          found = true;
          best = r;
          bx = static_cast<int32_t>(i);
          by = static_cast<int32_t>(j);
        }
      }
    }
  }
  record->matchedX = bx;
  record->matchedY = by;
  record->residual = static_cast<int32_t>(best);
  return QEL_OK;
}

namespace qel {

// Takes spans, not corners, and must follow the same size rule as the margin grid's init, or a
// heap planned with it would not match what init requests. Spans of 3 x 3 with margins of 2 count
// 7 * 7 = 49 cells.
int64_t faceRegPGArea2Bytes(int32_t spanX, int32_t spanY, int32_t rx, int32_t ry) {
  const int64_t w = int64_t{spanX} + 2 * int64_t{rx}, h = int64_t{spanY} + 2 * int64_t{ry};
  return heapBlockBytes(w * h * static_cast<int64_t>(sizeof(qel_kst_tak_FaceRegPG_MatchingCell)));
}

}  // namespace qel
